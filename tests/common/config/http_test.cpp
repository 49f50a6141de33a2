/*
 * Drives http::request against local servers whose handlers choose a reply by target path, then
 * checks the status, the body written to the stream and the requests the server recorded. The
 * fixture issues the server's key pair from its own test CA, and trusted() passes that CA to the
 * client; servers given a null key pair speak plain HTTP. Failures arrive in two ways: a failed
 * TLS handshake throws boost::system::system_error, while refused redirects, bad compressed bodies
 * and failed connections come back as the error of an ex::expected.
 */
#include <zlib.h>

#include <chrono>
#include <ctime>

#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/deflated.h"
#include "common/config/config.h"
#include "common/config/http.h"
#include "os/errors/error.h"
#include "testpeers.h"

using namespace zorv;
using namespace zorv::test;
namespace bh = boost::beast::http;

namespace {

class HttpTest : public ::testing::Test {
protected:
    TestCA ca;
    KeyPair serverKeys = ca.issue("localhost", {"localhost", "127.0.0.1"});

    // Without the extra CA the handshake with a server using serverKeys fails, so HTTPS tests
    // start from these options.
    http::RequestOptions trusted() {
        http::RequestOptions o;
        o.extraTrustedPem = ca.certPem();
        return o;
    }

    // Sends one request and writes the response body to out. The 11 is Beast's notation for
    // HTTP/1.1. No Content-Length is set here, so framing the body is left to http::request.
    ex::expected<bh::status> get(std::string const& url, std::stringstream& out,
                                 http::RequestOptions o, bh::verb verb = bh::verb::get,
                                 std::string body = {}) {
        http::StringRequest req{verb, url, 11};
        req.body() = body;
        return http::request(req, out, o);
    }
};

} // namespace

TEST_F(HttpTest, BodiesStatusesAndHostField) {
    HttpServer server([](HttpExchange const& ex) {
        if (ex.target == "/missing") return HttpReply{404, {}, "not here"};
        return HttpReply{200, {}, "hello"};
    }, &serverKeys);
    // The port is known only once the server exists, so the base URL is built after it.
    auto base = "https://127.0.0.1:" + std::to_string(server.port());
    std::stringstream out;
    auto status = get(base + "/x", out, trusted());
    ASSERT_TRUE(status) << status.error().what();
    EXPECT_EQ(*status, bh::status::ok);
    EXPECT_EQ(out.str(), "hello");
    std::stringstream missing;
    // An HTTP error status is a value here, not an error, and its body still reaches the stream.
    EXPECT_EQ(*get(base + "/missing", missing, trusted()), bh::status::not_found);
    EXPECT_EQ(missing.str(), "not here");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers["Host"], "127.0.0.1:" + std::to_string(server.port()));
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(seen[0].headers["User-Agent"].rfind("Qyre/", 0), 0u);
}

TEST_F(HttpTest, UntrustedServerFailsTheHandshake) {
    HttpServer server([](HttpExchange const&) { return HttpReply{}; }, &serverKeys);
    std::stringstream out;
    // The empty options leave out the test CA, so the certificate chain cannot be verified.
    EXPECT_THROW(get("https://127.0.0.1:" + std::to_string(server.port()) + "/", out, {}),
                 boost::system::system_error);
    // Trusted CA, but the certificate does not name this host.
    auto other = ca.issue("elsewhere", {"elsewhere.example"});
    HttpServer wrongName([](HttpExchange const&) { return HttpReply{}; }, &other);
    EXPECT_THROW(get("https://127.0.0.1:" + std::to_string(wrongName.port()) + "/", out, trusted()),
                 boost::system::system_error);
}

TEST_F(HttpTest, RedirectsAreFollowedWithinBounds) {
    HttpServer server([](HttpExchange const& ex) {
        if (ex.target == "/moved") return HttpReply{302, {{"Location", "https://127.0.0.1:" + ex.headers.at("Host").substr(10) + "/final"}}, "drop me"};
        if (ex.target == "/nolocation") return HttpReply{302, {}, ""};
        if (ex.target == "/loop") return HttpReply{302, {{"Location", "https://" + ex.headers.at("Host") + "/loop"}}, ""};
        if (ex.target == "/tohttp") return HttpReply{301, {{"Location", "http://127.0.0.1:1/"}}, ""};
        if (ex.target == "/notmodified") return HttpReply{304, {}, ""};
        // Same server and port under another host name, which is enough to count as a different
        // host.
        if (ex.target == "/otherhost") return HttpReply{307, {{"Location", "https://localhost:" + ex.headers.at("Host").substr(10) + "/final"}}, ""};
        return HttpReply{200, {}, "final:" + ex.body};
    }, &serverKeys);
    auto base = "https://127.0.0.1:" + std::to_string(server.port());

    std::stringstream out;
    // A redirect on the same host repeats the method and the body, so the final handler echoes
    // "payload". The text "drop me" from the 302 reply must not show up in the stream.
    auto status = get(base + "/moved", out, trusted(), bh::verb::post, "payload");
    ASSERT_TRUE(status) << status.error().what();
    EXPECT_EQ(*status, bh::status::ok);
    EXPECT_EQ(out.str(), "final:payload");
    EXPECT_EQ(server.requests().back().method, "POST");

    struct Case { char const* path; char const* message; };
    // Each of these comes back as an HTTP_ERROR and does not throw. The loop target redirects to
    // itself, so it ends only through the client's redirect limit. Nothing has to listen on port
    // 1, because the step down to plain HTTP is refused first.
    for (auto c : {Case{"/nolocation", "HTTP redirect missing 'Location' response header"},
                   Case{"/loop", "Too many HTTP redirects"},
                   Case{"/tohttp", "Refusing HTTPS redirect to plain HTTP"}}) {
        std::stringstream o;
        auto r = get(base + c.path, o, trusted());
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::HTTP_ERROR));
        EXPECT_STREQ(r.error().what(), c.message);
    }
    std::stringstream o;
    // 304 is in the 3xx range but is no redirect, so a missing Location is no error here.
    EXPECT_EQ(*get(base + "/notmodified", o, trusted()), bh::status::not_modified);

    // To another host: credentials and body stay behind; only a GET may go.
    http::StringRequest req{bh::verb::get, base + "/otherhost", 11};
    req.set(bh::field::authorization, "Bearer secret");
    req.set("X-Auth-Token", "secret");
    req.set(bh::field::cookie, "s=1");
    req.set("X-Keep", "yes");
    std::stringstream cross;
    ASSERT_TRUE(http::request(req, cross, trusted()));
    // Requests are recorded in order, so the last one is the hop made after the redirect.
    auto last = server.requests().back();
    // Shows that the second host was really reached; otherwise the missing headers below would
    // prove nothing.
    EXPECT_EQ(last.headers["Host"].rfind("localhost", 0), 0u);
    EXPECT_EQ(last.headers.count("Authorization"), 0u);
    EXPECT_EQ(last.headers.count("X-Auth-Token"), 0u);
    EXPECT_EQ(last.headers.count("Cookie"), 0u);
    EXPECT_EQ(last.headers["X-Keep"], "yes");
    std::stringstream refused;
    // Following a 307 would mean sending the body to the other host, so the client returns an
    // error instead.
    auto post = get(base + "/otherhost", refused, trusted(), bh::verb::post, "secret body");
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().code(), proto::make_error_code(proto::errc::HTTP_ERROR));
}

TEST_F(HttpTest, RetryAfterIsHonouredAFewTimes) {
    HttpServer server([](HttpExchange const& ex) {
        if (ex.target == "/busy") return HttpReply{503, {{"Retry-After", "0"}}, "busy"};
        if (ex.target == "/limited") return HttpReply{429, {}, ""};
        if (ex.target == "/bad") return HttpReply{503, {{"Retry-After", "soon"}}, ""};
        // Carries the same Retry-After as the busy reply, which shows that the header alone does
        // not cause a retry.
        return HttpReply{500, {{"Retry-After", "0"}}, "err"};
    }, &serverKeys);
    auto base = "https://127.0.0.1:" + std::to_string(server.port());
    std::stringstream out;
    EXPECT_EQ(*get(base + "/busy", out, trusted()), bh::status::service_unavailable);
    // The "busy" body is dropped even when the last attempt also gets a 503 and its status is
    // returned.
    EXPECT_EQ(out.str(), "");
    // The first request and three retries. The zero delay keeps the test fast.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(*get(base + "/limited", out, trusted()), bh::status::too_many_requests);
    EXPECT_EQ(*get(base + "/bad", out, trusted()), bh::status::service_unavailable);
    EXPECT_EQ(*get(base + "/error", out, trusted()), bh::status::internal_server_error);
    // Four requests for /busy and one for each of the other targets: no header, an unreadable
    // value and a status of 500 all end after a single try.
    EXPECT_EQ(server.requests().size(), 7u);
    EXPECT_EQ(out.str(), "err");
}

TEST(RetryAfterTest, Values) {
    struct Case { std::string value; bool ok; std::int64_t seconds; };
    char future[64], past[64];
    // One minute either way leaves room for slow runs: the future date is well above the limit of
    // 30 and gives 30, and the past one is rejected.
    std::time_t now = std::time(nullptr) + 60, then = std::time(nullptr) - 60;
    std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&now));
    std::strftime(past, sizeof past, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&then));
    // The third argument of the parser, 30, is an upper limit: 120 becomes 30. There is no lower
    // limit, so -3 stays -3. Leading digits are enough, as "7abc" gives 7, but a number too large
    // for 64 bits is rejected and not cut to the limit.
    for (auto const& c : std::vector<Case>{{"120", true, 30}, {"7abc", true, 7}, {"-3", true, -3},
                                           {"soon", false, 0}, {future, true, 30}, {past, false, 0},
                                           {"99999999999999999999", false, 0}}) {
        std::int64_t seconds = 0;
        EXPECT_EQ(http::detail::parseRetryAfterValue(seconds, c.value, 30), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.value;
        }
    }
}

TEST_F(HttpTest, CompressedBodiesAreInflated) {
    // Repeated bytes shrink to a tiny body that inflates to 300003 bytes, and the "end" tail shows
    // that the last of them arrive too.
    std::string text(300000, 'z');
    text += "end";
    // These are zlib window sizes: 15 gives a zlib wrapper, and adding 16 gives a gzip wrapper.
    // HTTP's "deflate" coding means the zlib form.
    auto gzip = deflated(text, 31);
    auto zlib = deflated(text, 15);
    HttpServer server([&](HttpExchange const& ex) {
        if (ex.target == "/gzip") return HttpReply{200, {{"Content-Encoding", "gzip"}}, gzip};
        if (ex.target == "/deflate") return HttpReply{200, {{"Content-Encoding", "deflate"}}, zlib};
        // A coding the client does not decode is passed on as received, without an error.
        if (ex.target == "/br") return HttpReply{200, {{"Content-Encoding", "br"}}, "raw"};
        // Bytes left over after the end of the gzip stream make the whole request fail.
        return HttpReply{200, {{"Content-Encoding", "gzip"}}, gzip + "extra"};
    }, nullptr);
    auto base = "http://127.0.0.1:" + std::to_string(server.port());
    for (auto path : {"/gzip", "/deflate"}) {
        std::stringstream out;
        auto r = get(base + path, out, {});
        ASSERT_TRUE(r) << path << ": " << r.error();
        EXPECT_EQ(out.str(), text) << path;
    }
    std::stringstream raw;
    ASSERT_TRUE(get(base + "/br", raw, {}));
    EXPECT_EQ(raw.str(), "raw");
    std::stringstream trailing;
    auto r = get(base + "/trailing", trailing, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::ZLIB_ERROR));
    EXPECT_STREQ(r.error().what(), "Failed to decompress all data");
}

TEST_F(HttpTest, HeadResponsesHaveNoBody) {
    HttpServer server([](HttpExchange const&) { return HttpReply{200, {{"X-Size", "22"}}, "a body HEAD never sees"}; },
                      nullptr);
    http::RequestOptions quick;
    // Longer than the 20 seconds allowed below, so a client that waited for the body until its
    // read timeout would fail the time check.
    quick.readTimeout = std::chrono::seconds(30);
    std::stringstream out;
    auto start = std::chrono::steady_clock::now();
    auto r = get("http://127.0.0.1:" + std::to_string(server.port()) + "/h", out, quick, bh::verb::head);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, bh::status::ok);
    EXPECT_EQ(out.str(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "no wait for a body";
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(HttpTest, IPv6LiteralHostFieldIsBracketed) {
    std::unique_ptr<HttpServer> server;
    // Constructing the server fails on machines without an IPv6 loopback. The pointer lets that
    // happen inside the try block while the server lives on after it.
    try {
        server = std::make_unique<HttpServer>([](HttpExchange const&) { return HttpReply{200, {}, "six"}; },
                                              nullptr, "::1");
    } catch (std::exception const& e) {
        // GTEST_SKIP returns from the test, so the pointer is set in the lines below.
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    std::stringstream out;
    auto r = get("http://[::1]:" + std::to_string(server->port()) + "/x", out, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out.str(), "six");
    EXPECT_EQ(server->requests().at(0).headers["Host"], "[::1]:" + std::to_string(server->port()));
}

TEST_F(HttpTest, CompressedBodyCutShortFails) {
    std::string text;
    // The multiplication scatters the numbers (7919, then 5831 for i = 2), so the text stays
    // fairly large when packed. The largest product, 19999 * 7919, still fits in an int.
    for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
    for (int bits : {31, 15}) {
        SCOPED_TRACE(bits);
        auto packed = deflated(text, bits);
        HttpServer server([&](HttpExchange const&) {
            // Cutting eight bytes tests two cases. For gzip it removes exactly the trailer with
            // checksum and length, so all the data is there but unconfirmed. The zlib trailer has
            // four bytes, so the end of the compressed data goes as well.
            return HttpReply{200, {{"Content-Encoding", bits == 31 ? "gzip" : "deflate"}},
                             packed.substr(0, packed.size() - 8)};
        }, nullptr);
        std::stringstream out;
        auto r = get("http://127.0.0.1:" + std::to_string(server.port()) + "/cut", out, {});
        ASSERT_FALSE(r) << "a cut body must not pass for the whole";
        EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::ZLIB_ERROR));
        EXPECT_STREQ(r.error().what(), "Compressed body is cut short");
    }
}

TEST_F(HttpTest, SilentPeersTimeOut) {
    http::RequestOptions quick = trusted();
    quick.handshakeTimeout = std::chrono::seconds(1);
    quick.readTimeout = std::chrono::seconds(1);

    SilentServer silent;
    std::stringstream out;
    auto start = std::chrono::steady_clock::now();
    // The peer accepts the connection but never answers the handshake, so the one-second handshake
    // timeout ends the call, by an exception.
    EXPECT_THROW(get("https://127.0.0.1:" + std::to_string(silent.port()) + "/", out, quick),
                 boost::system::system_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    HttpServer stalling([](HttpExchange const&) {
        HttpReply r;
        r.stallBody = true;
        return r;
    }, nullptr);
    auto r = get("http://127.0.0.1:" + std::to_string(stalling.port()) + "/", out, quick);
    ASSERT_FALSE(r);
    // The clock was not restarted, so both timeouts together must fit into the 20 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    std::stringstream refused;
    // Expects nothing to listen on port 1. A failed connection is returned, not thrown, and
    // carries the port as text in its details.
    auto closed = get("http://127.0.0.1:1/", refused, quick);
    ASSERT_FALSE(closed);
    EXPECT_STREQ(closed.error().what(), "Failed to connect.");
    EXPECT_EQ(closed.error().details().at("port"), "1");
}

TEST(HttpHeadersTest, UserAgentAndExtraHeaders) {
    EXPECT_EQ(http::userAgent({}).back(), ')');
    auto ua = http::userAgent({"a", "b"});
    EXPECT_EQ(ua.substr(ua.size() - 4), " a b");
    auto* config = StartupConfig::instance();
    // The instance is shared by the whole test program, so its address is put back at the end.
    // EXPECT checks carry on after a failure and do not skip that step.
    auto saved = config->realIPAddress.get();
    config->realIPAddress = "";
    auto headers = http::extraHeaders();
    // With an empty address X-Real-IP is left out altogether, not sent blank.
    EXPECT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.count("X-ZORV-SNID"), 1u);
    config->realIPAddress = "203.0.113.7";
    EXPECT_EQ(http::extraHeaders()["X-Real-IP"], "203.0.113.7");
    config->realIPAddress = saved;
}

TEST_F(HttpTest, RealAddressIsKeptOnlyWhenItIsAnAddress) {
    std::string answer;
    int status = 200;
    // The handler reads answer and status by reference, so the test changes the next reply by
    // assigning to them.
    HttpServer server([&](HttpExchange const&) { return HttpReply{status, {}, answer}; }, &serverKeys);
    auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    StartupConfig config{StartupConfig::ForTesting{}};
    answer = "198.51.100.4\n";
    config.refreshRealIPAddress(url, trusted());
    // The line end after the address is trimmed before it is stored.
    EXPECT_EQ(config.realIPAddress.get(), "198.51.100.4");
    for (auto bad : {"1.2.3.4\r\nX-Injected: 1", "<html>", ""}) {
        // Starts without an address, so an empty result means the answer was refused. With line
        // breaks inside, the first bad value must be dropped whole, not cut down to the address it
        // starts with.
        StartupConfig fresh{StartupConfig::ForTesting{}};
        answer = bad;
        fresh.refreshRealIPAddress(url, trusted());
        EXPECT_EQ(fresh.realIPAddress.get(), "") << bad;
    }
    // The body is now a valid address, but a status of 404 must leave the earlier one in place.
    status = 404;
    answer = "2001:db8::1";
    config.refreshRealIPAddress(url, trusted());
    EXPECT_EQ(config.realIPAddress.get(), "198.51.100.4");
}
