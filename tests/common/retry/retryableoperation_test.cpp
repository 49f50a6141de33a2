#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/retry/retryableoperation.h"
#include "os/retry.h"

namespace {

using namespace std::chrono_literals;
using Result = zorv::ex::expected<int>;

zorv::Error retryableError() {
    return zorv::Error(zorv::proto::errc::RETRY_LATER, 0, std::generic_category(), "busy");
}
zorv::Error finalError() {
    return zorv::Error(zorv::proto::errc::OBJECT_NOT_FOUND, 0, std::generic_category(), "gone");
}

// Counts how often a run asks for a delay.
class CountingPolicy : public zorv::RetryPolicy {
public:
    CountingPolicy(std::atomic<int>& calls, int retries, std::chrono::milliseconds delay)
        : m_calls(&calls), m_left(retries), m_delay(delay) {}
    std::optional<std::chrono::milliseconds> next() override {
        ++*m_calls;
        if (m_left-- <= 0) return std::nullopt;
        return m_delay;
    }

private:
    std::atomic<int>* m_calls;
    int m_left;
    std::chrono::milliseconds m_delay;
};

int errorNumber(std::function<void()> const& f) {
    try {
        f();
    } catch (boost::system::system_error const& e) {
        return e.code().value();
    }
    ADD_FAILURE() << "no system_error thrown";
    return 0;
}

// How many runs fail before one succeeds, and what the caller then sees.
struct Sequence {
    char const* name;
    int failures;
    bool retryable;
    int retries;
    int expectRuns;
    int expectPolicyCalls;
    bool expectValue;
};

TEST(RetryTest, RunsUntilTheValidatorAcceptsOrThePolicyEnds) {
    Sequence const cases[] = {
        {"first run succeeds, policy never asked", 0, true, 5, 1, 0, true},
        {"retryable errors until success", 3, true, 5, 4, 3, true},
        {"retries run out: last error stands", 10, true, 2, 3, 3, false},
        {"non-retryable error is not retried", 10, false, 5, 1, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> runs{0};
        std::atomic<int> policyCalls{0};
        Result r = zorv::retry(
            [&]() -> Result {
                if (runs++ < c.failures) return c.retryable ? retryableError() : finalError();
                return 42;
            },
            zorv::ResultValidator{}, CountingPolicy(policyCalls, c.retries, 1ms));
        EXPECT_EQ(runs, c.expectRuns);
        EXPECT_EQ(policyCalls, c.expectPolicyCalls);
        ASSERT_EQ(r.has_value(), c.expectValue);
        if (c.expectValue) {
            EXPECT_EQ(*r, 42);
        } else {
            EXPECT_EQ(r.error().code(), c.retryable ? retryableError().code() : finalError().code());
        }
    }
}

TEST(RetryTest, AbnormalEndsBecomeSystemErrors) {
    // A cancel verdict wins even over a successful result.
    EXPECT_EQ(errorNumber([] {
                  zorv::retry([]() -> Result { return 1; },
                              [](Result const&) { return zorv::RetryVerdict::Cancel; },
                              zorv::RetryCount(3, 1ms));
              }),
              ECANCELED);
    // A zorv::Error thrown by the operation carries its code number.
    zorv::Error const thrown = finalError();
    EXPECT_EQ(errorNumber([&] {
                  zorv::retry([&]() -> Result { throw thrown; }, zorv::ResultValidator{},
                              zorv::RetryCount(3, 1ms));
              }),
              thrown.code().value());
    // A system_error keeps its own code.
    EXPECT_EQ(errorNumber([] {
                  zorv::retry(
                      []() -> Result {
                          throw boost::system::system_error(
                              boost::system::error_code(EPERM, boost::system::generic_category()));
                      },
                      zorv::ResultValidator{}, zorv::RetryCount(3, 1ms));
              }),
              EPERM);
    // A throwing validator ends the run like a throwing operation; an error without a number
    // becomes -1.
    EXPECT_EQ(errorNumber([] {
                  zorv::retry([]() -> Result { return 1; },
                              [](Result const&) -> zorv::RetryVerdict {
                                  throw std::runtime_error("bad validator");
                              },
                              zorv::RetryCount(3, 1ms));
              }),
              -1);
}

// Starts a run that fails once and then sleeps for an hour before its retry.
struct SleepingRun {
    std::atomic<int> runs{0};
    zorv::CancelToken token;
    std::future<Result> future;

    SleepingRun() {
        future = zorv::async_retry([this]() -> Result { ++runs; return retryableError(); },
                                   zorv::ResultValidator{}, boost::asio::use_future, token,
                                   zorv::RetryInterval(std::chrono::hours(1)));
        while (runs == 0) std::this_thread::sleep_for(1ms);
    }
};

TEST(RetryTest, CancelEndsTheWaitAtOnce) {
    SleepingRun run;
    auto const start = std::chrono::steady_clock::now();
    run.token.cancel();
    EXPECT_EQ(errorNumber([&] { run.future.get(); }), ECANCELED);
    run.token.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(run.runs, 1);
    // The run is over: further cancels and waits return at once.
    run.token.cancel();
    run.token.wait();
}

TEST(RetryTest, CancelReachesARunThatAnotherThreadWaitsFor) {
    SleepingRun run;
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        run.token.wait();
        waited = true;
    });
    // Give the waiter time to block in its join; a cancel that needed the waiter's lock would
    // hang here for the hour of the retry delay.
    std::this_thread::sleep_for(50ms);
    run.token.cancel();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(errorNumber([&] { run.future.get(); }), ECANCELED);
}

TEST(RetryTest, SeveralWaitersAllReturnOnceTheRunEnds) {
    SleepingRun run;
    std::vector<std::thread> waiters;
    std::atomic<int> returned{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            run.token.wait();
            ++returned;
        });
    }
    std::this_thread::sleep_for(20ms);
    run.token.cancel();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(returned, 4);
    EXPECT_EQ(errorNumber([&] { run.future.get(); }), ECANCELED);
}

TEST(RetryTest, WaitFromTheRunsOwnThreadFailsInsteadOfDeadlocking) {
    zorv::CancelToken token;
    std::promise<void> installed;
    auto ready = installed.get_future().share();
    std::string message;
    auto future = zorv::async_retry(
        [&, ready]() -> Result {
            ready.wait();
            try {
                token.wait();
            } catch (boost::thread_resource_error const& e) {
                message = e.what();
                throw;
            }
            return 1;
        },
        zorv::ResultValidator{}, boost::asio::use_future, token, zorv::RetryCount(0, 1ms));
    installed.set_value();
    try {
        future.get();
        FAIL() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code().value(), EDEADLK);
    }
    EXPECT_NE(message.find("trying joining itself"), std::string::npos) << message;
    {
    }
}

TEST(RetryTest, AReusedTokenControlsOnlyTheLatestRun) {
    zorv::CancelToken token;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto first = zorv::async_retry(
        [released]() -> Result {
            released.wait();
            return 1;
        },
        zorv::ResultValidator{}, boost::asio::use_future, token, zorv::RetryCount(0, 1ms));
    std::atomic<int> runs{0};
    auto second = zorv::async_retry([&]() -> Result { ++runs; return retryableError(); },
                                    zorv::ResultValidator{}, boost::asio::use_future, token,
                                    zorv::RetryInterval(std::chrono::hours(1)));
    while (runs == 0) std::this_thread::sleep_for(1ms);
    token.cancel();
    EXPECT_EQ(errorNumber([&] { second.get(); }), ECANCELED);
    // The first run never saw the cancel and ends normally once released.
    release.set_value();
    EXPECT_EQ(*first.get(), 1);
}

} // namespace
