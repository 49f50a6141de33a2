#pragma once

// The client of the storage-node service that every agent serves for its attached storage
// nodes. One unary call per operation; failures come back as errors, nothing is retried.
// Include only where gRPC is used.

#include <optional>
#include <vector>

#include "client/grpc/grpcclient.h"
#include "common/crypto/storageencryption.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "storagenode.grpc.pb.h"

class StorageNodeClient : public zorv::proto::GRPCClient<zorv::proto::storagenode::StorageNode> {
public:
    using Node = zorv::proto::storagenode::Node;
    using Config = zorv::proto::storagenode::Config;
    using Credentials = zorv::encryption::AtRestCredentials;

    explicit StorageNodeClient(std::shared_ptr<grpc::ChannelInterface> channel);

    // The new node's id; nil when the server names none.
    zorv::ex::expected<zorv::UUID> Create(Node const& node);
    zorv::ex::expected<void> Delete(zorv::UUID const& nodeId);
    // machine_id is sent only when a machine id is given.
    zorv::ex::expected<Node> Query(zorv::UUID const& nodeId,
                                   std::optional<zorv::UUID> const& machineId = std::nullopt);
    zorv::ex::expected<std::vector<Node>> List();
    zorv::ex::expected<void> Update(zorv::proto::storagenode::UpdateRequest const& request);
    // Throws BAD_PARAMETER for a scope other than master or metadata, before any call; the
    // scope inside the credentials is ignored.
    zorv::ex::expected<void> AddCredentials(zorv::UUID const& nodeId, Credentials::Scope scope,
                                            Credentials const& credentials,
                                            Credentials const& newCredentials);
    zorv::ex::expected<void> ChangeCredentials(zorv::UUID const& nodeId,
                                               Credentials const& oldCredentials,
                                               Credentials const& newCredentials);
    zorv::ex::expected<void> DeleteCredentials(zorv::UUID const& nodeId,
                                               Credentials const& oldCredentials);
    zorv::ex::expected<zorv::proto::HealthCheckResponse::ServingStatus> GetHealth();
    zorv::ex::expected<zorv::proto::storagenode::GetStatusResponse> GetStatus(
        zorv::UUID const& nodeId);
    zorv::ex::expected<Config> GetConfig();
    zorv::ex::expected<void> SetConfig(Config const& config);

private:
    using Stub = zorv::proto::storagenode::StorageNode::Stub;
};
