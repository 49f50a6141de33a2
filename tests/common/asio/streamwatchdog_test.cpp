#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/asio/streamwatchdog.h"
#include "common/config/config.h"
#include "common/logcapture.h"
#include "os/log/log.h"
#include "tempdir.h"

namespace {

using namespace std::chrono_literals;

struct FakeContext {
    void TryCancel() { ++cancels; }
    std::atomic<int> cancels{0};
};

class StreamWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", m_root.path().c_str(), 1);
        m_log.emplace();
    }
    void TearDown() override {
        zorv::StartupConfig::instance()->clientTimeouts.clear();
        m_log.reset();
    }
    void knobs(std::string const& text) { zorv::StartupConfig::instance()->clientTimeouts = text; }
    // Only once every watchdog is gone: its thread writes lines too.
    int expiryLines(std::string const& id) const {
        std::string const all = m_log->text();
        std::istringstream in(all);
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("Stream watchdog expired! Canceling...") != std::string::npos &&
                line.find(id) != std::string::npos)
                ++n;
        }
        return n;
    }
    static void waitFor(std::atomic<int> const& value, int wanted) {
        auto const end = std::chrono::steady_clock::now() + 30s;
        while (value < wanted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
    }

private:
    zorv::test::TempDir m_root;
    std::optional<zorv::test::LogCapture> m_log;
};

TEST_F(StreamWatchdogTest, SilentStreamIsCancelledOnceWithOneWarning) {
    knobs("repository_list_timeout_seconds=1");
    FakeContext context;
    {
        zorv::GRPCStreamWatchdog<FakeContext> watchdog(context, "repository_list");
        waitFor(context.cancels, 1);
        // The timer is not re-armed by its own expiry.
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(context.cancels, 1);
    EXPECT_EQ(expiryLines("repository_list"), 1);
}

TEST_F(StreamWatchdogTest, ZeroTimeoutCancelsAtOnce) {
    knobs("list_extents_timeout_seconds=0");
    FakeContext context;
    zorv::GRPCStreamWatchdog<FakeContext> watchdog(context, "list_extents");
    waitFor(context.cancels, 1);
    EXPECT_EQ(context.cancels, 1);
}

TEST_F(StreamWatchdogTest, StreamWithRegularMessagesIsNeverCancelled) {
    knobs("repository_list_timeout_seconds=2");
    FakeContext context;
    {
        zorv::GRPCStreamWatchdog<FakeContext> watchdog(context, "repository_list");
        auto const end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            watchdog.resetTimeout();
        }
    }
    EXPECT_EQ(context.cancels, 0);
    EXPECT_EQ(expiryLines("repository_list"), 0);
}

TEST_F(StreamWatchdogTest, EndedStreamIsNeverCancelled) {
    knobs("repository_list_timeout_seconds=1");
    FakeContext context;
    { zorv::GRPCStreamWatchdog<FakeContext> watchdog(context, "repository_list"); }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(context.cancels, 0);
    // Without a knob the default of 900 s holds.
    knobs("");
    {
        zorv::GRPCStreamWatchdog<FakeContext> watchdog(context, "other_stream");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(context.cancels, 0);
}

} // namespace
