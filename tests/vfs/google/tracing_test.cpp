// The back end's own log lines: tracing switches, the capture of the client's log records and
// the request statistics. Whether the capture is on is decided once per process, so each test
// here sets the knobs before its first client (ctest runs every test in a process of its own).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/config/config.h"
#include "common/logcapture.h"
#include "vfs/google/detail.h"

namespace vfs::google {
namespace {

using zorv::test::LogCapture;

// Gives the live string in the process's startup configuration, so an assignment takes effect for
// whatever reads it next. Options are separated by semicolons, and nothing here puts an earlier
// value back.
std::string& gcsKnobs() { return zorv::StartupConfig::instance()->gcsOpts; }

// A client of a loopback port nobody listens on: every call fails at once, with one attempt.
gcs::Client unreachableClient() {
    Settings s;
    s.endpoint = "http://127.0.0.1:1";
    s.maxAttempts = 1;
    s.connectTimeoutMs = 2000;
    // makeClient is given no settings, so they have to be in place before it is called.
    setSettings(s);
    return makeClient(nullptr);
}

TEST(GcsTracing, EachWordTurnsOnItsTracingAndNothingElseDoes) {
    // Capture has to be on before the first client settles it for the process. The tracing words
    // are different: they are read for each new client, which is why the loop can change them.
    gcsKnobs() = "client_logging_enabled=1";
    // Words match whole and in lower case. "HTTP,Client" turns on nothing, and of "http,,client_x"
    // only the first word counts, the empty and the unknown one being passed over.
    struct Case {
        char const* words;
        bool http;
        bool client;
    } const cases[] = {
        {"http,client", true, true}, {"client,http", true, true}, {"client", false, true},
        {"HTTP,Client", false, false}, {"http,,client_x", true, false}, {"", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.words);
        gcsKnobs() = std::string("client_logging_enabled=1;enabled_tracing=") + c.words;
        // Has to exist before the client, because the lines looked for are written while the
        // client is made.
        LogCapture log;
        auto client = unreachableClient();
        EXPECT_EQ(client.options().traceHttp, c.http);
        EXPECT_EQ(client.options().traceRawClient, c.client);
        auto text = log.text();
        auto http = text.find("GCS HTTP tracing enabled.");
        auto raw = text.find("GCS HTTP raw client tracing enabled.");
        EXPECT_EQ(http != std::string::npos, c.http);
        EXPECT_EQ(raw != std::string::npos, c.client);
        // The order of the two lines is fixed: "client,http" also logs the HTTP line first.
        if (c.http && c.client) {
            EXPECT_LT(http, raw);
        }
    }
}

TEST(GcsTracing, RawClientTracingLogsEachCallOnceWithItsOutcomeAndNoSession) {
    gcsKnobs() = "client_logging_enabled=1;enabled_tracing=client";
    auto client = unreachableClient();
    // Starts after the client is made, so its opening lines stay out. The pattern puts the level
    // before the text, which the search for "debug [GCS]:" relies on.
    LogCapture log("%l %v");
    EXPECT_FALSE(client.GetObjectMetadata("bucket-a", "dir/object").ok());
    EXPECT_FALSE(client.UploadChunk("http://127.0.0.1:1/upload?upload_id=SECRETSESSION", 0, "data").ok());
    auto text = log.text();
    EXPECT_EQ(log.count("[GCS]: GetObjectMetadata(bucket-a/dir/object) >> status 14"), 1) << text;
    EXPECT_NE(text.find("debug [GCS]: GetObjectMetadata"), std::string::npos) << text;
    EXPECT_EQ(log.count("[GCS]: UploadChunk(session) >> status 14"), 1) << text;
    // Whoever holds an upload session's URL can continue the upload, so the log line says
    // "session" in its place.
    EXPECT_EQ(text.find("SECRETSESSION"), std::string::npos) << text;
    // Without HTTP tracing the transport logs no request line.
    EXPECT_EQ(text.find("-> "), std::string::npos) << text;
}

TEST(GcsTracing, WithoutLogCaptureTracingIsNotReadAndTurningItOnLaterChangesNothing) {
    gcsKnobs() = "enabled_tracing=http,client";
    {
        LogCapture log;
        // This first client fixes capture as off for the rest of the process, so the second one
        // below finds it off although the knobs then ask for it.
        auto client = unreachableClient();
        EXPECT_FALSE(client.options().traceHttp);
        EXPECT_FALSE(client.options().traceRawClient);
        EXPECT_EQ(log.count("GCS Enabled Tracing"), 0) << log.text();
    }
    gcsKnobs() = "client_logging_enabled=1;enabled_tracing=http,client";
    LogCapture log;
    auto client = unreachableClient();
    EXPECT_FALSE(client.options().traceHttp);
    EXPECT_FALSE(client.options().traceRawClient);
    EXPECT_EQ(log.count("tracing enabled"), 0) << log.text();
}

TEST(GcsTracing, CapturedRecordsGoOutAtTheirLevels) {
    // Several severities share a level: NOTICE goes out as info, ALERT and FATAL as error. 9 lies
    // beyond FATAL and goes out as trace, without the [GCS] tag.
    struct Case {
        int severity;
        char const* line;
    } const cases[] = {
        {gcs::GCP_LS_TRACE, "trace [GCS]: m0"},   {gcs::GCP_LS_DEBUG, "debug [GCS]: m1"},
        {gcs::GCP_LS_INFO, "info [GCS]: m2"},     {gcs::GCP_LS_NOTICE, "info [GCS]: m3"},
        {gcs::GCP_LS_WARNING, "warning [GCS]: m4"}, {gcs::GCP_LS_ERROR, "error [GCS]: m5"},
        {gcs::GCP_LS_ALERT, "error [GCS]: m7"},   {gcs::GCP_LS_FATAL, "error [GCS]: m8"},
        {9, "trace m9"},
    };
    CaptureGCSLog capture;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.severity);
        // A new capture for each record, so that its line is the first thing in the text.
        LogCapture log("%l %v");
        capture.Process({static_cast<gcs::Severity>(c.severity), "fn", "file.cc", 1,
                         "m" + std::to_string(c.severity)});
        auto text = log.text();
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(text.rfind(c.line, 0), 0u) << text;
        EXPECT_EQ(text.find("function") != std::string::npos, c.severity <= gcs::GCP_LS_FATAL) << text;
    }
}

TEST(GcsPerf, SlowRequestsWarnAndTheStatisticsLineListsEightEntries) {
    // With both at 0, the statistics line is not held back and a request of a few milliseconds is
    // already too slow.
    gcsKnobs() = "client_log_stat_frequency=0;client_log_warn_ms=0";
    LogCapture log;
    auto& perf = Perf::instance();
    {
        // Both requests outlast the threshold, yet one warning is expected, the read's. Locals end
        // in reverse order, so the listing finishes first and the read last.
        auto reading = perf.start(PerfType::ReadObject, "bucket-a");
        auto listing = perf.start(PerfType::ListObjects, "bucket-a");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto text = log.text();
    EXPECT_EQ(log.count("Operation took too long"), 1) << text;
    EXPECT_NE(text.find("operation:ReadObject"), std::string::npos) << text;
    EXPECT_NE(text.find("bucket:bucket-a"), std::string::npos) << text;
    EXPECT_NE(text.find("threshold:0"), std::string::npos) << text;
    auto stats = text.find("GCS Stats");
    ASSERT_NE(stats, std::string::npos) << text;
    auto line = text.substr(stats, text.find('\n', stats) - stats);
    // The search for each key starts where the last one was found, so the keys must come in this
    // order. A missing key leaves the position alone, and the later ones are still checked.
    std::size_t at = 0;
    for (char const* key : {"ReadObject:", "WriteObject:", "DeleteObject:", "ListObjects:", "InsertObject:",
                            "DeleteResumableUpload:", "GetBucketMetadata:", "GetObjectMetadata:"}) {
        auto found = line.find(key, at);
        EXPECT_NE(found, std::string::npos) << key << " in " << line;
        if (found != std::string::npos) at = found;
    }
    // DeleteBucket is counted too, but has no entry in the line.
    EXPECT_EQ(line.find("DeleteBucket"), std::string::npos) << line;
}

}  // namespace
}  // namespace vfs::google
