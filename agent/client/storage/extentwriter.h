#pragma once

// Writes an image as extents over the Storage service's Write stream: append-only, in offset
// order, gaps as sparse ranges, within the window of bytes that the server grants. Every sent
// message is kept until the server acknowledges it and is sent again, unchanged, after a
// reconnect. Used from one thread; only cancel may come from another.

#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/storage/streamwriter.h"

class ExtentWriter : public StreamWriter {
public:
    struct InflightMessage {
        // Bytes of extent data; 0 for sparse ranges only.
        std::int64_t dataSize = 0;
        // Image offset just past the message's last range.
        std::int64_t endOffset = 0;
        zorv::proto::storage::WriteRequest request;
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

private:
    using Stream = grpc::ClientReaderWriter<zorv::proto::storage::WriteRequest, zorv::proto::storage::WriteResponse>;

    void sendHello();
    void addBadBlocks(zorv::proto::storage::ExtentData& extent, BadBlocks const& badBlocks) const;
    long waitForAvailableWindow(long requested);
    void windowReader(Stream& stream);
    void reconnect();
    void prepareNewGRPCConnection();
    void logResendInfo(std::vector<InflightPtr> const& messages) const;
    void resendLostMessages(std::vector<InflightPtr> const& messages);
    zorv::Error invalidOffset(long offset) const;
    // An acknowledged message to fill again, emptied, or a new one; its data buffer, kept for
    // the next extent, goes to `buffer`.
    InflightPtr reusedMessage(std::string& buffer);
    // Once the stream has ended: the kept messages go, and the heap's free pages with them.
    void releaseBuffers();

    // The stream mutex is taken before m_windowMutex, never after it.
    std::unique_ptr<Stream> m_stream;
    long m_maxPacketBytes;

    // Guards the five below.
    std::mutex m_windowMutex;
    std::list<InflightPtr> m_inflight;
    long m_windowLimit = 0;
    long m_bytesInFlight = 0;
    ConnectionState m_state = ConnectionState::HelloNeeded;
    // The end of what this writer will not send again: its resume offset, then the end of every
    // message acknowledged.
    long m_acknowledgedEnd = 0;
    // Acknowledged messages kept for reuse: a fresh megabyte buffer per message costs page
    // faults and fragments the heap. Only the writer's thread takes them; by then no resend
    // holds them any more.
    std::vector<InflightPtr> m_spare;
};
