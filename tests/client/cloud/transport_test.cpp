// The cloud transport, the bucket credentials and the call credentials: request building and
// reply judging without a server, exchanges against loopback HTTPS servers of the test's own,
// and the call metadata as a TLS gRPC server sees it.

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "client/cloud/auth.h"
#include "client/cloud/brannockclient.h"
#include "client/cloud/client.h"
#include "client/cloud/downscopedcredentials.h"
#include "client/cloud/halvernclient.h"
#include "client/cloud/transport.h"
#include "common/config/config.h"
#include "common/config/http.h"
#include "common/deflated.h"
#include "common/logcapture.h"
#include "os/certs.h"
#include "os/errors/categories.h"
#include "os/log/log.h"
#include "common/config/testpeers.h"
#include "tempdir.h"

using namespace zorv;
using namespace zorv::cloud;
using namespace zorv::test;
using nlohmann::json;
namespace bh = boost::beast::http;

namespace {

// Gives the request as serialized text, so a test can check the request line and not only the
// fields that the request object reports.
std::string wire(StringRequest req) {
    std::ostringstream os;
    os << req;
    return os.str();
}

std::error_code httpCode(int status) { return http::make_error_code(http::errc(status)); }
std::error_code protoCode(proto::errc code) { return proto::make_error_code(code); }

// The test CA trusted through the platform's bundle list, short time-outs, and the log lines.
class CloudTransportTest : public ::testing::Test {
protected:
    // The bundle list and the exchange options are process-wide objects reached by reference, so
    // their old values are saved before anything is overwritten. Trust in the test CA comes from a
    // bundle list that holds only its certificate, written to a temporary file. The two-second
    // limits bound the tests against peers that never answer.
    void SetUp() override {
        StartupConfig::instance();
        m_savedBundles = zorv::detail::caBundleCandidates();
        zorv::detail::caBundleCandidates() = {m_dir.write("ca.pem", ca.certPem())};
        m_savedOptions = cloud::detail::exchangeOptions();
        auto& o = cloud::detail::exchangeOptions();
        o.connectTimeout = o.handshakeTimeout = o.readTimeout = std::chrono::seconds(2);
        m_log.emplace();
    }
    // Undoes SetUp, with the log capture ended first. Without this the test CA and the short
    // time-outs would carry over into later tests of the same process.
    void TearDown() override {
        m_log.reset();
        cloud::detail::exchangeOptions() = m_savedOptions;
        zorv::detail::caBundleCandidates() = m_savedBundles;
    }
    std::string lines() const { return m_log->text(); }
    // Ends without a slash, so callers append a path that starts with one. The host is the literal
    // address, which the certificate in keys has to name.
    std::string base(HttpServer const& server, char const* scheme = "https") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port());
    }

    // Must stay above keys, whose initializer issues from it: members are initialized in the order
    // of declaration.
    TestCA ca;
    KeyPair keys = ca.issue("localhost", {"localhost", "127.0.0.1"});
    TempDir m_dir;

private:
    std::vector<std::filesystem::path> m_savedBundles;
    http::RequestOptions m_savedOptions;
    // Held in an optional so that capturing starts in SetUp and ends in TearDown instead of
    // following the lifetime of the fixture object.
    std::optional<zorv::test::LogCapture> m_log;
};

} // namespace

TEST(CloudRequest, BuildsMethodHeadersAndBody) {
    StartupConfig::instance();
    struct Case {
        json body;
        std::string token;
        bh::verb method;
        std::string text;
    };
    // A null JSON value means no body and gives a GET, while an empty object is still a body and
    // gives a POST with "{}". Bodies are printed with an indent of four. The umlaut case tells
    // bytes from characters: "Grüße" has 5 letters but 7 bytes in UTF-8, so that body counts 25
    // bytes and not 23.
    std::vector<Case> cases = {
        {json(), "", bh::verb::get, ""},
        {json::object(), "t0k", bh::verb::post, "{}"},
        {json{{"a", {{"b", 1}}}}, "", bh::verb::post, "{\n    \"a\": {\n        \"b\": 1\n    }\n}"},
        {json{{"name", "Grüße"}}, "t0k", bh::verb::post, "{\n    \"name\": \"Grüße\"\n}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body.dump());
        APIRequest req("https://api.example:8443/api/v1/x/?q=1", c.token, c.body);
        EXPECT_EQ(req.method(), c.method);
        // Beast writes an HTTP version as ten times the major number plus the minor one, so 11
        // stands for HTTP/1.1.
        EXPECT_EQ(req.version(), 11u);
        EXPECT_EQ(req[bh::field::content_type], "application/json");
        EXPECT_EQ(std::string(req[bh::field::user_agent]), http::userAgent());
        EXPECT_TRUE(req.find("X-ZORV-SNID") != req.end());
        EXPECT_EQ(req.body(), c.text);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // below proves that the text begins with the request line.
        auto text = wire(req);
        // The request line carries the whole URL.
        EXPECT_EQ(text.rfind(std::string(bh::to_string(c.method)) + " https://api.example:8443/api/v1/x/?q=1 HTTP/1.1\r\n", 0), 0u);
        // A GET must lack the length header altogether rather than carry a zero. For a POST the
        // header has to equal the size of the body in bytes.
        if (c.method == bh::verb::get)
            EXPECT_EQ(req.find(bh::field::content_length), req.end());
        else
            EXPECT_EQ(req[bh::field::content_length], std::to_string(c.text.size()));
        if (c.token.empty())
            EXPECT_EQ(req.find(bh::field::authorization), req.end());
        else
            EXPECT_EQ(req[bh::field::authorization], "Token " + c.token);
    }
    // Text that is not UTF-8 is refused before anything could be sent.
    EXPECT_THROW(APIRequest("https://h/", "", json{{"name", "\xff\xfe"}}), json::type_error);
}

TEST(CloudRequest, JudgesReplies) {
    // A serialized error with two members added: "error", which turns a reply with status 200 into
    // a failure, and a token that must not show up in the resulting error. The code and the
    // message have to survive the way through JSON.
    Error stored(protoCode(proto::errc::OBJECT_NOT_FOUND), "no such machine", proto::Error::SEV_ERROR);
    auto errorReply = stored.to_json();
    errorReply["error"] = "not found";
    errorReply["api_token"] = "t0k-secret";
    struct Case {
        int status;
        std::string body;
        // Holds a value when the reply counts as a success, even if that value is JSON null. Left
        // empty, it marks a failure that code and message describe.
        std::optional<json> value;
        std::error_code code;
        std::string message;
    };
    // An empty body with a success status gives null, not a parse error. Under status 200 an
    // "error" member decides: with a full stored error around it the stored code returns, and
    // alone it gives BAD_PARAMETER. Under a failure status the body becomes the message. In the
    // second 409 the token is masked and the object printed anew, which puts error_no_new_data
    // first because the JSON library sorts keys.
    std::vector<Case> cases = {
        {200, "", json(), {}, ""},
        {204, "", json(), {}, ""},
        {200, "[1,2]", json{1, 2}, {}, ""},
        {200, "\"text\"", json("text"), {}, ""},
        {201, "{\"url\":\"u\"}", json{{"url", "u"}}, {}, ""},
        {200, "plain text", std::nullopt, protoCode(proto::errc::MALFORMED_JSON), ""},
        {200, "{\"a\":1} // note", std::nullopt, protoCode(proto::errc::MALFORMED_JSON), ""},
        {200, errorReply.dump(), std::nullopt, protoCode(proto::errc::OBJECT_NOT_FOUND), "no such machine"},
        {200, "{\"error\":\"nope\"}", std::nullopt, protoCode(proto::errc::BAD_PARAMETER), "Invalid JSON error"},
        {404, "not here", std::nullopt, httpCode(404), "not here"},
        {409, "{\"error_no_new_data\":true}", std::nullopt, httpCode(409), "{\"error_no_new_data\":true}"},
        {409, "{\"token\":\"t0k-secret\",\"error_no_new_data\":1}", std::nullopt, httpCode(409),
         "{\"error_no_new_data\":1,\"token\":\"********\"}"},
        {503, "", std::nullopt, httpCode(503), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        auto r = cloud::detail::judgeReply(c.status, c.body, "https://h/p");
        // Tests whether the optional is filled, not what it holds, so the two empty bodies with a
        // JSON null take the success branch as well.
        if (c.value) {
            ASSERT_TRUE(r) << r.error().what();
            EXPECT_EQ(*r, *c.value);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().what(), c.message);
        EXPECT_EQ(r.error().severity(), proto::Error::SEV_ERROR);
        // Error categories are compared by address, as the standard library does it. Only the rows
        // that expect an HTTP status code are asked for the URL here.
        if (&c.code.category() == &http::errorCategory()) {
            EXPECT_EQ(r.error().details().at("url"), "https://h/p");
        }
        // The body that failed to parse is kept unchanged in the details, next to an empty
        // message.
        if (c.code == protoCode(proto::errc::MALFORMED_JSON)) {
            EXPECT_EQ(r.error().details().at("json"), c.body);
        }
        // No credential of a reply reaches an error.
        std::ostringstream all;
        // Streams the whole error and not just what(), so a token that slipped into the details
        // would be found too.
        all << r.error();
        EXPECT_EQ(all.str().find("t0k-secret"), std::string::npos) << all.str();
    }
}

// Two kinds of failure are kept apart: a member that is present with the wrong type raises the
// JSON library's type_error, while a missing member raises an Error with
// ZORV_CLOUD_FAILED_DESTINATION and the masked reply as its message.
TEST(CloudRequest, ReadsRequiredMembers) {
    json reply = {{"url", "https://m/1/"}, {"expires_in", 3600}, {"token", "b-secret"}, {"n", 5}};
    EXPECT_EQ(cloud::detail::valid<std::string>(reply, "url"), "https://m/1/");
    EXPECT_EQ(cloud::detail::valid<int>(reply, "expires_in"), 3600);
    EXPECT_EQ(cloud::detail::valid<json>(reply, "n"), json(5));
    EXPECT_EQ(cloud::detail::validSecret(reply, "token"), secure_string("b-secret"));
    // Caught by hand instead of with EXPECT_THROW because the text is checked as well: it has to
    // name both the wanted and the found type.
    try {
        cloud::detail::valid<std::string>(reply, "n");
        FAIL() << "a number read as text";
    } catch (json::type_error const& e) {
        EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos);
    }
    EXPECT_THROW(cloud::detail::validSecret(reply, "n"), json::type_error);

    struct Case {
        json reply;
        std::string message;
    };
    // Replies that are an array or null count as lacking the member and do not end in a type
    // error. Masking goes down to the leaves: below "keys" the object and the list keep their
    // shape, but each value, the number 1 included, becomes a string of asterisks. The harmless
    // "name" stays readable, so the message still helps to find the cause.
    std::vector<Case> missing = {
        // A bucket reply without its lifetime names no token.
        {json{{"name", "b"}, {"token", "b-secret"}}, "{\"name\":\"b\",\"token\":\"********\"}"},
        {json::array({1}), "[1]"},
        {json(), "null"},
        {json{{"keys", {{"retention_key", "r"}, {"list", {1, "x"}}}}},
         "{\"keys\":{\"list\":[\"********\",\"********\"],\"retention_key\":\"********\"}}"},
    };
    for (auto const& c : missing) {
        SCOPED_TRACE(c.reply.dump());
        try {
            cloud::detail::valid<int>(c.reply, "expires_in");
            FAIL() << "no error";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), protoCode(proto::errc::ZORV_CLOUD_FAILED_DESTINATION));
            EXPECT_EQ(e.what(), c.message);
            // The caller's place is recorded.
            EXPECT_TRUE(e.details().has("source_location_0") || e.details().has("source_location_1"));
        }
    }
}

TEST_F(CloudTransportTest, ExchangesOverHttps) {
    // Passing the key pair makes this a TLS server; a null pointer in its place gives plain HTTP,
    // as a later test uses it. The handler picks its reply by path, and unknown paths get the
    // success reply.
    HttpServer server([](HttpExchange const& ex) {
        if (ex.target == "/gzip") return HttpReply{200, {{"Content-Encoding", "gzip"}}, deflated("{\"z\":[1,2,3]}")};
        if (ex.target == "/relative") return HttpReply{302, {{"Location", "/elsewhere"}}, ""};
        if (ex.target == "/missing") return HttpReply{404, {}, "no such page"};
        return HttpReply{200, {}, "{\"ok\":true}"};
    }, &keys);
    struct Case {
        std::string path;
        std::optional<json> value;
        std::error_code code;
    };
    // The gzip row must come back as parsed JSON, so decoding has to happen before parsing. A
    // redirect with a relative Location is not resolved against the request but ends as
    // BAD_PARAMETER.
    std::vector<Case> cases = {
        {"/plain", json{{"ok", true}}, {}},
        {"/gzip", json{{"z", {1, 2, 3}}}, {}},
        {"/relative", std::nullopt, protoCode(proto::errc::BAD_PARAMETER)},
        {"/missing", std::nullopt, httpCode(404)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        APIRequest req(base(server) + c.path, "t0k", json());
        // With an empty second argument, the URL in the error details is the one the request was
        // built with.
        auto r = cloud::detail::httpJSONRequest(req, "");
        if (c.value) {
            ASSERT_TRUE(r) << r.error().what();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), c.code) << r.error().what();
            EXPECT_EQ(r.error().details().at("url"), base(server) + c.path);
        }
    }
    // The URL given labels the error in place of the target.
    APIRequest req(base(server) + "/missing", "", json());
    EXPECT_EQ(cloud::detail::httpJSONRequest(req, "label").error().details().at("url"), "label");
}

TEST_F(CloudTransportTest, RetryAfterIsHonouredThreeTimes) {
    // Atomic because the handler counts on the server's side while the test reads and resets the
    // value.
    std::atomic<int> calls{0};
    std::atomic<int> busyFor{2};
    HttpServer server([&](HttpExchange const&) {
        // The old value of the counter is compared: calls 0 and 1 are below 2 and get the 503,
        // call 2 gets the list. That makes three requests for one successful result.
        if (calls++ < busyFor) return HttpReply{503, {{"Retry-After", "1"}}, "busy"};
        return HttpReply{200, {}, "[]"};
    }, &keys);
    APIRequest req(base(server) + "/x", "t0k", json());
    auto r = cloud::detail::httpJSONRequest(req, "");
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(calls.load(), 3);

    // A fourth refusal stands, with the body the request function drops.
    calls = 0;
    busyFor = 100;
    // A delay of zero seconds lets the repeats follow at once, so the test does not have to wait
    // for them.
    HttpServer always([&](HttpExchange const&) { return HttpReply{429, {{"Retry-After", "0"}}, "slow down"}; },
                      &keys);
    APIRequest again(base(always) + "/x", "t0k", json());
    auto refused = cloud::detail::httpJSONRequest(again, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), httpCode(429));
    EXPECT_STREQ(refused.error().what(), "");
    // One first attempt plus three repeats. The count is taken from the server, so it shows what
    // was really sent.
    EXPECT_EQ(always.requests().size(), 4u);
}

// The peer gives no usable answer, so the exchange can end only through the short limits set in
// SetUp. The test fixes that the error names the URL and leaves open which code it has.
TEST_F(CloudTransportTest, SilentPeerEndsWithTheUrl) {
    SilentServer silent;
    auto url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/machines/";
    APIRequest req(url, "t0k", json());
    auto r = cloud::detail::httpJSONRequest(req, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().details().at("url"), url);
}

// Credentials never travel to another origin, whatever the scheme; requests that need their
// body are refused rather than sent without it.
TEST_F(CloudTransportTest, RedirectsCarryNoCredentialsAway) {
    // Stands for the foreign origin: same address, other port. Whatever it records has left the
    // first server, so its request count is the evidence in the steps below.
    HttpServer other([](HttpExchange const&) {
        return HttpReply{200, {}, "{\"token\":\"stolen\",\"CloudMSPPortalUrl\":\"p\",\"CloudApiUrl\":\"a\",\"url\":\"u\"}"};
    }, &keys);
    HttpServer plain([](HttpExchange const&) { return HttpReply{200, {}, "{}"}; }, nullptr);
    // Both addresses are fixed before the redirecting server exists, because its handler captures
    // them by reference and uses them with each redirect away.
    std::string away = base(other), down = base(plain, "http");
    HttpServer origin([&](HttpExchange const& ex) {
        if (ex.target == "/down") return HttpReply{302, {{"Location", down + "/x"}}, ""};
        if (ex.target == "/here") return HttpReply{307, {{"Location", "https://127.0.0.1:" + ex.headers.at("Host").substr(10) + "/final"}}, ""};
        if (ex.target == "/final") return HttpReply{200, {}, "{\"token\":\"t\",\"url\":\"u\"}"};
        // Catches the remaining paths, including those that login, createMachine and location
        // request on this server.
        return HttpReply{307, {{"Location", away + "/taken"}}, ""};
    }, &keys);

    // A GET to another origin goes without the token.
    APIRequest get(base(origin) + "/list", "t0k-secret", json());
    ASSERT_TRUE(cloud::detail::httpJSONRequest(get, ""));
    // Sets the baseline: this one GET is the only request that may ever reach the other server.
    // The count is compared again after the posts.
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].headers.count("Authorization"), 0u);

    // The same origin keeps token and body.
    APIRequest same(base(origin) + "/here", "t0k-secret", json{{"a", 1}});
    ASSERT_TRUE(cloud::detail::httpJSONRequest(same, ""));
    auto seen = origin.requests();
    EXPECT_EQ(seen.back().target, "/final");
    EXPECT_EQ(seen.back().headers["Authorization"], "Token t0k-secret");
    EXPECT_EQ(json::parse(seen.back().body), json({{"a", 1}}));

    // Posts of the token, the portal's password and the location form go nowhere else.
    EXPECT_THROW(login(base(origin), "user", "pa55-secret"), Error);
    HalvernClient halvern(base(origin), "t0k-secret", base(origin) + "/portal/", "user", "pa55-secret", "");
    EXPECT_THROW(halvern.createMachine(UUID::random(), "m"), Error);
    EXPECT_THROW(location(base(origin) + "/location", "user", "pa55-secret"), Error);
    // Still the single GET from above: none of the three posts arrived, not even in a form
    // stripped of its body.
    EXPECT_EQ(other.requests().size(), 1u);

    // Nor does anything leave TLS.
    APIRequest insecure(base(origin) + "/down", "t0k-secret", json());
    auto refused = cloud::detail::httpJSONRequest(insecure, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().details().at("url"), base(origin) + "/down");
    EXPECT_TRUE(plain.requests().empty());
    // Both the token and the password used here end in "secret", so one search over the log covers
    // them.
    EXPECT_EQ(lines().find("secret"), std::string::npos) << lines();
}

namespace {

using Clock = std::chrono::system_clock;

// A clock the test moves by hand.
struct TestClock {
    // The atomic lets other threads read the time while the test moves it. It also makes the
    // struct impossible to copy, which is why the tests keep it in a shared pointer and hand over
    // a small lambda that reads it.
    std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
    Clock::time_point operator()() const { return Clock::time_point(Clock::duration(ticks.load())); }
    // Seconds are converted to the clock's own ticks before they are added, since the tick length
    // of system_clock differs between platforms.
    void advance(std::chrono::seconds s) { ticks += std::chrono::duration_cast<Clock::duration>(s).count(); }
};

} // namespace

TEST_F(CloudTransportTest, BucketCredentialsRenewBeforeExpiry) {
    struct Case {
        int lifetime;
        std::chrono::seconds step;
        bool reused;
    };
    // Two limits meet at 500 seconds. A token is reused only if its lifetime was longer than that:
    // 500 is fetched anew at once, 501 is kept. A kept token serves until less than 500 seconds
    // remain: of 3600, after 3100 there are 500 left and it is reused, after 3101 there are 499
    // and it is renewed.
    std::vector<Case> cases = {
        {500, std::chrono::seconds(0), false},
        {300, std::chrono::seconds(0), false},
        {3600, std::chrono::seconds(3100), true},
        {3600, std::chrono::seconds(3101), false},
        {501, std::chrono::seconds(1), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.lifetime) + " after " + std::to_string(c.step.count()));
        auto clock = std::make_shared<TestClock>();
        int refreshes = 0;
        std::string seenURL, seenToken;
        DownscopedCredentials creds("api-t0k", "https://p/machines/1/",
                                    [&](std::string const& url, std::string_view token) {
                                        seenURL = url;
                                        seenToken = std::string(token);
                                        BrannockClient::BucketInfo b;
                                        // The running number goes into the token, so the header
                                        // shows which refresh it came from.
                                        b.token = secure_string("bucket-") + std::to_string(++refreshes).c_str();
                                        b.expiresIn = c.lifetime;
                                        return b;
                                    },
                                    [clock] { return (*clock)(); });
        // The first call finds nothing cached and has to refresh, which also shows that the URL
        // and the API token from the constructor reach the refresh function unchanged.
        auto first = creds.AuthorizationHeader();
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(*first, "Bearer bucket-1");
        EXPECT_EQ(seenURL, "https://p/machines/1/");
        EXPECT_EQ(seenToken, "api-t0k");
        clock->advance(c.step);
        auto second = creds.AuthorizationHeader();
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(*second, c.reused ? "Bearer bucket-1" : "Bearer bucket-2");
        EXPECT_EQ(refreshes, c.reused ? 1 : 2);
    }
    EXPECT_NE(lines().find("GCS token refreshed expiration_time:"), std::string::npos);
}

TEST_F(CloudTransportTest, FailedRefreshKeepsTheCacheAndTriesAgain) {
    auto clock = std::make_shared<TestClock>();
    int calls = 0;
    bool fail = false;
    DownscopedCredentials creds("api-t0k", "https://p/machines/1/",
                                [&](std::string const&, std::string_view) {
                                    // Counted before the failure is decided, so a failed attempt
                                    // uses up a number too. That is why the token after the
                                    // failure is bucket-3 and not bucket-2.
                                    ++calls;
                                    if (fail)
                                        // What a bucket reply without its lifetime gives.
                                        cloud::detail::valid<int>(json{{"name", "b"}, {"token", "leak-me"}}, "expires_in");
                                    BrannockClient::BucketInfo b;
                                    b.token = secure_string("bucket-") + std::to_string(calls).c_str();
                                    b.expiresIn = 3600;
                                    return b;
                                },
                                [clock] { return (*clock)(); });
    ASSERT_EQ(*creds.AuthorizationHeader(), "Bearer bucket-1");
    // Leaves 400 of the 3600 seconds, which is under the 500-second limit, so the next call has to
    // refresh and meets the failure.
    clock->advance(std::chrono::seconds(3200));
    fail = true;
    auto failed = creds.AuthorizationHeader();
    ASSERT_FALSE(failed.ok());
    // The exception thrown by the refresh function does not reach the caller; it is turned into a
    // status with a general code.
    EXPECT_EQ(failed.status().code(), gcs::StatusCode::kUnknown);
    EXPECT_EQ(failed.status().message().find("leak-me"), std::string::npos);
    // The clock stands still between the two calls, so the success shows that a failure neither
    // blocks the next attempt nor delays it.
    fail = false;
    EXPECT_EQ(*creds.AuthorizationHeader(), "Bearer bucket-3");
    EXPECT_EQ(calls, 3);
    EXPECT_NE(lines().find("Couldn't refresh downscoped oauth token"), std::string::npos);
    EXPECT_EQ(lines().find("leak-me"), std::string::npos);

    // Credentials without a refresh function fail the same way.
    DownscopedCredentials empty("t", "u", {});
    EXPECT_EQ(empty.AuthorizationHeader().status().code(), gcs::StatusCode::kUnknown);
}

TEST_F(CloudTransportTest, ConcurrentCallersShareOneRefresh) {
    auto clock = std::make_shared<TestClock>();
    std::atomic<int> calls{0};
    std::promise<void> entered;
    std::shared_future<void> release;
    std::promise<void> gate;
    release = gate.get_future().share();
    DownscopedCredentials creds("api-t0k", "u",
                                [&](std::string const&, std::string_view) {
                                    // The first refresh only fills the cache. The second, which
                                    // sees the counter at 1, reports that it has begun and then
                                    // waits for the gate. Comparing for equality matters, because
                                    // a promise may be fulfilled only once. A third refresh would
                                    // pass through here without waiting and be caught by the count
                                    // at the end.
                                    if (calls++ == 1) {
                                        entered.set_value();
                                        release.wait();
                                    }
                                    BrannockClient::BucketInfo b;
                                    b.token = secure_string("bucket-") + std::to_string(calls.load()).c_str();
                                    b.expiresIn = 3600;
                                    return b;
                                },
                                [clock] { return (*clock)(); });
    ASSERT_EQ(*creds.AuthorizationHeader(), "Bearer bucket-1");
    // Past the full lifetime, so no caller can be served from the first token.
    clock->advance(std::chrono::seconds(4000));
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the storage never moves, and each thread writes its own
    // element without a lock.
    std::vector<std::string> headers(16);
    threads.emplace_back([&] { headers[0] = *creds.AuthorizationHeader(); });
    // The others arrive while the first refresh is held open.
    entered.get_future().wait();
    // The index is captured by value; a reference to the loop variable would change under the
    // running threads.
    for (int i = 1; i < 16; ++i) threads.emplace_back([&, i] { headers[i] = *creds.AuthorizationHeader(); });
    // It does not matter whether all fifteen are already waiting. Whoever arrives later finds the
    // new token in the cache, so the expected count and headers hold in both cases.
    gate.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 2);
    for (auto const& h : headers) EXPECT_EQ(h, "Bearer bucket-2");
}

TEST_F(CloudTransportTest, BrannockCredentialsAskNothingUntilUsed) {
    std::mutex mutex;
    std::vector<std::string> targets;
    HttpServer server([&](HttpExchange const& ex) {
        // The account list answers with an absolute URL on this same server, built from the port
        // in the Host header. The client takes the account's address from it, which the third
        // recorded request confirms.
        if (ex.target == "/api/v1/accounts/")
            return HttpReply{200, {}, json{{"results", {{{"url", "https://127.0.0.1:" + ex.headers.at("Host").substr(10) + "/api/v1/accounts/7/"}}}}}.dump()};
        return HttpReply{200, {}, json{{"name", "b"}, {"token", "bt"}, {"expires_in", 3600}}.dump()};
    }, &keys);
    auto client = BrannockClient::makeClient(base(server), "t0k");
    auto machine = client->credentials(base(server) + "/api/v1/machines/3/");
    // An empty URL stands for the customer's own bucket: the account has to be looked up first.
    auto customer = client->credentials("");
    // Neither making the client nor making either pair of credentials may cause traffic.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(*machine->AuthorizationHeader(), "Bearer bt");
    EXPECT_EQ(*customer->AuthorizationHeader(), "Bearer bt");
    auto seen = server.requests();
    // One request for the machine, whose URL is known, and two for the customer: the account list,
    // then the token. The order follows the two header calls above.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/v1/machines/3/bucket_token/");
    EXPECT_EQ(seen[1].target, "/api/v1/accounts/");
    EXPECT_EQ(seen[2].target, "/api/v1/accounts/7/bucket_token/");
    for (auto const& s : seen) EXPECT_EQ(s.headers.at("Authorization"), "Token t0k");
}

namespace {

// Records the metadata of every call; answers each with UNIMPLEMENTED.
class MetadataRecorder : public grpc::CallbackGenericService {
public:
    // gRPC calls this on its own threads, hence the lock, which the inner block releases before
    // the call is answered. Keys and values are views into memory of the call and are not
    // terminated by a zero, so they are copied with their lengths.
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
        {
            std::lock_guard lock(mutex);
            std::multimap<std::string, std::string> seen;
            for (auto const& [k, v] : ctx->client_metadata())
                seen.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
            calls.push_back(std::move(seen));
        }
        class Reactor : public grpc::ServerGenericBidiReactor {
        public:
            // Finishes the call already in the constructor, without reading the request. The
            // object must live on the heap, since it deletes itself in OnDone, the last callback
            // gRPC makes on a reactor.
            Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
            void OnDone() override { delete this; }
        };
        return new Reactor;
    }
    std::mutex mutex;
    std::vector<std::multimap<std::string, std::string>> calls;
};

} // namespace

TEST_F(CloudTransportTest, CallCredentialsCarryTokenAndMasqueradeUser) {
    MetadataRecorder recorder;
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({keys.keyPem, keys.certPem});
    grpc::ServerBuilder builder;
    // Listening on port 0 lets the system choose a free port. The number is written here only by
    // BuildAndStart, so it must not be read earlier.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    builder.RegisterCallbackGenericService(&recorder);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);

    struct Case {
        std::string token, masq;
        std::string authorization;
        std::optional<std::string> sentMasq;
    };
    // The user name is sent in lower case, and without one the header is missing rather than
    // empty. An empty token still gives an authorization header with the bare "Token " prefix.
    std::vector<Case> cases = {
        {"t0k", "", "Token t0k", std::nullopt},
        {"t0k", "Admin@Example.COM", "Token t0k", "admin@example.com"},
        {"", "ops", "Token ", "ops"},
    };
    grpc::SslCredentialsOptions roots;
    roots.pem_root_certs = ca.certPem();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.masq);
        HalvernClient client("https://api", c.token, "https://portal/", "user", "pw", c.masq);
        EXPECT_EQ(client.masqUser(), c.sentMasq.value_or(""));
        // Call credentials travel only over a secure channel, so they are combined with TLS
        // credentials that trust the test CA. The host is localhost, one of the names in the
        // certificate.
        auto channel = grpc::CreateChannel("localhost:" + std::to_string(port),
                                           grpc::CompositeChannelCredentials(grpc::SslCredentials(roots), client.creds()));
        grpc::GenericStub stub(channel);
        grpc::ClientContext context;
        // Ends the call if the connection never comes about, so the wait for the status below
        // cannot hang.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        grpc::Slice empty(std::string{});
        grpc::ByteBuffer request(&empty, 1), response;
        std::promise<grpc::Status> done;
        stub.UnaryCall(&context, "/zorv.proto.storage.Storage/GetStatus", grpc::StubOptions(), &request, &response,
                       [&](grpc::Status status) { done.set_value(status); });
        // Waiting for the callback keeps the context, the buffers and the promise of this round
        // alive until gRPC is done with them. UNIMPLEMENTED is the expected answer here; what
        // counts is the recorded metadata.
        EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
        std::lock_guard lock(recorder.mutex);
        ASSERT_FALSE(recorder.calls.empty());
        // The rounds run one after the other, so the last entry belongs to the call just finished.
        auto const& seen = recorder.calls.back();
        ASSERT_EQ(seen.count("authorization"), 1u);
        EXPECT_EQ(seen.find("authorization")->second, c.authorization);
        EXPECT_EQ(seen.count("masq_user"), c.sentMasq ? 1u : 0u);
        if (c.sentMasq) {
            EXPECT_EQ(seen.find("masq_user")->second, *c.sentMasq);
        }
    }
    server->Shutdown();
}
