#include "client/storage/streamwriter.h"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <grpcpp/channel.h>

#include "common/asio/scopedasiocontext.h"
#include "common/asio/streamwatchdog.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/grpc_status.h"
#include "os/grpcutil.h"
#include "os/log/log.h"
#include "os/receivedbytes.h"
#include "storageencryption.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the connection must take of the upload, since the last sign of life, to be one: the
// readers' threshold, more than keepalive pings and window updates add up to.
constexpr std::uint64_t kLifeBytes = zorv::GRPCStreamWatchdog<grpc::ClientContext>::kLifeBytes;

// The status the agent ends its streams with at its stop.
constexpr char const* kStopping = "The agent is stopping";

long checkedBlockSize(long blockSize, zorv::UUID const& imageId) {
    // Every offset is cut and counted in blocks: a block size of 0 would divide by zero.
    if (blockSize <= 0) {
        zorv::Error error(make_error_code(zorv::proto::errc::BAD_PARAMETER), "Invalid block size",
                          zorv::proto::Error::SEV_ERROR);
        error.details().imageId(imageId).blockSize(blockSize);
        throw error;
    }
    return blockSize;
}

} // namespace

// Looks at the writer's call a few times per storage timeout, on the timer thread that the
// stream watchdogs share: notes the bytes of the upload the connection took as a sign of life,
// and cuts the call when a send has been blocked with no sign of life for the storage timeout
// (a full window towards a stopped agent, a link that passes nothing). The timer's handler
// holds this state, not the writer; the writer lets go of it in its destructor.
class StreamWriter::Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(std::shared_ptr<zorv::sockdiag::ReceivedBytes> bytes, zorv::UUID imageId)
        : m_timer(zorv::sharedTimerContext()), m_bytes(std::move(bytes)), m_imageId(std::move(imageId)) {
        lifeNow();
    }

    void start(std::chrono::milliseconds timeout) {
        std::lock_guard lock(m_mutex);
        m_timeoutMs = timeout.count();
        if (m_armed || m_stopped) return;
        m_armed = true;
        arm();
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_context = nullptr;
        m_timer.cancel();
    }
    void setTimeout(std::chrono::milliseconds timeout) { m_timeoutMs = timeout.count(); }
    void watch(grpc::ClientContext* context) {
        std::lock_guard lock(m_mutex);
        m_context = context;
        m_cut = false;
        lifeNow();
    }

    void lifeNow() { m_life = Clock::now().time_since_epoch().count(); }
    Clock::time_point life() const { return Clock::time_point(Clock::duration(m_life.load())); }

    void sendBegins() {
        if (m_sends.fetch_add(1) == 0) m_sendSince = Clock::now().time_since_epoch().count();
    }
    void sendEnded() {
        lifeNow();
        m_sends.fetch_sub(1);
    }
    // Whether the watch cut the current call.
    bool cut() const { return m_cut.load(); }

private:
    std::chrono::milliseconds step() const {
        return std::clamp(std::chrono::milliseconds(m_timeoutMs.load() / 10), std::chrono::milliseconds(100),
                          std::chrono::milliseconds(1000));
    }
    // Under the mutex.
    void arm() {
        m_timer.expires_after(step());
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code const& ec) {
            if (ec == boost::asio::error::operation_aborted) return;
            self->tick();
        });
    }
    void tick() {
        std::lock_guard lock(m_mutex);
        if (m_stopped) return;
        auto const now = Clock::now();
        if (m_bytes) {
            auto const taken = m_bytes->acked();
            if (!m_counted || taken < m_mark || taken - m_mark >= kLifeBytes) {
                if (m_counted && taken >= m_mark) lifeNow();
                m_mark = taken;
                m_counted = true;
            }
        }
        if (m_sends.load() > 0 && m_context && !m_cut) {
            auto const since = std::max(life(), Clock::time_point(Clock::duration(m_sendSince.load())));
            if (now - since >= std::chrono::milliseconds(m_timeoutMs.load())) {
                zorv::log::impl(4, false, "Write stream took nothing for the storage timeout; cutting the call",
                                "timeout_ms", static_cast<std::int64_t>(m_timeoutMs.load()), "image_id", m_imageId);
                m_cut = true;
                m_context->TryCancel();
            }
        }
        arm();
    }

    std::mutex m_mutex;
    boost::asio::steady_timer m_timer;
    std::shared_ptr<zorv::sockdiag::ReceivedBytes> m_bytes;
    zorv::UUID m_imageId;
    // Under the mutex: the current call's context; null when the writer is gone.
    grpc::ClientContext* m_context = nullptr;
    bool m_armed = false;
    bool m_stopped = false;
    bool m_counted = false;
    std::uint64_t m_mark = 0;
    std::atomic<std::int64_t> m_timeoutMs{600000};
    std::atomic<Clock::rep> m_life{0};
    std::atomic<Clock::rep> m_sendSince{0};
    std::atomic<int> m_sends{0};
    std::atomic<bool> m_cut{false};
};

StreamWriter::Sending::Sending(StreamWriter& writer) : m_writer(writer) {
    if (m_writer.m_watch) m_writer.m_watch->sendBegins();
}

StreamWriter::Sending::~Sending() {
    if (m_writer.m_watch) m_writer.m_watch->sendEnded();
}

StreamWriter::StreamWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                           long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                           std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite,
                           std::basic_string_view<char> imageKey, std::function<void()> completion)
    : StreamReaderWriterBase(std::move(channel), imageId, nodeId),
      m_imageSize(imageSize),
      m_nextOffset(resumeOffset),
      m_blockSize(checkedBlockSize(blockSize, imageId)),
      m_cipherSuite(std::move(cipherSuite)),
      m_imageKey(imageKey.begin(), imageKey.end()),
      m_completion(std::move(completion)) {
    m_bulk = imageSize - resumeOffset >= kBulkBytes;
    auto* config = zorv::StartupConfig::instance();
    m_storageTimeout = std::chrono::milliseconds(
        config->valueFromConfigKnobKey<long>(config->storageOpts, "storage_timeout_ms", 600000L, "Storage timeout"));
    if (!m_cipherSuite) {
        m_cipherSuite = zorv::encryption::CipherSuite::createCipherSuite(zorv::proto::storageencryption::NULL_CIPHER,
                                                                         65536);
    }
}

StreamWriter::~StreamWriter() {
    if (m_watch) m_watch->stop();
}

void StreamWriter::setStorageTimeout(std::chrono::milliseconds timeout) {
    m_storageTimeout = timeout;
    if (m_watch) m_watch->setTimeout(timeout);
}

void StreamWriter::watchCall(grpc::ClientContext* context) {
    // The in-process channel has no connection to watch, and its calls end with the agent.
    if (m_channel == zorv::proto::inProcessChannel()) return;
    if (!m_watch) {
        m_watch = std::make_shared<Watch>(zorv::sockdiag::receivedBytesOf(m_channel.get()), m_imageId);
        m_watch->start(m_storageTimeout);
    }
    m_watch->watch(context);
}

Clock::duration StreamWriter::silentFor(Clock::time_point since) const {
    auto from = since;
    if (m_watch) from = std::max(from, m_watch->life());
    return Clock::now() - from;
}

void StreamWriter::silenced() { noteLoss(Loss::Silent); }

void StreamWriter::answered() {
    if (m_watch) m_watch->lifeNow();
    if (m_loss.load(std::memory_order_relaxed) != Loss::None) m_loss = Loss::None;
}

void StreamWriter::noteLoss(Loss loss) {
    // An agent's stop says most: the refusals while it is away say less.
    auto current = m_loss.load();
    if (current == Loss::Stopping && loss == Loss::Lost) return;
    m_loss = loss;
}

void StreamWriter::resetRetries() {
    m_retriesLeft = zorv::StartupConfig::instance()->networkRetryCount;
    m_delayMs = zorv::streams::firstRetryDelay().count();
}

void StreamWriter::trackRetryAttempt() {
    // A cut of the watch's that no wait saw is silence too.
    if (m_watch && m_watch->cut()) noteLoss(Loss::Silent);
    std::int32_t const left = m_retriesLeft.fetch_sub(1);
    if (left < 1) {
        zorv::log::impl(4, false, "Connection lost", "image_id", m_imageId, "node_id", m_nodeId);
        zorv::Error error;
        if (m_loss.load() == Loss::Silent) {
            error = zorv::Error(make_error_code(zorv::proto::errc::SERVICE_REQUEST_TIMEOUT),
                                fmt::format("The storage node took nothing of the upload for {} ms (the storage "
                                            "timeout) on every try",
                                            m_storageTimeout.count()),
                                zorv::proto::Error::SEV_ERROR);
        } else {
            error = zorv::Error(make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL), "",
                                zorv::proto::Error::SEV_ERROR);
        }
        error.details().imageId(m_imageId);
        throw error;
    }
    zorv::log::impl(4, false, "Connection lost, retrying.", "timeout", m_delayMs, "image_id", m_imageId, "node_id",
                    m_nodeId);
    if (m_diagnostic) {
        m_diagnostic(zorv::Error(make_error_code(zorv::proto::errc::CONNECTION_LOST_RETRY), "",
                                 zorv::proto::Error::SEV_ERROR));
    }
    if (m_delayMs > 0) zorv::streams::waitForAgent(m_channel.get(), std::chrono::milliseconds(m_delayMs), m_cancelled);
    m_delayMs = zorv::streams::nextRetryDelay(m_delayMs);
}

void StreamWriter::streamEnded(grpc::Status const& status) {
    std::lock_guard lock(m_streamMutex);
    if (!status.ok()) {
        zorv::Error error(status);
        error.details().imageId(m_imageId);
        if (!error.retryable()) {
            m_storedError = error;
            if (m_diagnostic) m_diagnostic(error);
        } else if (m_watch && m_watch->cut()) {
            noteLoss(Loss::Silent);
        } else if (status.error_code() == grpc::StatusCode::UNAVAILABLE && status.error_message() == kStopping) {
            noteLoss(Loss::Stopping);
        } else if (m_loss.load() != Loss::Silent || status.error_code() != grpc::StatusCode::CANCELLED) {
            // A cancel after a wait found silence is that silence's.
            noteLoss(Loss::Lost);
        }
    }
    m_streamOpen = false;
    m_streamCondition.notify_all();
}

void StreamWriter::streamFailed(zorv::Error error) {
    std::lock_guard lock(m_streamMutex);
    m_storedError = std::move(error);
    m_streamOpen = false;
    m_streamCondition.notify_all();
}

zorv::Error StreamWriter::lostAcknowledged(std::int64_t held, std::int64_t sent) const {
    zorv::Error error(make_error_code(zorv::proto::errc::FAILED_TO_WRITE_TO_STORAGE_SERVICE),
                      "The storage node no longer holds data it acknowledged; the image must be written again "
                      "from the offset the node holds.",
                      zorv::proto::Error::SEV_ERROR);
    error.details().imageId(m_imageId).nodeId(m_nodeId).resumeOffset(held).expectedOffset(sent);
    return error;
}

bool StreamWriter::waitForReaderUnlessSilent() {
    if (!m_windowReader.valid()) return true;
    auto const began = Clock::now();
    while (m_windowReader.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
        if (silentFor(began) >= m_storageTimeout) {
            silenced();
            return false;
        }
    }
    return true;
}

void StreamWriter::waitForWindowReader() {
    if (m_windowReader.valid()) m_windowReader.get();
}

void StreamWriter::throwStoredError(std::function<void()> const& discard) {
    waitForWindowReader();
    std::optional<zorv::Error> stored;
    {
        std::lock_guard lock(m_streamMutex);
        stored = m_storedError;
    }
    if (!stored) return;
    auto const is = [&](zorv::proto::errc code) {
        auto const wanted = make_error_code(code);
        return stored->code() == wanted || stored->systemCode() == wanted;
    };
    if (m_loss.load() != Loss::None &&
        (is(zorv::proto::errc::IMAGE_NOT_FOUND) || is(zorv::proto::errc::IMAGE_NOT_WRITABLE) ||
         is(zorv::proto::errc::FAILED_TO_WRITE_TO_STORAGE_SERVICE))) {
        // Reconnected to an agent that restarted and let go of the unfinished image: a step its
        // writer's job takes by sending the image again, no failed call.
        zorv::log::impl(4, false, "Destination no longer holds the unfinished image after its restart", "image_id",
                        m_imageId, "node_id", m_nodeId, "reason", stored->what());
    } else {
        zorv::log::impl(4, false, "Connection lost due to error", "error", *stored, "image_id", m_imageId, "node_id",
                        m_nodeId);
    }
    discard();
    throw *stored;
}

void StreamWriter::cancel() {
    m_cancelled = true;
    {
        std::lock_guard lock(m_streamMutex);
        if (m_streamOpen) {
            m_streamOpen = false;
            // Only TryCancel: a half-close from this thread could meet a write of the writer's
            // thread on the same call.
            if (m_context) m_context->TryCancel();
        }
    }
    m_streamCondition.notify_all();
}

void StreamWriter::cutStream() {
    m_cancelled = true;
    {
        std::lock_guard lock(m_streamMutex);
        m_streamOpen = false;
        if (m_context) m_context->TryCancel();
    }
    m_streamCondition.notify_all();
    waitForWindowReader();
}
