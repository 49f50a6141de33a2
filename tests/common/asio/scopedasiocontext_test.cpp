/*
 * Checks that a ScopedAsioContext runs handlers off the owner's thread, drops a wait still pending
 * at its destruction and goes on after a handler throws. Waits for a result are capped at 30 s, so
 * a handler that never runs fails the expectation.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/asio/scopedasiocontext.h"

namespace {

using namespace std::chrono_literals;

TEST(ScopedAsioContextTest, RunsHandlersOnItsOwnThreadWhileItLives) {
    // Created and destroyed at once, with nothing posted: no hang.
    { zorv::ScopedAsioContext idle; }

    zorv::ScopedAsioContext scoped;
    std::promise<std::thread::id> ran;
    boost::asio::steady_timer timer(scoped.context, 1ms);
    timer.async_wait([&](boost::system::error_code const&) { ran.set_value(std::this_thread::get_id()); });
    // The handler may have run already; the promise keeps its value, so the future is ready either
    // way.
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(30s), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(ScopedAsioContextTest, TimerPendingAtDestructionNeverRuns) {
    std::atomic<bool> ran{false};
    {
        zorv::ScopedAsioContext scoped;
        auto timer = std::make_shared<boost::asio::steady_timer>(scoped.context, 1h);
        // Holding the timer in its own handler keeps the wait pending past the local pointer's
        // end, so the context's destruction is what meets it.
        timer->async_wait([&ran, timer](boost::system::error_code const&) { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(ScopedAsioContextTest, AThrowingHandlerDoesNotStopLaterOnes) {
    zorv::ScopedAsioContext scoped;
    boost::asio::post(scoped.context, [] { throw std::runtime_error("handler failed"); });
    std::promise<void> later;
    boost::asio::post(scoped.context, [&] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(30s), std::future_status::ready);
}

} // namespace
