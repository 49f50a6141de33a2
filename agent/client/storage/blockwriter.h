#pragma once

// Writes an image block by block over the Storage service's WriteBlocks stream. Blocks are
// compressed and enciphered here, once each, as the image's Create answer said; at most 100 are
// in flight, and after a reconnect every one that the new hello's answer does not acknowledge
// is sent again, unchanged. Write and WriteDecodedBlock have a few of the worker pool's
// threads encode their blocks while they send those already encoded, in offset order; a
// sender thread of the writer's own puts them on the stream, so that the transport's work
// (framing, TLS, the socket) overlaps the copying and encoding of the next. Each block goes out
// framed around its own buffer, not copied into gRPC's (the wire bytes are protobuf's), and the
// framed message is what a resend sends again. Used from one thread; only cancel may come from
// another.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>

#include "client/storage/blockframe.h"
#include "client/storage/streamwriter.h"
#include "storageencoding.pb.h"

class BlockWriter : public StreamWriter {
public:
    enum class SendType {
        // Send queued blocks while fewer than 100 are in flight.
        Send = 0,
        // Before each step, wait until nothing is in flight.
        Drain = 1,
        // Drain, then send the end-of-line message.
        Finish = 2,
    };

    // Most blocks written and not yet acknowledged.
    static constexpr std::size_t kMaxInflightBlocks = 100;
    // Most blocks of one Write copied and not yet sent while others encode them.
    static constexpr std::size_t kEncodeAhead = 32;

    BlockWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                zorv::proto::storageencoding::Compression compression,
                std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite, std::basic_string_view<char> imageKey,
                std::function<void()> completion);
    ~BlockWriter() override;

    zorv::proto::storageencoding::Compression compression() const { return m_compression; }

    // Offset and length block-aligned (the length may end at the image size instead); the
    // comparison is not used. A block is marked corrupt when any bad range overlaps it. With
    // an enciphering suite, writes go forward only: a block below one enciphered already (or
    // below the resume offset) is refused with BAD_PARAMETER "Invalid image offset.".
    void Write(long offset, gsl::span<char const> data, StorageComparison comparison,
               BadBlocks const& badBlocks) override;
    // Encodes a raw data block and sends it; other kinds go unchanged. The block's contents move
    // into the queued message. A data block may still be encoding when it returns: it goes out
    // in order, before anything written after it, and flush, Finish and WriteBlock wait for it.
    void WriteDecodedBlock(zorv::proto::storage::Block& block);
    // Sends a block that is already encoded; its contents move into the queued message.
    void WriteBlock(zorv::proto::storage::Block& block);
    void flush() override;
    void Finish() override;
    void close();
    long heldOffset() override;

private:
    using Request = zorv::proto::storage::WriteBlocksRequest;
    using RequestPtr = std::shared_ptr<Request>;
    // A block's message as it goes on the wire, and the block's offset.
    struct Framed {
        std::int64_t offset = 0;
        grpc::ByteBuffer message;
    };
    using FramedPtr = std::shared_ptr<Framed const>;
    using Stream = grpc::ClientReaderWriter<grpc::ByteBuffer, zorv::proto::storage::WriteResponse>;

    struct Encoder;
    struct Encoding;
    using EncodingPtr = std::shared_ptr<Encoding>;

    // Refuses (BAD_PARAMETER) to encipher a block below one this writer enciphered already.
    void refuseEncipheringAgain(long offset);
    // A new request; a block buffer that gRPC has let go of goes to `buffer`.
    RequestPtr reusedRequest(std::string& buffer);
    // Compresses and enciphers the block on this thread.
    void encode(zorv::proto::storage::DataBlock& block, long blockIndex);
    // Hands the block's encoding to the pool; it is queued once encoded, in order.
    void encodeAhead(RequestPtr request, long blockIndex);
    // Queues the encoded blocks at the front; with `wait`, at least the first, encoding it here
    // when no worker has taken it yet.
    void queueEncoded(bool wait);
    // Queues every block handed to the pool.
    void queueAllEncoded();
    // Drops the blocks handed to the pool, once those being encoded are done.
    void dropEncoding();
    // Frames the block and queues it for sending.
    void queue(RequestPtr request);
    bool sendHello();
    void sendBlocks(SendType type);
    bool waitToSend();
    // Until the current stream's first answer (to its hello) has come.
    bool waitForFirstAnswer();
    bool waitToDrain();
    // Until every message written on the current stream is answered; false when the stream
    // failed, was cancelled or stayed silent first.
    bool waitForEveryAnswer();
    // Whether the node holds the image finished (asked when an end of line went unanswered).
    bool finishedOnServer();
    std::optional<zorv::Error> stored();
    // Writes on the current stream, counting what it wrote, once the sender is idle.
    bool write(grpc::ByteBuffer const& message, grpc::WriteOptions options = {});
    // Hands the block to the sender; `followed`: another comes right after it, with no wait on
    // the peer in between, so it may wait in gRPC's buffer for that one.
    void post(FramedPtr block, bool followed);
    // The sender thread: writes what is posted, in order, on the current stream.
    void sendPosted();
    // Until the sender has written or dropped everything posted (the call is cut when that
    // takes longer than the storage timeout: a peer that takes nothing more holds the write).
    void waitForSender();
    bool sendFailed();
    void stopSender();
    bool resendDroppedBlocks();
    bool sendEOL();
    void windowReader(Stream& stream);
    bool reconnect();
    void prepareNewGRPCConnection();
    bool connected();
    // Once the stream has ended: the kept buffers go, and the heap's free pages with them.
    void releaseBuffers();

    zorv::proto::storageencoding::Compression m_compression;
    // End of the furthest block enciphered here; starts at the resume offset.
    long m_encipheredEnd;
    bool m_helloDue = false;
    // The writer's thread alone: an end of line went out on some stream.
    bool m_endSent = false;
    // The writer's thread alone: the block being queued has another ready right behind it.
    bool m_followed = false;
    std::unique_ptr<Stream> m_stream;
    // The writer's thread alone.
    std::list<FramedPtr> m_pending;
    // Shared with the pool's encoding tasks; null when blocks are sent as they are.
    std::shared_ptr<Encoder> m_encoder;
    // The writer's thread alone: blocks being encoded, in offset order.
    std::deque<EncodingPtr> m_encoding;

    // The stream mutex guards the members below too.
    // The latest acknowledgement's last_offset; 0 on each new stream.
    std::int64_t m_acknowledged = 0;
    // The end of what this writer will not send again: its resume offset, then the end of
    // every block acknowledged.
    std::int64_t m_acknowledgedEnd = 0;
    // Answers read on the current stream.
    std::int64_t m_answers = 0;
    // Messages written on the current stream.
    std::int64_t m_written = 0;
    // The current stream's hello found the whole image stored, and so finished it.
    bool m_finishedAtHello = false;
    std::list<FramedPtr> m_inflight;
    // Posted for the sender and not yet taken by it; each block is in m_inflight already.
    struct Posted {
        FramedPtr block;
        bool followed = false;
    };
    std::deque<Posted> m_posted;
    // The sender is inside a write.
    bool m_sending = false;
    // A write of the sender failed on the current stream; what it had not written yet is dropped
    // (in flight still, sent again after the next hello).
    bool m_sendFailed = false;
    bool m_stopSender = false;
    // Threads waiting for the sender to be idle.
    int m_senderWaiters = 0;
    // The sender waits on this one for posts.
    std::condition_variable m_postCondition;
    std::thread m_sender;
    // Block buffers gRPC has let go of (each block's message is acknowledged and written, with
    // no resend left to hold it), kept for reuse so that each block does not fault in fresh ones.
    std::shared_ptr<zorv::storage::BlockBuffers> m_buffers;
    // The WriteBlocks method, registered with the channel, for streams of framed messages.
    grpc::internal::RpcMethod m_writeBlocks;
};
