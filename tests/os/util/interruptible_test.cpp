#include "os/interruptible.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using zorv::CancelToken;
using zorv::Interruptible;

namespace {

TEST(Interruptible, ThreadWithoutObjectIsNeverInterrupted) {
    EXPECT_EQ(Interruptible::current(), nullptr);
    EXPECT_FALSE(Interruptible::interrupted());
    EXPECT_NO_THROW(Interruptible::checkpoint());
    EXPECT_NO_THROW(Interruptible::checkpoint(1, 2));
}

TEST(Interruptible, CheckpointThrowsAfterInterruptAndSkipsProgress) {
    auto job = std::make_shared<Interruptible>();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    job->setProgressHandler([&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });
    Interruptible::Scope scope(job);
    EXPECT_EQ(Interruptible::current(), job);

    Interruptible::checkpoint(1, 10);
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 10}}));

    job->interrupt();
    EXPECT_TRUE(Interruptible::interrupted());
    EXPECT_THROW(Interruptible::checkpoint(5, 10), Interruptible::Exception);
    EXPECT_THROW(Interruptible::checkpoint(), Interruptible::Exception);
    EXPECT_EQ(progress.size(), 1u);
}

TEST(Interruptible, ScopeRemovesTheEntry) {
    auto job = std::make_shared<Interruptible>();
    job->interrupt();
    {
        Interruptible::Scope scope(job);
        EXPECT_THROW(Interruptible::checkpoint(), Interruptible::Exception);
    }
    EXPECT_NO_THROW(Interruptible::checkpoint());
    EXPECT_EQ(Interruptible::current(), nullptr);
}

TEST(Interruptible, SecondSetReplacesAndOneUnsetRemoves) {
    auto first = std::make_shared<Interruptible>();
    auto second = std::make_shared<Interruptible>();
    Interruptible::set(first);
    Interruptible::set(second);
    EXPECT_EQ(Interruptible::current(), second);
    first->interrupt();
    EXPECT_NO_THROW(Interruptible::checkpoint());
    Interruptible::unset();
    EXPECT_EQ(Interruptible::current(), nullptr);
}

TEST(Interruptible, RegistryKeepsTheObjectAlive) {
    std::weak_ptr<Interruptible> weak;
    {
        auto job = std::make_shared<Interruptible>();
        weak = job;
        Interruptible::set(job);
    }
    EXPECT_FALSE(weak.expired());
    Interruptible::unset();
    Interruptible::checkpoint();  // drops this thread's cached reference
    EXPECT_TRUE(weak.expired());
}

// Installed and interrupted from other threads, the way a job runner and a cancel request do.
TEST(Interruptible, InterruptFromAnotherThreadReachesOnlyThatThread) {
    auto job = std::make_shared<Interruptible>();
    std::promise<std::thread::id> workerId;
    std::promise<void> installed;
    std::atomic<bool> stop{false};
    std::atomic<bool> bystanderThrew{false};

    std::thread bystander([&] {
        auto own = std::make_shared<Interruptible>();
        Interruptible::Scope scope(own);
        while (!stop) {
            try {
                Interruptible::checkpoint();
            } catch (Interruptible::Exception const&) {
                bystanderThrew = true;
            }
        }
    });

    auto installedFuture = installed.get_future().share();
    std::thread worker([&] {
        workerId.set_value(std::this_thread::get_id());
        installedFuture.wait();
        try {
            for (;;) Interruptible::checkpoint();
        } catch (Interruptible::Exception const&) {
        }
    });

    std::thread::id id = workerId.get_future().get();
    Interruptible::set(job, id);
    installed.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    job->interrupt();
    worker.join();  // returns only because the worker's checkpoint threw
    Interruptible::unset(id);
    stop = true;
    bystander.join();
    EXPECT_FALSE(bystanderThrew);
}

TEST(Interruptible, UnsetFromAnotherThreadTakesEffect) {
    auto job = std::make_shared<Interruptible>();
    job->interrupt();
    Interruptible::Scope scope(job);
    EXPECT_TRUE(Interruptible::interrupted());
    std::thread([id = std::this_thread::get_id()] { Interruptible::unset(id); }).join();
    EXPECT_FALSE(Interruptible::interrupted());
}

class SleepingDetail : public CancelToken::Detail {
public:
    explicit SleepingDetail(std::atomic<int>& log) : m_log(log) {
        m_thread = std::thread([this] {
            while (!m_cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m_done = true;
        });
    }
    ~SleepingDetail() override { wait(); }
    void cancel() override { m_cancelled = true; }
    void wait() override {
        if (m_thread.joinable()) m_thread.join();
        m_log = m_done ? 1 : -1;
    }

private:
    std::atomic<int>& m_log;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST(CancelToken, DestructionWaitsForTheOperation) {
    std::atomic<int> log{0};
    {
        CancelToken token;
        token.install(std::make_unique<SleepingDetail>(log));
        token.cancel();
    }
    EXPECT_EQ(log, 1);
}

TEST(CancelToken, EmptyTokenDoesNothing) {
    CancelToken token;
    token.cancel();
    token.wait();
}

} // namespace
