#include "client/storage/blockwriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/compression.h"
#include "os/errors/categories.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"
#include "storageencryption.pb.h"

namespace storage = zorv::proto::storage;

namespace {

zorv::Error badParameter(std::string const& message) {
    return zorv::Error(make_error_code(zorv::proto::errc::BAD_PARAMETER), message, zorv::proto::Error::SEV_ERROR);
}

// Half-open ranges; a range of no bytes overlaps nothing.
bool overlapsBadRange(long offset, long length, StreamWriter::BadBlocks const& badBlocks) {
    return std::any_of(badBlocks.begin(), badBlocks.end(), [&](auto const& bad) {
        return bad.length() > 0 && bad.offset() < offset + length && bad.offset() + bad.length() > offset;
    });
}

// Acknowledged requests kept for reuse.
constexpr std::size_t kSpareRequests = 32;

} // namespace

BlockWriter::BlockWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                         long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                         zorv::proto::storageencoding::Compression compression,
                         std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite,
                         std::basic_string_view<char> imageKey, std::function<void()> completion)
    : StreamWriter(std::move(channel), imageId, imageSize, resumeOffset, blockSize, nodeId, std::move(cipherSuite),
                   imageKey, std::move(completion)),
      m_compression(compression),
      m_encipheredEnd(resumeOffset) {
    prepareNewGRPCConnection();
}

BlockWriter::~BlockWriter() {
    m_cancelled = true;
    {
        std::lock_guard lock(m_mutex);
        m_connected = false;
        if (m_context) m_context->TryCancel();
    }
    m_condition.notify_all();
    waitForWindowReader();
    m_stream.reset();
    m_pending.clear();
    std::lock_guard lock(m_mutex);
    m_inflight.clear();
    m_spare.clear();
}

BlockWriter::RequestPtr BlockWriter::reusedRequest(std::string& buffer) {
    RequestPtr request;
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty()) return std::make_shared<Request>();
        request = std::move(m_spare.back());
        m_spare.pop_back();
    }
    if (request->has_block() && request->block().has_data())
        buffer.swap(*request->mutable_block()->mutable_data()->mutable_data());
    request->Clear();
    return request;
}

void BlockWriter::Write(long offset, gsl::span<char const> data, StorageComparison, BadBlocks const& badBlocks) {
    long const B = m_blockSize;
    long const S = m_imageSize;
    long const count = static_cast<long>(data.size());
    if (offset % B != 0 || (count % B != 0 && offset + count != S)) {
        auto error = badParameter("BlockWriter requires aligned writes");
        error.details().blockSize(B).offset(offset).length(count);
        throw error;
    }
    // Every block must start inside the image.
    if (offset < 0 || offset + count > S) {
        auto error = badParameter("BlockWriter write outside the image");
        error.details().imageId(m_imageId).offset(offset).length(count).size(S);
        throw error;
    }
    refuseEncipheringAgain(offset);
    for (long m = 0; m < count; m += B) {
        long const o = offset + m;
        std::string buffer;
        auto request = reusedRequest(buffer);
        auto* block = request->mutable_block();
        block->set_offset(o);
        auto* dataBlock = block->mutable_data();
        dataBlock->set_corrupt(overlapsBadRange(o, B, badBlocks));
        std::string& bytes = *dataBlock->mutable_data();
        bytes.swap(buffer);
        bytes.assign(static_cast<std::size_t>(B), '\0');
        std::memcpy(bytes.data(), data.data() + m, static_cast<std::size_t>(std::min({B, S - o, count - m})));
        compress(*dataBlock, o / B);
        encrypt(*dataBlock, o / B);
        queue(std::move(request));
    }
}

void BlockWriter::refuseEncipheringAgain(long offset) {
    // A block's nonce is its index under the one image key: other bytes enciphered at an index
    // this writer enciphered before would give away both plaintexts' difference.
    if (!m_cipherSuite->supportsEncryption() || offset >= m_encipheredEnd) return;
    auto error = badParameter("Invalid image offset.");
    error.details().imageId(m_imageId).offset(offset).expectedOffset(m_encipheredEnd);
    throw error;
}

void BlockWriter::compress(storage::DataBlock& block, long blockIndex) {
    block.mutable_encoding()->set_compression(m_compression);
    if (m_compression == zorv::proto::storageencoding::COMPRESS_OFF) return;
    auto const& raw = block.data();
    gsl::span<char const> input(raw.data(), raw.size());
    auto const bound = static_cast<std::size_t>(compressBound(input, m_compression));
    // Both buffers take the bound, so that they can trade places block after block.
    m_packed.resize(bound);
    auto const size = compressBlock(input, gsl::span<char>(m_packed.data(), m_packed.size()), m_compression, blockIndex);
    // Stored raw unless compression saves something.
    if (size < static_cast<std::int64_t>(raw.size())) {
        m_packed.resize(static_cast<std::size_t>(size));
        block.mutable_data()->swap(m_packed);
        m_packed.reserve(bound);
    }
}

void BlockWriter::encrypt(storage::DataBlock& block, long blockIndex) {
    m_encipheredEnd = std::max(m_encipheredEnd, (blockIndex + 1) * m_blockSize);
    std::string& bytes = *block.mutable_data();
    auto hash = m_cipherSuite->encryptBlock(m_imageKey, static_cast<std::uint64_t>(blockIndex),
                                            gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(bytes.data()), bytes.size()));
    if (!hash) throw hash.error();
    block.set_hash(std::move(hash.value()));
    block.mutable_encoding()->set_cipher(m_cipherSuite->toProto());
}

void BlockWriter::WriteDecodedBlock(storage::Block& block) {
    if (block.has_data()) {
        refuseEncipheringAgain(block.offset());
        long const index = block.offset() / m_blockSize;
        compress(*block.mutable_data(), index);
        encrypt(*block.mutable_data(), index);
    }
    WriteBlock(block);
}

void BlockWriter::WriteBlock(storage::Block& block) {
    auto request = std::make_shared<Request>();
    request->mutable_block()->Swap(&block);
    queue(std::move(request));
}

void BlockWriter::queue(RequestPtr request) {
    m_pending.push_back(std::move(request));
    sendBlocks(SendType::Send);
}

void BlockWriter::flush() { sendBlocks(SendType::Drain); }

bool BlockWriter::connected() {
    std::lock_guard lock(m_mutex);
    return m_connected;
}

void BlockWriter::sendBlocks(SendType type) {
    resetRetries();
    while (!m_cancelled) {
        if (!connected() && !reconnect()) break;
        if (m_helloDue) {
            if (!sendHello()) {
                close();
                continue;
            }
            // The hello's answer acknowledges what the server stored before the old stream was
            // lost; a block below its durable offset would be refused as a rewrite. The rest
            // go again at once, whatever the window: no acknowledgement can come for them.
            if (!waitForFirstAnswer()) {
                m_context->TryCancel();
                close();
                continue;
            }
            {
                std::lock_guard lock(m_mutex);
                if (m_cancelled || m_storedError || !m_connected) continue;
            }
            if (!resendDroppedBlocks()) {
                close();
                continue;
            }
            m_helloDue = false;
        }
        if (!(type == SendType::Send ? waitToSend() : waitToDrain())) {
            m_context->TryCancel();
            close();
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled || m_storedError || !m_connected) continue;
        }
        if (!m_pending.empty()) {
            auto block = m_pending.front();
            {
                std::lock_guard lock(m_mutex);
                m_inflight.push_back(block);
            }
            if (m_stream->Write(*block)) {
                m_pending.pop_front();
                m_nextOffset = block->block().offset() + m_blockSize;
                continue;
            }
            {
                std::lock_guard lock(m_mutex);
                if (!m_inflight.empty() && m_inflight.back() == block) m_inflight.pop_back();
            }
            close();
            continue;
        }
        if (type != SendType::Finish) break;
        bool idle;
        {
            std::lock_guard lock(m_mutex);
            idle = m_inflight.empty();
        }
        if (!idle) continue;
        // A hello that found every block stored has finished the image already.
        if (m_finishedAtHello) break;
        if (sendEOL()) break;
        close();
    }
    std::lock_guard lock(m_mutex);
    if (m_storedError) throw *m_storedError;
}

bool BlockWriter::waitToSend() {
    std::unique_lock lock(m_mutex);
    return m_condition.wait_until(lock, std::chrono::steady_clock::now() + m_storageTimeout, [&] {
        return m_storedError || !m_connected || m_cancelled || m_inflight.size() < kMaxInflightBlocks;
    });
}

bool BlockWriter::waitForFirstAnswer() {
    std::unique_lock lock(m_mutex);
    return m_condition.wait_until(lock, std::chrono::steady_clock::now() + m_storageTimeout, [&] {
        return m_storedError || !m_connected || m_cancelled || m_answers > 0;
    });
}

bool BlockWriter::waitToDrain() {
    std::unique_lock lock(m_mutex);
    return m_condition.wait_until(lock, std::chrono::steady_clock::now() + m_storageTimeout, [&] {
        return m_storedError || !m_connected || m_cancelled || m_inflight.empty();
    });
}

bool BlockWriter::sendHello() {
    Request hello;
    *hello.mutable_hello()->mutable_image_id() = m_imageId;
    *hello.mutable_hello()->mutable_node_id() = m_nodeId;
    return m_stream->Write(hello);
}

bool BlockWriter::resendDroppedBlocks() {
    std::vector<RequestPtr> copy;
    {
        std::lock_guard lock(m_mutex);
        copy.assign(m_inflight.begin(), m_inflight.end());
    }
    // Written outside the mutex, so that acknowledgements keep flowing meanwhile.
    for (auto const& block : copy) {
        if (!m_stream->Write(*block)) return false;
    }
    return true;
}

bool BlockWriter::sendEOL() {
    Request eol;
    eol.mutable_eol();
    return m_stream->Write(eol);
}

void BlockWriter::windowReader(Stream& stream) {
    try {
        storage::WriteResponse response;
        while (!m_cancelled && stream.Read(&response)) {
            std::lock_guard lock(m_mutex);
            m_acknowledged = response.last_offset();
            if (m_answers++ == 0) m_finishedAtHello = m_acknowledged >= m_imageSize;
            bool dropped = false;
            while (!m_inflight.empty() && m_inflight.front()->block().offset() + m_blockSize <= m_acknowledged) {
                if (m_spare.size() < kSpareRequests) m_spare.push_back(std::move(m_inflight.front()));
                m_inflight.pop_front();
                dropped = true;
            }
            if (dropped || m_answers == 1) m_condition.notify_all();
        }
        if (m_cancelled) {
            m_condition.notify_all();
            return;
        }
        grpc::Status const status = stream.Finish();
        std::lock_guard lock(m_mutex);
        if (!status.ok()) {
            zorv::Error error(status);
            error.details().imageId(m_imageId);
            if (!error.retryable()) {
                m_storedError = error;
                if (m_diagnostic) m_diagnostic(error);
            }
        }
        m_connected = false;
        m_condition.notify_all();
    } catch (...) {
        auto error = zorv::lippincott("Block writer's acknowledgement reader failed");
        std::lock_guard lock(m_mutex);
        m_storedError = error;
        m_connected = false;
        m_condition.notify_all();
    }
}

void BlockWriter::waitForWindowReader() {
    if (m_windowReader.valid()) m_windowReader.get();
}

bool BlockWriter::reconnect() {
    waitForWindowReader();
    std::optional<zorv::Error> stored;
    {
        std::lock_guard lock(m_mutex);
        stored = m_storedError;
    }
    if (stored) {
        zorv::log::impl(4, false, "Connection lost due to error", "error", *stored, "image_id", m_imageId, "node_id",
                        m_nodeId);
        m_pending.clear();
        std::lock_guard lock(m_mutex);
        m_inflight.clear();
        throw *stored;
    }
    if (m_cancelled) return false;
    trackRetryAttempt();
    prepareNewGRPCConnection();
    return true;
}

void BlockWriter::prepareNewGRPCConnection() {
    checkChannelState();
    {
        // Under the mutex: cancel may reach for the context from another thread.
        std::lock_guard lock(m_mutex);
        m_stream.reset();
        m_context = std::make_unique<grpc::ClientContext>();
        m_stream = m_stub->WriteBlocks(m_context.get());
        m_helloDue = true;
        m_connected = true;
        m_acknowledged = 0;
        m_answers = 0;
        m_finishedAtHello = false;
        if (m_cancelled) {
            m_connected = false;
            m_context->TryCancel();
        }
    }
    m_windowReader = std::async(std::launch::async, [this, stream = m_stream.get()] { windowReader(*stream); });
}

void BlockWriter::close() {
    {
        std::lock_guard lock(m_mutex);
        if (m_connected) {
            m_connected = false;
            m_stream->WritesDone();
        }
    }
    // A server that never ends the call is cut off after the storage timeout.
    if (m_windowReader.valid() && m_windowReader.wait_for(m_storageTimeout) == std::future_status::timeout) {
        m_context->TryCancel();
    }
    waitForWindowReader();
}

void BlockWriter::releaseBuffers() {
    std::string().swap(m_packed);
    {
        // The stream has ended: nothing reads these any more.
        std::lock_guard lock(m_mutex);
        m_spare.clear();
        m_spare.shrink_to_fit();
    }
    releaseFreePages();
}

void BlockWriter::cancel() {
    m_cancelled = true;
    {
        std::lock_guard lock(m_mutex);
        if (m_connected) {
            m_connected = false;
            // Only TryCancel: a half-close from this thread could meet a write of the writer's
            // thread on the same call.
            if (m_context) m_context->TryCancel();
        }
    }
    m_condition.notify_all();
}

void BlockWriter::Finish() {
    auto stored = [&] {
        std::lock_guard lock(m_mutex);
        return m_storedError;
    };
    if (!stored() && !m_cancelled) {
        try {
            sendBlocks(SendType::Finish);
        } catch (zorv::Error const&) {
            if (!stored()) throw;
        }
    }
    close();
    releaseBuffers();
    if (m_cancelled) {
        zorv::Error error(make_error_code(zorv::proto::errc::JOB_CANCELED), "", zorv::proto::Error::SEV_ERROR);
        error.details().imageId(m_imageId);
        throw error;
    }
    if (auto error = stored()) {
        error->details().imageId(m_imageId).nodeId(m_nodeId);
        error->log("Error occurred while finishing the BlockWriter");
        throw *error;
    }
    if (m_completion) m_completion();
}
