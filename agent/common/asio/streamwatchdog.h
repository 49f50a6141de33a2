#pragma once

// Cancels a server stream that stays silent too long. Server streams run without a deadline;
// the watchdog counts the time since the stream's last message (resetTimeout), and cancels the
// call's context once the stream has been silent for its limit. Made before the stream is
// opened, destroyed when the stream has ended and before its final status is read.
//
// Silence, not slowness: given a count of the bytes the call's connection has received
// (ReceivedCount), a period without a message in which the connection received a real amount of
// data (kLifeBytes within kLifeWindow, see there) is no silence. One message may take longer than
// the limit on a slow link; a connection that carries only HTTP/2 control frames (pings and
// their answers, window updates, settings) for the whole limit, after the last message, is
// silent. Without a count (a unix socket, the in-process channel) the message alone is the sign
// of life.
//
// All watchdogs share one timer thread (sharedTimerContext). A timer's handler holds the
// watchdog's state, not the watchdog: one that runs while its watchdog is being destroyed finds
// it finished and does nothing, and the context is never touched once the destructor returned.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // The bytes the call's connection has received so far, monotonic; empty when unknown.
    using ReceivedCount = std::function<std::optional<std::uint64_t>()>;

    // What the connection must receive, since the last message or the last sign of life and
    // within kLifeWindow, to count as alive. A peer's gRPC core goes on answering our keepalive
    // pings (every 20 s) and may send its own while its service sends nothing: a PING frame is
    // 17 bytes (about 40 in a TLS record), and our client answers one with an ACK that it sends,
    // nothing that comes back. Even a peer that pings every 100 ms sends 4 KB in 10 s, a quarter
    // of this; window updates and settings come only with data we send. A link that carries data
    // at 20,000 B/s gets there every 0.8 s, 6 times within a limit of 5 s; one below
    // kLifeBytes / kLifeWindow (1.6 KB/s) lives by whole messages only.
    static constexpr std::uint64_t kLifeBytes = 16 << 10;
    // How long bytes may take to add up to kLifeBytes: with a long limit (15 minutes by default)
    // the pings of the whole limit would add up too.
    static constexpr std::chrono::seconds kLifeWindow{10};

    GRPCStreamWatchdog(Context& context_, std::string streamId_)
        : GRPCStreamWatchdog(context_, streamId_, readTimeout(streamId_)) {}

    // With the period given, for a caller that settled it (and its knob) once for all its streams.
    GRPCStreamWatchdog(Context& context_, std::string streamId_, std::chrono::seconds timeout_,
                       ReceivedCount received = {})
        : state(std::make_shared<State>(context_, std::move(streamId_), timeout_, std::move(received))) {
        std::lock_guard lock(state->mutex);
        State::arm(state, state->firstWait());
    }

    ~GRPCStreamWatchdog() {
        std::lock_guard lock(state->mutex);
        state->context = nullptr;
        state->timer.cancel();
    }

    GRPCStreamWatchdog(GRPCStreamWatchdog const&) = delete;
    GRPCStreamWatchdog& operator=(GRPCStreamWatchdog const&) = delete;

    // Whether the stream was silent for its limit and the call was cancelled for it.
    bool expired() const { return state->cancelled.load(); }
    std::chrono::seconds limit() const { return state->timeout; }

    // Stops the silence clock until the next resetTimeout: for a reader that hands each message
    // on before it waits for the next, which is no silence of the stream's.
    void hold() { state->held = true; }

    // Starts the silence clock afresh; called by the reader after each message.
    void resetTimeout() {
        state->lastMessage = Clock::now().time_since_epoch().count();
        state->held = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct State : std::enable_shared_from_this<State> {
        State(Context& context_, std::string id, std::chrono::seconds timeout_, ReceivedCount received_)
            : timer(sharedTimerContext()),
              context(&context_),
              streamId(std::move(id)),
              timeout(timeout_),
              received(std::move(received_)) {
            auto const now = Clock::now();
            lastMessage = now.time_since_epoch().count();
            lastLife = now;
            if (received) {
                if (auto const count = received()) samples.push_back({now, *count});
            }
        }

        // How often a watchdog with a count looks at it: the stream is found silent within a
        // step past its limit.
        Clock::duration step() const {
            auto const tenth = std::chrono::duration_cast<Clock::duration>(timeout) / 10;
            return std::clamp<Clock::duration>(tenth, std::chrono::milliseconds(100), std::chrono::seconds(1));
        }
        Clock::duration firstWait() const {
            Clock::duration const whole = timeout;
            return received ? std::min(step(), whole) : whole;
        }

        // Under the mutex. The connection is alive once it received kLifeBytes since the last
        // message or sign of life, counted from the newest sample taken at or before then (or
        // kLifeWindow ago, when that is later); each sign of life starts the count afresh, so
        // that the same bytes never count twice. The samples are the ticks' of at most
        // kLifeWindow and a step: a hundred-odd at the shortest step.
        void noteReceived(Clock::time_point now) {
            auto const count = received();
            // Unknown for now (no socket noted yet): no sign of life, and nothing to count from.
            if (!count) return;
            samples.push_back({now, *count});
            auto const message = Clock::time_point(Clock::duration(lastMessage.load()));
            auto const from = std::max({message, lastLife, now - Clock::duration(kLifeWindow)});
            while (samples.size() > 1 && samples[1].at <= from) samples.pop_front();
            // The count only grows; one that did not is no life either.
            if (*count >= samples.front().count && *count - samples.front().count >= kLifeBytes) {
                lastLife = now;
                samples.erase(samples.begin(), samples.end() - 1);
            }
        }

        // Under the mutex.
        static void arm(std::shared_ptr<State> const& self, Clock::duration wait) {
            self->timer.expires_after(wait);
            self->timer.async_wait([self](boost::system::error_code const& ec) {
                if (ec == boost::asio::error::operation_aborted) return;
                self->tick();
            });
        }

        void tick() {
            std::lock_guard lock(mutex);
            if (!context) return;
            auto const now = Clock::now();
            if (received) noteReceived(now);
            Clock::duration wait;
            if (held.load()) {
                // The reader is busy with a message; the clock starts again when it asks again.
                wait = received ? step() : Clock::duration(timeout);
            } else {
                auto const message = Clock::time_point(Clock::duration(lastMessage.load()));
                auto const life = std::max(message, lastLife);
                Clock::duration const limitDuration = timeout;
                auto const quiet = now - life;
                if (quiet >= limitDuration) {
                    log::impl(4, false, "Stream watchdog expired! Canceling...", "stream_id", streamId);
                    cancelled = true;
                    context->TryCancel();
                    return;
                }
                wait = limitDuration - quiet;
                if (received) wait = std::min(wait, step());
            }
            arm(this->shared_from_this(), wait);
        }

        std::mutex mutex;
        boost::asio::steady_timer timer;
        // Null once the watchdog is gone.
        Context* context;
        std::string streamId;
        std::chrono::seconds timeout;
        ReceivedCount received;
        struct Sample {
            Clock::time_point at;
            std::uint64_t count;
        };
        std::deque<Sample> samples;
        Clock::time_point lastLife;
        std::atomic<Clock::rep> lastMessage{0};
        std::atomic<bool> held{false};
        std::atomic<bool> cancelled{false};
    };

    static std::chrono::seconds readTimeout(std::string const& id) {
        auto* config = StartupConfig::instance();
        long const seconds = config->valueFromConfigKnobKey<long>(
            config->clientTimeouts, fmt::format("{}_timeout_seconds", id), 900L,
            fmt::format("{} gRPC stream watchdog timeout", id));
        return std::chrono::seconds(seconds);
    }

    std::shared_ptr<State> state;
};

} // namespace zorv
