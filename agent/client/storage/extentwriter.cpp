#include "client/storage/extentwriter.h"
#include "common/config/channel.h"

#include <algorithm>

#include <google/protobuf/io/coded_stream.h>
#include <grpc/slice.h>

#include "common/config/config.h"
#include "common/proto/wirecursor.h"
#include "os/errors/categories.h"
#include "os/log/log.h"
#include "storageencryption.pb.h"

namespace storage = zorv::proto::storage;
using zorv::storage::wire::appendVarint;
using zorv::storage::wire::kLengthDelimited;

namespace {

// Buffers kept for reuse; more than the window and the staged chunks hold are never needed.
constexpr std::size_t kSpareBuffers = 8;

// Tags of the fields around a data extent's bytes: WriteRequest.extents (3),
// WriteExtent.data (1), ExtentData.data (2).
constexpr std::uint64_t kExtentsTag = 3 << 3 | kLengthDelimited;
constexpr std::uint64_t kExtentDataTag = 1 << 3 | kLengthDelimited;
constexpr std::uint64_t kDataBytesTag = 2 << 3 | kLengthDelimited;

grpc::ByteBuffer wireOf(google::protobuf::MessageLite const& message) {
    grpc::Slice slice(message.SerializeAsString());
    return grpc::ByteBuffer(&slice, 1);
}

zorv::Error badParameter(std::string const& message) {
    return zorv::Error(make_error_code(zorv::proto::errc::BAD_PARAMETER), message, zorv::proto::Error::SEV_ERROR);
}

} // namespace

// Shared with the slices that refer to its buffers: a buffer comes back when gRPC and the
// kept messages have let go of the last slice of it, on whichever thread that is.
class ExtentWriter::BufferPool {
public:
    struct Lent {
        std::string bytes;
        std::shared_ptr<BufferPool> pool;
    };

    std::string take() {
        std::lock_guard lock(m_mutex);
        if (m_free.empty()) return {};
        std::string bytes = std::move(m_free.back());
        m_free.pop_back();
        return bytes;
    }
    void give(std::string bytes) {
        std::lock_guard lock(m_mutex);
        if (!m_closed && m_free.size() < kSpareBuffers) m_free.push_back(std::move(bytes));
    }
    // Drops the kept buffers and keeps none from now on.
    void close() {
        std::vector<std::string> dropped;
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_free);
    }

    // A slice over the lent buffer's bytes that gives the buffer back once the slice is gone.
    static grpc::Slice slice(std::unique_ptr<Lent> lent) {
        auto* bytes = lent->bytes.data();
        auto const size = lent->bytes.size();
        grpc_slice raw = grpc_slice_new_with_user_data(bytes, size, &BufferPool::giveBack, lent.release());
        return grpc::Slice(raw, grpc::Slice::STEAL_REF);
    }

private:
    static void giveBack(void* data) {
        std::unique_ptr<Lent> lent(static_cast<Lent*>(data));
        auto pool = std::move(lent->pool);
        pool->give(std::move(lent->bytes));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_free;
    bool m_closed = false;
};

ExtentWriter::ExtentWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                           long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                           std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite,
                           std::basic_string_view<char> imageKey, std::function<void()> completion)
    : StreamWriter(std::move(channel), imageId, imageSize, resumeOffset, blockSize, nodeId, std::move(cipherSuite),
                   imageKey, std::move(completion)),
      m_writeMethod("/zorv.proto.storage.Storage/Write", grpc::internal::RpcMethod::BIDI_STREAMING, m_channel),
      m_buffers(std::make_shared<BufferPool>()) {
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
    // Copies of the bytes from `sent` on, in order; `staged` bytes of the call are copied.
    std::vector<Staged> chunks;
    long staged = 0;
    while (!m_cancelled) {
        // The next message's bytes are copied before the wait for room, not after it.
        if (data) {
            long const wanted = std::min(m_maxPacketBytes, length - sent);
            while (staged < length && staged - sent < wanted) {
                long const n = std::min(m_maxPacketBytes, length - staged);
                chunks.push_back(stage(offset, staged, n, data));
                staged += n;
            }
        }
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
        InflightPtr message;
        long chunk = 0;
        if (data) {
            // The protected blocks and the plain tail after them go in messages of their own.
            long const tail = protectedEnd();
            chunk = position < tail && position + room > tail ? tail - position : room;
            message = dataMessage(chunks, offset, sent, chunk, comparison, badBlocks);
        } else {
            message = std::make_shared<InflightMessage>();
            storage::WriteRequest request;
            if (position > m_nextOffset) {
                auto* gap = request.add_extents()->mutable_sparse();
                gap->set_offset(m_nextOffset);
                gap->set_length(position - m_nextOffset);
            }
            auto* sparse = request.add_extents()->mutable_sparse();
            sparse->set_offset(position);
            sparse->set_length(length - sent);
            chunk = length - sent;
            if (comparison == StorageComparison::Differential) request.set_flags(storage::WriteRequest::DIFFERENTIAL);
            message->startOffset = std::min<long>(m_nextOffset, position);
            message->wire = wireOf(request);
        }
        message->endOffset = position + chunk;

        {
            std::lock_guard lock(m_windowMutex);
            m_inflight.push_back(message);
            m_bytesInFlight += message->dataSize;
        }
        bool written;
        {
            Sending sending(*this);
            written = m_stream->Write(message->wire);
        }
        if (written) {
            sent += chunk;
            m_nextOffset = message->endOffset;
            // Chunks sent in full are held by the kept messages only.
            auto const done = std::find_if(chunks.begin(), chunks.end(),
                                           [&](Staged const& c) { return c.from + c.size > sent; });
            chunks.erase(chunks.begin(), done);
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

long ExtentWriter::protectedEnd() const {
    if (m_cipherSuite->toProto() == zorv::proto::storageencryption::NULL_CIPHER || m_blockSize <= 0) return m_imageSize;
    return m_imageSize - m_imageSize % m_blockSize;
}

ExtentWriter::Staged ExtentWriter::stage(long offset, long from, long n, char const* data) {
    auto lent = std::make_unique<BufferPool::Lent>();
    lent->pool = m_buffers;
    lent->bytes = m_buffers->take();
    // Into the buffer's room as it is: no zero fill first.
    lent->bytes.assign(data + from, static_cast<std::size_t>(n));
    Staged staged;
    staged.from = from;
    staged.size = n;
    {
        // In place, in the buffer the slice refers to.
        storage::ExtentData extent;
        extent.set_offset(offset + from);
        extent.mutable_data()->swap(lent->bytes);
        // A last block shorter than a block is no block a suite protects: it goes as it is,
        // without a hash, and the node protects it as it stores it.
        long const whole = std::clamp(protectedEnd() - (offset + from), 0L, n);
        std::string tail;
        if (whole < n) {
            tail.assign(*extent.mutable_data(), static_cast<std::size_t>(whole));
            extent.mutable_data()->resize(static_cast<std::size_t>(whole));
        }
        auto encrypted = m_cipherSuite->encryptExtent(extent, m_imageKey, m_blockSize);
        extent.mutable_data()->append(tail);
        extent.mutable_data()->swap(lent->bytes);
        if (!encrypted) throw encrypted.error();
        staged.hashes.assign(extent.hashes().begin(), extent.hashes().end());
    }
    staged.slice = BufferPool::slice(std::move(lent));
    return staged;
}

ExtentWriter::InflightPtr ExtentWriter::dataMessage(std::vector<Staged> const& staged, long offset, long from,
                                                    long n, StorageComparison comparison,
                                                    BadBlocks const& badBlocks) {
    long const position = offset + from;
    auto message = std::make_shared<InflightMessage>();
    storage::WriteRequest head;
    if (position > m_nextOffset) {
        auto* gap = head.add_extents()->mutable_sparse();
        gap->set_offset(m_nextOffset);
        gap->set_length(position - m_nextOffset);
    }
    if (comparison == StorageComparison::Differential) head.set_flags(storage::WriteRequest::DIFFERENTIAL);

    // The extent's fields but its bytes; the bytes follow them as the data field.
    storage::ExtentData fields;
    fields.set_offset(position);
    addBadBlocks(fields, position, position + n, badBlocks);
    std::vector<grpc::Slice> slices(1);
    long taken = 0;
    for (auto const& chunk : staged) {
        if (taken == n) break;
        long const at = from + taken;
        if (at >= chunk.from + chunk.size) continue;
        long const within = at - chunk.from;
        long const run = std::min(n - taken, chunk.size - within);
        slices.push_back(chunk.slice.sub(static_cast<std::size_t>(within), static_cast<std::size_t>(within + run)));
        if (!chunk.hashes.empty()) {
            auto const first = static_cast<std::size_t>(within / m_blockSize);
            auto const last = std::min(chunk.hashes.size(), static_cast<std::size_t>((within + run) / m_blockSize));
            for (auto k = first; k < last; ++k) fields.add_hashes(chunk.hashes[k]);
        }
        taken += run;
    }
    if (taken != n) throw badParameter("Extent data was not staged.");

    std::string header = head.SerializeAsString();
    std::string const extentFields = fields.SerializeAsString();
    auto const bytes = static_cast<std::uint64_t>(n);
    auto const varintSize = [](std::uint64_t value) {
        return google::protobuf::io::CodedOutputStream::VarintSize64(value);
    };
    std::uint64_t const dataLength = extentFields.size() + varintSize(kDataBytesTag) + varintSize(bytes) + bytes;
    std::uint64_t const extentLength = varintSize(kExtentDataTag) + varintSize(dataLength) + dataLength;
    appendVarint(header, kExtentsTag);
    appendVarint(header, extentLength);
    appendVarint(header, kExtentDataTag);
    appendVarint(header, dataLength);
    header += extentFields;
    appendVarint(header, kDataBytesTag);
    appendVarint(header, bytes);
    slices[0] = grpc::Slice(std::move(header));
    message->wire = grpc::ByteBuffer(slices.data(), slices.size());
    message->dataSize = n;
    message->startOffset = std::min<long>(m_nextOffset, position);
    return message;
}

void ExtentWriter::addBadBlocks(storage::ExtentData& extent, long start, long end, BadBlocks const& badBlocks) const {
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
    bool written;
    {
        Sending sending(*this);
        written = m_stream->Write(wireOf(hello));
    }
    if (!written) {
        if (m_cancelled) return;
        reconnect();
    }
}

long ExtentWriter::waitForAvailableWindow(long requested) {
    std::unique_lock lock(m_streamMutex);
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
    bool isBroken = false;
    bool const answered = waitOnPeer(lock, [&] {
        isBroken = broken();
        return isBroken || ready();
    });
    lock.unlock();
    if (isBroken) {
        reconnect();
        return room;
    }
    if (answered) return room;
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
        auto context = std::make_unique<grpc::ClientContext>();
        watchCall(context.get());
        m_context = std::move(context);
        zorv::proto::InProcessCallPass pass(m_channel.get());
        if (pass.refused()) throw zorv::proto::InProcessCallPass::refusal();
        // Opening the call sends its headers, which a connection that takes nothing holds too.
        Sending sending(*this);
        m_stream.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, storage::WriteResponse>::Create(
            m_channel.get(), m_writeMethod, m_context.get()));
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
    zorv::log::impl(6, false, "Resending lost messages", "image_id", m_imageId, "start_offset",
                    messages.front()->startOffset, "end_offset", messages.back()->endOffset);
}

void ExtentWriter::resendLostMessages(std::vector<InflightPtr> const& messages) {
    logResendInfo(messages);
    for (auto const& message : messages) {
        bool written;
        {
            Sending sending(*this);
            written = m_stream->Write(message->wire);
        }
        if (!written) {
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
            Sending sending(*this);
            m_stream->WritesDone();
        }
    }
    // A server that never ends the call is cut off once it was silent for the storage timeout.
    if (!waitForReaderUnlessSilent()) m_context->TryCancel();
    waitForWindowReader();
}

long ExtentWriter::heldOffset() {
    std::lock_guard lock(m_windowMutex);
    return m_acknowledgedEnd;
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
    // The stream has ended: no later message takes a buffer.
    m_buffers->close();
    releaseFreePages();
}

