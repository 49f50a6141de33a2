#include "zorvex/future.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

using zorv::detail::thread_pool_impl;

// Holds tasks until opened.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
    }
    void waitForWaiting(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_waiting >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_waiting = 0;
    bool m_open = false;
};

TEST(ThreadPool, PostsRoundRobin) {
    Gate gate;
    thread_pool_impl pool(4);
    for (int i = 0; i < 4; ++i) pool.post([&] { gate.wait(); });
    gate.waitForWaiting(4);  // every worker busy: nothing is taken from the queues now
    for (int i = 0; i < 5; ++i) pool.post([] {});
    EXPECT_EQ(pool.queued(0), 2u);
    EXPECT_EQ(pool.queued(1), 1u);
    EXPECT_EQ(pool.queued(2), 1u);
    EXPECT_EQ(pool.queued(3), 1u);
    gate.open();
}

TEST(ThreadPool, IdleWorkerStealsFromBusyQueue) {
    Gate gate;
    thread_pool_impl pool(2);
    pool.post([&] { gate.wait(); });  // queue 0
    gate.waitForWaiting(1);
    std::promise<void> first, second;
    pool.post([&] { first.set_value(); });   // queue 1
    pool.post([&] { second.set_value(); });  // queue 0, behind a blocked worker or stolen
    // One worker is stuck; the other must run both, taking one from the busy worker's queue.
    EXPECT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    gate.open();
}

TEST(ThreadPool, QueuedTasksStillRunWhenStopping) {
    std::atomic<int> ran{0};
    {
        thread_pool_impl pool(2);
        for (int i = 0; i < 1000; ++i) pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 1000);
}

TEST(ThreadPool, ZeroCountStillHasAWorker) {
    thread_pool_impl pool(0);
    std::promise<int> p;
    pool.post([&] { p.set_value(7); });
    EXPECT_EQ(p.get_future().get(), 7);
    EXPECT_EQ(pool.size(), 1u);
}

TEST(Future, AsyncReturnsValueOrRethrows) {
    auto value = zorv::async([](int a, int b) { return a + b; }, 2, 3);
    EXPECT_EQ(value.get(), 5);
    auto fails = zorv::async([]() -> int { throw std::runtime_error("task failed"); });
    EXPECT_THROW(
        {
            try {
                fails.get();
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "task failed");
                throw;
            }
        },
        std::runtime_error);
    auto nothing = zorv::async([] {});
    EXPECT_NO_THROW(nothing.get());
}

TEST(Future, BrokenPromiseAndMisuse) {
    zorv::future<int> f;
    {
        zorv::promise<int> p;
        f = p.get_future();
        EXPECT_THROW(p.get_future(), std::future_error);
    }
    try {
        f.get();
        FAIL();
    } catch (std::future_error const& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    zorv::promise<void> p;
    p.set_value();
    try {
        p.set_value();
        FAIL();
    } catch (std::future_error const& e) {
        EXPECT_EQ(e.code(), std::future_errc::promise_already_satisfied);
    }
    try {
        zorv::future<void>().get();
        FAIL();
    } catch (std::future_error const& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }
}

TEST(FutureDeathTest, DoubleGetEndsTheProcess) {
    EXPECT_DEATH(
        {
            zorv::promise<int> p;
            auto f = p.get_future();
            p.set_value(1);
            f.get();
            f.get();
        },
        "Double-get\\(\\) on zorv::future");
}

TEST(WhenAll, ReadyAtOnceWhenAllAreReady) {
    std::vector<zorv::future<void>> futures;
    std::vector<zorv::promise<void>> promises(3);
    for (auto& p : promises) {
        futures.push_back(p.get_future());
        p.set_value();
    }
    auto all = zorv::detail::when_all_helper::when_all_iter(futures.begin(), futures.end());
    EXPECT_TRUE(all.ready());
    EXPECT_EQ(all.get().size(), 3u);
}

TEST(WhenAll, ReadyOnlyAfterTheLast) {
    std::vector<zorv::promise<void>> promises(3);
    std::vector<zorv::future<void>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    auto all = zorv::detail::when_all_helper::when_all_iter(futures.begin(), futures.end());
    promises[0].set_value();
    promises[2].set_exception(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(all.ready());
    promises[1].set_value();
    ASSERT_TRUE(all.ready());
    auto done = all.get();
    EXPECT_THROW(done[2].get(), std::runtime_error);
}

TEST(WhenAll, EmptyRangeIsReadyWithNoFutures) {
    std::vector<zorv::future<void>> futures;
    auto all = zorv::detail::when_all_helper::when_all_iter(futures.begin(), futures.end());
    EXPECT_TRUE(all.ready());
    EXPECT_TRUE(all.get().empty());
}

TEST(ThreadPoolShutdown, TasksStillRunningMayPostAndLaterPostsRunInline) {
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "needs two workers: a task waits for another task";
    // Shutting the process-wide pool down is for ever: do it in a fresh child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            using zorv::detail::thread_pool;
            std::promise<void> running;
            // Posts until one runs inline on this very worker: shutdown has begun.
            auto outer = zorv::async([&running] {
                running.set_value();
                auto const self = std::this_thread::get_id();
                int posts = 0;
                while (zorv::async([] { return std::this_thread::get_id(); }).get() != self) ++posts;
                return posts;
            });
            running.get_future().wait();
            thread_pool::spooky_scary_shutdown();
            if (!outer.ready()) std::exit(3);
            outer.get();
            auto const late = zorv::async([] { return std::this_thread::get_id(); }).get();
            if (late != std::this_thread::get_id()) std::exit(4);
            bool ran = false;
            thread_pool::instance().post([&] { ran = true; });
            std::exit(ran && thread_pool::instance().size() == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WhenAll, ManyPoolTasks) {
    std::atomic<int> ran{0};
    std::vector<zorv::future<void>> futures;
    for (int i = 0; i < 200; ++i) futures.push_back(zorv::async([&] { ++ran; }));
    zorv::detail::when_all_helper::when_all_iter(futures.begin(), futures.end()).get();
    EXPECT_EQ(ran, 200);
}

}  // namespace
