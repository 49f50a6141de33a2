#include "client/refresh/refreshclient.h"

#include <chrono>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv {

using Hello = proto::refresh::SetStorageNodeRecoveryPoint::Hello;

RefreshClient::RefreshClient() : GRPCClient(proto::channel(Service::Refresh)) {}

bool RefreshClient::directorConfigured() { return !StartupConfig::instance()->directorAddress.empty(); }

ex::expected<void> RefreshClient::SetStorageNodeRecoveryPoints(
    UUID const& storageNodeId, std::vector<proto::repository::RecoveryPoint> const& points,
    Action action) {
    auto number = static_cast<int>(action);
    if (number < 0 || number > 4) {
        Error error(proto::make_error_code(proto::errc::BAD_PARAMETER), "Invalid action",
                    proto::Error::SEV_ERROR);
        error.details()["actual"] = std::to_string(number);
        throw error;
    }
    auto sentAction = static_cast<Hello::Action>(number + 1);
    auto nodeText = to_string(storageNodeId);
    log::impl(6, false, "Sending refreshed storage node recovery points", "storage_node_id",
              nodeText, "recovery_point_count", points.size(), "action",
              Hello::Action_Name(sentAction));

    auto context = makeContext("set_storage_node_recovery_points", std::chrono::minutes(30));
    auto start = std::chrono::steady_clock::now();
    proto::refresh::SetStorageNodeRecoveryPointsResponse response;
    auto writer = stub->SetStorageNodeRecoveryPoints(context.get(), &response);

    auto* config = StartupConfig::instance();
    proto::refresh::SetStorageNodeRecoveryPoint message;
    auto* hello = message.mutable_hello();
    *hello->mutable_node_hello()->mutable_service_node_id() = config->serviceNodeId;
    *hello->mutable_node_hello()->mutable_tenant_id() = config->tenantId.get();
    *hello->mutable_storage_node_id() = storageNodeId;
    hello->set_action(sentAction);
    // A broken stream ends the writing; the final status tells why.
    if (writer->Write(message)) {
        for (auto const& point : points) {
            *message.mutable_recovery_point() = point;
            if (!writer->Write(message)) break;
        }
    }
    writer->WritesDone();
    grpc::Status status = writer->Finish();

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    log::impl(8, false, "Time for RefreshClient::SetStorageNodeRecoveryPoints", "seconds", seconds,
              "storage_node_id", nodeText, "recovery_point_count", points.size(), "status",
              status.error_message());
    if (status.ok()) return {};
    return Error(status, *context);
}

} // namespace zorv
