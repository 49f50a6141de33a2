#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <grpc/support/log.h>
#include <spdlog/details/os.h>
#include <gtest/gtest.h>

#include "memory_sink.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/log/systemd_journal_sink.h"
#include "os/uuid.h"

using zorv::test::LoggerFixture;
namespace lv = spdlog::level;

namespace {

struct Post {
    std::string message;
    zorv::log::TagMap tags;
    std::size_t frames;
};

std::size_t frameCount(zorv::sentry::StackTrace const& trace) {
    return sentry_value_get_length(sentry_value_get_by_key(trace.raw(), "frames"));
}

}  // namespace

using LogLineTest = LoggerFixture;

TEST_F(LogLineTest, FormatsMessageAndPairs) {
    zorv::UUID id("6f1c2b3a-0000-4000-8000-00000000abcd");
    zorv::log::impl(6, false, "m");
    zorv::log::impl(6, false, "m", "k1", 5, "k2", true);
    zorv::log::impl(6, false, "flags", "on", true, "off", false, "c", 'x', "neg", -3);
    zorv::log::impl(6, false, "code", "ec", std::error_code(2, std::generic_category()));
    zorv::log::impl(6, false, "path", "p", std::filesystem::path("/a \"b\"/c"));
    zorv::log::impl(6, false, "literal {} %s %d", "v", "a, b:c");
    zorv::log::impl(6, false, "id", "id", id);
    std::vector<std::string> expected = {
        "m ",
        "m k1:5, k2:1",
        "flags on:1, off:0, c:x, neg:-3",
        "code ec:generic:2",
        "path p:\"/a \\\"b\\\"/c\"",
        "literal {} %s %d v:a, b:c",
        "id id:6f1c2b3a-0000-4000-8000-00000000abcd",
    };
    EXPECT_EQ(texts(), expected);
}

TEST_F(LogLineTest, MapsLineLevels) {
    std::vector<std::pair<int, lv::level_enum>> table = {
        {2, lv::critical}, {3, lv::err},   {4, lv::warn},  {6, lv::info},  {7, lv::debug},
        {8, lv::trace},    {0, lv::debug}, {1, lv::debug}, {5, lv::debug}, {9, lv::debug},
        {-1, lv::debug},
    };
    for (auto const& [level, _] : table) zorv::log::impl(level, false, std::to_string(level));
    auto lines = drain();
    ASSERT_EQ(lines.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(lines[i].text, std::to_string(table[i].first) + " ");
        EXPECT_EQ(lines[i].level, table[i].second) << "line level " << table[i].first;
    }
}

TEST_F(LogLineTest, ThresholdDropsLowerLevelsAndCanChange) {
    zorv::adjustDebugLoggingLevel(2);
    zorv::log::impl(8, false, "trace");
    zorv::log::impl(7, false, "debug");
    zorv::log::impl(6, false, "info");
    zorv::adjustDebugLoggingLevel(6);
    zorv::log::impl(2, false, "critical while off");
    zorv::adjustDebugLoggingLevel(1);
    zorv::log::impl(7, false, "debug again");
    EXPECT_EQ(texts(), (std::vector<std::string>{"info ", "debug again "}));
}

TEST_F(LogLineTest, PostReachesPosterWhateverTheThreshold) {
    std::vector<Post> posts;
    zorv::log::s_poster = [&](std::string message, zorv::log::TagMap const& tags,
                              zorv::sentry::StackTrace const& trace) {
        posts.push_back({message, tags, frameCount(trace)});
    };
    zorv::adjustDebugLoggingLevel(2);
    zorv::log::impl(7, true, "dropped but posted", "k", 1, "n", "x", "k", 2);
    zorv::log::impl(3, false, "written, not posted");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].message, "dropped but posted");
    EXPECT_EQ(posts[0].tags, (zorv::log::TagMap{{"k", "2"}, {"n", "x"}}));
    EXPECT_GT(posts[0].frames, 0u);
    EXPECT_EQ(texts(), (std::vector<std::string>{"written, not posted "}));
}

TEST_F(LogLineTest, GrpcRecordsBecomeLinesNeverPosted) {
    zorv::log::s_poster = [](std::string, zorv::log::TagMap const&, zorv::sentry::StackTrace const&) {
        ADD_FAILURE() << "gRPC records are never posted";
    };
    char file[] = "chttp2_transport.cc";
    char message[] = "connection dropped";
    gpr_log_func_args error{file, 42, GPR_LOG_SEVERITY_ERROR, message};
    gpr_log_func_args info{file, 7, GPR_LOG_SEVERITY_INFO, message};
    gpr_log_func_args other{file, 8, static_cast<gpr_log_severity>(5), message};
    zorv::detail::grpcLog(&error);
    zorv::detail::grpcLog(&info);
    zorv::detail::grpcLog(&other);

    auto lines = drain();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "connection dropped file:chttp2_transport.cc, line:42");
    EXPECT_EQ(lines[0].level, lv::err);
    EXPECT_EQ(lines[1].text, "connection dropped file:chttp2_transport.cc, line:7");
    EXPECT_EQ(lines[1].level, lv::info);
}

TEST_F(LogLineTest, ThreadIdIsTheLoggingThreads) {
    std::size_t here = spdlog::details::os::thread_id();
    zorv::log::impl(6, false, "a");
    auto lines = drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].threadId, here);
}

TEST(LogNoLoggerTest, LinesAndSettingsAreIgnoredWithoutALogger) {
    auto sink = std::make_shared<zorv::test::MemorySink>();
    zorv::shutdownDebugLogging();  // nothing running: does nothing
    zorv::adjustDebugLoggingLevel(0);
    zorv::addLoggingSink(sink);
    zorv::log::doLog("nobody hears this", 3);
    EXPECT_FALSE(zorv::log::willLog(2));

    int posted = 0;
    zorv::log::s_poster = [&](std::string, zorv::log::TagMap const&, zorv::sentry::StackTrace const&) {
        ++posted;
    };
    zorv::log::impl(3, true, "still posted");
    zorv::log::s_poster = nullptr;
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(sink->lines().empty());

    // A sink added before a start is not kept.
    ::setenv("QYRE_AGENT_LOG_STDERR", "", 1);
    zorv::initDebugLogging(0);
    zorv::log::impl(6, false, "after start");
    zorv::shutdownDebugLogging();
    zorv::shutdownDebugLogging();
    EXPECT_TRUE(sink->lines().empty());
}

TEST(LogStderrTest, EmptyVariableSelectsStandardError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::setenv("QYRE_AGENT_LOG_STDERR", "", 1);
        zorv::initDebugLogging(2);
        zorv::log::impl(4, false, "disk nearly full", "free_mb", 12);
        zorv::log::impl(7, false, "not shown");
        zorv::shutdownDebugLogging();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(out.find("[qyre] [warning] disk nearly full free_mb:12"), std::string::npos) << out;
    EXPECT_NE(out.find("----- Logging Init ----- "), std::string::npos) << out;
    EXPECT_NE(out.find("Qyre build version:4.7.274, git_hash:"), std::string::npos) << out;
    EXPECT_NE(out.find("----- Logging Shutdown -----"), std::string::npos) << out;
    EXPECT_EQ(out.find("not shown"), std::string::npos) << out;
    EXPECT_EQ(out.find("\033["), std::string::npos) << "no colour on a pipe";
}

TEST(JournalSinkTest, PriorityTable) {
    std::vector<std::pair<lv::level_enum, int>> table = {
        {lv::trace, 7}, {lv::debug, 7}, {lv::info, 6}, {lv::warn, 4},
        {lv::err, 3},   {lv::critical, 2}, {lv::off, 6},
    };
    for (auto const& [level, prio] : table)
        EXPECT_EQ(spdlog::sinks::systemd_journal_sink::priority(level), prio) << level;
}
