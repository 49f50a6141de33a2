// The cloud REST stand-in itself: what the cloud client's tests rely on it to answer, log and
// fault, seen through the system's HTTPS request function and a bare Beast client that shows
// the reply's header fields.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <gtest/gtest.h>

#include "client/cloud/cloudstandin.h"
#include "common/config/http.h"
#include "os/certs.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace zorv::test;
using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;

namespace {

struct Answer {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
    // Parses without exceptions: a body that is not JSON gives a discarded value, so a test can
    // check the status and text of any reply first.
    json value() const { return json::parse(body, nullptr, false); }
};

// One exchange with nothing followed or retried, so that the stand-in's own reply shows.
// Trust comes from the CA bundle the fixture put into the seam.
Answer raw(std::string const& url, std::string const& method = "GET", std::string const& token = {},
           std::string const& body = {}, std::string const& type = "application/json") {
    auto scheme = url.find("://");
    auto hostStart = scheme + 3;
    auto slash = url.find('/', hostStart);
    auto hostPort = url.substr(hostStart, slash - hostStart);
    auto colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
    // The whole URL goes on the request line, not just path and query. The log keeps it that way
    // in target, while path has scheme and host removed. The 11 is Beast's number for HTTP/1.1.
    bh::request<bh::string_body> req{bh::string_to_verb(method), url, 11};
    req.set(bh::field::host, hostPort);
    req.set(bh::field::content_type, type);
    // An empty token leaves the field out altogether, which the log reports as "none"; an unknown
    // token is sent and reported as "wrong".
    if (!token.empty()) req.set(bh::field::authorization, "Token " + token);
    req.body() = body;
    // Has to follow the body assignment, because Content-Length is worked out from the body as it
    // stands at this point.
    req.prepare_payload();
    // The context is never run: every network call below is blocking and throws on error, so a
    // refused or dropped connection ends the test with an exception rather than an Answer.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    bh::response<bh::string_body> res;
    beast::flat_buffer buffer;
    if (url.starts_with("https")) {
        asio::ssl::context tls(asio::ssl::context::tls_client);
        zorv::loadCerts(tls);
        // Set before the stream is built, because an OpenSSL connection copies the verify mode
        // from its context when it is created. A certificate that does not lead to a loaded CA
        // then fails the handshake.
        tls.set_verify_mode(asio::ssl::verify_peer);
        beast::ssl_stream<asio::ip::tcp::socket> stream(io, tls);
        // The order is fixed: TCP connect on the lowest layer, then the TLS handshake, then HTTP
        // through the encrypted stream.
        asio::connect(beast::get_lowest_layer(stream), resolver.resolve(host, port));
        stream.handshake(asio::ssl::stream_base::client);
        bh::write(stream, req);
        bh::read(stream, buffer, res);
    } else {
        asio::ip::tcp::socket socket(io);
        asio::connect(socket, resolver.resolve(host, port));
        bh::write(socket, req);
        bh::read(socket, buffer, res);
    }
    Answer a;
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    for (auto const& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
    return a;
}

// Through the system's request function, with its default options (redirects, Retry-After).
ex::expected<json> call(std::string const& url, std::string const& token, json const& body = nullptr,
                        http::RequestOptions options = {}) {
    // A null body means GET and anything else means POST. Callers that need a POST without members
    // therefore pass json::object(), which is sent as "{}", and not nullptr.
    http::StringRequest req{body.is_null() ? bh::verb::get : bh::verb::post, url, 11};
    req.set(bh::field::content_type, "application/json");
    if (!token.empty()) req.set(bh::field::authorization, "Token " + token);
    if (!body.is_null()) req.body() = body.dump(4);
    req.prepare_payload();
    std::stringstream out;
    auto status = http::request(req, out, options);
    // No status at all, as after a timeout or a dropped connection, is passed on as the request
    // function's own error.
    if (!status) return status.error();
    // Integer division keeps the hundreds: 204 / 100 is 2 and counts as success, 404 / 100 is 4
    // and becomes an error. The error code carries the HTTP status number, and the reply's text
    // goes with it.
    if (static_cast<int>(*status) / 100 != 2)
        return Error(std::error_code(static_cast<int>(*status), std::generic_category()), out.str());
    // An empty 2xx body is a success with a null value. It has to be caught here because
    // json::parse throws on empty text, as it does below on a reply that is not JSON.
    if (out.str().empty()) return json(nullptr);
    return json::parse(out.str());
}

class CloudStandinTest : public ::testing::Test {
protected:
    CloudStandin standin;
    std::string token() const { return standin.account().token; }
};

TEST_F(CloudStandinTest, AccountCallsCheckCredentialsAndTokensAndLogNoSecret) {
    auto const& a = standin.account();
    auto login = call(standin.url() + "/api/token-auth/", "", json{{"username", a.user}, {"password", a.password}});
    ASSERT_TRUE(login) << login.error().what();
    EXPECT_EQ((*login)["token"], a.token);
    EXPECT_EQ(raw(standin.url() + "/api/token-auth/", "POST", "", json{{"username", a.user}, {"password", "nope"}}.dump()).status, 401);

    // The location form: the password percent-encoded keeps the form at two fields.
    auto encoded = [](std::string const& text) {
        // Escapes everything but letters and digits, more than a form strictly needs: "a&b"
        // becomes "a%26b", so the ampersand can't start another field.
        std::string out;
        // Room for exactly one escape: the percent sign, two hex digits and the terminating zero.
        char buf[4];
        // The bytes are read as unsigned char because std::isalnum is undefined for negative
        // values, and a negative number would also print as more than two hex digits.
        for (unsigned char ch : text) {
            if (std::isalnum(ch)) out += static_cast<char>(ch);
            else std::snprintf(buf, sizeof buf, "%%%02X", ch), out += buf;
        }
        return out;
    };
    auto form = "username=" + encoded(a.user) + "&password=" + encoded(a.password);
    auto located = raw(standin.locationUrl(), "POST", "", form, "application/x-www-form-urlencoded");
    ASSERT_EQ(located.status, 200) << located.body;
    EXPECT_EQ(located.value()["CloudApiUrl"], standin.url());
    EXPECT_EQ(located.value()["CloudMSPPortalUrl"], standin.portalUrl());
    // The same form without escaping must be refused. This depends on the account's password
    // holding a character that has a meaning in forms; with a plain alphanumeric password the two
    // forms would be identical.
    EXPECT_EQ(raw(standin.locationUrl(), "POST", "", "username=" + a.user + "&password=" + a.password,
                  "application/x-www-form-urlencoded").status, 400);
    EXPECT_EQ(raw(standin.locationUrl(), "POST", "", json{{"username", a.user}}.dump()).status, 400);

    // The three token cases: no Authorization field, an unknown token and the account's own, each
    // with the status to expect and the word the log uses for it.
    struct Row {
        std::string token;
        int status;
        std::string logged;
    } rows[] = {{"", 401, "none"}, {"not-a-token", 401, "wrong"}, {a.token, 200, "right"}};
    for (auto const& row : rows) {
        // Emptied for each row, so that the log holds one entry and seen[0] belongs to this row's
        // request.
        standin.clearRequests();
        EXPECT_EQ(raw(standin.url() + "/api/v1/accounts/", "GET", row.token).status, row.status) << row.logged;
        auto seen = standin.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].token, row.logged);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].path, "/api/v1/accounts/");
        // Logged header names are lower-case and has() compares exactly, so the name must be
        // written in lower case here for the check to mean anything.
        EXPECT_FALSE(seen[0].has("authorization"));
    }

    // The portal call carries user and password in its JSON body and no token, so the log judges
    // it under credentials instead of token.
    auto portal = call(standin.portalUrl() + "services/machine", "",
                       json{{"user", a.user},
                            {"password", a.password},
                            {"machine", {{"machine_guid", "6f1c0c52-8d0e-4a39-9a55-0d6c4a0e0d11"},
                                         {"machine_name", "db1"},
                                         {"user", a.user},
                                         {"sp_key", "6f1c0c52-8d0e-4a39-9a55-0d6c4a0e0d11"},
                                         {"serviceLevel", 4}}}});
    ASSERT_TRUE(portal) << portal.error().what();
    // No machine existed before this call, so the one it registers gets id 1.
    EXPECT_EQ((*portal)["url"], standin.machineUrl(1));
    EXPECT_EQ(standin.requests().back().credentials, "right");

    // Reads the log file itself instead of requests(), so that a secret in a member CloudRequest
    // doesn't carry would be found too.
    std::ifstream log(standin.dir() / "state" / "requests.jsonl");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(text.find(a.password), std::string::npos);
    EXPECT_EQ(text.find(encoded(a.password)), std::string::npos);
    EXPECT_EQ(text.find(a.token), std::string::npos);
    // Shows that a secret was masked rather than left out. It also keeps the searches above
    // honest: a log that could not be opened reads as empty text, which would pass all three of
    // them but fails here.
    EXPECT_NE(text.find("********"), std::string::npos);
}

TEST_F(CloudStandinTest, ListingsPageWithAbsoluteNextUrls) {
    std::vector<std::string> guids;
    json machines = json::array();
    for (int i = 1; i <= 250; ++i) {
        char guid[40];
        // Pads the number to twelve digits, so 7 ends in "000000000007" and each guid has the
        // usual 36 characters, which fit the buffer with the terminating zero.
        std::snprintf(guid, sizeof guid, "00000000-0000-4000-8000-%012d", i);
        guids.push_back(guid);
        machines.push_back({{"id", i}, {"machine_guid", guid}, {"machine_name", "m" + std::to_string(i)}});
    }
    standin.setState("machines", machines);
    std::vector<std::string> seen;
    std::string next = standin.url() + "/api/v1/machines/?page_size=100";
    int pages = 0;
    while (!next.empty()) {
        auto page = call(next, token());
        ASSERT_TRUE(page) << page.error().what();
        for (auto const& item : (*page)["results"]) {
            seen.push_back(item["machine_guid"]);
            EXPECT_EQ(item["url"], standin.machineUrl(item["id"]));
        }
        ++pages;
        // A null "next" marks the last page and ends the loop. With 250 machines at 100 a page,
        // the pages hold 100, 100 and 50.
        next = (*page)["next"].is_null() ? "" : (*page)["next"].get<std::string>();
        if (!next.empty()) {
            EXPECT_TRUE(next.starts_with(standin.url() + "/api/v1/machines/?")) << next;
        }
        // Bounds the loop: a "next" that pointed back to an earlier page would otherwise keep the
        // test running for ever.
        ASSERT_LE(pages, 3);
    }
    EXPECT_EQ(pages, 3);
    // Comparing the whole vectors proves that no machine is missing, repeated or out of order
    // across page borders.
    EXPECT_EQ(seen, guids);

    // A machine's recovery points, by its integer id, and a look-up by uuid.
    standin.addRecoveryPoint(7, "11111111-1111-4111-8111-111111111111");
    standin.addRecoveryPoint(8, "22222222-2222-4222-8222-222222222222");
    standin.addRecoveryPoint(7, "33333333-3333-4333-8333-333333333333");
    // Two of the three points belong to machine 7, so a page size of 1 leaves one for a second
    // page. The "next" URL must keep the machine_id filter, or the second page would list other
    // machines' points.
    auto points = call(standin.url() + "/api/v1/recovery_points/?machine_id=7&page_size=1", token());
    ASSERT_TRUE(points);
    EXPECT_EQ((*points)["results"][0]["uuid"], "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ((*points)["next"], standin.url() + "/api/v1/recovery_points/?machine_id=7&page_size=1&page=2");
    auto byUuid = call(standin.url() + "/api/v1/recovery_points/?uuid=22222222-2222-4222-8222-222222222222", token());
    ASSERT_TRUE(byUuid);
    ASSERT_EQ((*byUuid)["results"].size(), 1u);
    // Ids are given in the order of adding, and this uuid was added second.
    EXPECT_EQ((*byUuid)["results"][0]["url"], standin.recoveryPointUrl(2));
}

TEST_F(CloudStandinTest, ScriptedFaultsAnswerFirstThenTheService) {
    // Gives the service a normal answer with a known "url" member, which the "drop" and "set" rows
    // change and which the second request of each row must get back unchanged.
    standin.setStorageService("127.0.0.1:4711");
    std::string const path = "/api/v1/storage_service_discovery/";
    std::string const url = standin.url() + path;
    // An empty header skips the header check. An empty body needs no special case, since searching
    // for an empty string succeeds at position 0.
    struct Row {
        json fault;
        int status;
        std::string header, value;  // a header field the reply must carry
        std::string body;           // text the body must hold
    } rows[] = {
        {{{"status", 405}}, 405, "", "", ""},
        {{{"status", 409}, {"body", {{"error_no_new_data", "nothing new"}}}}, 409, "Content-Type", "application/json", "error_no_new_data"},
        {{{"status", 429}, {"retry_after", 7}}, 429, "Retry-After", "7", ""},
        {{{"status", 503}, {"retry_after", "Wed, 21 Oct 2037 07:28:00 GMT"}}, 503, "Retry-After", "Wed, 21 Oct 2037 07:28:00 GMT", ""},
        {{{"redirect", "same"}}, 302, "Location", url, ""},
        {{{"redirect", "other"}, {"status", 307}}, 307, "Location", standin.otherUrl() + path, ""},
        {{{"redirect", "plain"}, {"status", 301}}, 301, "Location", standin.plainUrl() + path, ""},
        {{{"redirect", "relative"}}, 302, "Location", path, ""},
        {{{"body", "<html>not json</html>"}}, 200, "Content-Type", "text/plain", "<html>"},
        {{{"body", {{"error", {{"code", 22}}}}}}, 200, "", "", "\"error\""},
        {{{"drop", {"url"}}, {"set", {{"other", 5}}}}, 200, "", "", "\"other\":5"},
        {{{"set", {{"url", 17}}}}, 200, "", "", "\"url\":17"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.fault.dump());
        json fault = row.fault;
        // Ties the fault to this path. It has no "count", so it serves one request: the first call
        // sees the fault and the second sees the service.
        fault["path"] = path;
        standin.script(json::array({fault}));
        auto first = raw(url, "GET", token());
        EXPECT_EQ(first.status, row.status);
        if (!row.header.empty()) {
            EXPECT_EQ(first.headers[row.header], row.value);
        }
        EXPECT_NE(first.body.find(row.body), std::string::npos) << first.body;
        // The body search can't show that a member is gone, so the row that drops "url" gets this
        // check as well.
        if (row.fault.contains("drop")) {
            EXPECT_EQ(first.value().count("url"), 0u);
        }
        // Used up: the service answers again.
        auto second = raw(url, "GET", token());
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.value()["url"], "127.0.0.1:4711");
        EXPECT_EQ(standin.requests().back().fault, -1);
    }

    // A fault matches only its path and method, and "count" uses it more than once.
    standin.script(json::array({json{{"path", path}, {"method", "POST"}, {"status", 503}, {"count", 2}}}));
    // The GET passes the POST-only fault by and must not use up its count; otherwise the second
    // POST below would no longer get 503.
    EXPECT_EQ(raw(url, "GET", token()).status, 200);
    EXPECT_EQ(raw(url, "POST", token(), "{}").status, 503);
    EXPECT_EQ(raw(url, "POST", token(), "{}").status, 503);
    // With both uses spent, the third POST reaches the service itself, which answers 405 to a POST
    // on this URL.
    EXPECT_EQ(raw(url, "POST", token(), "{}").status, 405);

    // gzip and deflate replies decode to the service's own reply.
    for (char const* encoding : {"gzip", "deflate"}) {
        // Goes through call() because raw() hands over the body as it was sent, still compressed.
        standin.script(json::array({json{{"path", path}, {"encoding", encoding}}}));
        auto reply = call(url, token());
        ASSERT_TRUE(reply) << reply.error().what();
        EXPECT_EQ((*reply)["url"], "127.0.0.1:4711");
    }

    // Three 503s with Retry-After 0 are waited out by the request function; the log shows four.
    standin.clearRequests();
    // Retry-After 0 keeps the test fast. The fault covers three tries, so the call succeeds only
    // if the request function makes a fourth.
    standin.script(json::array({json{{"path", path}, {"status", 503}, {"retry_after", 0}, {"count", 3}}}));
    auto retried = call(url, token());
    ASSERT_TRUE(retried) << retried.error().what();
    EXPECT_EQ(standin.requests().size(), 4u);
}

TEST_F(CloudStandinTest, RedirectsShowWhereTheTokenWent) {
    std::string const path = "/api/v1/accounts/";
    standin.script(json::array({json{{"path", path}, {"redirect", "other"}}}));
    auto moved = call(standin.url() + path, token());
    ASSERT_FALSE(moved);  // the other origin gets no token and refuses
    // Both listeners write to one log in order of arrival, so the two hops can be checked side by
    // side: the first with the token and a 302, the second without it and a 401.
    auto seen = standin.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].listener, "https");
    EXPECT_EQ(seen[0].token, "right");
    EXPECT_EQ(seen[0].status, 302);
    EXPECT_EQ(seen[1].listener, "other");
    EXPECT_EQ(seen[1].token, "none");
    EXPECT_EQ(seen[1].status, 401);

    // The plain listener serves the same state over http.
    auto plain = raw(standin.plainUrl() + path, "GET", token());
    EXPECT_EQ(plain.status, 200);
    // URLs inside a reply follow the origin that was asked: the same account is listed under the
    // plain address here, not under url().
    EXPECT_EQ(plain.value()["results"][0]["url"], standin.plainUrl() + "/api/v1/accounts/1/");
}

TEST_F(CloudStandinTest, HangingAndDroppedRepliesFailTheCall) {
    std::string const url = standin.url() + "/api/v1/accounts/";
    http::RequestOptions quick;
    // The hang fault below has no "hang_ms", so no reply ever comes and only this timeout ends the
    // call.
    quick.readTimeout = std::chrono::seconds(1);
    for (json fault : {json{{"hang", true}}, json{{"close", true}}}) {
        SCOPED_TRACE(fault.dump());
        standin.clearRequests();
        // The fault names no path or method, so it takes whichever request comes first.
        standin.script(json::array({fault}));
        auto reply = call(url, token(), nullptr, quick);
        EXPECT_FALSE(reply);
        auto seen = standin.requests();
        // One entry means that the call was not tried again after the failure. Its status 0 says
        // nothing was answered, and fault 0 is the index of the list's only entry.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, 0);
        EXPECT_EQ(seen[0].fault, 0);
    }
    // Both faults are used up, so an ordinary call must work again, even after a connection was
    // left hanging.
    EXPECT_TRUE(call(url, token()));
}

TEST_F(CloudStandinTest, StateRepliesInTurnAndSurvivesARestart) {
    int id = standin.addMachine("8a5d5c4e-2b7a-4c6e-9c1e-5f2a9d1b3c40", "web1");
    std::string const guid = "8a5d5c4e-2b7a-4c6e-9c1e-5f2a9d1b3c40";
    // One state is used for each reply: the request takes the first "processing", the first poll
    // the second, and the second poll "succeeded".
    standin.setSnapshots(guid, {"processing", "processing", "succeeded"});
    auto first = call(standin.machineUrl(id) + "request_snapshot/", token(), json::object());
    ASSERT_TRUE(first) << first.error().what();
    EXPECT_EQ((*first)["state"], "processing");
    // Each poll follows the URL from the reply before it, and that URL changes from reply to
    // reply, so asking the first one again would not be the same walk through the states.
    auto poll = call((*first)["url"], token());
    ASSERT_TRUE(poll);
    EXPECT_EQ((*poll)["state"], "processing");
    EXPECT_NE((*poll)["url"], (*first)["url"]);
    auto last = call((*poll)["url"], token());
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["state"], "succeeded");

    // Four calls against three replies: the 500, then bt-1, then bt-2, and bt-2 again because the
    // last reply repeats.
    standin.setBucket(guid, {{"replies",
                              {{{"status", 500}, {"body", "refresh failed"}},
                               {{"name", "b1"}, {"token", "bt-1"}, {"expires_in", 3600}},
                               {{"name", "b1"}, {"token", "bt-2"}, {"expires_in", 3600}}}}});
    auto bucket = standin.machineUrl(id) + "bucket_token/";
    EXPECT_FALSE(call(bucket, token(), json::object()));
    EXPECT_EQ((*call(bucket, token(), json::object()))["token"], "bt-1");
    EXPECT_EQ((*call(bucket, token(), json::object()))["token"], "bt-2");
    EXPECT_EQ((*call(bucket, token(), json::object()))["token"], "bt-2");

    auto upload = call(standin.url() + "/api/v1/uploads/", token(),
                       {{"machine", standin.machineUrl(id)}, {"file_name", "img"}, {"file_size", 42}});
    ASSERT_TRUE(upload) << upload.error().what();
    // The finishing URL is taken from the reply instead of being built here, as a client would do
    // it.
    auto finish = (*upload)["actions"]["finish"].get<std::string>();
    ASSERT_TRUE(call(finish, token(), {{"image_password_hash", "h1"}}));

    standin.kill();
    // With the process gone nothing listens on the port, so the call fails without an HTTP status.
    EXPECT_FALSE(call(standin.url() + "/api/v1/accounts/", token()));
    standin.start();
    // The URL is built the same way as before the kill and still works because start() reuses the
    // ports; the machine is found because its record is in a file, not in the process.
    auto machine = call(standin.machineUrl(id), token());
    ASSERT_TRUE(machine) << machine.error().what();
    EXPECT_EQ((*machine)["machine_name"], "web1");
    auto uploads = standin.state("uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["finished"], true);
    EXPECT_EQ(uploads[0]["image_password_hash"], "h1");
}

} // namespace

namespace {

TEST_F(CloudStandinTest, MachineLookupsRegistrationSeedsAndListingShapes) {
    std::string const guid = "5b0e9f8c-1d2e-4f3a-8b4c-6d7e8f9a0b1c";
    // The image id is merged into the machine record and the recovery point is a record of its
    // own, so the look-ups below reach the same machine by three different ways.
    int id = standin.addMachine(guid, "fs1", {{"images", {"aaaaaaaa-0000-4000-8000-000000000001"}}});
    standin.addRecoveryPoint(id, "bbbbbbbb-0000-4000-8000-000000000002");
    auto const ops = standin.url() + "/api/v1/machine_operations/";
    struct Row {
        std::string member, value;
        int status;
    } rows[] = {{"machine_id", guid, 200},
                {"image_id", "aaaaaaaa-0000-4000-8000-000000000001", 200},
                {"recovery_point_id", "bbbbbbbb-0000-4000-8000-000000000002", 200},
                {"machine_id", "cccccccc-0000-4000-8000-000000000003", 404}};
    for (auto const& row : rows) {
        // The row supplies the member's name as well as its value, so each request carries just
        // one kind of id.
        auto reply = raw(ops, "POST", token(), json{{"type", "upload"}, {row.member, row.value}}.dump());
        EXPECT_EQ(reply.status, row.status) << row.member << " " << reply.body;
        if (row.status == 200) {
            EXPECT_EQ(reply.value()["machine"], standin.machineUrl(id));
        }
    }

    // Registration through the API: a new record with the next id; the same guid again is found.
    json body{{"machine_guid", "dddddddd-0000-4000-8000-000000000004"}, {"machine_name", "fs2"}, {"service_level", 4}};
    auto created = call(standin.url() + "/api/v1/machines/", token(), body);
    ASSERT_TRUE(created) << created.error().what();
    EXPECT_EQ((*created)["url"], standin.machineUrl(id + 1));
    EXPECT_EQ((*call(standin.url() + "/api/v1/machines/", token(), body))["url"], standin.machineUrl(id + 1));
    // Two records, not three: the second registration with the same guid returned the existing
    // machine and added nothing.
    EXPECT_EQ(standin.state("machines").size(), 2u);

    // Seeded images: none is an empty body; a registered one appears under the machine's URL,
    // also with the doubled slash of a URL that already ends in one.
    auto seeded = raw(standin.machineUrl(id) + "/seeded_images/", "GET", token());
    EXPECT_EQ(seeded.status, 200);
    EXPECT_EQ(seeded.body, "");
    ASSERT_TRUE(call(standin.url() + "/api/v1/seeded_images/", token(),
                     {{"machine", standin.machineUrl(id)},
                      {"file_name", "img1"},
                      {"pit_guid", "eeeeeeee-0000-4000-8000-000000000005"},
                      {"file_type", 0},
                      {"file_size_bytes", 1024},
                      {"drive_serial_number", "SN1"}}));
    // This reply is a bare array, unlike the listings that wrap their items in "results".
    auto images = call(standin.machineUrl(id) + "/seeded_images/", token());
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0]["drive_serial_number"], "SN1");

    // The seed public key: absent is a 404, present is its text.
    EXPECT_EQ(raw(standin.seedKeyUrl()).status, 404);
    // Takes effect without a restart. Neither request for the key carries a token, so the key is
    // served without one.
    standin.setSeedPublicKey("-----BEGIN PUBLIC KEY-----\nAA==\n-----END PUBLIC KEY-----\n");
    auto key = raw(standin.seedKeyUrl());
    EXPECT_EQ(key.status, 200);
    EXPECT_TRUE(key.body.starts_with("-----BEGIN PUBLIC KEY-----"));

    // Listing shapes: items as an object's members in order, and a "next" that points back.
    auto const list = standin.url() + "/api/v1/machines/?page_size=100";
    // Both entries match the same path and serve one request each, so their order decides: the
    // first listing comes as an object, the second with its "next" pointing back.
    standin.script(json::array({json{{"path", "/api/v1/machines/"}, {"results", "object"}},
                                json{{"path", "/api/v1/machines/"}, {"next", "self"}}}));
    auto asObject = call(list, token());
    ASSERT_TRUE(asObject);
    ASSERT_TRUE((*asObject)["results"].is_object());
    std::vector<std::string> names;
    // nlohmann::json keeps an object's members sorted by key, so the names come out in listing
    // order only if the member keys sort in that order.
    for (auto const& [k, v] : (*asObject)["results"].items()) names.push_back(v["machine_name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"fs1", "fs2"}));
    auto loop = call(list, token());
    ASSERT_TRUE(loop);
    // The match is on the full URL, query included, so a client that follows "next" blindly would
    // fetch this very page again.
    EXPECT_EQ((*loop)["next"], list);
}

} // namespace
