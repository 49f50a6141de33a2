#include "client/storage/streamwriter.h"

#include "client/config/config.h"
#include "os/errors/categories.h"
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
