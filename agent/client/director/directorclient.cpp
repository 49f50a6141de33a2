#include "client/director/directorclient.h"

#include <algorithm>
#include <mutex>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/log/log.h"
#include "os/sysinfo.h"
#include "os/version.h"

using namespace std::chrono_literals;
namespace dir = zorv::proto::director;
namespace net = zorv::proto::network;
using zorv::ex::expected;

namespace zorv::director {

namespace {
std::mutex g_factsMutex;
PlatformFacts g_facts;
} // namespace

void setPlatformFacts(PlatformFacts facts) {
    std::lock_guard lock(g_factsMutex);
    g_facts = std::move(facts);
}

PlatformFacts platformFacts() {
    std::lock_guard lock(g_factsMutex);
    return g_facts;
}

bool ranksBefore(net::Interface const& a, net::Interface const& b) {
    if (a.interface_type() != b.interface_type()) return a.interface_type() > b.interface_type();
    bool const aUp = a.status() == net::Interface::UP, bUp = b.status() == net::Interface::UP;
    if (aUp != bUp) return aUp;
    bool const aGw = a.gateways_size() > 0, bGw = b.gateways_size() > 0;
    if (aGw != bGw) return aGw;
    if (a.speed() != b.speed()) {
        if (a.speed() == 0 || b.speed() == 0) return a.speed() != 0;
        return a.speed() > b.speed();
    }
    return a.name() < b.name();
}

// Fixed for this platform.
bool isAgentDeployType() { return true; }
bool supportHyperVHostBackup() { return false; }

Capabilities backupAgentCapabilities() {
    Capabilities list{dir::RegisterRequest::MACHINE};
    if (systeminformation::hyperVRoleStatus() == systeminformation::Installed) {
        list.push_back(dir::RegisterRequest::HYPERV_MANAGEMENT);
        list.push_back(dir::RegisterRequest::HYPERV_RESTORE);
        if (supportHyperVHostBackup()) list.push_back(dir::RegisterRequest::HYPERV_HOST_BACKUP);
    }
    if (isAgentDeployType()) list.push_back(dir::RegisterRequest::LOCAL_BACKUP);
    return list;
}

Capabilities capabilities() {
    switch (zorv::proto::defaultService()) {
    case Service::Agent:
        return {dir::RegisterRequest::MACHINE,          dir::RegisterRequest::REPLICATION,
                dir::RegisterRequest::RETENTION,        dir::RegisterRequest::SCHEDULER,
                dir::RegisterRequest::PELLQYRE_STORAGE, dir::RegisterRequest::VFS,
                dir::RegisterRequest::VMWARE_HOST_BACKUP, dir::RegisterRequest::VMWARE_RESTORE,
                dir::RegisterRequest::VSPHERE_MANAGEMENT};
    case Service::Backup:
        return backupAgentCapabilities();
    case Service::Restore:
        return {dir::RegisterRequest::LOCAL_RESTORE, dir::RegisterRequest::MACHINE};
    case Service::Marlode:
        return {dir::RegisterRequest::MACHINE, dir::RegisterRequest::MARLODE_STORAGE,
                dir::RegisterRequest::VFS};
    default:
        return {};
    }
}

} // namespace zorv::director

DirectorClient::DirectorClient() : DirectorClient(zorv::proto::channel(Service::Director)) {}

DirectorClient::DirectorClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

namespace {

void fillRequest(dir::RegisterRequest& request, zorv::UUID const& id, std::string const& hostname,
                 DirectorClient::Ports const& ports) {
    namespace si = zorv::systeminformation;
    auto* config = zorv::StartupConfig::instance();

    *request.mutable_id() = id;
    request.set_hostname(hostname);
    *request.mutable_product_version() = zorv::Version::qyreCurrent();
    auto const os = si::os();
    request.set_os_type(os && *os == si::Windows ? dir::RegisterRequest::WINDOWS
                                                 : dir::RegisterRequest::LINUX);
    for (auto capability : zorv::director::capabilities()) request.add_capabilities(capability);
    auto const& registration = config->siteRegistrationToken;
    request.set_site_registration_id(std::string(registration.begin(), registration.end()));
    request.set_device_id(config->deviceId);

    auto const facts = zorv::director::platformFacts();
    if (facts.hypervisorInfo) *request.mutable_hypervisor_info() = facts.hypervisorInfo();
    for (auto const& [service, port] : ports) {
        auto* entry = request.add_services();
        entry->set_service(static_cast<zorv::proto::service::Service>(service));
        entry->set_port(port);
    }
    if (facts.networkInterfaces) {
        auto interfaces = facts.networkInterfaces();
        std::sort(interfaces.begin(), interfaces.end(), zorv::director::ranksBefore);
        for (auto& interface : interfaces) *request.add_interfaces() = std::move(interface);
    }

    auto* details = request.mutable_os_details();
    details->set_name(si::osVersion());
    if (auto kernel = si::osKernelVersion()) *details->mutable_kernel_version() = *kernel;
    if (auto type = si::osType()) {
        switch (*type) {
        case si::Server: details->set_basic_class(dir::OperatingSystemDetails::SERVER); break;
        case si::Workstation:
            details->set_basic_class(dir::OperatingSystemDetails::WORKSTATION);
            break;
        case si::Agnostic: details->set_basic_class(dir::OperatingSystemDetails::AGNOSTIC); break;
        }
    }
}

} // namespace

expected<dir::RegisterResponse> DirectorClient::Register(zorv::UUID const& id,
                                                         std::string const& hostname,
                                                         Ports const& ports) {
    zorv::log::impl(7, false, "Registering with Director", "id", id, "hostname", hostname);
    auto context = makeContext("register", 2min);
    // Built after the context: a probe that throws reaches the caller before any call.
    dir::RegisterRequest request;
    fillRequest(request, id, hostname, ports);
    return clientCallImpl(&Stub::Register, std::optional<std::string>("register"), context,
                          request);
}

expected<void> DirectorClient::Heartbeat(zorv::UUID const& id) {
    auto result = clientCall(&Stub::Heartbeat, "heartbeat", 5s,
                             [&](dir::HeartbeatRequest& request) { *request.mutable_id() = id; });
    if (!result) return result.error();
    return {};
}
