#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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

// A period without a message is no silence while the connection receives data (a message that
// takes longer than the limit on a slow link); once the data stops, the stream is silent within
// the limit and a little. Bytes that only keep a connection open (HTTP/2 pings and their
// answers, a few dozen bytes each) are no life, however long the limit and however long they
// go on.
TEST_F(StreamWatchdogTest, DataOnTheConnectionIsASignOfLifeButPingsAreNot) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        char const* name;
        std::uint64_t perSecond;  // at a steady rate, whatever the machine's load
        std::chrono::milliseconds period;
        std::chrono::seconds limit;
        bool alive;
    } const cases[] = {
        {"data at 20,000 B/s", 20000, 50ms, 2s, true},
        {"a ping in a TLS record every 100 ms", 400, 100ms, 2s, false},
        // More than kLifeBytes within the limit, less within the window.
        {"1,400 B/s over a limit longer than the window", 1400, 100ms, 12s, false},
    };
    // The rows at once, each on a thread of its own: the long limit's takes a while.
    auto const run = [](Case const& c) {
        SCOPED_TRACE(c.name);
        FakeContext context;
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<bool> flowing{true};
        std::thread link([&] {
            auto const since = Clock::now();
            while (flowing) {
                auto const elapsed = std::chrono::duration<double>(Clock::now() - since).count();
                bytes = static_cast<std::uint64_t>(elapsed * static_cast<double>(c.perSecond));
                std::this_thread::sleep_for(c.period);
            }
        });
        {
            zorv::GRPCStreamWatchdog<FakeContext> watchdog(
                context, "storage_read", c.limit, [&]() -> std::optional<std::uint64_t> { return bytes.load(); });
            auto const began = Clock::now();
            if (c.alive) {
                std::this_thread::sleep_for(2 * c.limit);
                EXPECT_EQ(context.cancels, 0) << "cancelled while data came";
                flowing = false;
                link.join();
            }
            auto const from = Clock::now();
            waitFor(context.cancels, 1);
            EXPECT_EQ(context.cancels, 1);
            EXPECT_TRUE(watchdog.expired());
            EXPECT_LT(Clock::now() - from, c.limit + 4s);
            if (!c.alive) {
                EXPECT_GE(Clock::now() - began, c.limit);
            }
        }
        flowing = false;
        if (link.joinable()) link.join();
    };
    std::vector<std::thread> rows;
    for (auto const& c : cases) rows.emplace_back(run, std::cref(c));
    for (auto& row : rows) row.join();
    // An unknown count is no sign of life: the messages alone count.
    FakeContext unknown;
    {
        zorv::GRPCStreamWatchdog<FakeContext> watchdog(unknown, "storage_read", 1s,
                                                      []() -> std::optional<std::uint64_t> { return std::nullopt; });
        waitFor(unknown.cancels, 1);
        EXPECT_EQ(unknown.cancels, 1);
    }
}

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Watchdogs share one timer thread, however many streams are open: a thread each cost every
// stream a thread and a heap arena. Made and destroyed on many threads at once, with timers that
// fire while their watchdogs go, each cancels its context at most once and never after it went.
TEST_F(StreamWatchdogTest, WatchdogsShareOneThreadAndDieSafelyWhileTheyFire) {
    std::vector<std::unique_ptr<FakeContext>> contexts;
    std::vector<std::unique_ptr<zorv::GRPCStreamWatchdog<FakeContext>>> watchdogs;
    { zorv::GRPCStreamWatchdog<FakeContext> first(*contexts.emplace_back(std::make_unique<FakeContext>()), "x", 900s); }
    int const before = threadsOfThisProcess();
    for (int i = 0; i < 64; ++i) {
        contexts.push_back(std::make_unique<FakeContext>());
        watchdogs.push_back(std::make_unique<zorv::GRPCStreamWatchdog<FakeContext>>(*contexts.back(), "x", 900s));
    }
    EXPECT_LE(threadsOfThisProcess(), before + 2) << "a thread per watchdog";
    watchdogs.clear();

    std::atomic<int> late{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto context = std::make_unique<FakeContext>();
                {
                    zorv::GRPCStreamWatchdog<FakeContext> watchdog(*context, "x", 0s,
                                                                  []() -> std::optional<std::uint64_t> { return 1; });
                    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
                }
                int const seen = context->cancels.load();
                if (seen > 1) ++late;
                // Poisoned: a cancel that came after the watchdog went would show here.
                context->cancels = 1000;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (context->cancels != 1000) ++late;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(late.load(), 0);
}

} // namespace
