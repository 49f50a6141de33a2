#pragma once

// The Repository service: recovery points of this machine's storage nodes, made from finished
// images, locked, listed, queried, deleted (the one door through which anything outside the
// engine deletes a point, so that a locked point is never deleted) and reported to the
// director's refresh service, a full report per node on a thread of its own.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "os/uuid.h"
#include "repository.grpc.pb.h"

class StorageProvider;

namespace zorv::storage {
class Backend;
}

class RepositoryService final : public zorv::proto::repository::Repository::Service {
public:
    explicit RepositoryService(StorageProvider& provider);
    ~RepositoryService() override;
    RepositoryService(RepositoryService const&) = delete;
    RepositoryService& operator=(RepositoryService const&) = delete;

    grpc::Status Create(grpc::ServerContext* context, zorv::proto::repository::CreateRequest const* request,
                        zorv::proto::repository::CreateResponse* response) override;
    grpc::Status Delete(grpc::ServerContext* context, zorv::proto::repository::DeleteRequest const* request,
                        zorv::proto::repository::DeleteResponse* response) override;
    grpc::Status Lock(grpc::ServerContext* context, zorv::proto::repository::LockRequest const* request,
                      zorv::proto::repository::LockResponse* response) override;
    grpc::Status Unlock(grpc::ServerContext* context, zorv::proto::repository::UnlockRequest const* request,
                        zorv::proto::repository::UnlockResponse* response) override;
    grpc::Status SetExists(grpc::ServerContext* context, zorv::proto::repository::SetExistsRequest const* request,
                           zorv::proto::repository::SetExistsResponse* response) override;
    grpc::Status InspectSet(grpc::ServerContext* context, zorv::proto::repository::InspectSetRequest const* request,
                            zorv::proto::repository::InspectSetResponse* response) override;
    grpc::Status List(grpc::ServerContext* context, zorv::proto::repository::ListRequest const* request,
                      grpc::ServerWriter<zorv::proto::repository::ListResponse>* writer) override;
    grpc::Status ListRecoverySets(grpc::ServerContext* context,
                                  zorv::proto::repository::ListRecoverySetsRequest const* request,
                                  zorv::proto::repository::ListRecoverySetsResponse* response) override;
    grpc::Status Query(grpc::ServerContext* context, zorv::proto::repository::QueryRequest const* request,
                       zorv::proto::repository::QueryResponse* response) override;
    grpc::Status GetStatus(grpc::ServerContext* context, zorv::proto::repository::GetStatusRequest const* request,
                           zorv::proto::repository::GetStatusResponse* response) override;
    grpc::Status GetConfig(grpc::ServerContext* context, zorv::proto::repository::GetConfigRequest const* request,
                           zorv::proto::repository::GetConfigResponse* response) override;
    grpc::Status SetConfig(grpc::ServerContext* context, zorv::proto::repository::SetConfigRequest const* request,
                           zorv::proto::repository::SetConfigResponse* response) override;
    grpc::Status Check(grpc::ServerContext* context, zorv::proto::HealthCheckRequest const* request,
                       zorv::proto::HealthCheckResponse* response) override;
    grpc::Status Refresh(grpc::ServerContext* context, zorv::proto::repository::RefreshRequest const* request,
                         zorv::proto::repository::RefreshResponse* response) override;

    // Deletes one point of one node unless it is locked; the cloud record of a cloud node's
    // point goes after the lock test and before the point. Throws on failure.
    void deleteRecoveryPoint(zorv::UUID const& recoveryPointId, zorv::UUID const& nodeId);
    // One point as its record, with the full image messages when images is set.
    zorv::proto::repository::RecoveryPoint recoveryPointProtoFromID(std::shared_ptr<zorv::storage::Backend> backend,
                                                                   zorv::UUID const& id, bool images) const;

    void refreshWorker(zorv::proto::repository::RefreshRequest const* request);
    void refreshStorageNodeRecoveryPoints(zorv::proto::repository::RefreshRequest::StorageNodes const& nodes);
    void refreshRecoveryPoints(zorv::UUID const& nodeId);

private:
    StorageProvider& m_provider;
    std::atomic<bool> m_stopping{false};
    std::map<zorv::UUID, std::thread> m_refreshThreads;
    std::mutex m_refreshMutex;
};
