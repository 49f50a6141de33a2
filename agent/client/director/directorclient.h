#pragma once

// The agent's caller of the management service's Director: Register announces the agent (its
// identity, platform facts, capabilities and the ports of its tunnelled services) and Heartbeat
// says it is alive. One call per operation, no retries. Include only where gRPC is used.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/grpc/grpcclient.h"
#include "common/config/service.h"
#include "director.grpc.pb.h"
#include "os/errors/expected.h"
#include "os/uuid.h"

namespace zorv::director {

using Capability = zorv::proto::director::RegisterRequest_Capability;
using Capabilities = std::vector<Capability>;

// The list follows the process's service identity (zorv::proto::defaultService()).
Capabilities capabilities();
Capabilities backupAgentCapabilities();
bool isAgentDeployType();
bool supportHyperVHostBackup();

// The platform probes Register reports, filled by the agent core at start-up. An empty
// function leaves its field out (hypervisor) or empty (interfaces).
struct PlatformFacts {
    std::function<zorv::proto::HypervisorInfo()> hypervisorInfo;
    // In any order: Register ranks them itself.
    std::function<std::vector<zorv::proto::network::Interface>()> networkInterfaces;
};
void setPlatformFacts(PlatformFacts facts);
PlatformFacts platformFacts();

// Strict ranking of interfaces, best first: higher type value, then up before not up, then
// with gateways, then a known higher speed (0 is unknown), then by name.
bool ranksBefore(zorv::proto::network::Interface const& a,
                 zorv::proto::network::Interface const& b);

} // namespace zorv::director

class DirectorClient : public zorv::proto::GRPCClient<zorv::proto::director::Director> {
public:
    using Ports = std::vector<std::pair<Service, std::uint16_t>>;

    // The shared channel of the Director service.
    DirectorClient();
    explicit DirectorClient(std::shared_ptr<grpc::ChannelInterface> channel);

    zorv::ex::expected<zorv::proto::director::RegisterResponse> Register(
        zorv::UUID const& id, std::string const& hostname, Ports const& ports);
    zorv::ex::expected<void> Heartbeat(zorv::UUID const& id);

private:
    using Stub = zorv::proto::director::Director::Stub;
};
