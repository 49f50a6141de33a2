// The Storage service's write streams: Write's extents, parsed in place, and WriteBlocks'
// blocks, stored by a worker of the stream while gRPC reads ahead and answers; both under the
// image's write lock.
#include "service/storage.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gsl/span>

#include "common/crypto/ciphersuite.h"
#include "common/servicecall/streamstop.h"
#include "errors.pb.h"
#include "os/crashpoint.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"
#include "provider/storage/storageprovider.h"
#include "service/jobservice.h"
#include "service/storage_impl.h"
#include "service/writemessage.h"
#include "storage/backend/backend.h"

using zorv::storage::WriteMessage;

using namespace zorv;
using namespace zorv::storage::storageservice;

namespace {

constexpr std::int64_t kWindowBlocks = 40;

st::Block* blockOf(st::WriteBlocksRequest& request) { return request.mutable_block(); }

// An extent that a client enciphered itself, as Create told it (with the image key it handed
// out): each block is deciphered and its tag checked here, so that the engine takes the plain
// bytes as from any other client. A block that fails its tag fails the extent, none of which
// is stored.
void decipherExtent(storage::Image const& image, encryption::CipherSuite& suite, secure_string const& key,
                    st::ExtentData& data, std::int64_t blockSize) {
    std::int64_t const L = data.offset();
    auto const N = static_cast<std::int64_t>(data.data().size());
    if (blockSize <= 0 || L % blockSize != 0 || N % blockSize != 0 || data.hashes_size() != N / blockSize) {
        Error error = failure(proto::errc::BAD_PARAMETER, "An enciphered extent must be whole blocks with a hash each.");
        error.details().imageId(image.id()).offset(L).length(N);
        error.details()["hashes"] = std::to_string(data.hashes_size());
        throw error;
    }
    auto* bytes = reinterpret_cast<gsl::byte*>(data.mutable_data()->data());
    for (std::int64_t k = 0; k < N / blockSize; ++k) {
        auto const index = static_cast<std::uint64_t>(L / blockSize + k);
        auto opened = suite.decryptBlock(key, index, gsl::span<gsl::byte>(bytes + k * blockSize, blockSize),
                                         data.hashes(static_cast<int>(k)));
        if (!opened) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "An enciphered block does not open under the image key.");
            error.details().imageId(image.id()).offset(L + k * blockSize).length(blockSize);
            throw error;
        }
    }
    data.clear_hashes();
}

// Whether a stream's writer is another process (a TCP peer): one that may ask for its point
// again after a restart of the agent, which the agent's own jobs (the in-process channel) never do.
bool writerElsewhere(grpc::ServerContextBase const& context) {
    auto const peer = context.peer();
    return peer.rfind("ipv4:", 0) == 0 || peer.rfind("ipv6:", 0) == 0;
}

// A write stream's messages are signs of its writer's life, which keep the images that writer
// finished waiting for its point (see Backend::writerAlive); told the engine at most this often
// per stream, so that it costs the stream nothing.
constexpr auto kSignOfLifeEvery = std::chrono::seconds(1);

class SignsOfLife {
public:
    void message(storage::Backend& backend, storage::Image const& image) {
        auto const now = std::chrono::steady_clock::now();
        if (m_told && now - *m_told < kSignOfLifeEvery) return;
        m_told = now;
        backend.writerAlive(image);
    }

private:
    std::optional<std::chrono::steady_clock::time_point> m_told;
};

// A write stream bound to an image finished already: its writer asks again after losing the
// finish's answer (the agent restarted, say) and learns from this, then from Create, that the
// image is finished. An expected step, logged as such, not as a failed call.
grpc::Status finishedAlready(char const* rpc, storage::Image const& image) {
    zorv::log::impl(6, false, "Write stream opened for an image finished already; its writer is told so", "rpc", rpc,
                    "image_id", to_string(image.id()), "image_state", image.state());
    Error error = failure(proto::errc::IMAGE_NOT_WRITABLE, "The image is finished already.");
    error.details().imageId(image.id()).imageState(image.state());
    return static_cast<grpc::Status>(error);
}

// A write stream bound to an image the node does not hold: a writer reconnecting after the
// agent's restart let its unfinished image go learns it so, and sends its data again into a new
// image. An expected step, logged as such, not as a failed call; other failures are thrown.
std::shared_ptr<storage::Image> heldImage(storage::Backend& backend, UUID const& imageId, char const* rpc,
                                          std::optional<grpc::Status>& answered) {
    auto found = backend.image(imageId);
    if (found) return *found;
    if (found.error().code() != proto::make_error_code(proto::errc::IMAGE_NOT_FOUND)) throw found.error();
    zorv::log::impl(6, false, "Write stream opened for an image the node does not hold; its writer is told so",
                    "rpc", rpc, "image_id", to_string(imageId), "reason", std::string(found.error().what()));
    Error error = found.error();
    error.details().imageId(imageId);
    answered = static_cast<grpc::Status>(error);
    return nullptr;
}

// What a write stream that the stop cancelled ends with, logged with where it got to.
grpc::Status endAtStop(char const* rpc, UUID const& imageId, std::int64_t storedTo) {
    zorv::log::impl(6, false, "Write stream ended at the server's stop; its writer asks again once the agent serves",
                    "rpc", rpc, "image", to_string(imageId), "offset", static_cast<long>(storedTo));
    return StreamStop::stoppingStatus();
}

}  // namespace

grpc::Status StorageService::streamedWrite(grpc::ServerContext* context,
                                           grpc::ServerReaderWriter<st::WriteResponse, WriteMessage>* stream) {
    MonitoredStream monitor("write_streams");
    WriteLocks::Stream numbered(m_writeLocks);
    // At the server's stop the call is cancelled with the stop's status (see StreamStop).
    StreamStop::Open open(*context, StreamStop::Kind::Write);
    // Out here for the account of a full node, which names what keeps the space.
    UUID nodeId;
    UUID imageId;
    std::shared_ptr<storage::Backend> backend;
    // The offset stored up to, as last answered.
    std::int64_t storedTo = 0;
    bool const elsewhere = writerElsewhere(*context);
    SignsOfLife signs;
    auto finish = [&](std::shared_ptr<storage::Image> const& image) {
        take(elsewhere ? backend->finishForItsPoint(image) : backend->finishImage(image));
        // For tests: the image finished and kept, its writer never told.
        crashPoint("__ZORV_TEST_POINT_KILL_AT", "finish");
    };
    // A read or answer that failed because the stop cancelled the call: the client is told the
    // stop's status, and the log where the stream got to.
    auto atStop = [&](grpc::Status status) {
        if (!context->IsCancelled() || !open.stopping()) return status;
        return endAtStop("Write", imageId, storedTo);
    };
    auto body = [&]() -> grpc::Status {
        WriteMessage message;
        auto& request = message.fields();
        std::shared_ptr<storage::Image> image;
        std::shared_ptr<std::mutex> writer;
        std::int64_t blockSize = 0;
        std::shared_ptr<encryption::CipherSuite> suite;
        std::optional<secure_string> imageKey;
        st::WriteResponse response;
        // A store behind the writer that failed aborts the image: the client is told the
        // store's own error (a full disk, say), not that the image is no longer writable.
        auto writeState = [&]() -> storage::ImageWriteState& {
            if (!image->writable()) {
                if (auto* state = image->writeStateNoThrow()) {
                    auto failed = state->behind->failure();
                    if (!failed) failed = state->behind->settle();
                    if (failed) std::rethrow_exception(failed);
                }
            }
            return image->writeState();
        };
        for (;;) {
            if (!stream->Read(&message)) return atStop(grpc::Status::OK);
            if (!backend) {
                nodeId = storage::requireNodeID(&request);
                imageId = storage::requireImageID(&request);
                backend = take(m_storageProvider->backendByImage(nodeId, imageId));
                std::optional<grpc::Status> answered;
                image = heldImage(*backend, imageId, "Write", answered);
                if (answered) return *answered;
                blockSize = image->blockSize();
                writer = m_writeLocks->of(imageId);
                if (auto own = image->cipherSuite(); own && own->supportsEncryption()) suite = own;
                st::WriteRequest shown;
                *shown.mutable_image_id() = request.image_id();
                *shown.mutable_node_id() = request.node_id();
                shown.set_flags(request.flags());
                monitor.request(shown);
                if (image->immutable()) return finishedAlready("Write", *image);
            }
            signs.message(*backend, *image);
            std::int64_t const size = image->size();
            std::int64_t E = 0;
            {
                std::lock_guard writing(*writer);
                numbered.refuseIfReplaced(image->id());
                E = writeState().expectedOffset();
                if (request.extents_size() == 0) {
                    if (E == size) finish(image);
                } else {
                    bool const differential = (request.flags() & st::WriteRequest::DIFFERENTIAL) != 0;
                    for (int k = 0; k < request.extents_size(); ++k) {
                        auto& extent = *request.mutable_extents(k);
                        // Taken again for each extent: once finished, the image has none.
                        auto& state = writeState();
                        std::int64_t const R = state.resumeOffset();
                        E = state.expectedOffset();
                        auto misplaced = [&](char const* what, std::int64_t L) {
                            Error error = failure(proto::errc::BAD_PARAMETER, what);
                            error.details().imageId(image->id()).offset(L).resumeOffset(R).expectedOffset(E);
                            return error;
                        };
                        auto outside = [&](std::int64_t L, std::int64_t N) {
                            Error error = failure(proto::errc::BAD_PARAMETER, "Offset not within range.");
                            error.details().imageId(image->id()).offset(L).length(N).size(size);
                            return error;
                        };
                        if (extent.has_sparse()) {
                            std::int64_t const L = extent.sparse().offset();
                            std::int64_t const N = extent.sparse().length();
                            // L + N must stay inside the image, or it could never finish.
                            if (L < 0 || N < 0 || L > size || N > size - L) throw outside(L, N);
                            // From the resume offset on, it continues what the image holds; one
                            // that starts below must reach the resume offset (a resent gap).
                            bool const fits = L >= R ? L <= E : N >= R - L;
                            if (!fits) throw misplaced("Sparse extent not contiguous", L);
                            if (L < R)
                                zorv::log::impl(8, false, "got resume sparseness", "resume_offset", R,
                                          "expected_offset", E, "extent.offset", L, "extent.length", N);
                            state.setExpectedOffset(L + N);
                        } else {
                            auto& data = *extent.mutable_data();
                            // The bytes stay in the message's buffers, unless they are deciphered.
                            auto& bytes = message.data(k);
                            std::int64_t L = data.offset();
                            std::int64_t N = bytes.size;
                            if (L < 0 || N > size - L) throw outside(L, N);
                            // Hashes come only with blocks a client protected itself; under a
                            // suite that enciphers, those bytes are ciphertext.
                            if (suite && data.hashes_size() > 0) {
                                if (!imageKey) imageKey = image->info().imageKey.key;
                                *data.mutable_data() = bytes.joined();
                                decipherExtent(*image, *suite, *imageKey, data, blockSize);
                                bytes.pieces.assign(1, std::string_view(data.data()));
                                bytes.size = static_cast<std::int64_t>(data.data().size());
                            }
                            // Below the resume offset the image's data is durable already: a
                            // client resends it when the engine made more durable after the
                            // Create it resumed from (the old stream's last stores landing).
                            // That part is taken as stored; the rest follows the rules below.
                            bool written = false;
                            if (L < R) {
                                std::int64_t const stored = R - L;
                                if (stored >= N) {
                                    zorv::log::impl(8, false, "data already durable, probably resuming",
                                                    "resume_offset", R, "extent.offset", L, "extent.length", N);
                                    written = true;
                                } else if (data.hashes_size() > 0 && stored % blockSize != 0) {
                                    throw misplaced("Data extent not contiguous", L);
                                } else {
                                    if (data.hashes_size() > 0) {
                                        auto const drop = std::min<int>(data.hashes_size(),
                                                                        static_cast<int>(stored / blockSize));
                                        data.mutable_hashes()->DeleteSubrange(0, drop);
                                    }
                                    auto* bad = data.mutable_bad_blocks();
                                    for (int i = bad->size() - 1; i >= 0; --i)
                                        if (bad->Get(i).offset() + bad->Get(i).length() <= R) bad->DeleteSubrange(i, 1);
                                    bytes.dropFront(stored);
                                    data.set_offset(R);
                                    L = R;
                                    N -= stored;
                                }
                            }
                            if (!written) {
                                bool const repeat = R <= L && L < E;
                                if (repeat) {
                                    zorv::log::impl(8, false, "data overlaps sparse, probably resuming",
                                                    "resume_offset", R, "expected_offset", E, "extent.offset", L,
                                                    "extent.length", N);
                                } else if (L != E) {
                                    throw misplaced("Data extent not contiguous", L);
                                }
                                auto const taken = take(backend->write(image, L, bytes.pieces, differential,
                                                                       data.hashes(), data.bad_blocks()));
                                if (taken != N)
                                    throw Error(std::make_error_code(std::errc::io_error), "write failed",
                                                proto::Error::SEV_ERROR);
                            }
                        }
                        E = state.expectedOffset();
                        if (E == size) finish(image);
                    }
                    monitor.current(E);
                }
            }
            // The engine holds copies of the data now: the buffers gRPC received go back while
            // this stream waits for its next message.
            message.releaseData();
            storedTo = E;
            response.set_last_offset(E);
            response.set_length(blockSize * kWindowBlocks);
            if (!stream->Write(response)) return atStop(grpc::Status::CANCELLED);
        }
    };
    auto accounted = [&]() -> grpc::Status {
        try {
            return body();
        } catch (Error const& error) {
            if (backend) {
                auto const streamOpen = [&](UUID const& id) { return m_writeLocks->streamOpen(id); };
                if (auto explained = withSpaceHolders(error, *backend, nodeId, imageId, streamOpen)) throw *explained;
            }
            throw;
        }
    };
    ZORV_STORAGE_STREAM("Write", monitor, accounted);
    return status;
}

// One WriteBlocks stream. gRPC's threads read messages ahead into a queue and write the answers,
// one at a time, while the stream's worker stores the messages in order and queues one answer
// for each: reading, storing and answering overlap instead of taking turns. The read-ahead is
// bounded (in messages and bytes) and so are the answers not yet on the wire: a peer that sends
// past its window or reads no answers stalls its own stream, as with a blocking reader. The
// call ends with the status of the first failure, the store's own error included, even while a
// read is still waiting on the peer; answers queued before it go out first.
class StorageService::BlockStream final : public grpc::ServerBidiReactor<st::WriteBlocksRequest, st::WriteResponse> {
public:
    BlockStream(StorageService& service, grpc::CallbackServerContext* context)
        : m_provider(service.m_storageProvider), m_writeLocks(service.m_writeLocks), m_context(context) {
        m_reading = std::make_unique<st::WriteBlocksRequest>();
        StartRead(m_reading.get());
        // Held until the thread is in place: the worker's end may lead to OnDone, which joins it.
        std::lock_guard lock(m_mutex);
        m_worker = std::thread([this] { run(); });
    }

    void OnReadDone(bool ok) override {
        st::WriteBlocksRequest* next = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (!ok) {
                m_readsDone = true;
                m_reading.reset();
            } else {
                m_queuedBytes += queuedBytes(*m_reading);
                m_queued.push_back(std::move(m_reading));
                if (!m_final && roomToRead()) {
                    m_reading = std::make_unique<st::WriteBlocksRequest>();
                    next = m_reading.get();
                }
            }
        }
        m_changed.notify_all();
        if (next) StartRead(next);
    }

    void OnWriteDone(bool ok) override {
        st::WriteResponse const* next = nullptr;
        grpc::WriteOptions options;
        bool finish = false;
        {
            std::lock_guard lock(m_mutex);
            m_answers.pop_front();
            if (!ok) {
                // The peer is gone: nothing more reaches it.
                m_broken = true;
                m_answers.clear();
            }
            if (!m_answers.empty()) {
                next = &m_answers.front();
                if (moreAnswersComing()) options.set_buffer_hint();
            } else {
                m_writing = false;
                finish = m_final && !m_finishing;
                m_finishing = m_finishing || finish;
            }
        }
        m_changed.notify_all();
        if (next) StartWrite(next, options);
        if (finish) Finish(*m_final);
    }

    void OnCancel() override {
        {
            std::lock_guard lock(m_mutex);
            m_broken = true;
        }
        m_changed.notify_all();
    }

    void OnDone() override {
        m_worker.join();
        delete this;
    }

private:
    // Read ahead no further than this, and never past the bytes below unless the queue is empty.
    static constexpr std::size_t kReadAheadMessages = 32;
    static constexpr std::int64_t kReadAheadBytes = 8 << 20;
    // Answers waiting for the wire before the worker stores no more.
    static constexpr std::size_t kWaitingAnswers = 2 * kWindowBlocks;

    // Ends the call with a status that is no failure of this agent's (logged where it is made).
    struct Answered {
        grpc::Status status;
    };

    static std::int64_t queuedBytes(st::WriteBlocksRequest const& request) {
        if (!request.has_block() || !request.block().has_data()) return 0;
        return static_cast<std::int64_t>(request.block().data().data().size());
    }
    // Under the mutex, for the answer at the front: with another answer queued behind it, or a
    // message queued that the worker stores next (and answers, or ends the call), it may wait
    // in gRPC's buffer for the next answer and go out with it. The answer after the last
    // message queued always goes without the hint and takes the others along, so an answer
    // never waits on the peer. The first answer never takes the hint (see answer()).
    bool moreAnswersComing() const { return m_answers.size() > 1 || !m_queued.empty(); }
    // Under the mutex.
    bool roomToRead() const {
        return m_queued.empty() || (m_queued.size() < kReadAheadMessages && m_queuedBytes < kReadAheadBytes);
    }

    void run() {
        {
            std::lock_guard started(m_mutex);
        }
        static std::string const service = "StorageService::WriteBlocks";
        ::prctl(PR_SET_NAME, "StorageSeWriteB", 0, 0, 0);
        if (zorv::log::willLog(7)) {
            static grpc::string_ref const na("N/A");
            auto const& metadata = m_context->client_metadata();
            auto const snid = lookup(metadata, "x-zorv-snid").value_or(na);
            auto const realIp = lookup(metadata, "x-real-ip").value_or(na);
            zorv::log::impl(7, false, "Incoming RPC", "service", service, "service_node_id",
                            std::string(snid.data(), snid.size()), "real_ip", std::string(realIp.data(), realIp.size()));
        }
        grpc::Status status = grpc::Status::OK;
        {
            ServiceCallTimer timer(service);
            try {
                status = serve();
            } catch (Answered const& answered) {
                status = answered.status;
            } catch (...) {
                status = detail::serviceCallFailed(service, Details(), here("WriteBlocks", __LINE__));
            }
        }
        // Cancelled by the stop (its reads then end too, which alone would read as the client's
        // end): the client has the stop's status already.
        if (m_context->IsCancelled() && StreamStop::stopping())
            status = endAtStop("WriteBlocks", m_imageId, m_storedTo);
        m_open.reset();
        // The monitor's entry goes before the status reaches the peer.
        m_monitor.end();
        m_stream.end();
        bool finish = false;
        {
            std::lock_guard lock(m_mutex);
            m_final = status;
            m_queued.clear();
            finish = !m_writing;
            m_finishing = finish;
        }
        if (finish) Finish(status);
    }

    // The messages in order until the peer has sent its last (OK) or gone (CANCELLED); throws
    // the first failure.
    grpc::Status serve() {
        for (;;) {
            std::unique_ptr<st::WriteBlocksRequest> request;
            st::WriteBlocksRequest* resumed = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] {
                    return m_broken || (m_answers.size() < kWaitingAnswers && (!m_queued.empty() || m_readsDone));
                });
                if (m_broken) return grpc::Status::CANCELLED;
                if (m_queued.empty()) return grpc::Status::OK;
                request = std::move(m_queued.front());
                m_queued.pop_front();
                m_queuedBytes -= queuedBytes(*request);
                // The reader stopped for room: it goes on now that there is some.
                if (!m_reading && !m_readsDone && roomToRead()) {
                    m_reading = std::make_unique<st::WriteBlocksRequest>();
                    resumed = m_reading.get();
                }
            }
            if (resumed) StartRead(resumed);
            m_storedTo = store(*request);
            answer(m_storedTo);
        }
    }

    // One message; the offset to answer with. A failure for want of space names what keeps it.
    std::int64_t store(st::WriteBlocksRequest& request) {
        try {
            return storeMessage(request);
        } catch (Error const& error) {
            if (m_spaceBackend) {
                auto const streamOpen = [&](UUID const& id) { return m_writeLocks->streamOpen(id); };
                if (auto explained = withSpaceHolders(error, *m_spaceBackend, m_nodeId, m_imageId, streamOpen))
                    throw *explained;
            }
            throw;
        }
    }

    std::int64_t storeMessage(st::WriteBlocksRequest& request) {
        std::int64_t P = 0;
        if (request.has_hello()) {
            auto const& hello = request.hello();
            UUID const nodeId = storage::requireNodeID(&hello);
            m_nodeId = nodeId;
            UUID const imageId = storage::requireImageID(&hello);
            m_imageId = imageId;
            m_backend = take(m_provider->backendByImage(nodeId, imageId));
            m_spaceBackend = m_backend;
            std::optional<grpc::Status> answered;
            m_image = heldImage(*m_backend, imageId, "WriteBlocks", answered);
            if (answered) throw Answered{*answered};
            m_blockSize = m_image->blockSize();
            m_writer = m_writeLocks->of(imageId);
            m_monitor.request(hello);
            if (m_image->immutable()) throw Answered{finishedAlready("WriteBlocks", *m_image)};
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            P = m_image->writeState().expectedOffset();
            if (P == m_image->size()) finish();
            return P;
        }
        if (!m_backend) throw failure(proto::errc::BAD_PARAMETER, "hello is required");
        m_signs.message(*m_backend, *m_image);
        if (request.has_eol()) {
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            finish();
            m_backend.reset();
            P = m_image->size();
        } else if (request.has_block()) {
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            take(m_backend->writeBlock(m_image, *blockOf(request)));
            P = m_image->writeState().expectedOffset();
        } else {
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            P = m_image->writeState().expectedOffset();
        }
        m_monitor.current(P);
        return P;
    }

    void finish() {
        take(m_elsewhere ? m_backend->finishForItsPoint(m_image) : m_backend->finishImage(m_image));
        crashPoint("__ZORV_TEST_POINT_KILL_AT", "finish");
    }

    void answer(std::int64_t P) {
        st::WriteResponse const* first = nullptr;
        grpc::WriteOptions options;
        {
            std::lock_guard lock(m_mutex);
            if (m_broken) return;
            auto& response = m_answers.emplace_back();
            response.set_last_offset(P);
            response.set_length(m_blockSize * kWindowBlocks);
            if (!m_writing) {
                m_writing = true;
                first = &response;
                // Never on the stream's first write: it carries the response headers too, and
                // gRPC starts no transport write for headers sent with a hinted message. The
                // stream would then wait for whatever other frame the connection happens to
                // write, with every later answer queued behind this one.
                if (m_headersSent && moreAnswersComing()) options.set_buffer_hint();
                m_headersSent = true;
            }
        }
        if (first) StartWrite(first, options);
    }

    std::shared_ptr<StorageProvider> m_provider;
    std::shared_ptr<WriteLocks> m_writeLocks;
    grpc::CallbackServerContext* m_context;
    MonitoredStream m_monitor{"write_streams"};
    WriteLocks::Stream m_stream{m_writeLocks};
    // At the server's stop the call is cancelled with the stop's status (see StreamStop); held
    // by the worker until its end, never past the call's Finish.
    std::optional<StreamStop::Open> m_open{std::in_place, *m_context, StreamStop::Kind::Write};

    // The worker's alone.
    std::shared_ptr<storage::Backend> m_backend;
    // The hello's node and backend, kept past the end of the image (m_backend goes with it)
    // for the account of a full node.
    std::shared_ptr<storage::Backend> m_spaceBackend;
    UUID m_nodeId;
    UUID m_imageId;
    std::shared_ptr<storage::Image> m_image;
    std::shared_ptr<std::mutex> m_writer;
    std::int64_t m_blockSize = 0;
    // The offset stored up to, as last answered.
    std::int64_t m_storedTo = 0;
    bool const m_elsewhere = writerElsewhere(*m_context);
    SignsOfLife m_signs;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // The message the outstanding read fills; null while no read is outstanding.
    std::unique_ptr<st::WriteBlocksRequest> m_reading;
    std::deque<std::unique_ptr<st::WriteBlocksRequest>> m_queued;
    std::int64_t m_queuedBytes = 0;
    bool m_readsDone = false;
    // Cancelled, or an answer failed to go out.
    bool m_broken = false;
    // Not yet on the wire; the front one is being written while m_writing. A deque keeps the
    // front in place while answers join at the back.
    std::deque<st::WriteResponse> m_answers;
    bool m_writing = false;
    // A write has been started, and with it the headers: every write after it may be hinted.
    bool m_headersSent = false;
    // The worker's end; Finish is called once, when no answer is being written.
    std::optional<grpc::Status> m_final;
    bool m_finishing = false;
    std::thread m_worker;
};

grpc::ServerBidiReactor<st::WriteBlocksRequest, st::WriteResponse>* StorageService::writeBlocks(
    grpc::CallbackServerContext* context) {
    return new BlockStream(*this, context);
}
