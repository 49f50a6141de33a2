#pragma once

// The caller of the Hyper-V management service's Refresh, through which the Machine service
// refreshes the record of a virtual machine other than this agent. Include only where gRPC is
// used.

#include <memory>

#include "client/grpc/grpcclient.h"
#include "client/machineid/machineidentifier.h"
#include "hyperv.grpc.pb.h"
#include "os/errors/expected.h"

class HyperVClient : public zorv::proto::GRPCClient<zorv::proto::hyperv::HyperV> {
public:
    // The Machine service hands in zorv::proto::channel(Service::HyperV).
    explicit HyperVClient(std::shared_ptr<grpc::ChannelInterface> channel);

    zorv::ex::expected<zorv::proto::hyperv::RefreshResponse> refreshVirtualMachineInfo(
        zorv::MachineIdentifier const& machine);

private:
    using Stub = zorv::proto::hyperv::HyperV::Stub;
};
