#pragma once

// The StorageNode service: this machine's storage nodes created, changed, re-keyed, listed
// (every secret masked), queried and deleted over the storage provider; the images a node has
// open for writing; and a test of a storage root and credentials that registers and creates
// nothing. A Query is unredacted, and names a machine's data key, only for the agent's own
// channel and callers with a verified certificate (seed drives read a destination's key from
// it); any other caller sees the node masked as in the list, and no machine's key.

#include <grpcpp/grpcpp.h>

#include "storagenode.grpc.pb.h"

class StorageProvider;

class StorageNodeService final : public zorv::proto::storagenode::StorageNode::Service {
public:
    explicit StorageNodeService(StorageProvider& provider);
    ~StorageNodeService() override;
    StorageNodeService(StorageNodeService const&) = delete;
    StorageNodeService& operator=(StorageNodeService const&) = delete;

    grpc::Status Create(grpc::ServerContext* context, zorv::proto::storagenode::CreateRequest const* request,
                        zorv::proto::storagenode::CreateResponse* response) override;
    grpc::Status Delete(grpc::ServerContext* context, zorv::proto::storagenode::DeleteRequest const* request,
                        zorv::proto::storagenode::DeleteResponse* response) override;
    grpc::Status Query(grpc::ServerContext* context, zorv::proto::storagenode::QueryRequest const* request,
                       zorv::proto::storagenode::QueryResponse* response) override;
    grpc::Status Update(grpc::ServerContext* context, zorv::proto::storagenode::UpdateRequest const* request,
                        zorv::proto::storagenode::UpdateResponse* response) override;
    grpc::Status UpdateCredentials(grpc::ServerContext* context,
                                   zorv::proto::storagenode::UpdateCredentialsRequest const* request,
                                   zorv::proto::storagenode::UpdateCredentialsResponse* response) override;
    grpc::Status List(grpc::ServerContext* context, zorv::proto::storagenode::ListRequest const* request,
                      zorv::proto::storagenode::ListResponse* response) override;
    grpc::Status GetStatus(grpc::ServerContext* context, zorv::proto::storagenode::GetStatusRequest const* request,
                           zorv::proto::storagenode::GetStatusResponse* response) override;
    grpc::Status GetConfig(grpc::ServerContext* context, zorv::proto::storagenode::GetConfigRequest const* request,
                           zorv::proto::storagenode::GetConfigResponse* response) override;
    grpc::Status SetConfig(grpc::ServerContext* context, zorv::proto::storagenode::SetConfigRequest const* request,
                           zorv::proto::storagenode::SetConfigResponse* response) override;
    grpc::Status Check(grpc::ServerContext* context, zorv::proto::HealthCheckRequest const* request,
                       zorv::proto::HealthCheckResponse* response) override;
    grpc::Status Test(grpc::ServerContext* context, zorv::proto::storagenode::TestRequest const* request,
                      zorv::proto::storagenode::TestResponse* response) override;

private:
    StorageProvider& m_provider;
};
