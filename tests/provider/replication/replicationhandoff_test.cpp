// The hand-off between a replication's source reads and its destination writes: every item
// reaches the sink in order, and the failure paths end both threads and surface on the reading
// thread instead of hanging or being lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/interruptible.h"
#include "provider/replication/replicationhandoff.h"

using namespace std::chrono_literals;

namespace {

// A sink that blocks until released, as a stream writer waiting on a silent destination.
struct StuckSink {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;

    void operator()(int&) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    void waitEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered > 0; });
    }
};

}  // namespace

TEST(ReplicationHandOff, ItemsArriveInOrderAndFinishWaitsForThem) {
    std::vector<int> seen;
    {
        ReplicationHandOff<int> handOff(
            3,
            [&](int& item) {
                std::this_thread::sleep_for(100us);
                seen.push_back(item);
            },
            {});
        for (int i = 0; i < 200; ++i) handOff.push(int(i));
        handOff.finish();
        ASSERT_EQ(seen.size(), 200u);
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[std::size_t(i)], i);
}

TEST(ReplicationHandOff, SinkErrorStopsTheWritingAndSurfacesOnTheReader) {
    // The error reaches the reader at a push once the sink has failed, or at the latest at finish;
    // nothing after the failed item is written.
    std::atomic<int> written{0};
    ReplicationHandOff<int> handOff(
        2,
        [&](int& item) {
            if (item == 5) throw std::runtime_error("destination refused");
            ++written;
        },
        {});
    bool thrown = false;
    try {
        for (int i = 0; i < 1000; ++i) handOff.push(int(i));
        handOff.finish();
    } catch (std::runtime_error const& e) {
        thrown = true;
        EXPECT_STREQ(e.what(), "destination refused");
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(written.load(), 5);
}

TEST(ReplicationHandOff, DroppedWithoutFinishUnblocksTheSink) {
    // A reader that fails leaves the hand-off through its destructor: the sink stuck on the
    // destination is unblocked (the writer's cancel) and the thread joined, without waiting.
    StuckSink sink;
    std::atomic<bool> unblocked{false};
    {
        ReplicationHandOff<int> handOff(
            4, [&](int& item) { sink(item); },
            [&] {
                unblocked = true;
                sink.release();
            });
        for (int i = 0; i < 4; ++i) handOff.push(int(i));
        sink.waitEntered();
    }
    EXPECT_TRUE(unblocked.load());
    EXPECT_EQ(sink.entered, 1);
}

TEST(ReplicationHandOff, InterruptedReaderLeavesAFullQueue) {
    // A cancelled job whose reader waits for room behind a stuck sink stops at that wait.
    auto token = std::make_shared<zorv::Interruptible>();
    zorv::Interruptible::Scope scope(token);
    StuckSink sink;
    ReplicationHandOff<int> handOff(1, [&](int& item) { sink(item); }, [&] { sink.release(); });
    handOff.push(1);
    sink.waitEntered();
    handOff.push(2);
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token->interrupt();
    });
    bool interrupted = false;
    try {
        handOff.push(3);
    } catch (zorv::Interruptible::Exception const&) {
        interrupted = true;
    }
    canceller.join();
    EXPECT_TRUE(interrupted);
}

TEST(ReplicationHandOff, SinkRunsUnderTheReadersInterruptionToken) {
    auto token = std::make_shared<zorv::Interruptible>();
    zorv::Interruptible::Scope scope(token);
    std::shared_ptr<zorv::Interruptible> seen;
    ReplicationHandOff<int> handOff(1, [&](int&) { seen = zorv::Interruptible::current(); }, {});
    handOff.push(1);
    handOff.finish();
    EXPECT_EQ(seen, token);
}
