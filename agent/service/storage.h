#pragma once

// The Storage service: images on this machine's storage nodes created or resumed, written as
// extents or blocks, read back, queried and verified, over the storage provider and the engine.
// Also the request validators that every storage-side service shares.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/slice.h>

#include "os/errors/error.h"
#include "os/uuid.h"
#include "storage.grpc.pb.h"

namespace grpc {
class ServerBuilder;
class ChannelArguments;
}  // namespace grpc

namespace boost::asio {
class io_context;
}

class StorageProvider;

namespace zorv::storage {
class ReadStreams;
class WriteMessage;

namespace detail {
[[noreturn]] void throwRequired(char const* field);
}

// A validator of the family (the other storage-side services add members with the same macro): the id when the request holds the field, else BAD_PARAMETER
// "<field> is required". Only presence counts: a present empty id is the nil UUID, and a
// malformed one throws INVALID_UUID_CONVERSION.
#define ZORV_STORAGE_REQUIRE_ID(Name, field)                                   \
    template <typename Request>                                                \
    UUID Name(Request const* request) {                                        \
        if (request == &Request::default_instance() || !request->has_##field()) \
            detail::throwRequired(#field);                                     \
        return UUID(request->field());                                         \
    }

ZORV_STORAGE_REQUIRE_ID(requireNodeID, node_id)
ZORV_STORAGE_REQUIRE_ID(requireImageID, image_id)
ZORV_STORAGE_REQUIRE_ID(requireEndpointID, endpoint_id)

// The order in which requests without a node search the node kinds: lower first (local and
// attached disks before shares, shares before object stores).
int nodeRank(std::int32_t nodeType);

// Writes into the request the id of the first node, by rank, whose backend holds a finished
// copy of its image; a request that names a node is left alone. IMAGE_NOT_FOUND with
// "image_id" when no node does. For QueryRequest, ReadRequest and ListExtentsRequest.
template <typename Request>
void fixBrokenClientsThatDontSendTheNodeID(StorageProvider& provider, Request* request);

// What Create answers for the engine's refusal of an image: unreachable storage and missing
// directories or devices in the service's own codes, with the request's "volume_id",
// "parent_id" and "size".
Error imageCreationError(Error engineError, UUID const& volumeId, UUID const& parentId, std::int64_t size);

// One Read answer on the wire: a ReadResponse of one extent at `offset` with `data` and the bad
// blocks, serialized as protobuf would, with the data slice taken as it is (no copy).
grpc::ByteBuffer readPacket(std::int64_t offset, grpc::Slice data,
                            google::protobuf::RepeatedPtrField<proto::storage::ExtentData::BadBlock> const& bad);

// One ReadBlocks answer on the wire: a ReadBlocksResponse of `block`, serialized as protobuf
// would, with a data block's bytes moved out of the block into the buffer (no copy).
grpc::ByteBuffer blockMessage(proto::storage::Block& block);

}  // namespace zorv::storage

class StorageService : public zorv::proto::storage::Storage::Service {
public:
    // Makes the provider over the agent's main context.
    explicit StorageService(boost::asio::io_context* context);
    // Takes over a provider that the caller made (the agent's, or a test's).
    explicit StorageService(std::shared_ptr<StorageProvider> provider);
    ~StorageService() override;

    StorageService(StorageService const&) = delete;
    StorageService& operator=(StorageService const&) = delete;

    // Sizes the server's messages, flow-control windows and socket reads for image streams;
    // programs that serve the service call it on their builder.
    static void tuneServer(grpc::ServerBuilder& builder);
    // The same for a client channel's arguments (tests, benchmarks, peers of the service).
    static void tuneChannel(grpc::ChannelArguments& arguments);

    std::shared_ptr<StorageProvider> const& storageProvider() const { return m_storageProvider; }
    std::int64_t maxReadPacketBytes() const { return m_maxReadPacketBytes; }
    // How long a server stream's send may wait on its client (storage_timeout_ms), the bound of
    // all Read streams' read-ahead together (max_read_ahead_bytes), and what they hold now.
    std::chrono::milliseconds readIdleLimit() const;
    std::int64_t readAheadLimit() const;
    std::int64_t readAheadBytes() const;

    grpc::Status Create(grpc::ServerContext* context, zorv::proto::storage::CreateRequest const* request,
                        zorv::proto::storage::CreateResponse* response) override;
    grpc::Status Delete(grpc::ServerContext* context, zorv::proto::storage::DeleteRequest const* request,
                        zorv::proto::storage::DeleteResponse* response) override;
    grpc::Status Query(grpc::ServerContext* context, zorv::proto::storage::QueryRequest const* request,
                       zorv::proto::storage::QueryResponse* response) override;
    grpc::Status Read(grpc::ServerContext* context, zorv::proto::storage::ReadRequest const* request,
                      grpc::ServerWriter<zorv::proto::storage::ReadResponse>* writer) override;
    grpc::Status ReadBlocks(grpc::ServerContext* context, zorv::proto::storage::ReadBlocksRequest const* request,
                            grpc::ServerWriter<zorv::proto::storage::ReadBlocksResponse>* writer) override;
    grpc::Status Verify(grpc::ServerContext* context, zorv::proto::storage::VerifyRequest const* request,
                        grpc::ServerWriter<zorv::proto::storage::VerifyResponse>* writer) override;
    grpc::Status ListExtents(grpc::ServerContext* context, zorv::proto::storage::ListExtentsRequest const* request,
                             grpc::ServerWriter<zorv::proto::storage::ListExtentsResponse>* writer) override;
    grpc::Status GetSize(grpc::ServerContext* context, zorv::proto::storage::GetSizeRequest const* request,
                         zorv::proto::storage::GetSizeResponse* response) override;
    grpc::Status GetConfig(grpc::ServerContext* context, zorv::proto::storage::GetConfigRequest const* request,
                           zorv::proto::storage::GetConfigResponse* response) override;
    grpc::Status SetConfig(grpc::ServerContext* context, zorv::proto::storage::SetConfigRequest const* request,
                           zorv::proto::storage::SetConfigResponse* response) override;
    grpc::Status GetStatus(grpc::ServerContext* context, zorv::proto::storage::GetStatusRequest const* request,
                           zorv::proto::storage::GetStatusResponse* response) override;
    grpc::Status Check(grpc::ServerContext* context, zorv::proto::HealthCheckRequest const* request,
                       zorv::proto::HealthCheckResponse* response) override;

    // One writer at a time per image (storage_impl.h).
    struct WriteLocks;

protected:
    // For a service that serves ReadBlocks through its own override of ReadBlocks (it wraps
    // or cuts the base's streams), instead of the messages made ahead.
    struct ReadBlocksThroughOverride {};
    StorageService(std::shared_ptr<StorageProvider> provider, ReadBlocksThroughOverride);

private:
    // WriteBlocks is served through gRPC's callback API: one reactor per stream reads ahead
    // while a worker of its own stores the blocks in order and queues their answers.
    class BlockStream;
    grpc::ServerBidiReactor<zorv::proto::storage::WriteBlocksRequest, zorv::proto::storage::WriteResponse>*
    writeBlocks(grpc::CallbackServerContext* context);

    void init(bool readBlocksStreamed = true);
    // Write as the server serves it: messages parsed in place (service/writemessage.h).
    grpc::Status streamedWrite(grpc::ServerContext* context,
                               grpc::ServerReaderWriter<zorv::proto::storage::WriteResponse,
                                                        zorv::storage::WriteMessage>* stream);
    // Read as the server serves it: packets that hold the engine's buffers.
    grpc::Status streamedRead(grpc::ServerContext* context,
                              grpc::ServerSplitStreamer<zorv::proto::storage::ReadRequest, grpc::ByteBuffer>* stream);
    grpc::Status serveRead(grpc::ServerContext* context, zorv::proto::storage::ReadRequest const& request,
                           std::function<bool(grpc::ByteBuffer const&)> const& send);
    // ReadBlocks as the server serves it: messages made ahead of the sender.
    grpc::Status streamedReadBlocks(
        grpc::ServerContext* context,
        grpc::ServerSplitStreamer<zorv::proto::storage::ReadBlocksRequest, grpc::ByteBuffer>* stream);
    // `send` takes each message and whether it may wait in gRPC's buffer for the next one.
    grpc::Status serveReadBlocks(grpc::ServerContext* context, zorv::proto::storage::ReadBlocksRequest const& request,
                                 std::function<bool(grpc::ByteBuffer const&, bool buffered)> const& send);

    std::shared_ptr<StorageProvider> m_storageProvider;
    std::int64_t m_maxReadPacketBytes = 1 << 20;
    std::shared_ptr<WriteLocks> m_writeLocks;
    std::shared_ptr<zorv::storage::ReadStreams> m_readStreams;
};
