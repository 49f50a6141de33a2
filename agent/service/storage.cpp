// The Storage service's frame: its construction, the server's and channels' tuning, the
// validators and node search that every storage-side service shares, Create, Delete and the
// small calls. The write streams are in storage_write.cpp, the read streams in
// storage_read.cpp, the queries and Verify in storage_query.cpp.
#include "service/storage.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "common/config/config.h"
#include "common/config/service.h"
#include "common/crypto/ciphersuite.h"
#include "errors.pb.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/storageprovider.h"
#include "service/jobservice.h"
#include "service/monitor.h"
#include "service/readstreams.h"
#include "service/storage_impl.h"
#include "service/writemessage.h"
#include "storage/backend/backend.h"
#include "storage/engine/cipherutils.h"

namespace enc = zorv::proto::storageencoding;
namespace cipher = zorv::proto::storageencryption;
using zorv::storage::WriteMessage;

namespace zorv::storage {

namespace detail {
void throwRequired(char const* field) {
    throw Error(make_error_code(proto::errc::BAD_PARAMETER), std::string(field) + " is required",
                proto::Error::SEV_ERROR);
}
}  // namespace detail

int nodeRank(std::int32_t nodeType) {
    // Indexed by type - 6, for the types 6 (smb) to 26 (bucket); every other type ranks last.
    static constexpr int kRanks[] = {4, 5, 6, 7, 1, 3, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 2, 10, 10, 8, 9};
    if (nodeType < 6 || nodeType > 26) return 10;
    return kRanks[nodeType - 6];
}

template <typename Request>
void fixBrokenClientsThatDontSendTheNodeID(StorageProvider& provider, Request* request) {
    UUID const given = request->has_node_id() ? UUID(request->node_id()) : UUID::null;
    if (given != UUID::null) return;
    UUID const imageId = request->has_image_id() ? UUID(request->image_id()) : UUID::null;

    std::vector<std::shared_ptr<StorageNode>> candidates;
    {
        auto const registry = provider.nodes();
        for (auto const& node : registry.get<StorageProvider::StorageNodeByID>()) candidates.push_back(node);
    }
    std::sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
        return nodeRank(static_cast<std::int32_t>(a->type())) < nodeRank(static_cast<std::int32_t>(b->type()));
    });
    for (auto const& node : candidates) {
        try {
            auto backend = node->backendByImage(imageId);
            if (!backend || !*backend) continue;
            auto readable = (*backend)->readableImageExists(imageId);
            if (!readable || !*readable) continue;
        } catch (Error const&) {
            continue;
        }
        *request->mutable_node_id() = node->id();
        return;
    }
    Error error(make_error_code(proto::errc::IMAGE_NOT_FOUND), "", proto::Error::SEV_ERROR);
    error.details().imageId(imageId);
    throw error;
}

Error imageCreationError(Error error, UUID const& volumeId, UUID const& parentId, std::int64_t size) {
    auto const code = error.code();
    bool const system = code.category() == std::system_category() || code.category() == std::generic_category();
    if (system && (code.value() == EHOSTDOWN || code == std::errc::host_unreachable)) {
        error = Error(make_error_code(proto::errc::NETWORK_CONNECTION_DOWN), "", proto::Error::SEV_ERROR);
    } else if (system && (code == std::errc::no_such_file_or_directory || code == std::errc::no_such_device_or_address)) {
        Error replaced(make_error_code(proto::errc::STORAGE_DIRECTORY_NOT_FOUND), "", proto::Error::SEV_ERROR);
        // Only a path the engine named: an error without one must not fail on the lookup.
        if (error.details().has("path")) replaced.details()["path"] = error.details().at("path");
        error = replaced;
    }
    error.details()["volume_id"] = to_string(volumeId);
    error.details()["parent_id"] = to_string(parentId);
    error.details()["size"] = std::to_string(size);
    return error;
}

template void fixBrokenClientsThatDontSendTheNodeID(StorageProvider&, st::QueryRequest*);
template void fixBrokenClientsThatDontSendTheNodeID(StorageProvider&, st::ReadRequest*);
template void fixBrokenClientsThatDontSendTheNodeID(StorageProvider&, st::ListExtentsRequest*);

}  // namespace zorv::storage

using namespace zorv;
using namespace zorv::storage::storageservice;

namespace {

constexpr std::int64_t kDefaultReadPacketBytes = 1 << 20;
// The read-ahead of all Read streams together, unless max_read_ahead_bytes says otherwise: a
// peer that opens streams and reads none gets no more than this.
constexpr std::int64_t kDefaultReadAheadLimit = std::int64_t{256} << 20;
constexpr long kDefaultStorageTimeoutMs = 600000;
constexpr std::int64_t kMaxImageSize = std::int64_t{1} << 62;
constexpr std::int64_t kMaxBlockSize = std::int64_t{1} << 30;

Error badField(char const* field, std::string const& message, std::int64_t value) {
    Error error = failure(proto::errc::BAD_PARAMETER, message);
    error.details()[field] = std::to_string(value);
    return error;
}

}  // namespace

namespace zorv::storage::storageservice {

namespace {

bool noSpace(std::error_code const& code) {
    return code == std::errc::no_space_on_device || code == make_error_code(proto::errc::INSUFFICIENT_SPACE);
}

bool systemNoSpace(std::error_code const& code) {
    return code.category() != proto::errorCategory() && code == std::errc::no_space_on_device;
}

constexpr std::int64_t kMiB = 1 << 20;

// Whole MiB, and at least one: an image that stored anything keeps some.
std::string mebibytes(std::int64_t bytes) {
    return std::to_string(std::max<std::int64_t>(1, (bytes + kMiB / 2) / kMiB)) + " MiB";
}

// What leads mirrowctl to this agent, as options before its command with a space after them;
// empty when the tools' own settings lead here: they call localhost on the port of common.env
// in the agent's mutable root, 40051 without one. A command that names no address asks
// whatever agent those settings lead to, which does not know the node.
std::string toolsAddressOptions() {
    try {
        char const* listen = std::getenv("__ZORV_LISTEN_HOST");
        // As the agent program listens (serverListenAddress): a host given with its port keeps it.
        std::string const served =
            proto::formatAddress(listen && *listen ? listen : "localhost", proto::servicePort(Service::Agent));
        auto const colon = served.rfind(':');
        if (colon == std::string::npos || served.find("://") != std::string::npos) return "--address " + served + " ";
        std::string host = served.substr(0, colon);
        std::string const port = served.substr(colon + 1);
        // A wildcard host is no address to call, and localhost reaches it.
        bool const reached = host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "[::]";
        if (reached) host = "localhost";
        int toolsPort = 40051;
        if (std::ifstream settings(configPath()); settings) {
            auto const values = parseKeyValue(std::move(settings));
            if (auto it = values.find("__ZORV_NATIVE_PORT"); it != values.end() && !it->second.empty())
                toolsPort = std::stoi(it->second);
        }
        if (reached && std::stoi(port) == toolsPort) return {};
        return "--address " + host + ":" + port + " ";
    } catch (std::exception const& e) {
        // Settings that do not read: the command as it always was, and why it names no address.
        log::impl(4, false, "Cannot tell the tools' address of this agent", "why", e.what());
        return {};
    }
}

}  // namespace

std::optional<Error> withSpaceHolders(Error const& error, Backend& backend, UUID const& nodeId,
                                      UUID const& imageId, std::function<bool(UUID const&)> const& streamOpen) {
    if (!noSpace(error.code()) && !noSpace(error.systemCode())) return std::nullopt;
    // A full node refuses every later write as well until the space is given back, and the
    // images that keep it are listed nowhere else: an unfinished image is no point, and an
    // image id is all that frees it.
    constexpr std::size_t kNamed = 5;
    struct Holder {
        UnfinishedImage image;
        // Another client's stream is writing it: no resume waits for it, and a Delete would
        // abort that upload.
        bool writing = false;
    };
    std::vector<Holder> holders;
    std::size_t unnamed = 0;
    for (auto const& image : backend.unfinishedImages()) {
        if (image.storedBytes <= 0) continue;
        // The failing write's own image counts once it took a MiB or more: then its own write
        // is what filled the node. Less is the slack it found on a node full already, which
        // the next Create gives back anyway.
        if (image.id == imageId && image.storedBytes < kMiB) continue;
        if (holders.size() >= kNamed) {
            ++unnamed;
            continue;
        }
        // The failing write's own image is taken by its state: its stream has failed.
        bool const writing = image.resumable && image.id != imageId && streamOpen && streamOpen(image.id);
        holders.push_back({image, writing});
    }
    // A block store empties a removed image's directory in the background: a write right after
    // the removal may still find the space taken. The failing image's own removal is only what
    // its failed creation had begun, and frees nothing that kept the node full.
    std::vector<UUID> removing;
    if (auto const& driver = backend.storageDriver()) removing = driver->removalsUnderWay();
    std::erase(removing, imageId);
    if (removing.size() > kNamed) removing.resize(kNamed);

    auto const node = to_string(nodeId);
    std::string text = error.what();
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty()) text += ". ";
    if (!holders.empty()) {
        text += holders.size() == 1 ? "An unfinished image keeps space on node " : "Unfinished images keep space on node ";
        text += node + ": ";
        std::string ids;
        std::size_t named = 0;
        for (std::size_t k = 0; k < holders.size(); ++k) {
            auto const& [held, writing] = holders[k];
            if (k > 0) text += "; ";
            text += to_string(held.id) + " keeps " + mebibytes(held.storedBytes);
            if (writing) {
                text += " and is being written now (a write stream of it is open)";
                continue;
            }
            text += held.resumable ? " for a resume"
                                   : " until it is removed (its write failed; the next image created on the node "
                                     "removes it)";
            ids += " " + to_string(held.id);
            ++named;
        }
        if (unnamed > 0) text += "; and " + std::to_string(unnamed) + " smaller ones";
        if (named > 0) {
            bool const others = named < holders.size();
            text += "; `mirrowctl " + toolsAddressOptions() + "delete image " + node + ids + "` frees ";
            if (named == 1) text += others ? "the one not being written" : "it";
            else text += others ? "those not being written" : "them";
            if (named > 1) text += " (name only those that will not be resumed)";
            text += " through the Storage service's Delete";
        }
    }
    if (!removing.empty()) {
        if (!holders.empty()) text += ". ";
        text += "The node is still removing ";
        text += removing.size() == 1 ? "image" : "images";
        for (std::size_t k = 0; k < removing.size(); ++k) text += (k == 0 ? " " : ", ") + to_string(removing[k]);
        text += removing.size() == 1 ? ", whose space comes back once it is gone"
                                     : ", whose space comes back once they are gone";
    }
    if (holders.empty() && removing.empty()) {
        // Nothing here that a Delete of an image id would free: naming one would only mislead.
        text += "No unfinished image of node " + node +
                " and no removal under way keeps the space: the node's finished images or other programs' files "
                "fill its storage";
    }

    std::error_code const cause = systemNoSpace(error.code()) ? error.code() : error.systemCode();
    Error explained(proto::errc::INSUFFICIENT_SPACE, cause, text, error.severity(), source_location{});
    for (auto const& [key, value] : error.details())
        if (key != "what") explained.details()[key] = value;
    explained.setLocation(source_location::current());
    return explained;
}

}  // namespace zorv::storage::storageservice

StorageService::StorageService(boost::asio::io_context* context)
    : m_storageProvider(std::make_shared<StorageProvider>(context)) {
    init();
}

StorageService::StorageService(std::shared_ptr<StorageProvider> provider, ReadBlocksThroughOverride)
    : m_storageProvider(std::move(provider)) {
    init(false);
}

StorageService::StorageService(std::shared_ptr<StorageProvider> provider) : m_storageProvider(std::move(provider)) {
    init();
}

StorageService::~StorageService() { m_storageProvider.reset(); }

namespace {
// Read packets of up to a few MiB and a ListExtents answer of many extents fit; an image's
// stream keeps several MiB in flight instead of the default 64 KiB window, in reads of up to
// 4 MiB from the socket.
template <typename Set>
void tuneStreams(Set&& set) {
    set(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
    set(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
    set(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 4 << 20);
    set(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, 4 << 20);
}
constexpr int kMaxMessageBytes = 64 << 20;
}  // namespace

// The server's reads start at gRPC's own small size and grow on a busy stream: a first read of
// 1 MiB for every accepted connection let a flood of connections that never finish their TLS
// handshake have the heap hold ever more pages of those buffers after they were freed.
void StorageService::tuneServer(grpc::ServerBuilder& builder) {
    builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
    builder.SetMaxSendMessageSize(kMaxMessageBytes);
    tuneStreams([&](char const* name, int value) { builder.AddChannelArgument(name, value); });
}

// The agent's own channels are few: their reads start large.
void StorageService::tuneChannel(grpc::ChannelArguments& arguments) {
    arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
    arguments.SetMaxSendMessageSize(kMaxMessageBytes);
    tuneStreams([&](char const* name, int value) { arguments.SetInt(name, value); });
    arguments.SetInt(GRPC_ARG_TCP_READ_CHUNK_SIZE, 1 << 20);
    arguments.SetInt(GRPC_ARG_TCP_MIN_READ_CHUNK_SIZE, 256 << 10);
}

void StorageService::init(bool readBlocksStreamed) {
    // Read's answers go out as byte buffers over the engine's windows, ReadBlocks' as messages
    // made ahead; the client parses the same messages.
    int const readMethod = st::ReadRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("Read")->index();
    MarkMethodStreamed(readMethod,
                       new grpc::internal::SplitServerStreamingHandler<st::ReadRequest, grpc::ByteBuffer>(
                           [this](grpc::ServerContext* context,
                                  grpc::ServerSplitStreamer<st::ReadRequest, grpc::ByteBuffer>* stream) {
                               return streamedRead(context, stream);
                           }));
    if (readBlocksStreamed) {
        int const readBlocksMethod =
            st::ReadBlocksRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("ReadBlocks")->index();
        MarkMethodStreamed(readBlocksMethod,
                           new grpc::internal::SplitServerStreamingHandler<st::ReadBlocksRequest, grpc::ByteBuffer>(
                               [this](grpc::ServerContext* context,
                                      grpc::ServerSplitStreamer<st::ReadBlocksRequest, grpc::ByteBuffer>* stream) {
                                   return streamedReadBlocks(context, stream);
                               }));
    }
    // Write's messages are parsed in place: the extents' data stay in gRPC's buffers.
    int const writeMethod =
        st::WriteRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("Write")->index();
    MarkMethodStreamed(writeMethod,
                       new grpc::internal::BidiStreamingHandler<StorageService, WriteMessage, st::WriteResponse>(
                           [](StorageService* service, grpc::ServerContext* context,
                              grpc::ServerReaderWriter<st::WriteResponse, WriteMessage>* stream) {
                               return service->streamedWrite(context, stream);
                           },
                           this));
    int const writeBlocksMethod =
        st::WriteBlocksRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("WriteBlocks")->index();
    MarkMethodCallback(writeBlocksMethod,
                       new grpc::internal::CallbackBidiHandler<st::WriteBlocksRequest, st::WriteResponse>(
                           [this](grpc::CallbackServerContext* context) { return writeBlocks(context); }));
    m_writeLocks = std::make_shared<WriteLocks>();
    auto* config = StartupConfig::instance();
    long const packet = config->valueFromConfigKnobKey<long>(config->storageOpts, "max_read_packet_bytes",
                                                             kDefaultReadPacketBytes,
                                                             "Maximum storage read packet size");
    if (packet <= 0) {
        // A packet of no bytes would never advance a read.
        zorv::log::impl(4, false, "max_read_packet_bytes must be positive; using the default", "value", packet, "default",
                  kDefaultReadPacketBytes);
        m_maxReadPacketBytes = kDefaultReadPacketBytes;
    } else {
        m_maxReadPacketBytes = packet;
    }
    long timeout = config->valueFromConfigKnobKey<long>(config->storageOpts, "storage_timeout_ms",
                                                        kDefaultStorageTimeoutMs, "Storage timeout");
    if (timeout <= 0) {
        zorv::log::impl(4, false, "storage_timeout_ms must be positive; using the default", "value", timeout,
                        "default", kDefaultStorageTimeoutMs);
        timeout = kDefaultStorageTimeoutMs;
    }
    long readAhead = config->valueFromConfigKnobKey<long>(config->storageOpts, "max_read_ahead_bytes",
                                                          kDefaultReadAheadLimit,
                                                          "Maximum read-ahead of all storage read streams");
    // Below one stream's smallest window no Read could run.
    constexpr long kLeastReadAhead = kReadWindowCopies * kReadSliceBytes;
    if (readAhead < kLeastReadAhead) {
        zorv::log::impl(4, false, "max_read_ahead_bytes is below one stream's least; using the least", "value",
                        readAhead, "least", kLeastReadAhead);
        readAhead = kLeastReadAhead;
    }
    m_readStreams = std::make_shared<storage::ReadStreams>(std::chrono::milliseconds(timeout), readAhead);
    try {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        document.json["storage_service"]["read_streams"] = nlohmann::json::object();
        document.json["storage_service"]["write_streams"] = nlohmann::json::object();
    } catch (...) {
        auto const error = lippincott(NoLog{});
        zorv::log::impl(4, false, "Error while updating monitor data", "error", error.what());
    }
}

std::chrono::milliseconds StorageService::readIdleLimit() const { return m_readStreams->idleLimit(); }
std::int64_t StorageService::readAheadLimit() const { return m_readStreams->readAheadLimit(); }
std::int64_t StorageService::readAheadBytes() const { return m_readStreams->readAheadBytes(); }

// ---- Create and Delete

grpc::Status StorageService::Create(grpc::ServerContext* context, st::CreateRequest const* request,
                                    st::CreateResponse* response) {
    return ZORV_STORAGE_CALL("Create", [&] {
        UUID const volumeId = request->has_volume_id() ? UUID(request->volume_id()) : UUID::null;
        UUID const parentId = request->has_parent_id() ? UUID(request->parent_id()) : UUID::null;
        UUID const nodeId = request->has_node_id() ? UUID(request->node_id()) : m_storageProvider->defaultId();
        UUID const endpointId = storage::requireEndpointID(request);

        // Everything a peer sends is checked before the engine sees it.
        if (request->size() < 0 || request->size() > kMaxImageSize)
            throw badField("size", "size must lie between 0 and 2^62.", request->size());
        auto const blockSize = request->block_size();
        if (blockSize < 0 || blockSize % 512 != 0 || blockSize > kMaxBlockSize)
            throw badField("block_size", "block_size must be a multiple of 512 no larger than 2^30.", blockSize);

        auto backend = take(m_storageProvider->backendBySet(nodeId, endpointId));

        std::optional<crypt::SymmetricKey> key;
        if (request->has_unwrapped_image_key() || request->has_wrapped_image_key()) {
            auto const suite = backend->cipherUtils() ? backend->cipherUtils()->suite() : cipher::NULL_CIPHER;
            std::int64_t keySize = 0;
            try {
                keySize = encryption::CipherSuite::createCipherSuite(suite, 65536)->keySize();
            } catch (Error const&) {
                keySize = 0;  // a suite without image keys
            }
            if (request->has_unwrapped_image_key()) {
                auto const& bytes = request->unwrapped_image_key();
                if (static_cast<std::int64_t>(bytes.size()) != keySize)
                    throw badField("unwrapped_image_key", "unwrapped_image_key has the wrong size.",
                                   static_cast<std::int64_t>(bytes.size()));
                key = crypt::SymmetricKey{secure_string(bytes.begin(), bytes.end()), {}};
            } else {
                auto const& bytes = request->wrapped_image_key();
                if (static_cast<std::int64_t>(bytes.size()) != keySize + crypt::kKeyWrapOverhead)
                    throw badField("wrapped_image_key", "wrapped_image_key has the wrong size.",
                                   static_cast<std::int64_t>(bytes.size()));
                key = crypt::SymmetricKey{{}, bytes};
            }
        }

        // Only the fields a peer may choose; never a foreign base, which would open a path or
        // bucket of the peer's choosing.
        st::Image message;
        *message.mutable_id() = request->has_image_id() ? UUID(request->image_id()) : UUID::random();
        *message.mutable_parent_id() = request->parent_id();
        *message.mutable_volume_id() = request->volume_id();
        *message.mutable_attributes() = request->attributes();
        message.set_size(request->size());
        message.set_block_size(blockSize);

        bool const clientKey = key.has_value();
        bool resumed = false;
        storage::CreateImageOptions options;
        options.endpointId = endpointId;
        options.resumed = &resumed;
        if (request->has_writer_id()) {
            // Text that is no UUID is refused naming it (INVALID_UUID_CONVERSION).
            UUID const writer(request->writer_id());
            if (writer != UUID::null) options.writerId = writer;
        }
        auto created = [&] {
            // Under the image's lock, no stream stores meanwhile; a resume then waits for what the
            // old writer stored, and its older streams store nothing more.
            UUID const imageId(message.id());
            auto const writer = m_writeLocks->of(imageId);
            std::lock_guard writing(*writer);
            auto made = backend->createImage(message, std::move(key), options);
            if (made && resumed) m_writeLocks->resume(imageId);
            return made;
        }();
        if (!created) {
            Error failed = storage::imageCreationError(created.error(), volumeId, parentId, request->size());
            auto const streamOpen = [&](UUID const& id) { return m_writeLocks->streamOpen(id); };
            if (auto explained = withSpaceHolders(failed, *backend, nodeId, UUID(message.id()), streamOpen))
                throw *explained;
            throw failed;
        }
        auto const& image = *created;
        auto const info = image->toMessage();
        *response->mutable_image_id() = info.id();
        response->set_block_size(info.block_size());
        response->set_last_image_offset(info.last_image_offset());
        *response->mutable_parent_id() = info.parent_id();

        auto node = take(m_storageProvider->storageNode(nodeId));
        if (auto cloud = std::dynamic_pointer_cast<GoogleCloudStorageNode>(node)) {
            auto url = take(cloud->machineURL(endpointId, cloud::BrannockClient::MachineID));
            cloud->addMachineToCache(UUID(info.id()), url);
        }

        auto const suite = image->cipherSuite();
        auto const ownCipher = suite->toProto();
        auto compression = image->info().compression;
        if (compression == enc::COMPRESS_UNSPECIFIED || compression == enc::COMPRESS_ON)
            compression = backend->compression();
        auto listed = [](auto const& values, int value) {
            return std::find(values.begin(), values.end(), value) != values.end();
        };
        bool const cipherAccepted = listed(request->supported_ciphers(), ownCipher);
        bool const compressionAccepted = listed(request->supported_compression(), compression);
        if (compression == enc::COMPRESS_OFF && !suite->supportsEncryption()) {
            // The engine decodes blocks whose compression differs from the image's own.
            response->set_cipher(cipher::NULL_CIPHER);
            response->set_compression(enc::COMPRESS_ZSTD);
        } else if (auto const own = image->info().imageKey.key;
                   cipherAccepted && (compressionAccepted || compression == enc::COMPRESS_OFF) &&
                   (!resumed || clientKey || own.empty())) {
            // A resumed writer starts again below what the first one sealed: the image key goes
            // out for a new image only, so that no block index is sealed twice under it. The
            // engine seals a resumed client's blocks under the fresh key it took. A client that
            // brought its own key keeps it; the node hands out nothing new. One that brought it
            // wrapped (its blocks come enciphered already) is told no key in the clear at all: a
            // wrapped key is no secret (Query tells it to anyone), and the node's answer would
            // otherwise unwrap it for whoever sends it.
            response->set_cipher(ownCipher);
            if (!request->has_wrapped_image_key()) response->set_image_key(std::string(own.begin(), own.end()));
            response->set_compression(compressionAccepted ? compression : enc::COMPRESS_OFF);
        } else {
            response->set_cipher(cipher::NULL_CIPHER);
            response->set_compression(compressionAccepted ? compression : enc::COMPRESS_OFF);
        }
    });
}

grpc::Status StorageService::Delete(grpc::ServerContext* context, st::DeleteRequest const* request,
                                    st::DeleteResponse*) {
    return ZORV_STORAGE_CALL("Delete", [&] {
        UUID const nodeId = storage::requireNodeID(request);
        UUID const imageId = storage::requireImageID(request);
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        // A finished image of no point goes too (its job failed or was cancelled); one that a
        // point holds is refused.
        auto cancelled = backend->deleteImage(imageId);
        if (!cancelled) {
            Error error = cancelled.error();
            error.details().imageId(imageId);
            throw error;
        }
    });
}

// ---- small RPCs

grpc::Status StorageService::GetConfig(grpc::ServerContext* context, st::GetConfigRequest const*,
                                       st::GetConfigResponse*) {
    return ZORV_STORAGE_CALL("GetConfig", [] {});
}

grpc::Status StorageService::SetConfig(grpc::ServerContext* context, st::SetConfigRequest const*,
                                       st::SetConfigResponse*) {
    return ZORV_STORAGE_CALL("SetConfig", [] {});
}

grpc::Status StorageService::GetStatus(grpc::ServerContext* context, st::GetStatusRequest const*,
                                       st::GetStatusResponse* response) {
    return ZORV_STORAGE_CALL("GetStatus", [&] { response->mutable_status()->set_state(proto::Status::HEALTHY); });
}

grpc::Status StorageService::Check(grpc::ServerContext* context, proto::HealthCheckRequest const*,
                                   proto::HealthCheckResponse* response) {
    return ZORV_STORAGE_CALL("Check", [&] {
        auto diagnostics = m_storageProvider->healthCheckDiagnostics();
        if (diagnostics.empty()) {
            response->set_status(proto::HealthCheckResponse::SERVING);
        } else {
            *response->mutable_diagnostics() = std::move(diagnostics);
            response->set_status(proto::HealthCheckResponse::UNHEALTHY);
        }
    });
}
