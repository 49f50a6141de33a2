#pragma once

// The caller of the Machine service's Refresh, with which the agent asks its own Machine
// service to refresh a machine's record. Include only where gRPC is used.

#include <memory>
#include <string>

#include "client/grpc/grpcclient.h"
#include "client/machineid/machineidentifier.h"
#include "machine.grpc.pb.h"
#include "os/errors/expected.h"

class MachineClient : public zorv::proto::GRPCClient<zorv::proto::machine::Machine> {
public:
    // The agent core hands in zorv::proto::channel(Service::Machine).
    explicit MachineClient(std::shared_ptr<grpc::ChannelInterface> channel);

    zorv::ex::expected<zorv::proto::machine::RefreshResponse> refresh(
        zorv::MachineIdentifier const& machine);
    // SetConfig with the log level alone; the update channel stays as it is.
    zorv::ex::expected<void> setLogLevel(std::string const& level);

private:
    using Stub = zorv::proto::machine::Machine::Stub;
};
