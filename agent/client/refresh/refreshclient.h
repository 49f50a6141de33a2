#pragma once

// Reports the recovery points a storage node holds to the director's refresh service, one
// client-streaming call per report. Include only where gRPC is used.

#include <vector>

#include "client/grpc/grpcclient.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "refresh.grpc.pb.h"
#include "repository.pb.h"

namespace zorv {

class RefreshClient : public proto::GRPCClient<proto::refresh::Refresh> {
public:
    // Sent as the hello's action one higher; ACTION_UNSPECIFIED is never sent.
    enum class Action : int {
        RefreshNode = 0,
        Create = 1,
        Delete = 2,
        Update = 3,
        RefreshMachine = 4,
    };

    RefreshClient();

    // Whether there is a refresh service to report to: it is the director's, reached through
    // the director's address. An agent without one (local backups only) reports nothing.
    static bool directorConfigured();

    // All points travel in one call, in vector order. Throws BAD_PARAMETER for an action
    // outside 0 to 4; a failed call is returned, not logged.
    ex::expected<void> SetStorageNodeRecoveryPoints(
        UUID const& storageNodeId, std::vector<proto::repository::RecoveryPoint> const& points,
        Action action);
};

} // namespace zorv
