#pragma once

// The agent's caller of its site leader's Scheduler: Register, which answers the peer address
// the agent keeps with its connection to the leader. Include only where gRPC is used.

#include <memory>
#include <string>

#include "client/grpc/grpcclient.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "scheduler.grpc.pb.h"

class SchedulerClient : public zorv::proto::GRPCClient<zorv::proto::scheduler::Scheduler> {
public:
    explicit SchedulerClient(std::shared_ptr<grpc::ChannelInterface> channel);

    // The response's peer_address, possibly empty.
    zorv::ex::expected<std::string> Register(zorv::UUID const& id,
                                             std::string const& targetNameOverride);

private:
    using Stub = zorv::proto::scheduler::Scheduler::Stub;
};
