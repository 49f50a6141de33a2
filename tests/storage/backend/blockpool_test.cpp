// The per-block work spread over the worker pool: every index runs once, the failure of the lowest
// index is the one thrown, and callers that are pool tasks themselves, or find no worker free,
// still finish. Through a Backend: objects read one call at a time, with their successors read
// ahead, come back whole, with their bad blocks in ascending order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/backend/backend.h"
#include "storage/backend/backendfixture.h"
#include "storage/backend/blockpool.h"
#include "storage/backend/busypool.h"
#include "storage/backend/chainhelpers.h"
#include "zorvex/thread_pool.h"

namespace zorv::storage::test {
namespace {

TEST(RunBlocks, EveryIndexRunsOnceAndTheLowestFailureIsThrown) {
    struct Case {
        std::size_t count;
        std::vector<std::size_t> failing;
    };
    Case const cases[] = {Case{0, {}}, Case{1, {}}, Case{1, {0}}, Case{64, {}}, Case{64, {50, 7, 63}},
                          Case{500, {499, 3}}};
    // Also with fewer workers asked in, down to the caller alone.
    for (std::size_t const perThread : {1, 4, 1000}) {
        for (Case const& c : cases) {
            std::vector<std::atomic<int>> runs(c.count);
            auto work = [&](std::size_t i) {
                ++runs[i];
                for (auto f : c.failing) {
                    if (f == i) throw std::runtime_error("block " + std::to_string(i));
                }
            };
            std::string thrown;
            try {
                runBlocks(c.count, work, perThread);
            } catch (std::runtime_error const& error) {
                thrown = error.what();
            }
            std::string expected;
            if (!c.failing.empty()) {
                expected = "block " + std::to_string(*std::min_element(c.failing.begin(), c.failing.end()));
            }
            EXPECT_EQ(thrown, expected) << c.count << " blocks, " << perThread << " per thread";
            for (std::size_t i = 0; i < c.count; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << c.count << ", " << perThread << " per thread";
            }
        }
    }
}

TEST(RunBlocks, FinishesOnCallersThatAreThePoolsOwnWorkers) {
    auto& pool = zorv::detail::thread_pool::instance();
    std::uint32_t const callers = pool.size();
    std::vector<std::promise<std::size_t>> ended(callers);
    for (auto& promise : ended) {
        pool.post([&promise] {
            std::atomic<std::size_t> sum{0};
            runBlocks(256, [&](std::size_t i) { sum += i; });
            promise.set_value(sum.load());
        });
    }
    for (auto& promise : ended) EXPECT_EQ(promise.get_future().get(), 256u * 255u / 2);
}

TEST(PooledJob, RunsOnTheWaiterWhenNoWorkerIsFreeAndHandsOnItsFailure) {
    BusyPool busy;
    std::thread::id ranOn;
    PooledJob job([&] { ranOn = std::this_thread::get_id(); });
    job.wait();
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    PooledJob failing([] { throw std::runtime_error("read failed"); });
    EXPECT_THROW(failing.wait(), std::runtime_error);

    // Never waited for and never started: dropped, not run.
    bool ran = false;
    { PooledJob dropped([&] { ran = true; }); }
    busy.release();
    EXPECT_FALSE(ran);
}

// A waiter whose job a worker already runs takes blocks of it, instead of waiting for pool tasks
// that may start only behind other work. Every other thread holds its first block until the
// waiter has run one, and there is one block more than they take at once: without the waiter
// none would ever be left for it, and the blocks would wait until their limit.
TEST(PooledJob, AWaiterTakesPartInTheBlocksOfAJobAWorkerRuns) {
    auto& pool = zorv::detail::thread_pool::instance();
    if (pool.size() < 2) GTEST_SKIP() << "a pool of one worker runs every block on the job's thread";
    std::size_t const count = pool.size() + 1;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool waiterRan = false;
    std::size_t timedOut = 0;
    std::thread::id const waiter = std::this_thread::get_id();
    PooledJob job([&] {
        {
            std::lock_guard lock(mutex);
            started = true;
        }
        changed.notify_all();
        runBlocks(count, [&](std::size_t) {
            std::unique_lock lock(mutex);
            if (std::this_thread::get_id() == waiter) {
                waiterRan = true;
                changed.notify_all();
                return;
            }
            if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiterRan; })) ++timedOut;
        });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    job.wait();
    EXPECT_TRUE(waiterRan);
    EXPECT_EQ(timedOut, 0u);
}

TEST(BackendReadAhead, ObjectsReadOneCallAtATimeComeBackWholeWithTheirBadBlocks) {
    constexpr std::int64_t B = 65536;
    BackendFixture f(BackendOptions{.presets = Presets::Cloud});
    std::int64_t const size = 5 * 4194304;
    auto image = must(f->createImage(BackendFixture::imageMessage(UUID::random(), size, {}, B), std::nullopt));
    std::int64_t const O = image->objectSize();
    ASSERT_GT(O / B, 40) << "an object store keeps many blocks an object";
    std::int64_t const objects = size / O;
    ASSERT_GE(objects, 4);

    // Incompressible, zero and compressible blocks in turn.
    std::string content;
    for (std::int64_t i = 0; i < size / B; ++i) {
        switch (i % 3) {
        case 0: content += noise(static_cast<std::size_t>(B), static_cast<std::uint32_t>(i)); break;
        case 1: content += std::string(static_cast<std::size_t>(B), '\0'); break;
        default: {
            std::string text;
            while (static_cast<std::int64_t>(text.size()) < B) text += "block " + std::to_string(i) + " of text. ";
            content += text.substr(0, static_cast<std::size_t>(B));
        }
        }
    }
    // Blocks of the third object arrive bad, out of order.
    std::vector<std::int64_t> const bad{2 * O + 40 * B, 2 * O + 3 * B, 2 * O + 17 * B};
    Backend::BadBlocks marked;
    for (auto offset : bad) {
        auto* block = marked.Add();
        block->set_offset(offset);
        block->set_length(B);
    }
    must(f->write(image, 0, {content.data(), content.size()}, false, {}, marked));
    must(f->finishImage(image));
    auto projection = must(f->imageProjection(image, UUID::null, 0, size));

    for (int pass = 0; pass < 2; ++pass) {
        for (std::int64_t n = 0; n < objects; ++n) {
            std::string got(static_cast<std::size_t>(O), '\xff');
            Backend::BadBlocks reported;
            auto read = f->readExtent(projection, n * O, {got.data(), got.size()}, reported);
            ASSERT_TRUE(read) << read.error().what();
            EXPECT_TRUE(got == content.substr(static_cast<std::size_t>(n * O), static_cast<std::size_t>(O)))
                << "object " << n << ", pass " << pass;
            std::vector<std::int64_t> offsets;
            for (auto const& block : reported) offsets.push_back(block.offset());
            std::vector<std::int64_t> const expected =
                n == 2 ? std::vector<std::int64_t>{2 * O + 3 * B, 2 * O + 17 * B, 2 * O + 40 * B}
                       : std::vector<std::int64_t>{};
            EXPECT_EQ(offsets, expected) << "object " << n << ", pass " << pass;
        }
    }
}

}  // namespace
}  // namespace zorv::storage::test
