#include "client/storage/streamwriter.h"

#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"
#include "storageencryption.pb.h"

namespace {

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

StreamWriter::~StreamWriter() = default;

void StreamWriter::setStorageTimeout(std::chrono::milliseconds timeout) { m_storageTimeout = timeout; }

void StreamWriter::resetRetries() {
    m_retriesLeft = zorv::StartupConfig::instance()->networkRetryCount;
    m_delayMs = zorv::streams::firstRetryDelay().count();
}

void StreamWriter::trackRetryAttempt() {
    std::int32_t const left = m_retriesLeft.fetch_sub(1);
    if (left < 1) {
        zorv::log::impl(4, false, "Connection lost", "image_id", m_imageId, "node_id", m_nodeId);
        zorv::Error error(make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL), "",
                          zorv::proto::Error::SEV_ERROR);
        error.details().imageId(m_imageId);
        throw error;
    }
    zorv::log::impl(4, false, "Connection lost, retrying.", "timeout", m_delayMs, "image_id", m_imageId, "node_id",
                    m_nodeId);
    if (m_diagnostic) {
        m_diagnostic(zorv::Error(make_error_code(zorv::proto::errc::CONNECTION_LOST_RETRY), "",
                                 zorv::proto::Error::SEV_ERROR));
    }
    if (m_delayMs > 0) zorv::streams::sleepUnless(std::chrono::milliseconds(m_delayMs), m_cancelled);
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
    zorv::log::impl(4, false, "Connection lost due to error", "error", *stored, "image_id", m_imageId, "node_id",
                    m_nodeId);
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
