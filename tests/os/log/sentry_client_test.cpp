#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "childfds.h"
#include "http_listener.h"
#include "memory_sink.h"
#include "os/errors/error.h"
#include "os/sentry/sentryclient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv::sentry::Client;
using zorv::sentry::Event;
using zorv::test::HttpListener;

namespace {

// The event inside an uploaded envelope: header line, item header line, payload.
nlohmann::json eventOf(zorv::test::HttpRequest const& req) {
    auto first = req.body.find('\n');
    auto second = req.body.find('\n', first + 1);
    auto item = nlohmann::json::parse(req.body.substr(first + 1, second - first - 1));
    std::string payload = req.body.substr(second + 1, item["length"].get<std::size_t>());
    return nlohmann::json::parse(payload);
}

zorv::sentry::StackTrace someTrace() {
    return zorv::sentry::StackTrace({reinterpret_cast<void*>(&eventOf)}, 0);
}

class SentryClientTest : public zorv::test::LoggerFixture {
protected:
    void SetUp() override {
        LoggerFixture::SetUp();
        m_root = fs::temp_directory_path() /
                 ("sentry-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "install");
        ::setenv("__ZORV_MUTABLE_ROOT", (m_root / "var").c_str(), 1);
        ::setenv("__ZORV_INSTALL_ROOT", (m_root / "install").c_str(), 1);
    }
    void TearDown() override {
        LoggerFixture::TearDown();
        fs::remove_all(m_root);
    }

    std::string dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(m_http.port()) + "/42"; }
    fs::path database() const { return m_root / "var" / "backend" / "sentry"; }
    std::size_t waiting() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(database(), ec))
            if (e.path().extension() == ".envelope") ++n;
        return n;
    }
    bool waitUntilEmpty() const {
        for (int i = 0; i < 400 && waiting() != 0; ++i) std::this_thread::sleep_for(25ms);
        return waiting() == 0;
    }
    void writeDsnFile(std::string const& text) { std::ofstream(m_root / "install" / "qyre-sentry-dsn.json") << text; }

    fs::path m_root;
    HttpListener m_http;
};

}  // namespace

TEST_F(SentryClientTest, PostedLineIsUploadedWithTagsAndUser) {
    writeDsnFile(nlohmann::json{{"prod", dsn()}}.dump());
    auto client = std::make_unique<Client>();  // "prod", user "unknown"
    zorv::UUID id = client->capture(Event("backup failed", {{"job", "7"}, {"disk", "sda"}}, someTrace()));
    EXPECT_NE(id, zorv::UUID::null);

    ASSERT_TRUE(m_http.waitFor(1));
    auto req = m_http.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/42/envelope/");
    EXPECT_NE(req.headers["x-sentry-auth"].find("sentry_key=pubkey"), std::string::npos);
    auto event = eventOf(req);
    EXPECT_EQ(event["event_id"], zorv::to_string(id));
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "zorv-logger");
    EXPECT_EQ(event["extra"], (nlohmann::json{{"disk", "sda"}, {"job", "7"}}));
    EXPECT_EQ(event["environment"], "prod");
    EXPECT_EQ(event["release"], "4.7.274");
    EXPECT_EQ(event["user"], (nlohmann::json{{"id", "unknown"}}));
    EXPECT_EQ(event["tags"]["platform"], "linux");
    EXPECT_EQ(event["tags"]["process"], "test_log");
    EXPECT_EQ(event["tags"]["build_number"], "274");
    auto exceptions = event["exception"]["values"];
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0]["type"], "log");
    EXPECT_EQ(exceptions[0]["value"], "backup failed");
    EXPECT_EQ(exceptions[0]["stacktrace"]["frames"].size(), 1u);
    EXPECT_TRUE(waitUntilEmpty()) << "a 2xx removes the stored event";

    client.reset();  // its sender logs too; logging ends only when nothing else logs
    auto lines = texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Sentry Client configured dsn:" + dsn()), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Message sent to sentry id:" + zorv::to_string(id)),
              lines.end());
}

TEST_F(SentryClientTest, ErrorEventCarriesCategoryAndDetailsOnly) {
    Client client(dsn(), "staging", "site-9");
    zorv::Error error(zorv::proto::errc::NO_DISKS, 19, std::system_category(), "no disks on host7",
                      zorv::proto::Error_Severity_SEV_WARNING);
    error.details()["node_id"] = "n1";
    client.capture(Event(error));

    ASSERT_TRUE(m_http.waitFor(1));
    auto event = eventOf(m_http.requests().at(0));
    EXPECT_EQ(event["level"], "error") << "whatever the severity";
    EXPECT_EQ(event["environment"], "staging");
    EXPECT_EQ(event["user"]["id"], "site-9");
    EXPECT_EQ(event["extra"]["node_id"], "n1");
    EXPECT_TRUE(event["extra"].contains("source_location_1"));
    auto exc = event["exception"]["values"].at(0);
    EXPECT_EQ(exc["type"], "proto");
    EXPECT_EQ(exc["value"], error.code().message());
    EXPECT_EQ(event.dump().find("no disks on host7"), std::string::npos)
        << "the error's own message stays out of the report";
    EXPECT_EQ(exc["stacktrace"]["frames"].size(), error.backTrace().frames().size());
}

TEST_F(SentryClientTest, RefusedEventsWaitForTheNextRound) {
    m_http.setStatus(500);
    Client client(dsn(), "prod", "u");
    client.capture(Event("first", {}, someTrace()));
    ASSERT_TRUE(m_http.waitFor(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(waiting(), 1u) << "kept after a 500";

    m_http.setStatus(202);
    client.capture(Event("second", {}, someTrace()));
    ASSERT_TRUE(m_http.waitFor(3));
    EXPECT_TRUE(waitUntilEmpty());
    std::vector<std::string> values;
    for (auto const& r : m_http.requests()) values.push_back(eventOf(r)["exception"]["values"][0]["value"]);
    // The refused event is tried again (maybe more than once) and goes before the newer one.
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.back(), "second");
    values.pop_back();
    for (auto const& v : values) EXPECT_EQ(v, "first");
}

TEST_F(SentryClientTest, PermanentlyRefusedEventsAreDroppedOnce) {
    std::vector<std::pair<int, bool>> const cases = {{400, true}, {413, true}, {408, false}, {429, false}};
    for (auto [status, dropped] : cases) {
        SCOPED_TRACE(status);
        m_http.setStatus(status);
        std::size_t const before = m_http.requests().size();
        {
            Client client(dsn(), "prod", "u");
            client.capture(Event("refused", {}, someTrace()));
            ASSERT_TRUE(m_http.waitFor(before + 1));
            if (dropped) {
                EXPECT_TRUE(waitUntilEmpty()) << "a permanent refusal drops the event";
                // Another event wakes the sender: the dropped one is not sent again.
                m_http.setStatus(202);
                client.capture(Event("accepted", {}, someTrace()));
                ASSERT_TRUE(m_http.waitFor(before + 2));
                EXPECT_TRUE(waitUntilEmpty());
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(m_http.requests().size(), before + 2);
                EXPECT_EQ(eventOf(m_http.requests().back())["exception"]["values"][0]["value"], "accepted");
            } else {
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(waiting(), 1u) << "a transient refusal keeps the event";
            }
        }
        fs::remove_all(database());
    }
    std::size_t droppedLines = 0;
    for (auto const& line : texts())
        if (line.find("refused with HTTP status 400; dropped") != std::string::npos) ++droppedLines;
    EXPECT_EQ(droppedLines, 1u);
}

TEST_F(SentryClientTest, WaitingEventsAreBoundedDroppingTheOldest) {
    // The sender is held on the first upload while more events arrive.
    struct Bound {
        std::size_t events, bytes, kept;
    };
    std::string const padding(1500, 'p');
    for (auto bound : {Bound{3, 0, 3}, Bound{100, 5000, 2}}) {
        SCOPED_TRACE(bound.kept);
        fs::create_directories(database());
        m_http.hold();
        sentry_options_t* options = sentry_options_new();
        sentry_options_set_dsn(options, dsn().c_str());
        sentry_options_set_database_path(options, database().c_str());
        sentry_options_set_queue_limits(options, bound.events, bound.bytes);
        ASSERT_EQ(sentry_init(options), 0);
        std::size_t const before = m_http.requests().size();
        for (int i = 0; i < 6; ++i) {
            sentry_value_t event = sentry_value_new_object();
            sentry_value_set_by_key(event, "message", sentry_value_new_string((std::to_string(i) + padding).c_str()));
            sentry_capture_event(event);
            if (i == 0) {
                ASSERT_TRUE(m_http.waitFor(before + 1));
            }
            EXPECT_LE(waiting(), bound.kept);
            // Ages are told by modification times, which move in clock ticks.
            std::this_thread::sleep_for(30ms);
        }
        EXPECT_EQ(waiting(), bound.kept);
        m_http.release();
        ASSERT_TRUE(m_http.waitFor(before + 1 + bound.kept));
        EXPECT_TRUE(waitUntilEmpty());
        sentry_close();
        auto const requests = m_http.requests();
        std::vector<char> sent;
        for (std::size_t i = before + 1; i < requests.size(); ++i)
            sent.push_back(eventOf(requests[i])["message"].get<std::string>()[0]);
        std::vector<char> newest;
        for (int i = 6 - static_cast<int>(bound.kept); i < 6; ++i) newest.push_back(static_cast<char>('0' + i));
        EXPECT_EQ(sent, newest) << "the oldest are dropped, the newest sent in order";
    }
}

TEST_F(SentryClientTest, ChildrenNeverInheritAnEnvelopeBeingRead) {
    fs::create_directories(database());
    std::unique_ptr<Client> client;
    auto const envelope = database() / "0123.envelope";
    // The sender reads what waits in the database as soon as the client starts.
    std::string const listing = zorv::test::descriptorsWhileOpen(
        envelope, "{}\n{}\n{}\n", [&] { client = std::make_unique<Client>(dsn(), "prod", "u"); });
    EXPECT_EQ(listing.find(envelope.string()), std::string::npos) << listing;
    EXPECT_TRUE(m_http.waitFor(1));
    client.reset();
}

TEST_F(SentryClientTest, CaptureAndCloseNeverWaitForTheNetwork) {
    m_http.hold();
    auto done = std::async(std::launch::async, [&] {
        Client client(dsn(), "prod", "u");
        client.capture(Event("one", {}, someTrace()));
        EXPECT_TRUE(m_http.waitFor(1));
        // The sender is now stuck on the held request; capturing and closing must not be.
        client.capture(Event("two", {}, someTrace()));
    });
    EXPECT_EQ(done.wait_for(15s), std::future_status::ready);
    m_http.release();
    done.get();
    EXPECT_EQ(waiting(), 2u) << "events not yet accepted stay for the next start";

    // The next client sends what the last one left behind.
    Client next(dsn(), "prod", "u");
    EXPECT_TRUE(waitUntilEmpty());
}

TEST_F(SentryClientTest, StoreFailureIsLoggedButNotPostedBackIntoTheClient) {
    auto owned = std::make_unique<Client>(dsn(), "prod", "u");
    Client& client = *owned;
    fs::remove_all(database());
    std::ofstream(database()) << "not a directory";
    int posts = 0;
    zorv::log::s_poster = [&](std::string message, zorv::log::TagMap const& tags,
                              zorv::sentry::StackTrace const& trace) {
        ++posts;
        client.capture(Event(message, tags, trace));
    };
    EXPECT_EQ(client.capture(Event("lost", {}, someTrace())), zorv::UUID::null);
    EXPECT_EQ(posts, 0);
    zorv::log::s_poster = nullptr;
    owned.reset();
    bool logged = false;
    for (auto const& l : drain())
        if (l.text.rfind("Sentry message:cannot store event", 0) == 0 && l.level == spdlog::level::err)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(SentryClientTest, DsnLookup) {
    writeDsnFile(R"({"prod": "https://a@h/1", "dev": "https://b@h/2"})");
    EXPECT_EQ(Client::dsn("dev"), "https://b@h/2");
    EXPECT_EQ(Client::dsn("qa"), "");

    writeDsnFile("{not json");
    EXPECT_THROW(Client::dsn("prod"), nlohmann::json::exception);
    writeDsnFile(R"({"prod": 5})");
    EXPECT_THROW(Client::dsn("prod"), nlohmann::json::exception);

    fs::remove(m_root / "install" / "qyre-sentry-dsn.json");
    try {
        Client::dsn("prod");
        FAIL() << "a missing DSN file must throw";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::FAILED_TO_READ_FILE));
        EXPECT_EQ(e.details().at("path"), (m_root / "install" / "qyre-sentry-dsn.json").string());
    }
}

TEST_F(SentryClientTest, DatabaseDirectoryJoinsWithSingleSlashes) {
    ::setenv("__ZORV_MUTABLE_ROOT", "/srv/root/", 1);
    EXPECT_EQ(zorv::sentry::databasePath(), "/srv/root/backend/sentry");
    ::setenv("__ZORV_MUTABLE_ROOT", "/srv/root", 1);
    EXPECT_EQ(zorv::sentry::databasePath(), "/srv/root/backend/sentry");
    ::unsetenv("__ZORV_MUTABLE_ROOT");
    EXPECT_EQ(zorv::sentry::databasePath(), "/var/opt/Varnholt/backend/sentry");
    ::unsetenv("__ZORV_INSTALL_ROOT");
    EXPECT_EQ(zorv::sentry::dsnFilePath(), "/opt/Varnholt/qyre-sentry-dsn.json");
}

TEST_F(SentryClientTest, ClientStartFailureThrows) {
    std::ofstream(m_root / "var") << "a file where the mutable root should be";
    try {
        Client client(dsn(), "prod", "u");
        FAIL() << "the client must not start";
    } catch (zorv::Error const& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize Sentry Client");
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::UNKNOWN));
        EXPECT_EQ(e.details().at("source_location_1"), "agent/os/sentryclient:59");
    }
}

namespace {
void callLogger(sentry_level_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sentry_logger_function(level, format, args, nullptr);
    va_end(args);
}
}  // namespace

TEST_F(SentryClientTest, ClientMessagesBecomeLines) {
    std::vector<std::string> posted;
    zorv::log::s_poster = [&](std::string message, zorv::log::TagMap const& tags,
                              zorv::sentry::StackTrace const&) { posted.push_back(message + " " + tags.at("message")); };
    zorv::adjustDebugLoggingLevel(2);
    callLogger(SENTRY_LEVEL_FATAL, "crashed %d times", 3);
    callLogger(SENTRY_LEVEL_ERROR, "upload: %s", "refused");
    callLogger(SENTRY_LEVEL_WARNING, "slow");
    callLogger(SENTRY_LEVEL_DEBUG, "chatter");
    callLogger(static_cast<sentry_level_t>(7), "unknown level");
    EXPECT_EQ(posted, (std::vector<std::string>{"Sentry crashed 3 times", "Sentry upload: refused"}));
    auto lines = drain();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Sentry message:crashed 3 times");
    EXPECT_EQ(lines[0].level, spdlog::level::critical);
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_EQ(lines[2].level, spdlog::level::warn);
}

TEST_F(SentryClientTest, LegacySecretKeyIsNotLogged) {
    std::string withSecret = "http://pubkey:s3cr3t@127.0.0.1:" + std::to_string(m_http.port()) + "/42";
    {
        Client client(withSecret, "prod", "u");
        client.capture(Event("x", {}, someTrace()));
        ASSERT_TRUE(m_http.waitFor(1));
        EXPECT_NE(m_http.requests()[0].headers["x-sentry-auth"].find("sentry_key=pubkey"), std::string::npos);
    }
    bool configured = false;
    for (auto const& line : texts()) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        if (line == "Sentry Client configured dsn:http://pubkey:***@127.0.0.1:" + std::to_string(m_http.port()) + "/42")
            configured = true;
    }
    EXPECT_TRUE(configured);
}
