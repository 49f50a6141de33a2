/*
 * Runs ServiceDiscovery against a local HTTPS server that plays the director. A lookup fetches a
 * JSON object of service names and host:port texts, keeps it in memory and writes it to a file
 * below the test's root; when the fetch fails, that file is the fallback. cacheStatus() tells
 * which of these sources is in use. The director's address comes from the shared StartupConfig
 * instance, so a test sets it before its first lookup and the fixture puts the old one back.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/config/servicediscovery.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "testpeers.h"

using namespace zorv;
using namespace zorv::test;

namespace {

class DiscoveryTest : public ::testing::Test {
protected:
    TempRoot root;
    TestCA ca;
    KeyPair keys = ca.issue("director", {"127.0.0.1"});
    std::string saved = StartupConfig::instance()->directorAddress;

    // Tests write or read the cache file in this directory directly, so it has to exist before
    // they start.
    void SetUp() override { std::filesystem::create_directories(root.path() / "common"); }
    void TearDown() override { StartupConfig::instance()->directorAddress = saved; }

    // Sets the director's address for the whole process but the extra CA for this object alone.
    // Calling it again moves the same object to another server, with its cache kept.
    void point(ServiceDiscovery& sd, unsigned short port) {
        StartupConfig::instance()->directorAddress = "127.0.0.1:" + std::to_string(port);
        http::RequestOptions o;
        o.extraTrustedPem = ca.certPem();
        sd.setRequestOptions(o);
    }
    // Gives an empty text on success, so a lookup that wrongly succeeds fails the comparison with
    // the expected message.
    std::string message(ex::expected<ServiceDiscovery::Endpoint> const& e) {
        return e ? "" : e.error().what();
    }
};

} // namespace

TEST_F(DiscoveryTest, RefreshLooksUpAndCaches) {
    HttpServer server([](HttpExchange const& ex) {
        EXPECT_EQ(ex.target, "/public/services");
        return HttpReply{200, {}, R"({"tunnel":"[::1]:40055","ca":"ca.example:443","x":5})"};
    }, &keys);
    ServiceDiscovery sd;
    point(sd, server.port());
    // Hides the fixture's ca for the rest of this test, while point() still uses the member.
    auto ca = sd.endpoint(Service::CA);
    ASSERT_TRUE(ca) << ca.error().what();
    EXPECT_EQ(ca->host, "ca.example");
    EXPECT_EQ(ca->port, 443);
    // The host keeps its IPv6 brackets, so host and port can be joined again with a colon.
    EXPECT_EQ(sd.endpoint("tunnel")->host, "[::1]");
    // Three different failures: the entry for x is a number and not a text, events is absent from
    // the answer, and Machine is not a service that discovery looks up. The bad entry does not
    // spoil the others.
    EXPECT_EQ(message(sd.endpoint("x")), "Invalid endpoint for service");
    EXPECT_EQ(message(sd.endpoint(Service::EventQueue)), "Unknown service name");
    EXPECT_EQ(message(sd.endpoint(Service::Machine)), "No known endpoint for service");
    EXPECT_EQ(sd.cacheStatus(), ServiceDiscovery::CacheStatus::Refreshed);
    // The first lookup did the fetch, and the later ones were answered from memory.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.count("X-ZORV-SNID"), 1u);
    // The file is indented by four spaces with its keys sorted, and it keeps entries that are no
    // valid endpoint, such as x.
    EXPECT_EQ(*file::read(root.path() / "common" / "service-discovery.json"),
              "{\n    \"ca\": \"ca.example:443\",\n    \"tunnel\": \"[::1]:40055\",\n    \"x\": 5\n}");
}

// The cache goes into the agent's private directory, made when nothing made it yet (an agent
// configured from its environment discovers first); a missing root still only fails the write.
TEST_F(DiscoveryTest, TheCacheMakesItsPrivateDirectory) {
    HttpServer server([](HttpExchange const&) { return HttpReply{200, {}, R"({"ca":"ca.example:443"})"}; }, &keys);
    // Undoes SetUp, so the refresh has to create the directory itself.
    std::filesystem::remove_all(root.path() / "common");
    ServiceDiscovery sd;
    point(sd, server.port());
    ASSERT_TRUE(sd.refreshCache());
    EXPECT_EQ(*file::read(root.path() / "common" / "service-discovery.json"), "{\n    \"ca\": \"ca.example:443\"\n}");
    auto const mode = std::filesystem::status(root.path() / "common").permissions();
    // The owner has full access and nobody else has any, so the mode is 0700.
    EXPECT_EQ(mode, std::filesystem::perms::owner_all);
}

TEST_F(DiscoveryTest, UnexpectedAnswers) {
    int status = 404;
    std::string body = "[]";
    // Both values are captured by reference, so changing them changes the next answer of the same
    // server.
    HttpServer server([&](HttpExchange const&) { return HttpReply{status, {}, body}; }, &keys);
    ServiceDiscovery sd;
    point(sd, server.port());
    auto r = sd.refreshCache();
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().what(), "Unexpected response from service discovery endpoint");
    // The status is checked before the body: "[]" is wrong too, but the error names 404. With
    // status 200 the same body is then refused for not being an object.
    EXPECT_EQ(r.error().details().at("why"), "404");
    status = 200;
    r = sd.refreshCache();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().details().at("why"), "Not an object");
    // Text that does not parse has a code of its own, unlike JSON of the wrong kind.
    body = "{nope";
    r = sd.refreshCache();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::MALFORMED_JSON));
    // None of the three failures may leave the cache marked as loaded.
    EXPECT_EQ(sd.cacheStatus(), ServiceDiscovery::CacheStatus::NotLoaded);
}

TEST_F(DiscoveryTest, FallsBackToTheCacheFileUntilTheDirectorAnswers) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // lookup reads it.
    std::ofstream(root.path() / "common" / "service-discovery.json") << R"({"events":"ev.example:443"})";
    SilentServer nobody;  // Accepts and never answers TLS: every refresh fails.
    ServiceDiscovery sd;
    {
        // Port 1 on loopback refuses at once.
        point(sd, 1);
        auto ev = sd.endpoint(Service::EventQueue);
        ASSERT_TRUE(ev) << ev.error().what();
        EXPECT_EQ(ev->host, "ev.example");
        EXPECT_EQ(sd.cacheStatus(), ServiceDiscovery::CacheStatus::FromFile);
    }
    HttpServer server([](HttpExchange const&) { return HttpReply{200, {}, R"({"events":"new.example:8443"})"}; }, &keys);
    point(sd, server.port());
    // While its data comes from the file, the object asks the director again on a lookup, so the
    // new host replaces the one from the file.
    EXPECT_EQ(sd.endpoint(Service::EventQueue)->host, "new.example");
    EXPECT_EQ(sd.cacheStatus(), ServiceDiscovery::CacheStatus::Refreshed);
    EXPECT_EQ(sd.endpoint(Service::EventQueue)->port, 8443);
    // After that refresh the port lookup was answered from memory, so the server saw a single
    // request.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DiscoveryTest, NoDirectorAndNoCopy) {
    ServiceDiscovery sd;
    point(sd, 1);
    EXPECT_EQ(message(sd.endpoint(Service::Tunnel)),
              "Failed to refresh Service Discovery cache and do not have a local copy");
    // The port table then falls back to the director's host with the service's own port.
    StartupConfig::instance()->directorAddress = "director.example";
    EXPECT_EQ(proto::connectAddress(Service::Tunnel), "director.example:40051");
}

// Without a director address (or with one that makes no URL) discovery asks nothing and throws
// nothing: each call answers its error, a cache file left behind is not taken, and the
// discovered services still have no address to connect to.
TEST_F(DiscoveryTest, WithoutADirectorNothingIsAskedOrThrown) {
    // A usable entry for the tunnel, so the errors below show that the file was passed over.
    std::ofstream(root.path() / "common" / "service-discovery.json") << R"({"tunnel":"old.example:443"})";
    struct Case {
        char const* director;
        proto::errc code;
        char const* message;
    };
    for (auto const& c : {Case{"", proto::errc::DIRECTOR_ADDRESS_NOT_SET, "No director address to discover services from"},
                          Case{"bad^host", proto::errc::BAD_PARAMETER, "Malformed URL: bad host"}}) {
        SCOPED_TRACE(c.director);
        ServiceDiscovery sd;
        StartupConfig::instance()->directorAddress = c.director;
        // Declared outside the macro so that the result can be checked after the call.
        ex::expected<void> refreshed;
        EXPECT_NO_THROW(refreshed = sd.refreshCache());
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error().code(), proto::make_error_code(c.code));
        EXPECT_STREQ(refreshed.error().what(), c.message);
        EXPECT_EQ(sd.cacheStatus(), ServiceDiscovery::CacheStatus::NotLoaded);
        // The lookups below are checked for the empty address alone.
        if (*c.director) continue;
        std::string answered;
        EXPECT_NO_THROW(answered = message(sd.endpoint(Service::Tunnel)));
        EXPECT_EQ(answered, c.message);
        // The tunnel's address has to be discovered, so without a director this throws. Machine
        // comes from the port table and still resolves.
        EXPECT_THROW((void)proto::connectAddress(Service::Tunnel), Error);
        EXPECT_EQ(proto::connectAddress(Service::Machine), "localhost:40051");
    }
}

TEST(EndpointTest, Texts) {
    struct Case { char const* text; bool ok; char const* host; unsigned port; char const* message; };
    // Colons inside brackets belong to the host, but a second one outside them is an error, as in
    // "h:word:443". The port is read from its leading digits, so "443abc" gives 443, while an
    // empty port or one above 65535, such as 70000, is refused. Text without a colon has an error
    // of its own.
    for (auto c : {Case{"h.example:443", true, "h.example", 443, ""},
                   Case{"[::1]:8443", true, "[::1]", 8443, ""},
                   Case{"h:443abc", true, "h", 443, ""},
                   Case{"h:", false, "", 0, "Endpoint contains an invalid port"},
                   Case{"h:70000", false, "", 0, "Endpoint contains an invalid port"},
                   Case{"h:word:443", false, "", 0, "Endpoint contains an invalid port"},
                   Case{"h", false, "", 0, "Invalid endpoint format"}}) {
        auto e = ServiceDiscovery::Endpoint::fromString(c.text);
        ASSERT_EQ(bool(e), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(e->host, c.host);
            EXPECT_EQ(e->port, c.port);
            // The text is rebuilt from the parsed parts, so "h:443abc" comes back as "h:443".
            EXPECT_EQ(e->toString(), std::string(c.host) + ":" + std::to_string(c.port));
        } else {
            EXPECT_STREQ(e.error().what(), c.message) << c.text;
            // The error carries the input as written, so a message can show which entry was wrong.
            EXPECT_EQ(e.error().details().at("endpoint_id"), c.text);
        }
    }
}
