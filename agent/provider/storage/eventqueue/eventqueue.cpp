#include "provider/storage/eventqueue/eventqueue.h"

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>
#include <openssl/crypto.h>
#include <google/protobuf/util/time_util.h>

#include "client/eventqueuedispatch/queueclient.h"
#include "common/config/config.h"
#include "common/retry/retryableoperation.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/uuid.h"

namespace zorv::event {

namespace {

// The one-line form of an event for log lines, without its detail: a detail message may carry
// credentials.
std::string brief(proto::Event const& event) {
    proto::Event copy = event;
    copy.clear_detail();
    return copy.ShortDebugString();
}

std::string typeOf(proto::Event const& event) {
    return event.has_detail() ? event.detail().type_url() : std::string();
}

std::string idOf(proto::Event const& event) { return to_string(event.id()); }

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// True when the event's time-to-live has run out (or its time lies ahead of this clock).
bool Queue::expired(proto::Event const& event) const {
    std::int64_t const now = m_now ? m_now() : nowSeconds();
    std::int64_t const sent = event.has_time() ? event.time().seconds() : 0;
    if (now < sent) {
        log::impl(4, false, "Clock skew detected. Considering event expired.", "event_id",
                  idOf(event), "type", typeOf(event), "byte_size", event.ByteSizeLong(),
                  "now_seconds", now, "event_time_seconds", sent);
        return true;
    }
    return now > sent + event.ttl_seconds();
}

namespace {

// The event's back-off, whose waits end early once the queue closes so that shutdown runs the
// last attempt at once instead of sleeping out a delay of up to a quarter of the TTL.
class ClosingBackoff : public RetryPolicy {
public:
    ClosingBackoff(Queue* queue, FuzzyBackoff backoff, double scale)
        : m_queue(queue), m_backoff(std::move(backoff)), m_scale(scale) {}
    std::optional<std::chrono::milliseconds> next() override {
        auto delay = m_backoff.next();
        if (!delay) return delay;
        m_queue->waitOrClosed(std::chrono::milliseconds(
            static_cast<std::int64_t>(static_cast<double>(delay->count()) * m_scale)));
        return std::chrono::milliseconds(0);
    }

private:
    Queue* m_queue;
    FuzzyBackoff m_backoff;
    double m_scale;
};

Error sequenceNotAvailable() {
    return Error(make_error_code(proto::errc::EVENT_SEQUENCE_NOT_AVAILABLE),
                 "Starting event sequence ID not yet initialized.", proto::Error::SEV_ERROR);
}

// One attempt: stamp the counter's value and post with a fresh client. Nothing is thrown: an
// exception becomes the attempt's error so that it is retried or logged like any failure.
ex::expected<void> attempt(proto::Event& event, std::atomic<std::uint64_t>& sequence) {
    try {
        event.set_sequence_id(sequence.load());
        if (event.sequence_id() == 0) return ex::make_unexpected(sequenceNotAvailable());
        QueueClient client;
        return client.Post(event);
    } catch (...) {
        return ex::make_unexpected(lippincott(NoLog{}));
    }
}

} // namespace

proto::Event make(std::chrono::seconds ttl, proto::Event::EventType type, std::int32_t priority,
                  std::string const& comment) {
    proto::Event event;
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    *event.mutable_time() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    *event.mutable_id() = static_cast<proto::UUID>(UUID::random());
    *event.mutable_service_node_id() =
        static_cast<proto::UUID>(StartupConfig::instance()->serviceNodeId);
    event.set_comment(comment);
    event.set_ttl_seconds(ttl.count());
    event.set_event_type(type);
    event.mutable_priority()->set_value(priority);
    return event;
}

namespace detail {

// The consumer posts over TLS. OpenSSL frees its state in an exit handler that it registers at
// its first use: initialised here, before the queue below is made, that handler runs after the
// queue's destructor has ended the consumer, never while a post still uses OpenSSL.
struct OpenSslBeforeTheQueue {
    OpenSslBeforeTheQueue() { OPENSSL_init_crypto(0, nullptr); }
} const openSslBeforeTheQueue;

Queue globalQueue;

FuzzyBackoff retryBackoff(std::int64_t ttlSeconds) {
    std::chrono::seconds const cap =
        ttlSeconds <= 19 ? std::chrono::seconds(5) : std::chrono::seconds(ttlSeconds / 4);
    return FuzzyBackoff(std::chrono::milliseconds(2000), cap, std::chrono::milliseconds(2000),
                        1.2);
}

} // namespace detail

Queue::~Queue() { shutdown(); }

void Queue::enqueue(proto::Event const& event) {
    std::unique_lock lock(m_mutex);
    if (!m_started) return;
    if (m_closed) {
        lock.unlock();
        log::impl(3, true, "Attempt to post event after queue closed. Dropping.", "event",
                  brief(event));
        return;
    }
    m_events.push_back(event);
    m_bytes += m_events.back().ByteSizeLong();
    while (m_events.size() > kMaxQueuedEvents ||
           (m_bytes > kMaxQueuedBytes && m_events.size() > 1)) {
        proto::Event const& oldest = m_events.front();
        log::impl(3, true, "Event queue full. Dropping oldest event.", "event_id", idOf(oldest),
                  "type", typeOf(oldest));
        m_bytes -= oldest.ByteSizeLong();
        m_events.pop_front();
    }
    lock.unlock();
    m_cv.notify_all();
}

void Queue::startQueueConsumerThread() {
    for (;;) {
        std::shared_future<void> running;
        {
            std::lock_guard lock(m_mutex);
            if (m_started && !m_closed) return;
            // A consumer that outlived a shutdown (past its deadline, or still draining) ends
            // after its post: it must not take events of the reopened queue. Once it has ended,
            // the check runs again, as another starter may have opened the queue meanwhile; the
            // consumer stays in place until then, so that every starter waits for the same one.
            if (!m_consumer.valid() || m_consumer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                m_started = true;
                m_closed = false;
                m_consumer = std::async(std::launch::async, [this] { consume(); }).share();
                return;
            }
            running = m_consumer;
        }
        running.wait();
    }
}

void Queue::shutdown() {
    std::shared_future<void> consumer;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        consumer = m_consumer;
    }
    m_cv.notify_all();
    if (consumer.valid()) consumer.wait();
}

std::size_t Queue::shutdown(std::chrono::system_clock::time_point deadline) {
    std::shared_future<void> consumer;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        consumer = m_consumer;
    }
    m_cv.notify_all();
    if (!consumer.valid() || consumer.wait_until(deadline) == std::future_status::ready) return 0;
    std::size_t dropped = 0;
    {
        // The consumer stays in place: a later shutdown, a reopening or the destructor waits
        // for it once its post has ended.
        std::lock_guard lock(m_mutex);
        dropped = m_events.size();
        m_events.clear();
        m_bytes = 0;
    }
    m_cv.notify_all();
    log::impl(4, false, "Event queue not drained by the shutdown deadline. Dropping the rest.", "dropped",
              dropped);
    return dropped;
}

std::size_t Queue::queued() {
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

bool Queue::closed() {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void Queue::waitOrClosed(std::chrono::milliseconds delay) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, delay, [this] { return m_closed; });
}

void Queue::consume() {
    pthread_setname_np(pthread_self(), "EventQueue");
    for (;;) {
        proto::Event event;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return !m_events.empty() || m_closed; });
            if (m_events.empty()) {
                log::impl(6, false, "Event Queue shutdown. Exiting consumer.");
                return;
            }
            event = std::move(m_events.front());
            m_events.pop_front();
            m_bytes -= event.ByteSizeLong();
        }
        // Whatever one event does, the consumer goes on with the next.
        try {
            handle(event);
        } catch (...) {
            Error const e = lippincott(NoLog{});
            log::impl(3, true, "Failed to post event to Director. Dropping.", "event_id",
                      idOf(event), "type", typeOf(event), "error", e);
        }
    }
}

void Queue::handle(proto::Event& event) {
    if (event.ttl_seconds() != 0 && expired(event)) {
        log::impl(3, true, "Dropping expired event.", "event_id", idOf(event), "type",
                  typeOf(event), "byte_size", event.ByteSizeLong());
        return;
    }
    if (event.ttl_seconds() == 0) {
        postOnce(event);
    } else {
        postRetried(event);
    }
}

void Queue::postOnce(proto::Event& event) {
    auto posted = attempt(event, m_sequence);
    if (!posted) {
        log::impl(3, true, "Failed to post one-shot event to Director", "event_id", idOf(event),
                  "type", typeOf(event), "sequence_id", event.sequence_id(), "byte_size",
                  event.ByteSizeLong(), "error", posted.error());
        return;
    }
    m_sequence.fetch_add(1);
}

void Queue::postRetried(proto::Event& event) {
    auto validator = [this, &event](ex::expected<void> const& result) {
        if (result) {
            m_sequence.fetch_add(1);
            return RetryVerdict::Accept;
        }
        if (closed()) {
            log::impl(3, true, "Queue closed while attempting to post. Dropping.", "event",
                      brief(event));
            return RetryVerdict::Accept;
        }
        if (expired(event)) {
            log::impl(3, true, "Dropping expired event.", "event_id", idOf(event), "type",
                      typeOf(event), "sequence_id", event.sequence_id(), "byte_size",
                      event.ByteSizeLong(), "error", result.error());
            return RetryVerdict::Accept;
        }
        if (result.error().code() == make_error_code(proto::errc::GRPC_RESOURCE_EXHAUSTED)) {
            log::impl(3, true, "Resource exhausted attempting to send event. Dropping.",
                      "event_id", idOf(event), "type", typeOf(event), "sequence_id",
                      event.sequence_id(), "byte_size", event.ByteSizeLong(), "error",
                      result.error());
            return RetryVerdict::Accept;
        }
        return RetryVerdict::Retry;
    };
    // The outcome is in the validator's lines; a run that ended abnormally is thrown here and
    // logged by the consumer for this event alone.
    (void)retry([this, &event] { return attempt(event, m_sequence); }, validator,
                ClosingBackoff(this, detail::retryBackoff(event.ttl_seconds()), m_delayScale));
}

void enqueue(proto::Event const& event) { detail::globalQueue.enqueue(event); }
void initConsumer() {
    // Only a registration numbers the events; tests of the whole program, which registers only
    // through the tunnel, start the numbering here instead.
    if (char const* first = std::getenv("__ZORV_TEST_EVENT_SEQUENCE_ID"); first && *first) {
        try {
            detail::globalQueue.setNextSequenceID(std::stoull(first));
        } catch (std::exception const&) {
            log::impl(4, false, "Ignoring an unreadable test event sequence id", "value", first);
        }
    }
    detail::globalQueue.startQueueConsumerThread();
}
void shutdownConsumer() { detail::globalQueue.shutdown(); }
std::size_t shutdownConsumer(std::chrono::system_clock::time_point deadline) {
    return detail::globalQueue.shutdown(deadline);
}
std::size_t queued() { return detail::globalQueue.queued(); }
void setNextSequenceID(std::uint64_t next) { detail::globalQueue.setNextSequenceID(next); }

} // namespace zorv::event
