#include "os/url.h"

#include <sstream>

#include <gtest/gtest.h>

#include "os/errors/error.h"
#include "capture.h"

namespace {

namespace test = zorv::test;
using zorv::ParseUrlResults;
using zorv::Scheme;

struct UrlCase {
    std::string url;
    Scheme scheme;
    std::string host;
    int port;
    std::string path, query, fragment;
    std::string rebuilt;
};

class ParseUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrl, SplitsAndRebuilds) {
    auto const& c = GetParam();
    ParseUrlResults r = zorv::parseUrl(c.url);
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.fragment, c.fragment);
    EXPECT_EQ(zorv::makeUrl(r), c.rebuilt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrl,
    testing::Values(
        UrlCase{"HTTPS://Srv/a/b?x=1#top", Scheme::Https, "Srv", 443, "/a/b", "x=1", "top", "https://Srv/a/b?x=1"},
        UrlCase{"http://srv:8080", Scheme::Http, "srv", 8080, "", "", "", "http://srv:8080"},
        UrlCase{"https://srv:443/x", Scheme::Https, "srv", 443, "/x", "", "", "https://srv/x"},
        UrlCase{"ftp://srv:21/x", Scheme::Unknown, "srv", 21, "/x", "", "", "http://srv:21/x"},
        UrlCase{"ftp://srv/x", Scheme::Unknown, "srv", 0, "/x", "", "", "http://srv/x"},
        UrlCase{"http://srv/a:b", Scheme::Http, "srv", 80, "/a:b", "", "", "http://srv/a:b"},
        UrlCase{"http://srv/p?a/b", Scheme::Http, "srv", 80, "/p", "a/b", "", "http://srv/p?a/b"},
        UrlCase{"http://srv/p#f?g/h", Scheme::Http, "srv", 80, "/p", "", "f?g/h", "http://srv/p"},
        UrlCase{"http://srv?q", Scheme::Http, "srv", 80, "", "q", "", "http://srv?q"},
        UrlCase{"https://[::1]:8443/x", Scheme::Https, "::1", 8443, "/x", "", "", "https://[::1]:8443/x"},
        UrlCase{"http://[fe80::1%25eth0]/", Scheme::Http, "fe80::1%25eth0", 80, "/", "", "", "http://[fe80::1%25eth0]/"},
        UrlCase{"http://10.0.0.1:65535/", Scheme::Http, "10.0.0.1", 65535, "/", "", "", "http://10.0.0.1:65535/"}));

class MalformedUrl : public testing::TestWithParam<std::string> {};

TEST_P(MalformedUrl, IsBadParameterNamingTheUrl) {
    try {
        zorv::parseUrl(GetParam());
        FAIL() << "accepted " << GetParam();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER));
        ASSERT_TRUE(e.details().has("url"));
        EXPECT_EQ(e.details().at("url"), GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedUrl,
                         testing::Values("srv/path", "http://srv:80:90/", "http://srv:0/",
                                         "http://srv:65536/", "http://srv:-1/", "http://srv:/",
                                         "http://srv:8x/", "http://:80/", "http:///p",
                                         "https://[::1/x", "https://[::1]x/", "https://[]/",
                                         "://srv/", "1http://srv/", "http://sr v/",
                                         "http://srv/a\nb", "http://s[r]v/"));

TEST(ParseUrlUserinfo, NoErrorShowsThePassword) {
    struct Case {
        char const* url;
        char const* shown;
    };
    // Well-formed userinfo, and texts whose authority is never found (no "://", or the
    // credentials hold what ends an authority): nothing before the last "@" is shown.
    for (auto c : {Case{"admin:s3cret@srv/x", "***@srv/x"},
                   Case{"https://admin:s3cret@srv/a b", "https://***@srv/a b"},
                   Case{"https://admin:s3cr\x01et@srv/", "https://***@srv/"},
                   Case{"1http://admin:s3cret@srv/", "1http://***@srv/"},
                   Case{"https://admin:s3@cret@srv/x", "https://***@srv/x"},
                   Case{"https//admin:s3cret@srv/", "***@srv/"},
                   Case{"https:/admin:s3cret@srv/", "***@srv/"},
                   Case{"https:admin:s3cret@srv", "***@srv"},
                   Case{"//admin:s3cret@srv/x", "***@srv/x"},
                   Case{"https://admin:s3/cret@srv/", "https://***@srv/"},
                   Case{"https://admin:s3?cret@srv/", "https://***@srv/"},
                   Case{"https://admin:s3#cret@srv/", "https://***@srv/"},
                   Case{"admin:s3cret@srv://x", "***@srv://x"},
                   Case{"https://srv:99999/a?admin:s3cret@x", "https://***@x"}}) {
        SCOPED_TRACE(c.url);
        test::Capture capture;
        try {
            zorv::parseUrl(c.url);
            FAIL();
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.details().at("url"), c.shown);
            std::ostringstream all;
            all << e;
            EXPECT_EQ(all.str().find("cret"), std::string::npos) << all.str();
            e.log("Failed to parse the URL");
        }
        ASSERT_FALSE(capture.lines().empty());
        for (auto const& line : capture.lines()) EXPECT_EQ(line.text.find("cret"), std::string::npos) << line.text;
    }
}

TEST(ParseUrlUserinfo, IsRefusedWithoutShowingTheCredentials) {
    try {
        zorv::parseUrl("https://admin:s3cret@srv/x");
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER));
        EXPECT_EQ(e.details().at("url"), "https://***@srv/x");
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
}

TEST(MakeUrl, BracketsIpv6HostsAndLeavesOutDefaultPorts) {
    ParseUrlResults r;
    r.scheme = Scheme::Http;
    r.host = "2001:db8::2";
    r.port = 80;
    r.path = "/a";
    EXPECT_EQ(zorv::makeUrl(r), "http://[2001:db8::2]/a");
    r.port = 0;
    r.fragment = "not-written";
    EXPECT_EQ(zorv::makeUrl(r), "http://[2001:db8::2]/a");
}

}  // namespace
