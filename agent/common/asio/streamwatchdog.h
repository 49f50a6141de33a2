#pragma once

// Cancels a server stream that stays silent too long. Server streams run without a deadline;
// the watchdog arms a timer when it is made and again after every message, and cancels the
// call's context when a period passes without one. Made before the stream is opened, destroyed
// when the stream has ended and before its final status is read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/asio/scopedasiocontext.h"
#include "common/config/config.h"
#include "os/log/log.h"

namespace zorv {

// Context: anything with TryCancel(), in practice grpc::ClientContext. It must outlive the
// watchdog.
template <typename Context>
class GRPCStreamWatchdog {
public:
    GRPCStreamWatchdog(Context& context_, std::string streamId_)
        : GRPCStreamWatchdog(context_, streamId_, readTimeout(streamId_)) {}

    // With the period given, for a caller that settled it (and its knob) once for all its streams.
    GRPCStreamWatchdog(Context& context_, std::string streamId_, std::chrono::seconds timeout_)
        : timer(asioContext.context), context(&context_), streamId(std::move(streamId_)), timeout(timeout_) {
        resetTimeout();
    }

    ~GRPCStreamWatchdog() {
        std::lock_guard lock(mutex);
        finished = true;
        timer.cancel();
    }

    GRPCStreamWatchdog(GRPCStreamWatchdog const&) = delete;
    GRPCStreamWatchdog& operator=(GRPCStreamWatchdog const&) = delete;

    // Whether a period passed without a message and the call was cancelled for it.
    bool expired() const { return cancelled.load(); }
    std::chrono::seconds limit() const { return timeout; }

    // Stops the silence period until the next resetTimeout: for a reader that hands each message
    // on before it waits for the next, which is no silence of the stream's.
    void hold() {
        ++period;
        timer.cancel();
    }

    // Starts a new silence period; called by the reader after each message.
    void resetTimeout() {
        // An expiry of an earlier period that is already queued when the timer is re-armed
        // completes without an error; the period number tells it apart from the current one.
        std::uint64_t const current = ++period;
        timer.expires_after(timeout);
        timer.async_wait([this, current](boost::system::error_code const& ec) {
            if (ec == boost::asio::error::operation_aborted || current != period.load()) {
                return;
            }
            std::lock_guard lock(mutex);
            if (finished) {
                return;
            }
            log::impl(4, false, "Stream watchdog expired! Canceling...", "stream_id", streamId);
            cancelled = true;
            context->TryCancel();
        });
    }

private:
    static std::chrono::seconds readTimeout(std::string const& id) {
        auto* config = StartupConfig::instance();
        long const seconds = config->valueFromConfigKnobKey<long>(
            config->clientTimeouts, fmt::format("{}_timeout_seconds", id), 900L,
            fmt::format("{} gRPC stream watchdog timeout", id));
        return std::chrono::seconds(seconds);
    }

    ScopedAsioContext asioContext;
    boost::asio::steady_timer timer;
    Context* context;
    std::string streamId;
    std::chrono::seconds timeout;
    bool finished = false;
    std::mutex mutex;
    std::atomic<std::uint64_t> period{0};
    std::atomic<bool> cancelled{false};
};

} // namespace zorv
