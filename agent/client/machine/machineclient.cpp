#include "client/machine/machineclient.h"

using namespace std::chrono_literals;

MachineClient::MachineClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

zorv::ex::expected<zorv::proto::machine::RefreshResponse> MachineClient::refresh(
    zorv::MachineIdentifier const& machine) {
    return clientCall(&Stub::Refresh, "refresh", 1min,
                      [&](zorv::proto::machine::RefreshRequest& request) {
                          *request.mutable_machine_info()->mutable_id() = machine.toProto();
                      });
}

zorv::ex::expected<void> MachineClient::setLogLevel(std::string const& level) {
    auto result = clientCall(&Stub::SetConfig, "set_config", 1min,
                             [&](zorv::proto::machine::SetConfigRequest& request) {
                                 request.set_log_level(level);
                             });
    if (!result) return result.error();
    return {};
}
