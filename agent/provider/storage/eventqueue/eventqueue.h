#pragma once

// The agent's outgoing events: producers build an event with make, attach their detail and
// enqueue it; one consumer thread ("EventQueue") posts them in arrival order to the director's
// event-queue service. The queue lives in memory only: events still queued when the process
// ends are lost. A shutdown with a deadline drops what is still queued at the deadline, so
// that a director that hangs cannot hold the agent's stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "common.pb.h"
#include "os/retry.h"

namespace zorv::event {

// Posted once, never expires.
inline constexpr std::chrono::seconds NoTTL{0};

// At most this many events, or this many serialized bytes, wait in the queue; beyond that the
// oldest is dropped so that a long director outage cannot exhaust memory.
inline constexpr std::size_t kMaxQueuedEvents = 10000;
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;

proto::Event make(std::chrono::seconds ttl, proto::Event::EventType type, std::int32_t priority,
                  std::string const& comment);

class Queue {
public:
    Queue() = default;
    Queue(Queue const&) = delete;
    Queue& operator=(Queue const&) = delete;
    // Closes and drains a started consumer first: its thread must not outlive the queue.
    ~Queue();

    void enqueue(proto::Event const& event);
    // Starts the consumer; later calls do nothing while it runs. A queue that was shut down
    // opens again once its old consumer has ended: the process-wide queue outlives each agent
    // that uses it. Safe from several threads at once: one consumer starts.
    void startQueueConsumerThread();
    // Closes the queue and waits until the consumer has drained it and ended.
    void shutdown();
    // The same, waiting at most until the deadline: the events still queued then are dropped
    // with one warning giving their number, which is returned. The consumer, if still inside a
    // post, ends after it; the queue's destruction waits for that.
    std::size_t shutdown(std::chrono::system_clock::time_point deadline);
    // Events waiting to be posted (not counting one being posted).
    std::size_t queued();
    void setNextSequenceID(std::uint64_t next) { m_sequence.exchange(next); }
    std::uint64_t nextSequenceID() const { return m_sequence.load(); }

    // Tests shorten the retry delays (1.0 is the real back-off).
    void setDelayScaleForTesting(double scale) { m_delayScale = scale; }
    // Tests fix the clock the expiry check reads (seconds since the epoch).
    void setClockForTesting(std::function<std::int64_t()> now) { m_now = std::move(now); }

    // Used by the retry policy: waits up to delay, or less once the queue is closed.
    void waitOrClosed(std::chrono::milliseconds delay);
    bool closed();

private:
    void consume();
    void handle(proto::Event& event);
    void postOnce(proto::Event& event);
    void postRetried(proto::Event& event);
    bool expired(proto::Event const& event) const;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<proto::Event> m_events;
    std::size_t m_bytes = 0;
    bool m_closed = false;
    // Shared, so that shutdowns and starters wait for the consumer while it stays in place.
    std::shared_future<void> m_consumer;
    bool m_started = false;
    std::atomic<std::uint64_t> m_sequence{0};
    double m_delayScale = 1.0;
    std::function<std::int64_t()> m_now;
};

// The process-wide queue.
void enqueue(proto::Event const& event);
void initConsumer();
void shutdownConsumer();
std::size_t shutdownConsumer(std::chrono::system_clock::time_point deadline);
std::size_t queued();
void setNextSequenceID(std::uint64_t next);

namespace detail {
extern Queue globalQueue;
// The back-off of one retried event: 2 s base, 2 s jitter, growth 1.2, capped at 5 s for a
// time-to-live up to 19 s, else at a quarter of it.
FuzzyBackoff retryBackoff(std::int64_t ttlSeconds);
} // namespace detail

} // namespace zorv::event
