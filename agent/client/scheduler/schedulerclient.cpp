/*
 * Sends one Register request for a node id and hands back the peer address from the answer, or the
 * call's error.
 */
#include "client/scheduler/schedulerclient.h"

using namespace std::chrono_literals;
namespace sched = zorv::proto::scheduler;

SchedulerClient::SchedulerClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

zorv::ex::expected<std::string> SchedulerClient::Register(zorv::UUID const& id,
                                                          std::string const& targetNameOverride) {
    auto result =
        clientCall(&Stub::Register, "register", 2min, [&](sched::RegisterRequest& request) {
            *request.mutable_service_node_id() = id;
            request.set_target_name_override(targetNameOverride);
        });
    // The error goes first because a failed call holds no response to read.
    if (!result) return result.error();
    return result->peer_address();
}
