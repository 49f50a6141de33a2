#include "common/config/service.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/config.h"

namespace zorv::proto {

Service g_defaultService = Service::Agent;

Service defaultService() { return g_defaultService; }

void setDefaultService(Service service) { g_defaultService = service; }

bool isDiscoveredService(Service service) {
    return service == Service::CA || service == Service::Tunnel ||
           service == Service::EventQueue || service == Service::Refresh;
}

int getPort(char const* variable, int defaultPort) {
    char const* value = std::getenv(variable);
    if (!value) return defaultPort;
    return std::stoi(value, nullptr, 10);
}

int servicePort(Service service) {
    switch (service) {
    case Service::Agent:
    case Service::Backup:
    case Service::Machine:
    case Service::Maintenance:
    case Service::Repository:
    case Service::Restore:
    case Service::Storage:
    case Service::Marlode:
    case Service::Tunnel:
    case Service::Consolidate:
    case Service::Ravel:
        return getPort("__ZORV_NATIVE_PORT", 40051);
    case Service::CA:
        return getPort("__ZORV_CA_PORT", 443);
    case Service::Director:
        return getPort("__ZORV_DIRECTOR_PORT", 40048);
    case Service::Scheduler:
        return getPort("__ZORV_SCHEDULER_PORT", 40052);
    case Service::vSphere:
        return getPort("__ZORV_VSPHERE_PORT", 40053);
    case Service::HyperV:
        return getPort("__ZORV_HYPERV_PORT", 40051);
    case Service::Convert:
        return getPort("__ZORV_CONVERT_PORT", 40051);
    case Service::EventQueue:
        return getPort("__ZORV_EVENTQUEUE_PORT", 443);
    case Service::Refresh:
        return getPort("__ZORV_REFRESH_PORT", 40058);
    case Service::Super:
        throw std::runtime_error("No port for super service");
    default:
        throw std::runtime_error("Invalid service passed to servicePort()");
    }
}

int directorHttpsPort() { return getPort("__ZORV_DIRECTOR_HTTPS_PORT", 443); }

std::string formatAddress(std::string const& host, int port) {
    auto bracket = host.rfind(']');
    auto colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon == std::string::npos) return fmt::format("{}:{}", host, port);
    return host;
}

std::string listenAddress(Service service) { return formatAddress("0.0.0.0", servicePort(service)); }

std::string connectAddress(Service service) {
    if (isDiscoveredService(service)) {
        auto* config = StartupConfig::instance();
        auto endpoint = config->serviceDiscovery.endpoint(service);
        if (endpoint) return endpoint->toString();
        // Without a director there is no address at all: the caller is told so, as it always
        // was (callers fall back or fail on it).
        if (config->directorAddress.empty()) throw endpoint.error();
        // Without a discovered endpoint the director itself serves these.
        return formatAddress(config->directorAddress, servicePort(service));
    }
    return formatAddress("localhost", servicePort(service));
}

std::string name(Service service) {
    switch (service) {
    case Service::Backup:
        return "backup";
    case Service::Director:
        return "director";
    case Service::Restore:
        return "recovery";
    case Service::Marlode:
        return "marlode";
    default:
        return defaultName();
    }
}

std::string defaultName() {
    switch (defaultService()) {
    case Service::Backup:
        return "backup";
    case Service::Restore:
        return "recovery";
    case Service::Marlode:
        return "marlode";
    default:
        return "backend";
    }
}

Service serviceNode(Service const& service) {
    if (service == Service::Scheduler || service == Service::vSphere) return service;
    return Service::Agent;
}

} // namespace zorv::proto

std::vector<Service> tunneledServices() {
    if (zorv::proto::defaultService() == Service::Agent)
        return {Service::Agent, Service::Scheduler, Service::vSphere};
    return {Service::Agent};
}
