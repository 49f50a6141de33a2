#include "client/storage/blockwriter.h"
#include "common/config/channel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sys/prctl.h>
#include <vector>

#include <grpcpp/impl/codegen/sync_stream.h>

#include "common/crypto/compression.h"
#include "os/errors/categories.h"
#include "os/log/log.h"
#include "storageencryption.pb.h"
#include "zorvex/thread_pool.h"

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

// Block buffers kept for reuse: every one the writer can hold at once (in flight and being
// encoded), so that a burst of acknowledgements frees none that the next blocks would make
// afresh. At 32, bursts of answers freed blocks' buffers on the encoders' heaps while the writer
// made new ones on its own: the heaps kept about 13 MiB more resident than the blocks needed.
constexpr std::size_t kSpareRequests = BlockWriter::kMaxInflightBlocks + BlockWriter::kEncodeAhead;

// Pool tasks encoding one writer's blocks at a time; the writer's own thread helps as it waits.
constexpr int kEncoders = 3;

// Compresses (kept raw unless that saves something), then enciphers, in place. From any thread.
void encodeBlock(storage::DataBlock& block, long blockIndex, zorv::proto::storageencoding::Compression compression,
                 zorv::encryption::CipherSuite& suite, zorv::secure_string const& key) {
    block.mutable_encoding()->set_compression(compression);
    if (compression != zorv::proto::storageencoding::COMPRESS_OFF) {
        // The compressor's output; swapped with the block's buffer when kept, so that both keep
        // the bound's capacity block after block.
        thread_local std::string packed;
        auto const& raw = block.data();
        gsl::span<char const> input(raw.data(), raw.size());
        auto const bound = static_cast<std::size_t>(compressBound(input, compression));
        packed.resize(bound);
        auto const size = compressBlock(input, gsl::span<char>(packed.data(), packed.size()), compression, blockIndex);
        if (size < static_cast<std::int64_t>(raw.size())) {
            packed.resize(static_cast<std::size_t>(size));
            block.mutable_data()->swap(packed);
            packed.reserve(bound);
        }
    }
    std::string& bytes = *block.mutable_data();
    auto hash = suite.encryptBlock(key, static_cast<std::uint64_t>(blockIndex),
                                   gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(bytes.data()), bytes.size()));
    if (!hash) throw hash.error();
    block.set_hash(std::move(hash.value()));
    block.mutable_encoding()->set_cipher(suite.toProto());
}

} // namespace

// One block handed to the pool.
struct BlockWriter::Encoding {
    enum class Phase { Queued, Taken, Done };
    RequestPtr request;
    long index = 0;
    // Under the encoder's mutex.
    Phase phase = Phase::Queued;
    std::exception_ptr error;
};

// What the pool's tasks need, shared with them: a task that runs after the writer has gone
// finds nothing queued and touches nothing of the writer's.
struct BlockWriter::Encoder {
    zorv::proto::storageencoding::Compression compression;
    std::shared_ptr<zorv::encryption::CipherSuite> suite;
    zorv::secure_string key;

    std::mutex mutex;
    std::condition_variable done;
    // Not yet taken, oldest first.
    std::deque<EncodingPtr> queued;
    int running = 0;

    void encode(Encoding& job) {
        try {
            encodeBlock(*job.request->mutable_block()->mutable_data(), job.index, compression, *suite, key);
        } catch (...) {
            job.error = std::current_exception();
        }
    }

    // A pool task: encodes queued blocks until none is left.
    void run() {
        std::unique_lock lock(mutex);
        while (!queued.empty()) {
            auto job = std::move(queued.front());
            queued.pop_front();
            job->phase = Encoding::Phase::Taken;
            lock.unlock();
            encode(*job);
            lock.lock();
            job->phase = Encoding::Phase::Done;
            done.notify_all();
        }
        --running;
    }
};

BlockWriter::BlockWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                         long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                         zorv::proto::storageencoding::Compression compression,
                         std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite,
                         std::basic_string_view<char> imageKey, std::function<void()> completion)
    : StreamWriter(std::move(channel), imageId, imageSize, resumeOffset, blockSize, nodeId, std::move(cipherSuite),
                   imageKey, std::move(completion)),
      m_compression(compression),
      m_encipheredEnd(resumeOffset),
      m_acknowledgedEnd(resumeOffset),
      m_buffers(std::make_shared<zorv::storage::BlockBuffers>(kSpareRequests)),
      m_writeBlocks("/zorv.proto.storage.Storage/WriteBlocks", grpc::internal::RpcMethod::BIDI_STREAMING, m_channel) {
    // Nothing to hand to other threads when blocks go as they are.
    if (m_compression != zorv::proto::storageencoding::COMPRESS_OFF ||
        m_cipherSuite->toProto() != zorv::proto::storageencryption::NULL_CIPHER) {
        m_encoder = std::make_shared<Encoder>();
        m_encoder->compression = m_compression;
        m_encoder->suite = m_cipherSuite;
        m_encoder->key = m_imageKey;
    }
    prepareNewGRPCConnection();
    m_sender = std::thread([this] { sendPosted(); });
}

BlockWriter::~BlockWriter() {
    cutStream();
    stopSender();
    m_stream.reset();
    dropEncoding();
    m_pending.clear();
    std::lock_guard lock(m_streamMutex);
    m_inflight.clear();
}

BlockWriter::RequestPtr BlockWriter::reusedRequest(std::string& buffer) {
    buffer = m_buffers->take();
    return std::make_shared<Request>();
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
        // The last block of the image is padded with zeros to the block size.
        bytes.assign(data.data() + m, static_cast<std::size_t>(std::min({B, S - o, count - m})));
        bytes.resize(static_cast<std::size_t>(B), '\0');
        long const index = o / B;
        m_encipheredEnd = std::max(m_encipheredEnd, (index + 1) * B);
        if (m_encoder) {
            encodeAhead(std::move(request), index);
        } else {
            encode(*dataBlock, index);
            m_followed = m + B < count;
            queue(std::move(request));
            m_followed = false;
        }
    }
    // As without helpers: once Write returns its blocks are sent or queued, and a stream's end
    // meets this call.
    queueAllEncoded();
}

void BlockWriter::encode(storage::DataBlock& block, long blockIndex) {
    encodeBlock(block, blockIndex, m_compression, *m_cipherSuite, m_imageKey);
}

void BlockWriter::encodeAhead(RequestPtr request, long blockIndex) {
    auto job = std::make_shared<Encoding>();
    job->request = std::move(request);
    job->index = blockIndex;
    m_encoding.push_back(job);
    bool post = false;
    {
        std::lock_guard lock(m_encoder->mutex);
        m_encoder->queued.push_back(std::move(job));
        if (m_encoder->running < kEncoders) {
            ++m_encoder->running;
            post = true;
        }
    }
    if (post) zorv::detail::thread_pool::instance().post([encoder = m_encoder] { encoder->run(); });
    queueEncoded(m_encoding.size() >= kEncodeAhead);
}

void BlockWriter::queueEncoded(bool wait) {
    while (!m_encoding.empty()) {
        auto& job = m_encoding.front();
        {
            std::unique_lock lock(m_encoder->mutex);
            if (job->phase == Encoding::Phase::Queued) {
                if (!wait) return;
                // Oldest first: the first of the writer's blocks no task has taken is the queue's.
                m_encoder->queued.pop_front();
                job->phase = Encoding::Phase::Taken;
                lock.unlock();
                m_encoder->encode(*job);
                lock.lock();
                job->phase = Encoding::Phase::Done;
            } else if (job->phase == Encoding::Phase::Taken) {
                if (!wait) return;
                m_encoder->done.wait(lock, [&] { return job->phase == Encoding::Phase::Done; });
            }
        }
        auto done = std::move(job);
        m_encoding.pop_front();
        if (done->error) {
            // Nothing behind a block that failed is sent.
            dropEncoding();
            std::rethrow_exception(done->error);
        }
        // Any block behind it is sent next, after no wait on the peer (at most on its encoding).
        m_followed = !m_encoding.empty();
        queue(std::move(done->request));
        m_followed = false;
        wait = false;
    }
}

void BlockWriter::dropEncoding() {
    if (!m_encoder) return;
    std::unique_lock lock(m_encoder->mutex);
    m_encoder->queued.clear();
    // The blocks being encoded end first: no task outlives its writer.
    m_encoder->done.wait(lock, [&] {
        return std::none_of(m_encoding.begin(), m_encoding.end(),
                            [](EncodingPtr const& job) { return job->phase == Encoding::Phase::Taken; });
    });
    lock.unlock();
    m_encoding.clear();
}

void BlockWriter::queueAllEncoded() {
    while (!m_encoding.empty()) queueEncoded(true);
}

void BlockWriter::refuseEncipheringAgain(long offset) {
    // A block's nonce is its index under the one image key: other bytes enciphered at an index
    // this writer enciphered before would give away both plaintexts' difference.
    if (!m_cipherSuite->supportsEncryption() || offset >= m_encipheredEnd) return;
    auto error = badParameter("Invalid image offset.");
    error.details().imageId(m_imageId).offset(offset).expectedOffset(m_encipheredEnd);
    throw error;
}

void BlockWriter::WriteDecodedBlock(storage::Block& block) {
    if (!block.has_data()) {
        if (m_encoding.empty()) {
            WriteBlock(block);
            return;
        }
        // Behind the blocks being encoded, in order, without waiting for them: a zero block
        // between data blocks would otherwise stop the pool at every one.
        auto job = std::make_shared<Encoding>();
        job->request = std::make_shared<Request>();
        job->request->mutable_block()->Swap(&block);
        job->phase = Encoding::Phase::Done;
        m_encoding.push_back(std::move(job));
        queueEncoded(false);
        return;
    }
    refuseEncipheringAgain(block.offset());
    long const index = block.offset() / m_blockSize;
    m_encipheredEnd = std::max(m_encipheredEnd, (index + 1) * m_blockSize);
    if (!m_encoder) {
        encode(*block.mutable_data(), index);
        WriteBlock(block);
        return;
    }
    // The pool's tasks encode it while this thread takes the next block; it goes out in order.
    auto request = std::make_shared<Request>();
    request->mutable_block()->Swap(&block);
    encodeAhead(std::move(request), index);
}

void BlockWriter::WriteBlock(storage::Block& block) {
    // After the blocks written before it.
    queueAllEncoded();
    auto request = std::make_shared<Request>();
    request->mutable_block()->Swap(&block);
    queue(std::move(request));
}

void BlockWriter::queue(RequestPtr request) {
    auto framed = std::make_shared<Framed>();
    framed->offset = request->block().offset();
    framed->message = zorv::storage::frameWriteBlocksRequest(*request, m_buffers);
    request.reset();
    m_pending.push_back(std::move(framed));
    sendBlocks(SendType::Send);
}

void BlockWriter::flush() {
    queueAllEncoded();
    sendBlocks(SendType::Drain);
}

bool BlockWriter::connected() {
    std::lock_guard lock(m_streamMutex);
    return m_streamOpen;
}

void BlockWriter::sendBlocks(SendType type) {
    resetRetries();
    while (!m_cancelled) {
        if (!connected() && !reconnect()) break;
        if (sendFailed()) {
            close();
            continue;
        }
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
                std::lock_guard lock(m_streamMutex);
                if (m_cancelled || m_storedError || !m_streamOpen) continue;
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
            std::lock_guard lock(m_streamMutex);
            if (m_cancelled || m_storedError || !m_streamOpen || m_sendFailed) continue;
        }
        if (!m_pending.empty()) {
            // A block that another follows at once, with room in the window for it, may wait in
            // gRPC's buffer for that one: the last before any wait goes without (a drain waits
            // before each block).
            bool const followed = type == SendType::Send && (m_pending.size() > 1 || m_followed);
            auto block = std::move(m_pending.front());
            m_pending.pop_front();
            m_nextOffset = block->offset + m_blockSize;
            post(std::move(block), followed);
            continue;
        }
        if (type != SendType::Finish) break;
        bool idle;
        {
            std::lock_guard lock(m_streamMutex);
            idle = m_inflight.empty();
        }
        if (!idle) continue;
        // A hello that found every block stored has finished the image already.
        if (m_finishedAtHello) break;
        if (sendEOL()) {
            m_endSent = true;
            // Finished only once the end of line is answered: a stream lost before that answer
            // may have ended before the server finished the image.
            if (waitForEveryAnswer()) break;
            m_context->TryCancel();
        }
        close();
        // The answer, not the finish, may be what was lost.
        if (m_endSent && !stored() && finishedOnServer()) break;
    }
    std::lock_guard lock(m_streamMutex);
    if (m_storedError) throw *m_storedError;
}

bool BlockWriter::waitToSend() {
    std::unique_lock lock(m_streamMutex);
    return waitOnPeer(lock, [&] {
        return m_storedError || !m_streamOpen || m_cancelled || m_sendFailed ||
               m_inflight.size() < kMaxInflightBlocks;
    });
}

void BlockWriter::post(FramedPtr block, bool followed) {
    bool wake;
    {
        std::lock_guard lock(m_streamMutex);
        m_inflight.push_back(block);
        followed = followed && m_inflight.size() < kMaxInflightBlocks;
        wake = m_posted.empty() && !m_sending;
        m_posted.push_back({std::move(block), followed});
    }
    if (wake) m_postCondition.notify_one();
}

void BlockWriter::sendPosted() {
    ::prctl(PR_SET_NAME, "BlockSender", 0, 0, 0);
    std::unique_lock lock(m_streamMutex);
    for (;;) {
        m_postCondition.wait(lock, [&] { return m_stopSender || !m_posted.empty(); });
        if (m_stopSender) {
            m_posted.clear();
            return;
        }
        auto posted = std::move(m_posted.front());
        m_posted.pop_front();
        // The next block is posted already: it is written right after this one.
        grpc::WriteOptions options;
        if (posted.followed || !m_posted.empty()) options.set_buffer_hint();
        Stream* stream = m_stream.get();
        m_sending = true;
        lock.unlock();
        bool written;
        {
            Sending sending(*this);
            written = stream->Write(posted.block->message, options);
        }
        posted.block.reset();
        lock.lock();
        m_sending = false;
        if (written) {
            ++m_written;
        } else {
            // The stream is gone: what it did not take goes again on the next one.
            m_sendFailed = true;
            m_posted.clear();
            m_streamCondition.notify_all();
        }
        if (m_posted.empty() && m_senderWaiters > 0) m_streamCondition.notify_all();
    }
}

void BlockWriter::waitForSender() {
    std::unique_lock lock(m_streamMutex);
    auto const idle = [&] { return m_posted.empty() && !m_sending; };
    if (idle()) return;
    ++m_senderWaiters;
    if (!waitOnPeer(lock, idle)) {
        m_context->TryCancel();
        m_streamCondition.wait(lock, idle);
    }
    --m_senderWaiters;
}

bool BlockWriter::sendFailed() {
    std::lock_guard lock(m_streamMutex);
    return m_sendFailed;
}

void BlockWriter::stopSender() {
    {
        std::lock_guard lock(m_streamMutex);
        m_stopSender = true;
    }
    m_postCondition.notify_one();
    if (m_sender.joinable()) m_sender.join();
}

bool BlockWriter::waitForFirstAnswer() {
    std::unique_lock lock(m_streamMutex);
    return waitOnPeer(lock, [&] {
        return m_storedError || !m_streamOpen || m_cancelled || m_answers > 0;
    });
}

bool BlockWriter::waitForEveryAnswer() {
    std::unique_lock lock(m_streamMutex);
    waitOnPeer(lock, [&] { return m_storedError || !m_streamOpen || m_cancelled || m_answers >= m_written; });
    return !m_storedError && !m_cancelled && m_answers >= m_written;
}

bool BlockWriter::finishedOnServer() {
    zorv::proto::storage::QueryRequest request;
    *request.mutable_image_id() = m_imageId;
    *request.mutable_node_id() = m_nodeId;
    zorv::proto::storage::QueryResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + m_storageTimeout);
    zorv::proto::InProcessCallPass pass(m_channel.get());
    if (pass.refused()) return false;
    auto const status = m_stub->Query(&context, request, &response);
    return status.ok() && response.image().immutable();
}

std::optional<zorv::Error> BlockWriter::stored() {
    std::lock_guard lock(m_streamMutex);
    return m_storedError;
}

bool BlockWriter::write(grpc::ByteBuffer const& message, grpc::WriteOptions options) {
    // One write at a time on a call.
    waitForSender();
    {
        Sending sending(*this);
        if (!m_stream->Write(message, options)) return false;
    }
    std::lock_guard lock(m_streamMutex);
    ++m_written;
    return true;
}

bool BlockWriter::waitToDrain() {
    std::unique_lock lock(m_streamMutex);
    return waitOnPeer(lock, [&] {
        return m_storedError || !m_streamOpen || m_cancelled || m_sendFailed || m_inflight.empty();
    });
}

bool BlockWriter::sendHello() {
    Request hello;
    *hello.mutable_hello()->mutable_image_id() = m_imageId;
    *hello.mutable_hello()->mutable_node_id() = m_nodeId;
    return write(zorv::storage::frameWriteBlocksRequest(hello, nullptr));
}

bool BlockWriter::resendDroppedBlocks() {
    std::vector<FramedPtr> copy;
    {
        std::lock_guard lock(m_streamMutex);
        copy.assign(m_inflight.begin(), m_inflight.end());
    }
    // Written outside the mutex, so that acknowledgements keep flowing meanwhile; all but the
    // last may wait in gRPC's buffer for the next.
    for (std::size_t i = 0; i < copy.size(); ++i) {
        grpc::WriteOptions options;
        if (i + 1 < copy.size()) options.set_buffer_hint();
        if (!write(copy[i]->message, options)) return false;
    }
    return true;
}

bool BlockWriter::sendEOL() {
    Request eol;
    eol.mutable_eol();
    return write(zorv::storage::frameWriteBlocksRequest(eol, nullptr));
}

void BlockWriter::windowReader(Stream& stream) {
    readAcknowledgements(
        stream,
        [this](storage::WriteResponse const& response) {
            std::lock_guard lock(m_streamMutex);
            if (m_answers == 0 && response.last_offset() < m_acknowledgedEnd)
                throw lostAcknowledged(response.last_offset(), m_acknowledgedEnd);
            m_acknowledged = response.last_offset();
            if (m_answers++ == 0) m_finishedAtHello = m_acknowledged >= m_imageSize;
            bool dropped = false;
            while (!m_inflight.empty() && m_inflight.front()->offset + m_blockSize <= m_acknowledged) {
                m_acknowledgedEnd = std::max(m_acknowledgedEnd, m_inflight.front()->offset + m_blockSize);
                // Its buffer returns to m_buffers once gRPC has let go of it.
                m_inflight.pop_front();
                dropped = true;
            }
            if (dropped || m_answers == 1 || m_answers >= m_written) m_streamCondition.notify_all();
        },
        "Block writer's acknowledgement reader failed");
}

bool BlockWriter::reconnect() {
    throwStoredError([this] {
        m_pending.clear();
        std::lock_guard lock(m_streamMutex);
        m_inflight.clear();
    });
    if (m_cancelled) return false;
    trackRetryAttempt();
    prepareNewGRPCConnection();
    return true;
}

void BlockWriter::prepareNewGRPCConnection() {
    checkChannelState();
    // The sender lets go of the old stream first.
    waitForSender();
    {
        // Under the mutex: cancel may reach for the context from another thread.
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
            m_channel.get(), m_writeBlocks, m_context.get()));
        m_helloDue = true;
        m_streamOpen = true;
        m_acknowledged = 0;
        m_answers = 0;
        m_written = 0;
        m_finishedAtHello = false;
        m_sendFailed = false;
        if (m_cancelled) {
            m_streamOpen = false;
            m_context->TryCancel();
        }
    }
    m_windowReader = std::async(std::launch::async, [this, stream = m_stream.get()] { windowReader(*stream); });
}

void BlockWriter::close() {
    // A half-close must not meet the sender's write.
    waitForSender();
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

long BlockWriter::heldOffset() {
    std::lock_guard lock(m_streamMutex);
    return m_acknowledgedEnd;
}

void BlockWriter::releaseBuffers() {
    // The stream has ended: nothing reads these any more.
    m_buffers->clear();
    releaseFreePages();
}

void BlockWriter::Finish() {
    if (!stored() && !m_cancelled) {
        try {
            queueAllEncoded();
            sendBlocks(SendType::Finish);
        } catch (zorv::Error const&) {
            if (!stored()) throw;
        }
    }
    close();
    if (!m_cancelled && m_endSent && stored() && finishedOnServer()) {
        // An end of line whose answer was lost, and a stream after it refused because the
        // image was finished meanwhile: the node holds it whole.
        std::lock_guard lock(m_streamMutex);
        m_storedError.reset();
    }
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
