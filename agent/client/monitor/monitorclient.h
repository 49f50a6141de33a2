#pragma once

// The control tool's client of the agent's Monitor service: reads the sample stream and hands
// each sample, as JSON, to a callback. Include only where gRPC is used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/grpc/grpcclient.h"
#include "monitor.grpc.pb.h"
#include "os/errors/expected.h"

namespace google::protobuf {
class Struct;
}

class MonitorClient : public zorv::proto::GRPCClient<zorv::proto::monitor::Monitor> {
public:
    explicit MonitorClient(std::shared_ptr<grpc::ChannelInterface> channel);

    // Reads until the stream ends or the callback answers false; a non-OK end is the error.
    zorv::ex::expected<void> Start(std::chrono::milliseconds const& period,
                                   std::function<bool(nlohmann::json const&)> callback,
                                   std::int64_t limit);
};

namespace zorv::monitor {
// A structure as JSON: every number a floating-point number.
nlohmann::json toJSON(google::protobuf::Struct const& data);
} // namespace zorv::monitor
