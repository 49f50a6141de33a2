#pragma once

// The client of the Storage service that every agent holding storage serves, this agent's own
// included. Unary calls go through the client template (deadline knob, identity metadata,
// timing); Verify and ListExtents read server streams without either. It is also the factory of
// the stream readers and writers and of the Repository and StorageNode clients, all on its one
// channel, so that one channel to a storage node carries every kind of call. Include only
// where gRPC is used.

#include <functional>
#include <memory>
#include <string_view>

#include "client/grpc/grpcclient.h"
#include "client/repository/repositoryclient.h"
#include "client/storagenode/storagenodeclient.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "common.pb.h"
#include "storage.grpc.pb.h"
#include "storageencoding.pb.h"

namespace zorv::encryption {
class CipherSuite;
}

class ExtentReader;
class BlockReader;
class ExtentWriter;
class BlockWriter;

class StorageClient : public zorv::proto::GRPCClient<zorv::proto::storage::Storage> {
public:
    explicit StorageClient(std::shared_ptr<grpc::ChannelInterface> channel);
    ~StorageClient();

    // Stored only; no call here invokes it.
    void setDiagnostic(std::function<void(zorv::Error const&)> diagnostic);

    // Factories: each object gets a copy of this client's channel and the arguments unchanged;
    // none of them makes a call.
    std::unique_ptr<RepositoryClient> repositoryClient();
    std::unique_ptr<StorageNodeClient> nodeClient();
    // (image id, offset, length, node id, stop generation)
    std::unique_ptr<ExtentReader> reader(zorv::UUID const& imageId, long offset, long length,
                                         zorv::UUID const& nodeId, long stopGeneration);
    // (image id, offset, length, node id, stop generation, read flags)
    std::unique_ptr<BlockReader> blockReader(zorv::UUID const& imageId, long offset, long length,
                                             zorv::UUID const& nodeId, long stopGeneration,
                                             zorv::proto::storage::ReadBlocksRequest_Flags flags);
    // (image id, image size, resume offset, block size, node id, cipher suite, image key,
    // completion callback)
    std::unique_ptr<ExtentWriter> extentWriter(zorv::UUID const& imageId, long imageSize,
                                               long resumeOffset, long blockSize,
                                               zorv::UUID const& nodeId,
                                               std::shared_ptr<zorv::encryption::CipherSuite> suite,
                                               std::string_view imageKey,
                                               std::function<void()> onComplete);
    // As extentWriter, with the block compression after the node id.
    std::unique_ptr<BlockWriter> blockWriter(zorv::UUID const& imageId, long imageSize,
                                             long resumeOffset, long blockSize,
                                             zorv::UUID const& nodeId,
                                             zorv::proto::storageencoding::Compression compression,
                                             std::shared_ptr<zorv::encryption::CipherSuite> suite,
                                             std::string_view imageKey,
                                             std::function<void()> onComplete);

    // The request is sent as given. The answer is completed: block size 0 becomes 65536, and
    // an answer without parent_id takes the request's (an empty id when it has none).
    zorv::ex::expected<zorv::proto::storage::CreateResponse> Create(
        zorv::proto::storage::CreateRequest const& request);
    // node_id is sent only when the node id is not nil.
    zorv::ex::expected<zorv::proto::storage::DeleteResponse> Delete(zorv::UUID const& imageId,
                                                                    zorv::UUID const& nodeId);
    // node_id is sent only when the node id is not nil.
    zorv::ex::expected<zorv::proto::storage::QueryResponse> Query(zorv::UUID const& imageId,
                                                                  zorv::UUID const& nodeId);
    // Note the order: stop generation, offset, length. node_id is always sent.
    zorv::ex::expected<std::int64_t> GetSize(zorv::UUID const& imageId, zorv::UUID const& nodeId,
                                             long stopGeneration, long offset, long length);
    // The serving status only; diagnostics are dropped.
    zorv::ex::expected<zorv::proto::HealthCheckResponse_ServingStatus> GetHealth();
    // An empty Status when the answer carries none.
    zorv::ex::expected<zorv::proto::Status> GetStatus();
    // Calls the callback with every message (one object reused for all: copy what you keep).
    // An exception from the callback propagates. The stream's failure is returned, not logged.
    zorv::ex::expected<void> Verify(zorv::UUID const& imageId, zorv::UUID const& nodeId,
                                    std::function<void(zorv::proto::storage::VerifyResponse&)> onMessage);
    // Under the "list_extents" stream watchdog; the extents of every message read, in order (a long
    // list comes in several). Throws zorv::Interruptible::Exception when the calling thread is
    // interrupted while reading.
    zorv::ex::expected<zorv::proto::storage::ListExtentsResponse> ListExtents(
        zorv::UUID const& imageId, zorv::UUID const& nodeId, long stopGeneration, long offset,
        long length);

private:
    using Stub = zorv::proto::storage::Storage::Stub;
    std::function<void(zorv::Error const&)> m_diagnostic;
};
