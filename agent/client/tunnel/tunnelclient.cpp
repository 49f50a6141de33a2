#include "client/tunnel/tunnelclient.h"

using namespace std::chrono_literals;

TunnelClient::TunnelClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

zorv::ex::expected<std::uint16_t> TunnelClient::Open(zorv::UUID const& tunnel,
                                                     std::uint16_t port,
                                                     std::string const& name) {
    auto result = clientCall(&Stub::Open, "open", 30s, [&](zave::proto::OpenRequest& request) {
        request.set_tunnel_id(to_string(tunnel));
        auto* lane = request.mutable_lane();
        auto* endpoint = lane->mutable_endpoint();
        endpoint->set_host("localhost");
        endpoint->set_port(port);
        if (!name.empty()) lane->set_remote_name(name);
    });
    if (!result) return result.error();
    return static_cast<std::uint16_t>(result->remote_port());
}
