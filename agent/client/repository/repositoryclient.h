#pragma once

// The client of the Repository service, through which an agent that holds storage serves the
// recovery points, locks and recovery sets of its repositories. Unary operations go through the
// client template; List reads a server stream under a watchdog. Include only where gRPC is used.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "client/grpc/grpcclient.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "repository.grpc.pb.h"

class RepositoryClient : public zorv::proto::GRPCClient<zorv::proto::repository::Repository> {
public:
    using Attributes = std::map<std::string, std::string>;
    using RecoveryPoint = zorv::proto::repository::RecoveryPoint;

    enum class PointListSort {
        None = 0,
        CreateDescending = 1,
        CreateAscending = 2,
    };

    explicit RepositoryClient(std::shared_ptr<grpc::ChannelInterface> channel);

    // node_id and recovery_point_id are sent only when not null. An answer without a point
    // gives an empty one.
    zorv::ex::expected<RecoveryPoint> Create(zorv::UUID const& endpointId,
                                             std::vector<zorv::UUID> const& imageIds,
                                             zorv::UUID const& nodeId, Attributes const& attributes,
                                             google::protobuf::Timestamp const& snapshotTime,
                                             zorv::UUID const& recoveryPointId = zorv::UUID::null);
    // Every point of a recovery set; node_id is always sent.
    zorv::ex::expected<zorv::proto::repository::DeleteResponse> DeleteAll(
        zorv::UUID const& endpointId, zorv::UUID const& nodeId);
    // node_id only when not null.
    zorv::ex::expected<zorv::proto::repository::DeleteResponse> Delete(
        zorv::UUID const& recoveryPointId, zorv::UUID const& nodeId);
    zorv::ex::expected<zorv::proto::repository::RecoveryPointLock> Lock(
        zorv::UUID const& recoveryPointId, zorv::UUID const& nodeId,
        zorv::UUID const& lockId = zorv::UUID::null);
    zorv::ex::expected<void> Unlock(zorv::UUID const& recoveryPointId, zorv::UUID const& lockId,
                                    zorv::UUID const& nodeId);
    zorv::ex::expected<zorv::proto::repository::QueryResponse> Query(
        zorv::UUID const& recoveryPointId, zorv::UUID const& nodeId);
    zorv::ex::expected<bool> SetExists(zorv::UUID const& nodeId, zorv::UUID const& endpointId);
    zorv::ex::expected<void> InspectSet(zorv::UUID const& nodeId, zorv::UUID const& endpointId,
                                        bool fixProblems);
    zorv::ex::expected<std::vector<zorv::UUID>> ListRecoverySets(zorv::UUID const& nodeId);
    zorv::ex::expected<zorv::proto::HealthCheckResponse> GetHealth();
    zorv::ex::expected<void> Refresh(std::vector<zorv::UUID> const& nodeIds);

    // Reads the List stream to its end under a watchdog; no deadline and no metadata. A server
    // that knows no such machine (its message, or an http 404) yields the points received so
    // far, unsorted. Throws zorv::Interruptible::Exception when the calling thread is
    // interrupted while reading.
    zorv::ex::expected<std::vector<RecoveryPoint>> List(
        zorv::UUID const& nodeId, zorv::UUID const& endpointId,
        std::optional<google::protobuf::FieldMask> const& mask = std::nullopt,
        PointListSort sort = PointListSort::None);

private:
    using Stub = zorv::proto::repository::Repository::Stub;
};

namespace zorv {

// The point's "machine_name" attribute, else "endpoint_id_" and its endpoint id (with a
// warning naming the attributes it has).
std::string machineName(proto::repository::RecoveryPoint const& point);

} // namespace zorv
