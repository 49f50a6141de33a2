#include "client/hyperv/hypervclient.h"

using namespace std::chrono_literals;

HyperVClient::HyperVClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

zorv::ex::expected<zorv::proto::hyperv::RefreshResponse> HyperVClient::refreshVirtualMachineInfo(
    zorv::MachineIdentifier const& machine) {
    return clientCall(&Stub::Refresh, "refresh", 1min,
                      [&](zorv::proto::hyperv::RefreshRequest& request) {
                          *request.mutable_machine_info()->mutable_id() = machine.toProto();
                      });
}
