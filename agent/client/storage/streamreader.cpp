#include "client/storage/streamreader.h"

#include <string>

#include "common/asio/streamwatchdog.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/grpc_status.h"
#include "os/grpcutil.h"
#include "os/log/log.h"
#include "os/receivedbytes.h"

namespace {

zorv::Error streamError(zorv::proto::errc code, zorv::UUID const& imageId) {
    zorv::Error error(make_error_code(code), "", zorv::proto::Error::SEV_ERROR);
    error.details().imageId(imageId);
    return error;
}

// Whether a call's status says that its connection was lost: UNAVAILABLE, or the ways gRPC's
// transport also reports a connection cut under a stream (a stream reset as an agent that stops
// or dies drops it, a keepalive that went unanswered), as Error::retryable takes them. Ended on
// those, a read gave up with retries left (after its first retry, one re-ask that met the agent
// going away).
bool connectionLost(grpc::Status const& status) {
    auto const has = [&](char const* text) { return status.error_message().find(text) != std::string::npos; };
    switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE: return true;
    case grpc::StatusCode::UNKNOWN: return has("Stream removed");
    case grpc::StatusCode::INTERNAL: return has("RST_STREAM") || has("keepalive watchdog timeout");
    default: return false;
    }
}

} // namespace

class StreamReader::Silence {
public:
    using Watchdog = zorv::GRPCStreamWatchdog<grpc::ClientContext>;
    Silence(grpc::ClientContext& context, std::chrono::seconds limit, Watchdog::ReceivedCount received)
        : watchdog(context, "storage_read", limit, std::move(received)) {}
    Watchdog watchdog;
};

StreamReader::StreamReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset,
                           long length, zorv::UUID const& nodeId, long stopGeneration)
    : StreamReaderWriterBase(std::move(channel), imageId, nodeId),
      m_stopGeneration(stopGeneration),
      m_offset(offset),
      m_length(length) {
    m_bulk = length >= kBulkBytes;
    initialize();
    resetRetries();
}

StreamReader::~StreamReader() {
    // The watch cancels through the call's context: it goes first.
    m_silence.reset();
}

void StreamReader::initialize(bool quiet) {
    checkChannelState(quiet);
    // The watch holds the context that is about to be replaced.
    m_silence.reset();
    std::lock_guard lock(m_contextMutex);
    dropCall();
    m_context = std::make_unique<grpc::ClientContext>();
    if (m_deadline) m_context->set_deadline(*m_deadline);
    if (m_cancelled.load()) m_context->TryCancel();
}

void StreamReader::resetRetries() {
    m_retriesLeft = zorv::StartupConfig::instance()->networkRetryCount;
    m_delayMs = zorv::streams::firstRetryDelay().count();
    m_retryUntil = {};
}

void StreamReader::cancel() {
    m_cancelled.exchange(true);
    // Cuts a read that waits for the server, so that the stream stops at once.
    std::lock_guard lock(m_contextMutex);
    if (m_context) m_context->TryCancel();
}

void StreamReader::setDiagnostic(Diagnostic diagnostic) { m_readerDiagnostic = std::move(diagnostic); }

void StreamReader::setDeadline(std::chrono::system_clock::time_point deadline) {
    m_deadline = deadline;
    std::lock_guard lock(m_contextMutex);
    if (m_context) m_context->set_deadline(deadline);
}

void StreamReader::shareLossClock(std::shared_ptr<zorv::streams::LossClock> clock) { m_loss = std::move(clock); }

void StreamReader::watchSilence() {
    // Data the connection receives is a sign of life, pings and other control frames are not
    // (see GRPCStreamWatchdog::kLifeBytes): one message may take longer than the limit on a slow
    // link, or behind the other streams that share the connection.
    Silence::Watchdog::ReceivedCount received;
    if (auto bytes = zorv::sockdiag::receivedBytesOf(m_channel.get()))
        received = [bytes]() -> std::optional<std::uint64_t> { return bytes->total(); };
    m_silence = std::make_unique<Silence>(*m_context, zorv::streams::readSilenceLimit(), std::move(received));
}

void StreamReader::awaitingMessage() {
    if (m_silence) m_silence->watchdog.resetTimeout();
}

void StreamReader::messageTaken() {
    if (m_silence) m_silence->watchdog.hold();
}

zorv::Error StreamReader::silenceError() const {
    auto const seconds = m_silence->watchdog.limit().count();
    zorv::Error error(make_error_code(zorv::proto::errc::SERVICE_REQUEST_TIMEOUT),
                      "The storage node's agent sent nothing on the read stream for " + std::to_string(seconds) +
                          " s; it holds the connection but does not answer",
                      zorv::proto::Error::SEV_ERROR);
    error.details().imageId(m_imageId).nodeId(m_nodeId).offset(m_offset).length(m_length);
    error.details()["timeout_seconds"] = std::to_string(seconds);
    return error;
}

bool StreamReader::waitInWindow(std::chrono::seconds window, grpc::Status const& status) {
    if (!m_loss) m_loss = std::make_shared<zorv::streams::LossClock>();
    auto const [began, first] = m_loss->lost();
    // Details come only from the agent's own service, never from gRPC's transport: the agent is
    // there and says it cannot serve yet.
    if (status.error_details().empty()) m_loss->unreached();
    else m_loss->refused();
    auto const now = std::chrono::steady_clock::now();
    auto const end = began + window;
    if (now >= end) return false;
    if (m_readerDiagnostic) m_readerDiagnostic(streamError(zorv::proto::errc::CONNECTION_LOST_RETRY, m_imageId));
    // One line for the loss, however many reads and tries meet it.
    zorv::log::impl(first ? 4 : 7, false, "Connection lost, waiting for the agent to serve again.", "image_id",
                    m_imageId, "window_seconds", window.count(), "status", static_cast<int>(status.error_code()),
                    "message", status.error_message());
    // Short and spread, so that the reads of one mount do not ask all at once; and over at once
    // when the channel connects, so that a restarted agent is read from as soon as it serves.
    auto const delay = std::chrono::milliseconds(250 + std::rand() % 250);
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    pause(std::min(delay, left));
    return true;
}

void StreamReader::pause(std::chrono::milliseconds delay) {
    zorv::streams::waitForAgent(m_channel.get(), delay, m_cancelled);
}

zorv::ex::expected<void> StreamReader::readAllWithRetries() {
    watchSilence();
    sendRequest();
    while (true) {
        if (m_cancelled.load()) {
            zorv::Error error(make_error_code(zorv::proto::errc::JOB_CANCELED), "", zorv::proto::Error::SEV_ERROR);
            return error;
        }
        auto read = readResponse();
        if (!read) return read.error();
        if (read.value()) {
            resetRetries();
            if (m_loss && m_loss->answered())
                zorv::log::impl(6, false, "The agent serves again; the read goes on.", "image_id", m_imageId, "offset",
                                m_offset);
            continue;
        }
        grpc::Status status = finish();
        if (status.ok()) {
            if (m_loss) m_loss->answered();
            return {};
        }
        if (m_cancelled.load()) {
            zorv::Error error(make_error_code(zorv::proto::errc::JOB_CANCELED), "", zorv::proto::Error::SEV_ERROR);
            return error;
        }
        if (m_silence && m_silence->watchdog.expired()) return silenceError();
        bool const quotaCancel = zorv::streams::isQuotaCancel(status);
        // A cancel that this reader did not make (not its cancel, its silence watch nor its
        // deadline) came from the agent, which cuts a stream whose send waits on its reader
        // while it stops: the connection was cut, and the read resumes like after a crash.
        bool const serverCancel = status.error_code() == grpc::StatusCode::CANCELLED &&
                                  !(m_deadline && std::chrono::system_clock::now() >= *m_deadline);
        if (!connectionLost(status) && !quotaCancel && !serverCancel) {
            zorv::Error error(status);
            error.details().imageId(m_imageId);
            return error;
        }
        if (auto const window = zorv::streams::retryWindow(); window.count() > 0 && !quotaCancel) {
            if (!waitInWindow(window, status)) {
                zorv::Error error(make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL),
                                  "The storage node's agent did not serve again within " +
                                      std::to_string(window.count()) + " s of the lost connection",
                                  zorv::proto::Error::SEV_ERROR);
                error.details().imageId(m_imageId).nodeId(m_nodeId).offset(m_offset).length(m_length);
                error.details()["timeout_seconds"] = std::to_string(window.count());
                return error;
            }
            // A cancel meanwhile ends the read at the loop's top.
            if (m_cancelled.load()) continue;
            initialize(true);
            watchSilence();
            sendRequest();
            continue;
        }
        if (!quotaCancel && std::chrono::steady_clock::now() < m_retryUntil) {
            // The wait for this retry ended early, its channel connected again, but the agent does
            // not serve the read yet (its node still being provisioned as it starts): asked again
            // shortly, within the time of the same retry and not counted, so that the read goes
            // on as soon as it can and the retries keep their count and their time.
            zorv::log::impl(7, false, "The agent is back but does not serve the read yet, asking again.", "image_id",
                            m_imageId, "status", static_cast<int>(status.error_code()), "message",
                            status.error_message());
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(m_retryUntil - std::chrono::steady_clock::now());
            pause(std::min(std::chrono::milliseconds(250 + std::rand() % 250), left));
            initialize();
            watchSilence();
            sendRequest();
            continue;
        }
        if (m_retriesLeft <= 0) return streamError(zorv::proto::errc::CONNECTION_LOST_FAIL, m_imageId);
        if (quotaCancel) {
            // This side dropped what the channel's quota could not hold; the connection is
            // sound: asked again at once from where the delivered data ended, within the same
            // budget (a stream that makes no progress still ends).
            zorv::log::impl(6, false, "Read stream over the channel's memory quota, asking again.", "image_id",
                            m_imageId);
            --m_retriesLeft;
            initialize();
            watchSilence();
            sendRequest();
            continue;
        }
        if (m_readerDiagnostic) {
            m_readerDiagnostic(streamError(zorv::proto::errc::CONNECTION_LOST_RETRY, m_imageId));
        } else {
            zorv::log::impl(7, false, "StorageClient m_diagnostic not set", "image_id", m_imageId);
        }
        zorv::log::impl(4, false, "Connection lost, retrying.", "image_id", m_imageId, "timeout", m_delayMs, "status",
                        static_cast<int>(status.error_code()), "message", status.error_message());
        // The delay is the most a retry waits: an agent back meanwhile (its restart) is asked as
        // soon as the channel connects to it, within the same count of retries.
        m_retryUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_delayMs);
        if (m_delayMs > 0) pause(std::chrono::milliseconds(m_delayMs));
        m_delayMs = zorv::streams::nextRetryDelay(m_delayMs);
        --m_retriesLeft;
        initialize();
        watchSilence();
        sendRequest();
    }
}
