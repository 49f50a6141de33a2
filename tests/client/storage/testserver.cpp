/*
 * Runs an in-process gRPC storage server for client tests, backed by real storage engines on local
 * directories. Three services (image data, recovery points, node listing) share one state object.
 * Each handler records its request there, looks up the node's backend and turns errors into
 * statuses through one wrapper. Tests arm faults in the same state: silent calls, cut-off streams,
 * held answers, altered replies. Handlers read them as calls arrive, under a mutex or as atomics.
 * The first node must exist before the server starts, and the server must be down before the
 * backends are stopped.
 */
#include "client/storage/testserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <google/protobuf/util/field_mask_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "common/config/testpeers.h"
#include "common/crypto/ciphersuite.h"
#include "common/crypto/storageencryption.h"
#include "errors.pb.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "repository.grpc.pb.h"
#include "storage.grpc.pb.h"
#include "storage/backend/backend.h"
#include "storagenode.grpc.pb.h"
#include "vfs/local.h"

using namespace std::chrono_literals;
namespace st = zorv::proto::storage;
namespace repo = zorv::proto::repository;
namespace sn = zorv::proto::storagenode;
namespace enc = zorv::proto::storageencoding;
namespace cipher = zorv::proto::storageencryption;

namespace zorv::test {

namespace {

// Builds the Error that handlers throw. `serve` catches it and converts it to the call's status,
// so a handler needs no error return path of its own.
Error failure(proto::errc code, std::string const& message) {
    return Error(make_error_code(code), message, proto::Error::SEV_ERROR);
}

// Bridges the engine's expected results to the exceptions used in handler bodies: an error is
// thrown, a value is moved out. Call it only where `serve` or a caller prepared for an Error is
// above it.
template <typename T>
T must(ex::expected<T> result) {
    if (!result) throw result.error();
    return std::move(*result);
}

// The form for results without a value; dropping the call would silently lose the error.
inline void must(ex::expected<void> result) {
    if (!result) throw result.error();
}

// Runs a handler body; an escaping error becomes the call's status.
template <typename Body>
grpc::Status serve(Body&& body) {
    try {
        return body();
    } catch (Error const& error) {
        // Error brings its own conversion, so its code decides the status. Other standard
        // exceptions become INTERNAL with their text, while a type outside std::exception is not
        // caught here.
        return static_cast<grpc::Status>(error);
    } catch (std::exception const& e) {
        return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
}

template <typename Message>
UUID requireNode(Message const& request) {
    // Only presence is tested. A nil id that is present passes here and fails later in the node
    // lookup, because `makeNode` replaces a nil id and so no node is stored under one.
    if (!request.has_node_id()) throw failure(proto::errc::BAD_PARAMETER, "node_id is required");
    return UUID(request.node_id());
}

template <typename Message>
UUID requireImage(Message const& request) {
    if (!request.has_image_id()) throw failure(proto::errc::BAD_PARAMETER, "image_id is required");
    return UUID(request.image_id());
}

// The same fixed password serves for provisioning and for opening, so a root written by one server
// object can be opened again by another, provided the same suite is given.
encryption::AtRestCredentials credentialsFor(cipher::CipherSuite suite) {
    encryption::AtRestCredentials credentials;
    // Only an enciphering suite takes a password; the others refuse any.
    if (suite == cipher::AES_256_GCM_V1) {
        std::string const text = "test storage node";
        credentials.password = secure_string(text.begin(), text.end());
    }
    return credentials;
}

} // namespace

// A write stream's way to answer. Answers kept back while they are held go out from a thread
// of the stream's own once released, so that releasing never waits for a client to read. No
// write happens under the mutex: on the in-process channel a write ends only once the client
// reads, and the client is often the very test that counts or releases the held answers.
struct AnswerPath {
    std::mutex mutex;
    std::condition_variable wake;
    // Points at the handler's stream, so it may only be called while that handler is still
    // running.
    std::function<bool(st::WriteResponse const&)> write;
    std::deque<st::WriteResponse> held;
    // Set under the mutex when the handler ends; tells the flusher to return at its next wait.
    bool done = false;
    // A write by the flusher failed. `answer` reports it on a later call, since the answer in
    // question had already been accepted as held.
    bool failed = false;
    // The flusher is writing one it took from `held`: a new answer queues behind it.
    bool flushing = false;
    // Started by the first held answer, so streams that are never held have no extra thread. It
    // must be joined before this struct goes, since destroying a joinable std::thread terminates
    // the process.
    std::thread flusher;
};

// One storage node: an engine over one directory, with the options that `describe` reports. It is
// shared, so a handler that has looked it up keeps it even if the map entry is replaced.
struct TestNode {
    UUID id;
    TestNodeOptions options;
    // Set only when no root was given. It is declared before the backend, so the backend reference
    // is released first.
    std::unique_ptr<TempDir> dir;
    std::shared_ptr<storage::Backend> backend;
};

// The state shared by the handlers, the flusher threads and the test's own thread. Containers and
// plain settings are read and written under `mutex` once the server runs; single flags and numbers
// that are read on the fly are atomics.
struct TestStorageServer::Impl {
    // An armed cut-off: the stream fails after `messages` messages, for the next `times` streams.
    // Zero times means not armed, a negative number means every stream.
    struct StreamFault {
        int messages = 0;
        int times = 0;
    };

    // Not recursive: `record`, `node`, `windowFor` and the take functions lock it themselves, so
    // call none of them while holding it. Where an AnswerPath mutex is needed as well, this one is
    // taken first.
    mutable std::mutex mutex;
    std::map<UUID, std::shared_ptr<TestNode>> nodes;
    // Written once in the constructor before the server starts, which is why handlers read it
    // without the mutex.
    UUID defaultNode;
    std::vector<RecordedRequest> recorded;
    // Ids are taken by pre-increment, so the first is 1 and 0 stays free to mean "no stream given"
    // in `record`.
    std::atomic<std::uint64_t> streams{0};
    // One writer at a time per image: the engine keeps a single writer's state per image, and
    // the handler of a stream the network cut may still be writing when the client's next
    // stream arrives.
    std::map<UUID, std::shared_ptr<std::mutex>> imageWriters;
    std::map<std::string, StreamFault> failAfter;
    // Calls still to be left unanswered, per rpc name; a negative count never runs out.
    std::map<std::string, int> silent;
    std::atomic<bool> hold{false};
    // The paths of write streams now running. AnswerRegistration adds and removes them, so a
    // pointer found here under the mutex refers to a live path.
    std::set<AnswerPath*> answerPaths;
    // A fixed window for every write answer; when unset, `windowFor` derives one from the block
    // size.
    std::optional<std::int64_t> window;
    CreateOverrides createOverrides;
    int pointsWithoutImages = 0;
    // What StorageNode.GetStatus lists as images being written: id and idle seconds.
    std::vector<std::pair<UUID, std::int64_t>> activeImages;
    ListEnding listEnding = ListEnding::Normal;
    std::map<std::string, std::string> requiredMetadata;
    std::atomic<bool> stopping{false};
    // Upper bound for the data in one Read message. Read fills a buffer of at most 1 << 20 bytes
    // per round, so a larger value does not give larger messages.
    std::atomic<std::int64_t> readPacketBytes{1 << 20};
    // How long a block stream's end of line waits before the image is finished, as a slow
    // final sync would.
    std::atomic<std::int64_t> finishDelayMs{0};

    std::unique_ptr<TestCA> testCA;
    std::unique_ptr<KeyPair> serverPair, clientPair;
    std::unique_ptr<grpc::Server> server;
    // Filled in by BuildAndStart; a port that was not asked for stays 0.
    int insecurePort = 0, tlsPort = 0;
    // The builder is given raw pointers, so ownership stays here.
    std::vector<std::unique_ptr<grpc::Service>> services;

    // Creates or reopens a node without entering it in `nodes`. It takes no lock, so the disk work
    // does not hold up running handlers.
    std::shared_ptr<TestNode> makeNode(TestNodeOptions options) {
        auto node = std::make_shared<TestNode>();
        // The id is not handed to `open`. To have an existing root listed under its earlier id,
        // the caller has to pass that id, otherwise a random one is used.
        if (options.id == UUID::null) options.id = UUID::random();
        node->id = options.id;
        std::filesystem::path root = options.root;
        if (root.empty()) {
            node->dir = std::make_unique<TempDir>();
            root = node->dir->path();
        }
        // Has to come before the next line, because is_empty throws for a path that does not
        // exist.
        std::filesystem::create_directories(root);
        // Any entry at all makes the root an existing node: an empty directory is provisioned, a
        // filled one is opened.
        bool const existing = !std::filesystem::is_empty(root);
        node->backend = std::make_shared<storage::Backend>([] { return 64; }, vfs::local::filesystem(), root, "");
        auto credentials = credentialsFor(options.suite);
        if (existing) {
            // The credentials follow from `options.suite`, so a root has to be reopened with the
            // suite it was provisioned with.
            must(node->backend->open(credentials));
        } else {
            must(node->backend->provision(options.id, credentials, options.suite,
                                          static_cast<storage::Presets>(options.presets)));
        }
        must(node->backend->setCompression(options.compression));
        node->options = options;
        return node;
    }

    // Returns a shared pointer, so the lock is needed for the lookup only and the caller goes on
    // using the node without it.
    std::shared_ptr<TestNode> node(UUID const& id) const {
        std::lock_guard lock(mutex);
        auto found = nodes.find(id);
        if (found == nodes.end()) {
            Error error = failure(proto::errc::STORAGE_NOT_FOUND, "Storage node not found");
            error.details().nodeId(id);
            throw error;
        }
        return found->second;
    }

    std::shared_ptr<storage::Backend> backendOf(UUID const& nodeId) const { return node(nodeId)->backend; }

    // Requests that may come without a node: the first node holding a finished copy.
    template <typename Request>
    UUID resolveNode(Request const& request) const {
        // A nil node id is treated like an absent one, unlike in `requireNode`.
        UUID const given = request.has_node_id() ? UUID(request.node_id()) : UUID::null;
        if (given != UUID::null) return given;
        UUID const image = request.has_image_id() ? UUID(request.image_id()) : UUID::null;
        // The nodes are copied out first so that no backend is asked while the mutex is held;
        // other calls could not even be recorded meanwhile.
        std::vector<std::shared_ptr<TestNode>> all;
        {
            std::lock_guard lock(mutex);
            for (auto const& [id, n] : nodes) all.push_back(n);
        }
        for (auto const& n : all) {
            auto exists = n->backend->readableImageExists(image);
            // A lookup that fails counts as "not here" and the search moves on, so one failing
            // node does not hide a copy on another. Nodes are tried in the map's id order.
            if (exists && *exists) return n->id;
        }
        Error error = failure(proto::errc::IMAGE_NOT_FOUND, "");
        error.details().imageId(image);
        throw error;
    }

    // Stores a copy of the request with its metadata and deadline and returns the stream id.
    // Streams pass their own id, so all their messages share it; a call that passes 0 gets a fresh
    // one. The entry is built before the lock is taken, which then covers only the append.
    std::uint64_t record(std::string const& rpc, google::protobuf::Message const& message,
                         grpc::ServerContext const* context, std::uint64_t stream = 0) {
        RecordedRequest entry;
        entry.rpc = rpc;
        entry.stream = stream ? stream : ++streams;
        // New() makes an empty message of the same concrete type, so the copy keeps the type
        // behind the base reference.
        entry.message.reset(message.New());
        entry.message->CopyFrom(message);
        for (auto const& [key, value] : context->client_metadata())
            entry.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        auto const deadline = context->deadline();
        // A call without a deadline reports one in the far future. Anything a year or more away is
        // taken as none, and `entry.deadline` is left as it was.
        if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) entry.deadline = deadline;
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(entry));
        return recorded.back().stream;
    }

    // Whether this new call of rpc is to stay silent; uses up one count.
    bool takeSilence(std::string const& rpc) {
        std::lock_guard lock(mutex);
        auto found = silent.find(rpc);
        if (found == silent.end() || found->second == 0) return false;
        // Counts down only from a positive number: 2 silences the next two calls, -1 all until it
        // is set anew.
        if (found->second > 0) --found->second;
        return true;
    }

    // The message count after which this new stream of rpc is to end with UNAVAILABLE.
    std::optional<int> takeCutOff(std::string const& rpc) {
        std::lock_guard lock(mutex);
        auto found = failAfter.find(rpc);
        if (found == failAfter.end() || found->second.times == 0) return std::nullopt;
        // Taken once per call or stream, not per message. With {messages 3, times 1} the next
        // stream gets 3 and the one after gets nullopt.
        if (found->second.times > 0) --found->second.times;
        return found->second.messages;
    }

    // Polls every 2 ms. `stopping` is checked too, so that a silent call also ends when the server
    // shuts down and its client is still waiting.
    void waitForCancel(grpc::ServerContext* context) const {
        while (!context->IsCancelled() && !stopping.load()) std::this_thread::sleep_for(2ms);
    }

    // A unary or server-streaming call: recorded, then, where it is to stay silent, held until
    // the client gives up (the caller answers CANCELLED).
    bool silenced(std::string const& rpc, google::protobuf::Message const& request, grpc::ServerContext* context) {
        // Recorded before the silence is checked, so a test can see that a call arrived although
        // it gets no answer.
        record(rpc, request, context);
        if (!takeSilence(rpc)) return false;
        waitForCancel(context);
        return true;
    }

    // Creates the mutex on first use and never removes it: two streams for one image have to meet
    // on the same object. The key is the image id alone, so copies of an image on different nodes
    // share a writer.
    std::shared_ptr<std::mutex> imageWriter(UUID const& image) {
        std::lock_guard lock(mutex);
        auto& writer = imageWriters[image];
        if (!writer) writer = std::make_shared<std::mutex>();
        return writer;
    }

    std::int64_t windowFor(std::int64_t blockSize) const {
        std::lock_guard lock(mutex);
        // For a block size of 65536 the default window is 2621440 bytes.
        return window ? *window : blockSize * 40;
    }

    // Sends an answer, or keeps it while answers are held. False when the client has gone.
    bool answer(AnswerPath& path, st::WriteResponse const& response) {
        {
            std::lock_guard lock(path.mutex);
            // All three conditions keep the order. While the flusher writes the last answer it
            // took, `held` is empty, and without `flushing` this thread would write at the same
            // time and might overtake it; a gRPC stream allows one write at a time.
            if (hold.load() || !path.held.empty() || path.flushing) {
                path.held.push_back(response);
                if (!path.flusher.joinable()) path.flusher = std::thread([this, &path] { flush(path); });
                path.wake.notify_all();
                // A held answer counts as sent unless an earlier write by the flusher failed.
                return !path.failed;
            }
        }
        // Nothing held and nothing being flushed: only this thread writes now.
        return path.write(response);
    }

    // The flusher thread's body. It holds the path's mutex except during the write itself, and
    // lives until `done` is set, through any number of holds and releases.
    void flush(AnswerPath& path) {
        std::unique_lock lock(path.mutex);
        for (;;) {
            path.wake.wait(lock, [&] { return path.done || (!hold.load() && !path.held.empty()); });
            if (path.done) return;
            // `hold` is read again for each answer, so holding anew in the middle of a flush keeps
            // the rest back.
            while (!path.held.empty() && !hold.load()) {
                auto const response = path.held.front();
                path.held.pop_front();
                // Set before the mutex is given up: from here until the write returns, `answer`
                // must queue although `held` may be empty.
                path.flushing = true;
                lock.unlock();
                bool const written = path.write(response);
                lock.lock();
                path.flushing = false;
                if (!written) {
                    path.failed = true;
                    // The client is gone, so the remaining answers have nobody to go to. The
                    // thread itself stays until the handler ends.
                    path.held.clear();
                }
            }
        }
    }

    void release() {
        // Cleared before the notifications. Taking each path's mutex then ensures that a flusher
        // which had just seen the old value is already waiting, so it cannot miss the wake-up.
        hold = false;
        std::lock_guard lock(mutex);
        for (auto* path : answerPaths) {
            std::lock_guard pathLock(path->mutex);
            path->wake.notify_all();
        }
    }

    // Ties an AnswerPath to its handler. It must be declared after the path, so that it is
    // destroyed first and joins the flusher while the path and the stream still exist.
    struct AnswerRegistration {
        Impl& impl;
        AnswerPath& path;
        AnswerRegistration(Impl& i, AnswerPath& p) : impl(i), path(p) {
            std::lock_guard lock(impl.mutex);
            impl.answerPaths.insert(&path);
        }
        ~AnswerRegistration() {
            {
                // Unlisted first, in a block of its own: afterwards `release` and `heldAnswers` no
                // longer reach the path. The two mutexes are taken one after the other here, never
                // nested.
                std::lock_guard lock(impl.mutex);
                impl.answerPaths.erase(&path);
            }
            {
                std::lock_guard lock(path.mutex);
                path.done = true;
                path.wake.notify_all();
            }
            // Outside the lock, because the flusher needs the path's mutex to see `done`. A write
            // in progress is waited for.
            if (path.flusher.joinable()) path.flusher.join();
        }
    };
};

namespace {

// Serves image data straight from the engine. Unary and server-streaming methods go through
// `silenced` and then `serve`; the two write streams share `serveWrites` and differ only in the
// step they pass.
class StorageService final : public st::Storage::Service {
public:
    explicit StorageService(TestStorageServer::Impl& impl) : s(impl) {}

    // Creates the image in the engine, then works out the cipher and compression the client should
    // use from what it says it supports. The test's overrides are applied last and change the
    // answer only, not the stored image.
    grpc::Status Create(grpc::ServerContext* context, st::CreateRequest const* request,
                        st::CreateResponse* response) override {
        if (s.silenced("Storage.Create", *request, context)) return grpc::Status::CANCELLED;
        return serve([&] {
            UUID const nodeId = request->has_node_id() ? UUID(request->node_id()) : s.defaultNode;
            if (!request->has_endpoint_id()) throw failure(proto::errc::BAD_PARAMETER, "endpoint_id is required");
            auto backend = s.backendOf(nodeId);

            st::Image message;
            *message.mutable_id() = request->has_image_id() ? UUID(request->image_id()) : UUID::random();
            *message.mutable_parent_id() = request->parent_id();
            *message.mutable_volume_id() = request->volume_id();
            *message.mutable_attributes() = request->attributes();
            message.set_size(request->size());
            message.set_block_size(request->block_size());

            // The first member of the key holds clear bytes, the second a wrapped key; just one is
            // filled. Without either, the engine is called with no key.
            std::optional<crypt::SymmetricKey> key;
            if (request->has_unwrapped_image_key()) {
                auto const& bytes = request->unwrapped_image_key();
                key = crypt::SymmetricKey{secure_string(bytes.begin(), bytes.end()), {}};
            } else if (request->has_wrapped_image_key()) {
                key = crypt::SymmetricKey{{}, request->wrapped_image_key()};
            }

            auto created = backend->createImage(message, std::move(key));
            if (!created) {
                Error error = created.error();
                auto const& code = error.code();
                // Only operating system errors are translated, here into network or directory
                // errors; the engine's own codes pass through unchanged.
                if (code.category() == std::system_category()) {
                    // EHOSTDOWN is compared by number because std::errc has no name for it.
                    if (code.value() == EHOSTDOWN || code == std::errc::host_unreachable) {
                        error = failure(proto::errc::NETWORK_CONNECTION_DOWN, "");
                    } else if (code == std::errc::no_such_file_or_directory ||
                               code == std::errc::no_such_device_or_address) {
                        // Copied before `error` is replaced, since the new error does not carry
                        // the old details.
                        auto const path = error.details()["path"];
                        error = failure(proto::errc::STORAGE_DIRECTORY_NOT_FOUND, "");
                        error.details()["path"] = path;
                    }
                }
                // Added after the translation, which would otherwise have discarded them.
                error.details()["volume_id"] = to_string(UUID(request->volume_id()));
                error.details()["parent_id"] = to_string(UUID(request->parent_id()));
                error.details()["size"] = std::to_string(request->size());
                throw error;
            }
            auto const& image = *created;
            auto const info = image->toMessage();
            *response->mutable_image_id() = info.id();
            response->set_block_size(info.block_size());
            response->set_last_image_offset(info.last_image_offset());
            *response->mutable_parent_id() = info.parent_id();

            auto const suite = image->cipherSuite()->toProto();
            auto compression = image->info().compression;
            // "On" and "unspecified" name no algorithm a client could apply, so the node's own
            // setting is put in their place before it is compared with the client's list.
            if (compression == enc::COMPRESS_UNSPECIFIED || compression == enc::COMPRESS_ON)
                compression = backend->compression();
            auto listed = [](auto const& values, int value) {
                return std::find(values.begin(), values.end(), value) != values.end();
            };
            // Example for an image with AES_256_GCM_V1 and COMPRESS_ZSTD: a client listing both
            // gets both. One that lists only the cipher gets NULL_CIPHER and COMPRESS_OFF. One
            // that lists only the compression gets NULL_CIPHER with COMPRESS_ZSTD.
            bool const cipherAccepted = listed(request->supported_ciphers(), suite);
            bool const compressionAccepted = listed(request->supported_compression(), compression);
            // An image neither compressed nor enciphered is answered with a fixed pair, whatever
            // the client listed.
            if (compression == enc::COMPRESS_OFF && !image->cipherSuite()->supportsEncryption()) {
                response->set_cipher(cipher::NULL_CIPHER);
                response->set_compression(enc::COMPRESS_ZSTD);
            } else if (cipherAccepted && (compressionAccepted || compression == enc::COMPRESS_OFF)) {
                response->set_cipher(suite);
                // As the agent's node: a key brought wrapped is never answered in the clear.
                auto const& own = image->info().imageKey.key;
                if (!request->has_wrapped_image_key()) response->set_image_key(std::string(own.begin(), own.end()));
                // Compression that is off need not be in the client's list, and this branch is
                // entered then as well; the result is COMPRESS_OFF either way.
                response->set_compression(compressionAccepted ? compression : enc::COMPRESS_OFF);
            } else {
                response->set_cipher(cipher::NULL_CIPHER);
                response->set_compression(compressionAccepted ? compression : enc::COMPRESS_OFF);
            }

            CreateOverrides overrides;
            {
                // Copied under the lock, so the answer uses one consistent set even if the test
                // changes it meanwhile.
                std::lock_guard lock(s.mutex);
                overrides = s.createOverrides;
            }
            if (overrides.blockSize) response->set_block_size(*overrides.blockSize);
            if (overrides.parentId) *response->mutable_parent_id() = *overrides.parentId;
            if (overrides.imageKey) response->set_image_key(*overrides.imageKey);
            // Comes after the parent override, so dropping wins when both are set.
            if (overrides.dropParentId) response->clear_parent_id();
            return grpc::Status::OK;
        });
    }

    grpc::Status Delete(grpc::ServerContext* context, st::DeleteRequest const* request,
                        st::DeleteResponse*) override {
        if (s.silenced("Storage.Delete", *request, context)) return grpc::Status::CANCELLED;
        return serve([&] {
            UUID const nodeId = requireNode(*request);
            UUID const imageId = requireImage(*request);
            // Goes through the engine's call for images still being written; a failure is returned
            // with the image id added.
            auto cancelled = s.backendOf(nodeId)->cancelWritableImage(imageId);
            if (!cancelled) {
                Error error = cancelled.error();
                error.details().imageId(imageId);
                throw error;
            }
            return grpc::Status::OK;
        });
    }

    grpc::Status Query(grpc::ServerContext* context, st::QueryRequest const* request,
                       st::QueryResponse* response) override {
        if (s.silenced("Storage.Query", *request, context)) return grpc::Status::CANCELLED;
        return serve([&] {
            UUID const nodeId = s.resolveNode(*request);
            UUID const imageId = requireImage(*request);
            auto backend = s.backendOf(nodeId);
            auto image = must(backend->image(imageId));
            *response->mutable_image() = image->toMessage();
            *response->mutable_node_id() = nodeId;
            response->mutable_encoding()->set_cipher(image->cipherSuite()->toProto());
            response->mutable_encoding()->set_compression(image->info().compression);
            return grpc::Status::OK;
        });
    }

    // What a write stream writes to, known from its first request.
    struct WriteTarget {
        // Empty until `openTarget` has run. The steps use it to tell whether the stream has a
        // target.
        std::shared_ptr<storage::Backend> backend;
        std::shared_ptr<storage::Image> image;
        std::shared_ptr<std::mutex> writer;
        std::int64_t blockSize = 0;
    };

    // Takes any message with node and image ids: the first request of Write, or the hello of
    // WriteBlocks. A failure throws and so ends the stream.
    template <class Hello>
    void openTarget(WriteTarget& target, Hello const& hello) {
        UUID const nodeId = requireNode(hello);
        UUID const imageId = requireImage(hello);
        target.backend = s.backendOf(nodeId);
        target.image = must(target.backend->image(imageId));
        target.blockSize = target.image->blockSize();
        target.writer = s.imageWriter(imageId);
    }

    // A write stream: every request is recorded, then `step` handles it and gives the offset
    // to answer with, beside the window for the image's block size. A silenced stream records
    // without answering; a cut-off one fails after so many answers.
    template <class Request, class Step>
    grpc::Status serveWrites(grpc::ServerContext* context,
                             grpc::ServerReaderWriter<st::WriteResponse, Request>* stream, std::string const& method,
                             Step step) {
        // One id for the whole stream, so that a test can tell the requests of a resumed stream
        // from those of the one before it.
        std::uint64_t const id = ++s.streams;
        // Silence and cut-off are taken once, when the stream opens; arming them later affects
        // only later streams.
        bool const silent = s.takeSilence(method);
        auto const cutOff = s.takeCutOff(method);
        AnswerPath path;
        path.write = [stream](st::WriteResponse const& r) { return stream->Write(r); };
        TestStorageServer::Impl::AnswerRegistration registration(s, path);
        return serve([&] {
            Request request;
            WriteTarget target;
            int handled = 0;
            for (;;) {
                // Checked before reading: a cut-off of 2 answers two requests and fails without
                // taking a third, and a cut-off of 0 fails at once.
                if (cutOff && handled >= *cutOff) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
                // Read gives false when the client has finished sending or the call is cancelled.
                // A silent stream therefore drains all requests first and only then ends, with
                // CANCELLED.
                if (!stream->Read(&request)) return silent ? grpc::Status::CANCELLED : grpc::Status::OK;
                // Before the step runs, because the step gets the request as a mutable reference
                // and the record should show what arrived.
                s.record(method, request, context, id);
                if (silent) continue;
                st::WriteResponse response;
                response.set_last_offset(step(request, target));
                // Must follow the step: on the first request the step is what sets the block size.
                response.set_length(s.windowFor(target.blockSize));
                if (!s.answer(path, response)) return grpc::Status::CANCELLED;
                ++handled;
            }
        });
    }

    // Extent-based writing. The engine's write state gives two positions: data may start again
    // anywhere from the resume offset R up to the expected offset E, but nothing may start beyond
    // E. The image is finished as soon as E reaches its size.
    grpc::Status Write(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<st::WriteResponse, st::WriteRequest>* stream) override {
        return serveWrites(context, stream, "Storage.Write", [&](st::WriteRequest& request, WriteTarget& target) {
            // The ids are taken from the first request only; those in later requests are not
            // looked at.
            if (!target.backend) openTarget(target, request);
            auto const& backend = target.backend;
            auto const& image = target.image;
            // Held for one request, not for the whole stream, so another stream for the image
            // waits for one request at most. The state below is read only after the lock is held.
            std::unique_lock writing(*target.writer);
            auto* state = &image->writeState();
            std::int64_t E = state->expectedOffset();
            // A request without extents asks for the position. If all data is already there it
            // also finishes the image, so a client can resume with nothing left to send.
            if (request.extents_size() == 0) {
                if (E == image->size()) must(backend->finishImage(image));
                return E;
            }
            bool const differential = (request.flags() & st::WriteRequest::DIFFERENTIAL) != 0;
            for (auto& extent : *request.mutable_extents()) {
                // Read again for each extent, since the one before it may have moved both offsets.
                std::int64_t const R = state->resumeOffset();
                E = state->expectedOffset();
                auto notContiguous = [&](char const* what, std::int64_t L) {
                    Error error = failure(proto::errc::BAD_PARAMETER, what);
                    error.details().imageId(image->id()).offset(L).resumeOffset(R).expectedOffset(E);
                    return error;
                };
                if (extent.has_sparse()) {
                    std::int64_t const L = extent.sparse().offset();
                    std::int64_t const N = extent.sparse().length();
                    // With R = 65536 and E = 196608, a run at 131072 fits and one at 262144 does
                    // not. A run from 0 is allowed as well, but has to reach R: length 131072
                    // fits, length 32768 does not.
                    bool const fits = L != 0 ? (R <= L && L <= E) : (R > 0 ? N >= R : E >= 0);
                    if (!fits) throw notContiguous("Sparse extent not contiguous", L);
                    // Nothing is written for a sparse run; moving the expected offset past it is
                    // all that happens.
                    state->setExpectedOffset(L + N);
                } else {
                    auto& data = *extent.mutable_data();
                    std::int64_t const L = data.offset();
                    // Lets a client resend what it had sent before a broken stream. With R = 65536
                    // and E = 196608, offsets 65536 and 131072 are repeats, 196608 is the next in
                    // line, and 0 or 262144 are refused.
                    bool const repeat = R <= L && L < E;
                    if (!repeat && L != E) throw notContiguous("Data extent not contiguous", L);
                    auto const written = must(backend->write(image, data, differential));
                    // Fewer bytes written than received is treated as an I/O error instead of
                    // being acknowledged.
                    if (written != static_cast<std::int64_t>(data.data().size()))
                        throw Error(std::make_error_code(std::errc::io_error), "write failed",
                                    proto::Error::SEV_ERROR);
                }
                E = state->expectedOffset();
                if (E == image->size()) {
                    must(backend->finishImage(image));
                    // Once the image is finished, further extents in the same request are not
                    // processed.
                    break;
                }
            }
            return E;
        });
    }

    // Block-based writing: a hello opens the target, blocks follow, and an end of line finishes
    // the image. Unlike in Write, reaching the full size through blocks does not finish it; that
    // takes the end of line or a new hello.
    grpc::Status WriteBlocks(grpc::ServerContext* context,
                             grpc::ServerReaderWriter<st::WriteResponse, st::WriteBlocksRequest>* stream) override {
        return serveWrites(context, stream, "Storage.WriteBlocks",
                           [&](st::WriteBlocksRequest& request, WriteTarget& target) -> std::int64_t {
            if (request.has_hello()) {
                openTarget(target, request.hello());
                std::lock_guard writing(*target.writer);
                // The answer to the hello tells the client where to go on. An image that already
                // has all its data is finished right here.
                std::int64_t const P = target.image->writeState().expectedOffset();
                if (P == target.image->size()) must(target.backend->finishImage(target.image));
                return P;
            }
            if (!target.backend) throw failure(proto::errc::BAD_PARAMETER, "hello is required");
            if (request.has_eol()) {
                std::lock_guard writing(*target.writer);
                // Sleeps with the writer lock held, so another stream for this image waits as it
                // would behind a real slow finish.
                std::this_thread::sleep_for(std::chrono::milliseconds(s.finishDelayMs.load()));
                must(target.backend->finishImage(target.image));
                // Closes the target: a block after the end of line needs a new hello. The image
                // pointer is kept, because the next line still needs it.
                target.backend.reset();
                return target.image->size();
            }
            if (request.has_block()) {
                std::lock_guard writing(*target.writer);
                must(target.backend->writeBlock(target.image, request.block()));
                return target.image->writeState().expectedOffset();
            }
            return target.image->writeState().expectedOffset();
        });
    }

    // Reads the range in rounds of up to 1 MiB and splits each round into messages of at most
    // `readPacketBytes`. Ranges without data are left out of the stream; the client sees them as
    // gaps between extent offsets.
    grpc::Status Read(grpc::ServerContext* context, st::ReadRequest const* request,
                      grpc::ServerWriter<st::ReadResponse>* writer) override {
        if (s.silenced("Storage.Read", *request, context)) return grpc::Status::CANCELLED;
        auto const cutOff = s.takeCutOff("Storage.Read");
        return serve([&] {
            UUID const nodeId = s.resolveNode(*request);
            UUID const imageId = requireImage(*request);
            auto backend = s.backendOf(nodeId);
            std::int64_t current = request->offset();
            std::int64_t remaining = request->length();
            if (remaining <= 0) return grpc::Status::OK;
            std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(remaining, 1 << 20)), '\0');
            storage::Backend::BadBlocks badBlocks;
            // Made in the first round and kept for the following ones, so later rounds do not
            // build it again.
            std::optional<storage::ImageProjection> projection;
            int sent = 0;
            std::int64_t const maxPacket = s.readPacketBytes.load();
            while (remaining >= 1) {
                std::int64_t const n = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), remaining);
                std::int64_t const start = current;
                std::int64_t got = storage::retryProjection(*backend, [&](storage::Backend& b, auto const& collect) {
                    if (!projection) {
                        projection = must(b.imageProjection(imageId, request->stop_generation(), current,
                                                            remaining, collect));
                    }
                    return must(b.read(*projection, current, gsl::span<char>(buffer.data(), n), badBlocks));
                });
                // The engine's read may move `current` forward over a range without data. That
                // distance has to be counted off `remaining` as well.
                std::int64_t const skipped = current - start;
                if (got == 0) {
                    // No bytes and no movement means nothing more is to come; checking it also
                    // keeps the loop from repeating forever. A skip that covers the rest ends the
                    // stream too.
                    if (skipped == 0 || remaining <= skipped) return grpc::Status::OK;
                    remaining -= skipped;
                    continue;
                }
                // With a packet size of 300000, a full round of 1048576 bytes goes out as three
                // messages of 300000 and one of 148576.
                for (std::int64_t p = 0; p < got; p += maxPacket) {
                    if (cutOff && sent >= *cutOff) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
                    std::int64_t const chunk = std::min(got - p, maxPacket);
                    st::ReadResponse response;
                    auto* extent = response.add_extents();
                    extent->set_data(buffer.data() + p, static_cast<std::size_t>(chunk));
                    extent->set_offset(current + p);
                    // Each bad block travels with the message whose data reaches past its offset,
                    // and is then removed so that it is reported once. Blocks further on stay for
                    // later messages.
                    while (!badBlocks.empty() && badBlocks.begin()->offset() < extent->offset() + chunk) {
                        *extent->add_bad_blocks() = *badBlocks.begin();
                        badBlocks.erase(badBlocks.begin());
                    }
                    if (!writer->Write(response)) return grpc::Status::CANCELLED;
                    ++sent;
                }
                current += got;
                // For example, 300 remaining, 100 skipped and 50 read leave 150.
                remaining -= skipped + got;
            }
            // Without this second check, a range that yields exactly the cut-off number of
            // messages would end with OK.
            if (cutOff && sent >= *cutOff) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
            return grpc::Status::OK;
        });
    }

    grpc::Status ReadBlocks(grpc::ServerContext* context, st::ReadBlocksRequest const* request,
                            grpc::ServerWriter<st::ReadBlocksResponse>* writer) override {
        if (s.silenced("Storage.ReadBlocks", *request, context)) return grpc::Status::CANCELLED;
        auto const cutOff = s.takeCutOff("Storage.ReadBlocks");
        return serve([&] {
            UUID const imageId = requireImage(*request);
            UUID const nodeId = requireNode(*request);
            auto backend = s.backendOf(nodeId);
            std::int64_t current = request->offset();
            std::int64_t remaining = request->length();
            std::int64_t const end = request->offset() + request->length();
            // The lowest flag bit asks for decoded blocks.
            bool const decode = (request->flags() & 1) != 0;
            int sent = 0;
            bool cut = false, gone = false;
            auto done = storage::retryProjection(*backend, [&](storage::Backend& b, auto const& collect) {
                // Unlike in Read, the projection is made inside the callback, from the position
                // reached so far. A repeated run thus starts at the last block handed over, not at
                // the beginning of the request.
                auto projection = must(b.imageProjection(imageId, request->stop_generation(), current, remaining,
                                                         collect));
                return b.readBlocks(projection, current, remaining, decode, [&](st::Block& block) {
                    // Taken before the block is moved into the response below.
                    current = block.offset();
                    remaining = end - current;
                    if (cutOff && sent >= *cutOff) {
                        // The block callback cannot return a status, so it throws to stop the
                        // engine and leaves a flag saying why.
                        cut = true;
                        throw failure(proto::errc::GRPC_UNAVAILABLE, "cut off");
                    }
                    st::ReadBlocksResponse response;
                    *response.mutable_block() = std::move(block);
                    if (!writer->Write(response)) {
                        gone = true;
                        throw Error(grpc::Status::CANCELLED);
                    }
                    ++sent;
                });
            });
            // The flags come before the engine's own result, which would otherwise decide the
            // status instead of the intended one.
            if (cut) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
            if (gone) return grpc::Status::CANCELLED;
            must(std::move(done));
            if (cutOff && sent >= *cutOff) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
            return grpc::Status::OK;
        });
    }

    grpc::Status Verify(grpc::ServerContext* context, st::VerifyRequest const* request,
                        grpc::ServerWriter<st::VerifyResponse>* writer) override {
        if (s.silenced("Storage.Verify", *request, context)) return grpc::Status::CANCELLED;
        return serve([&] {
            UUID const nodeId = requireNode(*request);
            UUID const imageId = requireImage(*request);
            auto backend = s.backendOf(nodeId);
            auto image = must(backend->image(imageId));
            // Covers the whole image, from offset 0 to its size.
            auto projection = must(backend->imageProjection(imageId, 0, 0, image->size()));
            auto listed = must(backend->listExtents(projection, 0, image->size()));
            // Every stored extent is reported good; the engine's own checks are tested with it.
            for (auto const& extent : listed.extents()) {
                st::VerifyResponse response;
                *response.mutable_good_extent() = extent;
                if (!writer->Write(response)) return grpc::Status::CANCELLED;
            }
            return grpc::Status::OK;
        });
    }

    grpc::Status ListExtents(grpc::ServerContext* context, st::ListExtentsRequest const* request,
                             grpc::ServerWriter<st::ListExtentsResponse>* writer) override {
        if (s.silenced("Storage.ListExtents", *request, context)) return grpc::Status::CANCELLED;
        return serve([&] {
            UUID const nodeId = s.resolveNode(*request);
            UUID const imageId = requireImage(*request);
            auto backend = s.backendOf(nodeId);
            // Projection and listing are done together in the callback, so a retry repeats both.
            // The result is sent as a single message.
            auto listed = storage::retryProjection(*backend, [&](storage::Backend& b, auto const& collect) {
                auto projection = must(b.imageProjection(imageId, request->stop_generation(), request->offset(),
                                                         request->length(), collect));
                return must(b.listExtents(projection, request->offset(), request->length()));
            });
            // A range without data ends the stream without a message.
            if (listed.extents_size() > 0 && !writer->Write(listed)) return grpc::Status::CANCELLED;
            return grpc::Status::OK;
        });
    }

    grpc::Status GetSize(grpc::ServerContext* context, st::GetSizeRequest const* request,
                         st::GetSizeResponse* response) override {
        if (s.silenced("Storage.GetSize", *request, context)) return grpc::Status::CANCELLED;
        return serve([&] {
            UUID const nodeId = requireNode(*request);
            UUID const imageId = requireImage(*request);
            auto backend = s.backendOf(nodeId);
            auto measured = storage::retryProjection(*backend, [&](storage::Backend& b, auto const& collect) {
                auto projection = must(b.imageProjection(imageId, request->stop_generation(), request->offset(),
                                                         request->length(), collect));
                return must(b.measureProjection(projection));
            });
            // The size is that of the requested range as merged by the projection, not the image's
            // nominal size.
            response->set_used_size(measured.mergedBytes);
            return grpc::Status::OK;
        });
    }

    grpc::Status GetStatus(grpc::ServerContext* context, st::GetStatusRequest const* request,
                           st::GetStatusResponse* response) override {
        if (s.silenced("Storage.GetStatus", *request, context)) return grpc::Status::CANCELLED;
        response->mutable_status()->set_state(proto::Status::HEALTHY);
        return grpc::Status::OK;
    }

    grpc::Status Check(grpc::ServerContext* context, proto::HealthCheckRequest const* request,
                       proto::HealthCheckResponse* response) override {
        if (s.silenced("Storage.Check", *request, context)) return grpc::Status::CANCELLED;
        response->set_status(proto::HealthCheckResponse::SERVING);
        // Diagnostics a client is to drop.
        response->add_diagnostics()->set_message("test diagnostic");
        return grpc::Status::OK;
    }

private:
    TestStorageServer::Impl& s;
};

// Serves recovery points and their locks from the same backends as the image service. Only List
// can be silenced; Create, Query and List can be cut off.
class RepositoryService final : public repo::Repository::Service {
public:
    explicit RepositoryService(TestStorageServer::Impl& impl) : s(impl) {}

    grpc::Status Create(grpc::ServerContext* context, repo::CreateRequest const* request,
                        repo::CreateResponse* response) override {
        s.record("Repository.Create", *request, context);
        // Unary: a cut-off armed with failStreamsAfter fails the call itself.
        if (s.takeCutOff("Repository.Create")) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
        return serve([&] {
            UUID const nodeId = request->has_node_id() ? UUID(request->node_id()) : s.defaultNode;
            auto backend = s.backendOf(nodeId);
            // A set, so an image id named twice in the request counts once.
            std::set<UUID> images;
            for (auto const& id : request->image_ids()) images.insert(UUID(id));
            // A nil id is handled like a missing one and replaced by a random id.
            proto::UUID const pointId = request->has_recovery_point_id() && UUID(request->recovery_point_id()) != UUID::null
                                            ? request->recovery_point_id()
                                            : static_cast<proto::UUID>(UUID::random());
            auto point = must(backend->createRecoveryPoint(pointId, images, request->endpoint_id(),
                                                           request->snapshot_time(), request->attributes()));
            // The point has to exist before it can be entered in the endpoint's chain.
            must(backend->updateRecoveryChain(UUID(request->endpoint_id()), point));
            *response->mutable_point() = point->toMessage();
            return grpc::Status::OK;
        });
    }

    grpc::Status Delete(grpc::ServerContext* context, repo::DeleteRequest const* request,
                        repo::DeleteResponse*) override {
        s.record("Repository.Delete", *request, context);
        return serve([&] {
            UUID const nodeId = request->has_node_id() ? UUID(request->node_id()) : s.defaultNode;
            auto backend = s.backendOf(nodeId);
            // A locked point stays, as on a real node.
            auto remove = [&](UUID const& point) {
                if (!must(backend->recoveryPointLocks(point)).empty()) {
                    Error error(make_error_code(proto::errc::RECOVERY_POINT_HAS_LOCKS), "", proto::Error::SEV_WARNING);
                    error.details().recoveryPointId(point);
                    throw error;
                }
                must(backend->deleteRecoveryPoint(point));
            };
            if (request->has_recovery_point_id()) {
                remove(UUID(request->recovery_point_id()));
            } else {
                // The chain is read in full before the first removal. A locked point throws and
                // ends the loop, so points ahead of it are already gone while it and those after
                // it stay.
                for (auto const& point : must(backend->recoveryChain(UUID(request->endpoint_id())))) remove(point);
            }
            return grpc::Status::OK;
        });
    }

    grpc::Status Lock(grpc::ServerContext* context, repo::LockRequest const* request,
                      repo::LockResponse* response) override {
        s.record("Repository.Lock", *request, context);
        return serve([&] {
            auto backend = s.backendOf(requireNode(*request));
            UUID const point(request->recovery_point_id());
            // The client may choose the lock's id; the answer carries the id the engine returned.
            UUID const wanted = request->has_lock_id() ? UUID(request->lock_id()) : UUID::random();
            UUID const lock = must(backend->createRecoveryPointLock(point, wanted));
            *response->mutable_lock()->mutable_id() = lock;
            *response->mutable_lock()->mutable_recovery_point_id() = point;
            return grpc::Status::OK;
        });
    }

    grpc::Status Unlock(grpc::ServerContext* context, repo::UnlockRequest const* request,
                        repo::UnlockResponse*) override {
        s.record("Repository.Unlock", *request, context);
        return serve([&] {
            auto backend = s.backendOf(requireNode(*request));
            must(backend->removeRecoveryPointLock(UUID(request->recovery_point_id()), UUID(request->lock_id())));
            return grpc::Status::OK;
        });
    }

    grpc::Status SetExists(grpc::ServerContext* context, repo::SetExistsRequest const* request,
                           repo::SetExistsResponse* response) override {
        s.record("Repository.SetExists", *request, context);
        return serve([&] {
            auto backend = s.backendOf(requireNode(*request));
            response->set_exists(must(backend->recoveryChainExists(UUID(request->endpoint_id()))));
            return grpc::Status::OK;
        });
    }

    grpc::Status ListRecoverySets(grpc::ServerContext* context, repo::ListRecoverySetsRequest const* request,
                                  repo::ListRecoverySetsResponse* response) override {
        s.record("Repository.ListRecoverySets", *request, context);
        return serve([&] {
            auto backend = s.backendOf(requireNode(*request));
            for (auto const& id : must(backend->allRecoveryChains())) *response->add_sets() = id;
            return grpc::Status::OK;
        });
    }

    grpc::Status Query(grpc::ServerContext* context, repo::QueryRequest const* request,
                       repo::QueryResponse* response) override {
        s.record("Repository.Query", *request, context);
        // Unary: a cut-off armed with failStreamsAfter fails the call itself.
        if (s.takeCutOff("Repository.Query")) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
        return serve([&] {
            UUID const nodeId = request->has_node_id() ? UUID(request->node_id()) : s.defaultNode;
            auto backend = s.backendOf(nodeId);
            UUID const pointId(request->id());
            *response->mutable_point() = must(backend->recoveryPoint(pointId))->toMessage();
            // With the images' full messages, as the service answers; one not found keeps its id only.
            for (auto& image : *response->mutable_point()->mutable_images()) {
                auto found = backend->image(UUID(image.id()));
                if (found) image = (*found)->toMessage();
            }
            *response->mutable_locks() = must(backend->recoveryPointLocks(pointId));
            {
                std::lock_guard lock(s.mutex);
                // Drops the images from an otherwise complete answer and uses up one count. A
                // query that failed earlier never gets here and leaves the count alone.
                if (s.pointsWithoutImages > 0) {
                    --s.pointsWithoutImages;
                    response->mutable_point()->clear_images();
                }
            }
            return grpc::Status::OK;
        });
    }

    // One message per point, in the chain's order; then the ending the hooks ask for.
    grpc::Status List(grpc::ServerContext* context, repo::ListRequest const* request,
                      grpc::ServerWriter<repo::ListResponse>* writer) override {
        s.record("Repository.List", *request, context);
        // The stream is already recorded at this point, so it is silenced by hand here rather than
        // through `silenced`, which would record it twice.
        if (s.takeSilence("Repository.List")) {
            s.waitForCancel(context);
            return grpc::Status::CANCELLED;
        }
        auto const cutOff = s.takeCutOff("Repository.List");
        return serve([&] {
            auto backend = s.backendOf(requireNode(*request));
            // A nil endpoint asks for the points of every set on the node, set by set.
            std::vector<UUID> points;
            UUID const endpoint(request->endpoint_id());
            std::vector<UUID> const sets = endpoint == UUID::null ? must(backend->allRecoveryChains())
                                                                  : std::vector<UUID>{endpoint};
            for (auto const& set : sets) {
                auto chain = backend->recoveryChain(set);
                // A chain that cannot be read adds no points, so an unknown endpoint gives an
                // empty list, not an error.
                if (chain) points.insert(points.end(), chain->begin(), chain->end());
            }
            int sent = 0;
            for (auto const& id : points) {
                // Checked before each point, so a chain with no more points than the cut-off is
                // listed in full and ends in the usual way.
                if (cutOff && sent >= *cutOff) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut off");
                auto point = backend->recoveryPoint(id);
                // A point that cannot be loaded is left out and does not count as sent.
                if (!point) continue;
                repo::ListResponse response;
                auto* message = response.add_points();
                *message = (*point)->toMessage();
                if (request->has_field_mask())
                    google::protobuf::util::FieldMaskUtil::TrimMessage(request->field_mask(), message);
                if (!writer->Write(response)) return grpc::Status::CANCELLED;
                ++sent;
            }
            // Read only after the points have gone out: a client gets the whole list first and
            // then the armed ending.
            ListEnding ending;
            {
                std::lock_guard lock(s.mutex);
                ending = s.listEnding;
            }
            if (ending == ListEnding::NoSuchMachine)
                return grpc::Status(grpc::StatusCode::NOT_FOUND, "Machine matching query does not exist.");
            if (ending == ListEnding::Http404) {
                // Goes through Error, so the status is built from an HTTP 404 wrapped in
                // HTTP_ERROR. The ending above is a bare gRPC NOT_FOUND, which gives a client a
                // different case to recognise.
                Error error(proto::errc::HTTP_ERROR, http::make_error_code(http::errc(404)), "Not Found");
                return static_cast<grpc::Status>(error);
            }
            return grpc::Status::OK;
        });
    }

    grpc::Status Check(grpc::ServerContext* context, proto::HealthCheckRequest const* request,
                       proto::HealthCheckResponse* response) override {
        s.record("Repository.Check", *request, context);
        response->set_status(proto::HealthCheckResponse::SERVING);
        return grpc::Status::OK;
    }

private:
    TestStorageServer::Impl& s;
};

// Builds the listing entry from the node's options, except for the compression, which is asked of
// the backend.
sn::Node describe(TestNode const& node) {
    sn::Node message;
    *message.mutable_id() = node.id;
    message.set_name(node.options.name);
    // `options.root` stays empty for a node in a temporary directory, so the path is taken from
    // the directory object there.
    message.set_target(node.dir ? node.dir->path().string() : node.options.root.string());
    message.mutable_local_directory();
    message.set_state(sn::Node::PROVISIONED);
    message.set_capacity(sn::Node::CAPACITY_AVAILABLE);
    message.set_compression(node.backend->compression());
    message.mutable_encryption()->set_cipher_suite(node.options.suite);
    message.mutable_encryption()->set_is_encrypted(node.options.suite == cipher::AES_256_GCM_V1);
    // Runs last, so it can replace any field set above. List calls this with the state mutex held,
    // so the hook must not call server methods that lock it, such as `requests`.
    if (node.options.describe) node.options.describe(message);
    return message;
}

// Describes the nodes. Its answers about active images come from what the test has set, not from
// the backends.
class StorageNodeService final : public sn::StorageNode::Service {
public:
    explicit StorageNodeService(TestStorageServer::Impl& impl) : s(impl) {}

    grpc::Status Query(grpc::ServerContext* context, sn::QueryRequest const* request,
                       sn::QueryResponse* response) override {
        s.record("StorageNode.Query", *request, context);
        return serve([&] {
            *response->mutable_node() = describe(*s.node(requireNode(*request)));
            return grpc::Status::OK;
        });
    }

    grpc::Status List(grpc::ServerContext* context, sn::ListRequest const* request,
                      sn::ListResponse* response) override {
        s.record("StorageNode.List", *request, context);
        // After `record`, which takes the same mutex itself.
        std::lock_guard lock(s.mutex);
        for (auto const& [id, node] : s.nodes) *response->add_nodes() = describe(*node);
        return grpc::Status::OK;
    }

    grpc::Status GetStatus(grpc::ServerContext* context, sn::GetStatusRequest const* request,
                           sn::GetStatusResponse* response) override {
        s.record("StorageNode.GetStatus", *request, context);
        std::lock_guard lock(s.mutex);
        for (auto const& [id, idle] : s.activeImages) {
            auto* image = response->add_active_images();
            *image->mutable_image_id() = id;
            image->set_idle_time_seconds(idle);
        }
        return grpc::Status::OK;
    }

    grpc::Status Check(grpc::ServerContext* context, proto::HealthCheckRequest const* request,
                       proto::HealthCheckResponse* response) override {
        s.record("StorageNode.Check", *request, context);
        response->set_status(proto::HealthCheckResponse::SERVING);
        return grpc::Status::OK;
    }

private:
    TestStorageServer::Impl& s;
};

// Refuses calls without the metadata the test asks for, before any handler runs.
class MetadataCheck final : public grpc::AuthMetadataProcessor {
public:
    explicit MetadataCheck(TestStorageServer::Impl& impl) : s(impl) {}
    // Tells gRPC that Process needs no thread of its own; it only holds the mutex for a short
    // copy.
    bool IsBlocking() const override { return false; }
    grpc::Status Process(InputMetadata const& metadata, grpc::AuthContext*, OutputMetadata*,
                         OutputMetadata*) override {
        std::map<std::string, std::string> required;
        {
            std::lock_guard lock(s.mutex);
            required = s.requiredMetadata;
        }
        for (auto const& [key, value] : required) {
            // A key can occur several times, and one matching value is enough. With nothing
            // required, the loop does not run and every call passes.
            auto [first, last] = metadata.equal_range(key);
            bool found = false;
            for (auto it = first; it != last; ++it)
                found = found || std::string(it->second.data(), it->second.size()) == value;
            if (!found) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong " + key);
        }
        return grpc::Status::OK;
    }

private:
    TestStorageServer::Impl& s;
};

grpc::ChannelArguments channelArguments() {
    grpc::ChannelArguments arguments;
    // A channel of its own per client: a restarted server is not reached through a
    // subchannel that still remembers the old one's failure.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // -1 lifts gRPC's limit on received messages, which large data extents would otherwise run
    // into.
    arguments.SetMaxReceiveMessageSize(-1);
    return arguments;
}

} // namespace

// Has to be above 0, because Read advances by this amount. The value is read when a Read starts,
// so a running one keeps its old size.
void TestStorageServer::setReadPacketBytes(std::int64_t bytes) { m_impl->readPacketBytes = bytes; }
void TestStorageServer::delayFinish(std::chrono::milliseconds delay) { m_impl->finishDelayMs = delay.count(); }

// Sets up the first node, then certificates, services and ports, and starts the server last, so
// that no handler meets unfinished state. That is also why no lock is taken here.
TestStorageServer::TestStorageServer(TestServerOptions options) : m_impl(std::make_unique<Impl>()) {
    auto& s = *m_impl;
    auto node = s.makeNode(options.node);
    s.defaultNode = node->id;
    s.nodes[node->id] = node;

    s.testCA = std::make_unique<TestCA>();
    // Issued for both the name and the address, so a client can verify the server under either.
    s.serverPair = std::make_unique<KeyPair>(s.testCA->issue("localhost", {"localhost", "127.0.0.1"}));
    s.clientPair = std::make_unique<KeyPair>(s.testCA->issue("test-client", {"test-client"}));

    s.services.push_back(std::make_unique<StorageService>(s));
    s.services.push_back(std::make_unique<RepositoryService>(s));
    s.services.push_back(std::make_unique<StorageNodeService>(s));
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(-1);
    if (options.insecure)
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &s.insecurePort);
    if (options.tls) {
        grpc::SslServerCredentialsOptions tls(options.requireClientCertificate
                                                  ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                  : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
        // The certificate decides: when one is given, key and CA are taken from the options too,
        // otherwise all three come from the test CA. The CA is also what client certificates are
        // checked against.
        bool const given = !options.certPem.empty();
        tls.pem_root_certs = given ? options.caPem : s.testCA->certPem();
        tls.pem_key_cert_pairs.push_back({given ? options.keyPem : s.serverPair->keyPem,
                                          given ? options.certPem : s.serverPair->certPem});
        auto credentials = grpc::SslServerCredentials(tls);
        // Attached to the TLS port only; calls over the insecure port or the in-process channel
        // are not checked for metadata.
        credentials->SetAuthMetadataProcessor(std::make_shared<MetadataCheck>(s));
        // Port 0 lets the system choose a free one, so several servers can run side by side.
        builder.AddListeningPort("127.0.0.1:0", credentials, &s.tlsPort);
    }
    for (auto& service : s.services) builder.RegisterService(service.get());
    s.server = builder.BuildAndStart();
    // BuildAndStart signals failure by a null pointer, for instance when a port cannot be bound.
    if (!s.server) throw std::runtime_error("the test storage server did not start");
}

// Handlers use the backends, so the server has to be down before these are stopped.
TestStorageServer::~TestStorageServer() {
    shutdown();
    for (auto& [id, node] : m_impl->nodes) node->backend->stop();
}

void TestStorageServer::shutdown() {
    auto& s = *m_impl;
    if (!s.server) return;
    // Set before Shutdown so that silent calls leave their polling loop, while the release lets
    // flushers go on. Wait below would otherwise depend on handlers that are themselves waiting.
    s.stopping = true;
    s.release();
    // Calls still running (silent ones, streams waiting for a message) are cancelled at once.
    s.server->Shutdown(std::chrono::system_clock::now());
    s.server->Wait();
}

UUID TestStorageServer::defaultNode() const { return m_impl->defaultNode; }

// The node is built before the lock is taken, since provisioning works on disk. The returned id
// matters when the options left it nil and a random one was chosen.
UUID TestStorageServer::addNode(TestNodeOptions options) {
    auto node = m_impl->makeNode(std::move(options));
    std::lock_guard lock(m_impl->mutex);
    m_impl->nodes[node->id] = node;
    return node->id;
}

std::shared_ptr<storage::Backend> TestStorageServer::backend(UUID const& node) const {
    return m_impl->backendOf(node);
}

// Needs no listening port, so it works even when both the insecure and the TLS port are switched
// off.
std::shared_ptr<grpc::Channel> TestStorageServer::inProcessChannel() {
    return m_impl->server->InProcessChannel(channelArguments());
}

int TestStorageServer::insecurePort() const { return m_impl->insecurePort; }
int TestStorageServer::tlsPort() const { return m_impl->tlsPort; }
std::string TestStorageServer::insecureAddress() const { return "127.0.0.1:" + std::to_string(insecurePort()); }
std::string TestStorageServer::tlsAddress() const { return "127.0.0.1:" + std::to_string(tlsPort()); }

// Trusts the test CA, so it fits a server using the generated certificate. The client certificate
// is configured in every case, but the server asks for it only if the options require one. An
// empty address means this server's TLS port.
std::shared_ptr<grpc::Channel> TestStorageServer::tlsChannel(std::string const& address) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = m_impl->testCA->certPem();
    tls.pem_private_key = m_impl->clientPair->keyPem;
    tls.pem_cert_chain = m_impl->clientPair->certPem;
    return grpc::CreateCustomChannel(address.empty() ? tlsAddress() : address, grpc::SslCredentials(tls),
                                     channelArguments());
}

std::shared_ptr<grpc::Channel> TestStorageServer::insecureChannel(std::string const& address) {
    return grpc::CreateCustomChannel(address.empty() ? insecureAddress() : address,
                                     grpc::InsecureChannelCredentials(), channelArguments());
}

TestCA& TestStorageServer::ca() { return *m_impl->testCA; }
KeyPair const& TestStorageServer::clientKeys() const { return *m_impl->clientPair; }
KeyPair const& TestStorageServer::serverKeys() const { return *m_impl->serverPair; }

// Returns a copy in the order of recording, so a test can go through it while calls are still
// arriving. Names have the form "Storage.Write"; an empty name selects everything.
std::vector<RecordedRequest> TestStorageServer::requests(std::string const& rpc) const {
    std::lock_guard lock(m_impl->mutex);
    if (rpc.empty()) return m_impl->recorded;
    std::vector<RecordedRequest> matching;
    for (auto const& entry : m_impl->recorded)
        if (entry.rpc == rpc) matching.push_back(entry);
    return matching;
}

// Stream ids are not reset and go on counting.
void TestStorageServer::clearRequests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->recorded.clear();
}

// With ("Storage.Read", 2, 1) the next Read sends two messages and ends with UNAVAILABLE, and the
// one after runs normally. A new setting replaces the old one for that rpc; a negative `times`
// applies to every stream.
void TestStorageServer::failStreamsAfter(std::string const& rpc, int messages, int times) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->failAfter[rpc] = {messages, times};
}

// Has an effect on the image service's calls and on "Repository.List", which are the ones that
// look it up. Setting 0 switches it off.
void TestStorageServer::silence(std::string const& rpc, int times) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->silent[rpc] = times;
}

// Applies to running write streams as well. Only the answer is kept back: the data has been
// written by then, and the handler goes on reading requests.
void TestStorageServer::holdAcknowledgements(bool hold) {
    if (hold) m_impl->hold = true;
    else m_impl->release();
}

// Takes effect from the next answer, also on open streams; nullopt brings back the window derived
// from the block size.
void TestStorageServer::grantWindow(std::optional<std::int64_t> bytes) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->window = bytes;
}

void TestStorageServer::overrideCreate(CreateOverrides overrides) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->createOverrides = std::move(overrides);
}

void TestStorageServer::setActiveImages(std::vector<std::pair<UUID, std::int64_t>> images) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->activeImages = std::move(images);
}

void TestStorageServer::queryPointsWithoutImages(int times) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->pointsWithoutImages = times;
}

// Stays in force for every later listing until it is set again.
void TestStorageServer::endListWith(ListEnding ending) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->listEnding = ending;
}

void TestStorageServer::requireMetadata(std::map<std::string, std::string> pairs) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->requiredMetadata = std::move(pairs);
}

// Adds up the queues of all running write streams, so a test can wait until a certain number is
// held. An answer the flusher has already taken out is no longer counted.
int TestStorageServer::heldAnswers() const {
    std::lock_guard lock(m_impl->mutex);
    int count = 0;
    for (auto* path : m_impl->answerPaths) {
        // The same order of locks as in `release`: the state's mutex first, then the path's.
        std::lock_guard pathLock(path->mutex);
        count += static_cast<int>(path->held.size());
    }
    return count;
}

} // namespace zorv::test
