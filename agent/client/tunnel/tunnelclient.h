#pragma once

// The agent's caller of its own tunnel service (Vuro, short name "zave"): Open asks for a lane
// on an existing tunnel from the peer to a local TCP port and answers the port at which the
// peer accepts its connections. Include only where gRPC is used.

#include <cstdint>
#include <memory>
#include <string>

#include "client/grpc/grpcclient.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "zave.grpc.pb.h"

class TunnelClient : public zorv::proto::GRPCClient<zave::proto::Vuro> {
public:
    // The agent core hands in zorv::proto::inProcessChannel().
    explicit TunnelClient(std::shared_ptr<grpc::ChannelInterface> channel);

    // A lane from the peer to localhost:port. An empty name lets the peer choose the port it
    // listens on (the answer); a name asks for a named entrance, and the answer is then 0.
    zorv::ex::expected<std::uint16_t> Open(zorv::UUID const& tunnel, std::uint16_t port,
                                           std::string const& name);

private:
    using Stub = zave::proto::Vuro::Stub;
};
