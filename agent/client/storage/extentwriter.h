#pragma once

// Writes an image as extents over the Storage service's Write stream: append-only, in offset
// order, gaps as sparse ranges, within the window of bytes that the server grants. Every sent
// message is kept until the server acknowledges it and is sent again, unchanged, after a
// reconnect. Used from one thread; only cancel may come from another.
//
// The caller's bytes are copied once, into buffers that the messages' wire bytes refer to (the
// small fields around them are encoded by hand, as protobuf would): no second copy to
// serialize. The copy of the next message is made before waiting for the window, so that an
// acknowledgement is followed by the send alone.

#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/sync_stream.h>

#include "client/storage/streamwriter.h"

class ExtentWriter : public StreamWriter {
public:
    struct InflightMessage {
        // Bytes of extent data; 0 for sparse ranges only.
        std::int64_t dataSize = 0;
        // Image offset of the message's first range, and just past its last one.
        std::int64_t startOffset = 0;
        std::int64_t endOffset = 0;
        // The WriteRequest as it goes on the wire; its data slices are shared, not copied.
        grpc::ByteBuffer wire;
    };
    using InflightPtr = std::shared_ptr<InflightMessage>;

    enum class WriteFlags {
        // Return once the range is sent.
        None = 0,
        // Return only when nothing is in flight.
        WaitForAcks = 1,
    };

    enum class ConnectionState {
        Streaming = 0,
        HelloNeeded = 1,
        HelloSent = 2,
        ResendNeeded = 3,
    };

    ExtentWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                 long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                 std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite, std::basic_string_view<char> imageKey,
                 std::function<void()> completion);
    ~ExtentWriter() override;

    void Write(long offset, gsl::span<char const> data, StorageComparison comparison,
               BadBlocks const& badBlocks) override;
    // A null data pointer writes the range as sparse.
    void write(long offset, long length, char const* data, WriteFlags flags, StorageComparison comparison,
               BadBlocks const& badBlocks);
    void flush() override;
    void Finish() override;
    // Half-closes the stream and waits for its end.
    void Close();
    long heldOffset() override;

private:
    // The messages go as their wire bytes: the same WriteRequest on the wire.
    using Stream = grpc::ClientReaderWriter<grpc::ByteBuffer, zorv::proto::storage::WriteResponse>;
    // A copy of the caller's bytes, protected, waiting to be sent by one or more messages.
    struct Staged {
        // Bytes into the write call where it starts.
        long from = 0;
        long size = 0;
        // Refers to the pool's buffer, which goes back to the pool with the last reference.
        grpc::Slice slice;
        // One per block, when the suite protects the blocks.
        std::vector<std::string> hashes;
    };
    class BufferPool;

    void sendHello();
    void addBadBlocks(zorv::proto::storage::ExtentData& extent, long start, long end, BadBlocks const& badBlocks) const;
    // Copies the caller's bytes [from, from + n) of a write at `offset` into a buffer of the
    // pool and protects them; the staged chunk starts `from` bytes into the write.
    Staged stage(long offset, long from, long n, char const* data);
    // Where the blocks the suite protects end: the image's size, or with a suite that protects
    // blocks, the end of the image's last whole block.
    long protectedEnd() const;
    // The data message of bytes [from, from + n) of the staged chunks, after the gap below it.
    InflightPtr dataMessage(std::vector<Staged> const& staged, long offset, long from, long n,
                            StorageComparison comparison, BadBlocks const& badBlocks);
    long waitForAvailableWindow(long requested);
    void windowReader(Stream& stream);
    void reconnect();
    void prepareNewGRPCConnection();
    void logResendInfo(std::vector<InflightPtr> const& messages) const;
    void resendLostMessages(std::vector<InflightPtr> const& messages);
    zorv::Error invalidOffset(long offset) const;
    // Once the stream has ended: the kept buffers go, and the heap's free pages with them.
    void releaseBuffers();

    // The stream mutex is taken before m_windowMutex, never after it.
    std::unique_ptr<Stream> m_stream;
    grpc::internal::RpcMethod m_writeMethod;
    long m_maxPacketBytes;
    // Buffers of acknowledged messages, filled again for later ones: a fresh megabyte buffer
    // per message costs page faults and fragments the heap.
    std::shared_ptr<BufferPool> m_buffers;

    // Guards the five below.
    std::mutex m_windowMutex;
    std::list<InflightPtr> m_inflight;
    long m_windowLimit = 0;
    long m_bytesInFlight = 0;
    ConnectionState m_state = ConnectionState::HelloNeeded;
    // The end of what this writer will not send again: its resume offset, then the end of every
    // message acknowledged.
    long m_acknowledgedEnd = 0;
};
