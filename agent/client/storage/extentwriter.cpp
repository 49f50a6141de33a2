#include "client/storage/extentwriter.h"

#include <algorithm>

#include "client/config/config.h"
#include "os/errors/categories.h"
#include "os/log/log.h"

namespace storage = zorv::proto::storage;

namespace {

// Acknowledged messages kept for reuse; more than the window holds are never needed.
constexpr std::size_t kSpareMessages = 8;

zorv::Error badParameter(std::string const& message) {
    return zorv::Error(make_error_code(zorv::proto::errc::BAD_PARAMETER), message, zorv::proto::Error::SEV_ERROR);
}

long rangeStart(storage::WriteExtent const& extent) {
    return extent.has_sparse() ? extent.sparse().offset() : extent.data().offset();
}

long rangeEnd(storage::WriteExtent const& extent) {
    return extent.has_sparse() ? extent.sparse().offset() + extent.sparse().length()
                               : extent.data().offset() + static_cast<long>(extent.data().data().size());
}

} // namespace

ExtentWriter::ExtentWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                           long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                           std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite,
                           std::basic_string_view<char> imageKey, std::function<void()> completion)
    : StreamWriter(std::move(channel), imageId, imageSize, resumeOffset, blockSize, nodeId, std::move(cipherSuite),
                   imageKey, std::move(completion)) {
    auto* config = zorv::StartupConfig::instance();
    m_maxPacketBytes = config->valueFromConfigKnobKey<long>(config->storageOpts, "max_write_packet_bytes", 1048576L,
                                                            "Maximum storage write packet size");
    m_acknowledgedEnd = resumeOffset;
    prepareNewGRPCConnection();
    resetRetries();
}

ExtentWriter::~ExtentWriter() {
    cutStream();
    m_stream.reset();
    std::lock_guard lock(m_windowMutex);
    m_inflight.clear();
    m_spare.clear();
}

ExtentWriter::InflightPtr ExtentWriter::reusedMessage(std::string& buffer) {
    InflightPtr message;
    {
        std::lock_guard lock(m_windowMutex);
        if (m_spare.empty()) return std::make_shared<InflightMessage>();
        message = std::move(m_spare.back());
        m_spare.pop_back();
    }
    for (auto& extent : *message->request.mutable_extents()) {
        if (!extent.has_data()) continue;
        buffer.swap(*extent.mutable_data()->mutable_data());
        break;
    }
    message->request.Clear();
    message->dataSize = 0;
    message->endOffset = 0;
    return message;
}

zorv::Error ExtentWriter::invalidOffset(long offset) const {
    auto error = badParameter("Invalid image offset.");
    error.details().imageId(m_imageId).offset(offset);
    return error;
}

void ExtentWriter::Write(long offset, gsl::span<char const> data, StorageComparison comparison,
                         BadBlocks const& badBlocks) {
    write(offset, static_cast<long>(data.size()), data.data(), WriteFlags::None, comparison, badBlocks);
}

void ExtentWriter::flush() { write(m_nextOffset, 0, nullptr, WriteFlags::WaitForAcks, StorageComparison::None, {}); }

void ExtentWriter::write(long offset, long length, char const* data, WriteFlags flags, StorageComparison comparison,
                         BadBlocks const& badBlocks) {
    // Refused before anything is sent.
    if (offset < m_nextOffset) throw invalidOffset(offset);
    if (length < 0) {
        auto error = badParameter("Invalid length.");
        error.details().imageId(m_imageId).offset(offset).length(length);
        throw error;
    }
    resetRetries();
    long sent = 0;
    while (!m_cancelled) {
        long const room = waitForAvailableWindow(length - sent);
        if (m_cancelled) break;
        {
            std::unique_lock lock(m_windowMutex);
            if (m_state == ConnectionState::HelloNeeded) {
                lock.unlock();
                sendHello();
                continue;
            }
            if (m_state == ConnectionState::HelloSent) continue;
            if (m_state == ConnectionState::ResendNeeded) {
                if (!m_inflight.empty()) {
                    std::vector<InflightPtr> copy(m_inflight.begin(), m_inflight.end());
                    lock.unlock();
                    resendLostMessages(copy);
                    continue;
                }
                m_state = ConnectionState::Streaming;
            }
            if (sent == length) {
                if (flags == WriteFlags::None || m_inflight.empty()) return;
                continue;
            }
            if (room <= 0) continue;
        }

        long const position = offset + sent;
        if (position < m_nextOffset) throw invalidOffset(position);
        std::string buffer;
        auto message = reusedMessage(buffer);
        auto& request = message->request;
        if (position > m_nextOffset) {
            auto* gap = request.add_extents()->mutable_sparse();
            gap->set_offset(m_nextOffset);
            gap->set_length(position - m_nextOffset);
        }
        long chunk = 0;
        if (data) {
            auto* extent = request.add_extents()->mutable_data();
            extent->set_offset(position);
            buffer.assign(data + sent, static_cast<std::size_t>(room));
            extent->mutable_data()->swap(buffer);
            addBadBlocks(*extent, badBlocks);
            if (auto encrypted = m_cipherSuite->encryptExtent(*extent, m_imageKey, m_blockSize); !encrypted)
                throw encrypted.error();
            message->dataSize = room;
            chunk = room;
        } else {
            auto* sparse = request.add_extents()->mutable_sparse();
            sparse->set_offset(position);
            sparse->set_length(length - sent);
            chunk = length - sent;
        }
        if (comparison == StorageComparison::Differential) request.set_flags(storage::WriteRequest::DIFFERENTIAL);
        message->endOffset = position + chunk;

        {
            std::lock_guard lock(m_windowMutex);
            m_inflight.push_back(message);
            m_bytesInFlight += message->dataSize;
        }
        if (m_stream->Write(request)) {
            sent += chunk;
            m_nextOffset = message->endOffset;
            if (flags == WriteFlags::None && sent == length) return;
            resetRetries();
            continue;
        }
        if (m_cancelled) return;
        {
            std::lock_guard lock(m_windowMutex);
            if (!m_inflight.empty() && m_inflight.back() == message) {
                m_inflight.pop_back();
                m_bytesInFlight = std::max(0L, m_bytesInFlight - message->dataSize);
            }
        }
        reconnect();
    }
}

void ExtentWriter::addBadBlocks(storage::ExtentData& extent, BadBlocks const& badBlocks) const {
    long const start = extent.offset();
    long const end = start + static_cast<long>(extent.data().size());
    for (auto const& bad : badBlocks) {
        long const from = std::max<long>(start, bad.offset());
        long const to = std::min<long>(end, bad.offset() + bad.length());
        if (from >= to) continue;
        auto* added = extent.add_bad_blocks();
        added->set_offset(from);
        added->set_length(to - from);
        added->set_hash(bad.hash());
    }
}

void ExtentWriter::sendHello() {
    storage::WriteRequest hello;
    *hello.mutable_image_id() = m_imageId;
    if (m_nodeId != zorv::UUID::null) *hello.mutable_node_id() = m_nodeId;
    {
        // Before the write: the answer may arrive before the write returns.
        std::lock_guard lock(m_windowMutex);
        m_state = ConnectionState::HelloSent;
    }
    if (!m_stream->Write(hello)) {
        if (m_cancelled) return;
        reconnect();
    }
}

long ExtentWriter::waitForAvailableWindow(long requested) {
    std::unique_lock lock(m_streamMutex);
    auto const deadline = std::chrono::steady_clock::now() + m_storageTimeout;
    long room = 0;
    auto ready = [&] {
        std::lock_guard window(m_windowMutex);
        if (m_cancelled) return true;
        switch (m_state) {
        case ConnectionState::HelloNeeded:
            room = 0;
            return true;
        case ConnectionState::HelloSent:
            return false;
        case ConnectionState::ResendNeeded:
            // The unacknowledged messages were lost with the old stream: no acknowledgement
            // can make room for them, so they are sent again first.
            if (!m_inflight.empty()) {
                room = 0;
                return true;
            }
            break;
        case ConnectionState::Streaming:
            break;
        }
        long free = std::max(0L, m_windowLimit - m_bytesInFlight);
        free -= free % m_blockSize;
        room = std::min({free, requested, m_maxPacketBytes});
        return requested > 0 ? room > 0 : m_inflight.empty();
    };
    auto broken = [&] { return !m_cancelled && (m_storedError.has_value() || !m_streamOpen); };
    bool timedOut = false;
    while (true) {
        if (broken()) {
            lock.unlock();
            reconnect();
            return room;
        }
        if (ready()) return room;
        if (timedOut) break;
        timedOut = m_streamCondition.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    lock.unlock();
    if (requested == 0) {
        trackRetryAttempt();
        return 0;
    }
    m_context->TryCancel();
    reconnect();
    return 0;
}

void ExtentWriter::windowReader(Stream& stream) {
    readAcknowledgements(
        stream,
        [this](storage::WriteResponse const& response) {
            {
                std::lock_guard lock(m_windowMutex);
                if (m_state == ConnectionState::HelloSent && response.last_offset() < m_acknowledgedEnd)
                    throw lostAcknowledged(response.last_offset(), m_acknowledgedEnd);
                while (!m_inflight.empty() && m_inflight.front()->endOffset <= response.last_offset()) {
                    m_acknowledgedEnd = std::max(m_acknowledgedEnd, m_inflight.front()->endOffset);
                    m_bytesInFlight = std::max(0L, m_bytesInFlight - m_inflight.front()->dataSize);
                    if (m_spare.size() < kSpareMessages) m_spare.push_back(std::move(m_inflight.front()));
                    m_inflight.pop_front();
                }
                m_windowLimit = response.length();
                if (m_state == ConnectionState::HelloSent) m_state = ConnectionState::ResendNeeded;
            }
            // Taken once, so that a waiter between its check and its wait cannot miss the wake.
            { std::lock_guard lock(m_streamMutex); }
            m_streamCondition.notify_all();
        },
        "Extent writer's acknowledgement reader failed");
}

void ExtentWriter::reconnect() {
    throwStoredError([this] {
        std::lock_guard lock(m_windowMutex);
        m_inflight.clear();
        m_bytesInFlight = 0;
    });
    if (m_cancelled) return;
    trackRetryAttempt();
    {
        std::lock_guard lock(m_windowMutex);
        m_state = ConnectionState::HelloNeeded;
    }
    prepareNewGRPCConnection();
}

void ExtentWriter::prepareNewGRPCConnection() {
    checkChannelState();
    {
        // Under the stream mutex: cancel may reach for the context from another thread.
        std::lock_guard lock(m_streamMutex);
        m_stream.reset();
        m_context = std::make_unique<grpc::ClientContext>();
        m_stream = m_stub->Write(m_context.get());
        m_streamOpen = true;
        if (m_cancelled) {
            m_streamOpen = false;
            m_context->TryCancel();
        }
    }
    {
        std::lock_guard lock(m_windowMutex);
        m_windowLimit = m_blockSize;
    }
    m_windowReader = std::async(std::launch::async, [this, stream = m_stream.get()] { windowReader(*stream); });
}

void ExtentWriter::logResendInfo(std::vector<InflightPtr> const& messages) const {
    auto const& oldest = messages.front()->request;
    auto const& newest = messages.back()->request;
    if (oldest.extents_size() == 0 || newest.extents_size() == 0) return;
    zorv::log::impl(6, false, "Resending lost messages", "image_id", m_imageId, "start_offset",
                    rangeStart(oldest.extents(0)), "end_offset", rangeEnd(newest.extents(newest.extents_size() - 1)));
}

void ExtentWriter::resendLostMessages(std::vector<InflightPtr> const& messages) {
    logResendInfo(messages);
    for (auto const& message : messages) {
        if (!m_stream->Write(message->request)) {
            if (m_cancelled) return;
            reconnect();
            return;
        }
    }
    std::lock_guard lock(m_windowMutex);
    m_state = ConnectionState::Streaming;
}

void ExtentWriter::Close() {
    {
        std::lock_guard lock(m_streamMutex);
        if (m_streamOpen) {
            m_streamOpen = false;
            m_stream->WritesDone();
        }
    }
    // A server that never ends the call is cut off after the storage timeout.
    if (m_windowReader.valid() &&
        m_windowReader.wait_for(m_storageTimeout) == std::future_status::timeout) {
        m_context->TryCancel();
    }
    waitForWindowReader();
}

void ExtentWriter::Finish() {
    auto stored = [&] {
        std::lock_guard lock(m_streamMutex);
        return m_storedError;
    };
    if (!stored() && !m_cancelled) {
        try {
            write(m_nextOffset, std::max(0L, m_imageSize - m_nextOffset), nullptr, WriteFlags::WaitForAcks,
                  StorageComparison::None, {});
        } catch (zorv::Error const&) {
            // A stored stream error is reported below with the writer's ids; others go as they are.
            if (!stored()) throw;
        }
    }
    Close();
    releaseBuffers();
    if (m_cancelled) {
        // A cancelled image is partial: it is never reported finished.
        zorv::Error error(make_error_code(zorv::proto::errc::JOB_CANCELED), "", zorv::proto::Error::SEV_ERROR);
        error.details().imageId(m_imageId);
        throw error;
    }
    if (auto error = stored()) {
        error->details().imageId(m_imageId).nodeId(m_nodeId);
        error->log("Error occurred while finishing the StreamWriter");
        throw *error;
    }
    if (m_completion) m_completion();
}

void ExtentWriter::releaseBuffers() {
    {
        // The stream has ended: nothing reads these any more.
        std::lock_guard lock(m_windowMutex);
        m_spare.clear();
        m_spare.shrink_to_fit();
    }
    releaseFreePages();
}

