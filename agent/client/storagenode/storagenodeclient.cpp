#include "client/storagenode/storagenodeclient.h"

#include "client/storagenode/credentials.h"

using namespace std::chrono_literals;
namespace sn = zorv::proto::storagenode;
using zorv::ex::expected;

namespace {

// Every call that changes credentials shares one method name and so one deadline knob.
constexpr char kUpdateCredentials[] = "update_credentials";
constexpr std::chrono::minutes kDefault{5};

template <typename Response>
expected<void> nothing(expected<Response> const& result) {
    if (!result) return result.error();
    return {};
}

} // namespace

StorageNodeClient::StorageNodeClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

expected<zorv::UUID> StorageNodeClient::Create(Node const& node) {
    auto result = clientCall(&Stub::Create, "create", kDefault,
                             [&](sn::CreateRequest& request) { *request.mutable_node() = node; });
    if (!result) return result.error();
    if (!result->has_node_id()) return zorv::UUID::null;
    return zorv::UUID(result->node_id());
}

expected<void> StorageNodeClient::Delete(zorv::UUID const& nodeId) {
    return nothing(clientCall(&Stub::Delete, "delete", kDefault, [&](sn::DeleteRequest& request) {
        *request.mutable_node_id() = nodeId;
    }));
}

expected<StorageNodeClient::Node> StorageNodeClient::Query(
    zorv::UUID const& nodeId, std::optional<zorv::UUID> const& machineId) {
    auto result = clientCall(&Stub::Query, "query", kDefault, [&](sn::QueryRequest& request) {
        *request.mutable_node_id() = nodeId;
        if (machineId) *request.mutable_machine_id() = *machineId;
    });
    if (!result) return result.error();
    return result->node();
}

expected<std::vector<StorageNodeClient::Node>> StorageNodeClient::List() {
    auto result = clientCall(&Stub::List, "list", kDefault);
    if (!result) return result.error();
    return std::vector<Node>(result->nodes().begin(), result->nodes().end());
}

expected<void> StorageNodeClient::Update(sn::UpdateRequest const& request) {
    return nothing(clientCall(&Stub::Update, kUpdateCredentials, kDefault, request));
}

expected<void> StorageNodeClient::AddCredentials(zorv::UUID const& nodeId,
                                                 Credentials::Scope scope,
                                                 Credentials const& credentials,
                                                 Credentials const& newCredentials) {
    sn::UpdateCredentialsRequest request;
    *request.mutable_node_id() = nodeId;
    auto* add = request.mutable_add_credentials();
    *add->mutable_credentials() = zorv::encryption::toProto(credentials);
    *add->mutable_new_credentials() = zorv::encryption::toProto(newCredentials);
    switch (scope) {
    case Credentials::Scope::Master:
        add->set_scope(sn::UpdateCredentialsRequest::SCOPE_MASTER);
        break;
    case Credentials::Scope::Meta:
        add->set_scope(sn::UpdateCredentialsRequest::SCOPE_METADATA);
        break;
    default:
        throw zorv::Error(make_error_code(zorv::proto::errc::BAD_PARAMETER),
                          "Must specify scope on credentials", zorv::proto::Error::SEV_ERROR);
    }
    return nothing(clientCall(&Stub::UpdateCredentials, kUpdateCredentials, kDefault, request));
}

expected<void> StorageNodeClient::ChangeCredentials(zorv::UUID const& nodeId,
                                                    Credentials const& oldCredentials,
                                                    Credentials const& newCredentials) {
    return nothing(clientCall(&Stub::UpdateCredentials, kUpdateCredentials, kDefault,
                              [&](sn::UpdateCredentialsRequest& request) {
                                  *request.mutable_node_id() = nodeId;
                                  auto* change = request.mutable_change_credentials();
                                  *change->mutable_old_credentials() =
                                      zorv::encryption::toProto(oldCredentials);
                                  *change->mutable_new_credentials() =
                                      zorv::encryption::toProto(newCredentials);
                              }));
}

expected<void> StorageNodeClient::DeleteCredentials(zorv::UUID const& nodeId,
                                                    Credentials const& oldCredentials) {
    return nothing(clientCall(&Stub::UpdateCredentials, kUpdateCredentials, kDefault,
                              [&](sn::UpdateCredentialsRequest& request) {
                                  *request.mutable_node_id() = nodeId;
                                  *request.mutable_delete_credentials()->mutable_old_credentials() =
                                      zorv::encryption::toProto(oldCredentials);
                              }));
}

expected<zorv::proto::HealthCheckResponse::ServingStatus> StorageNodeClient::GetHealth() {
    auto result = clientCall(&Stub::Check, "check", std::chrono::seconds(120));
    if (!result) return result.error();
    return result->status();
}

expected<sn::GetStatusResponse> StorageNodeClient::GetStatus(zorv::UUID const& nodeId) {
    return clientCall(&Stub::GetStatus, "get_status", std::chrono::seconds(120),
                      [&](sn::GetStatusRequest& request) { *request.mutable_node_id() = nodeId; });
}

expected<StorageNodeClient::Config> StorageNodeClient::GetConfig() {
    auto result = clientCall(&Stub::GetConfig, "get_config", std::chrono::minutes(2));
    if (!result) return result.error();
    return result->config();
}

expected<void> StorageNodeClient::SetConfig(Config const& config) {
    return nothing(clientCall(&Stub::SetConfig, "set_config", std::chrono::minutes(2),
                              [&](sn::SetConfigRequest& request) {
                                  *request.mutable_config() = config;
                              }));
}
