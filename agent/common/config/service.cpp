#include "common/config/service.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/config.h"
#include "os/log/log.h"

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

namespace {

bool v6Address(std::string const& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// An IPv6 address written without brackets and without a port ("::1", "fe80::1%eth0"). One
// whose last group could as well be a port after an address ("::1:8080", read as ::1 port 8080
// or as ::1:8080 alone) is none: it is left to be refused, never dialled on a guess.
bool bareV6(std::string const& host) {
    std::string const address = host.substr(0, host.find('%'));
    if (!v6Address(address)) return false;
    auto const last = address.rfind(':');
    std::string const tail = address.substr(last + 1);
    bool const portLike = !tail.empty() && tail.size() <= 5 && tail.front() != '0' &&
                          tail.find_first_not_of("0123456789") == std::string::npos && std::stoi(tail) <= 65535;
    return !(portLike && v6Address(address.substr(0, last)));
}

}  // namespace

std::string formatAddress(std::string const& host, int port) {
    // A target of gRPC's own forms names its port or needs none ("dns:///HOST:PORT",
    // "ipv4:A:PORT,B:PORT", "unix:PATH"): a port added to it would be read as part of it.
    for (char const* scheme : {"dns:", "ipv4:", "ipv6:", "unix:", "unix-abstract:"})
        if (host.rfind(scheme, 0) == 0) return host;
    // Another scheme, a list without one, or a space is no host a port could follow: kept as
    // written, so that the refusal of the address names what the user wrote.
    if (host.find("://") != std::string::npos || host.find_first_of(", \t\r\n") != std::string::npos) return host;
    auto bracket = host.rfind(']');
    auto colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon == std::string::npos) return fmt::format("{}:{}", host, port);
    // A bare IPv6 address ("::", "::1") carries no port: its colons are the address's own, and
    // without brackets gRPC would read it as a host without a port (443).
    if (bracket == std::string::npos && host.find(':', colon + 1) != std::string::npos)
        return bareV6(host) ? fmt::format("[{}]:{}", host, port) : host;
    return host;
}

std::string listenAddress(Service service) { return formatAddress("0.0.0.0", servicePort(service)); }

namespace {

bool loopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as a dotted quad.
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

std::string serverListenAddress(Service service, bool tls) {
    char const* host = std::getenv("__ZORV_LISTEN_HOST");
    if (!host || !*host) return tls ? listenAddress(service) : formatAddress("127.0.0.1", servicePort(service));
    std::string const address = formatAddress(host, servicePort(service));
    if (!tls) {
        // The host part alone: an address given with its port keeps it.
        std::string name = host;
        auto const bracket = name.rfind(']');
        auto const colon = name.rfind(':');
        if (bracket != std::string::npos) name = name.substr(0, bracket + 1);
        else if (colon != std::string::npos && name.find(':') == colon) name = name.substr(0, colon);
        if (!loopbackHost(name))
            zorv::log::impl(4, false, "Serving without TLS beyond the loopback interface: every caller from another "
                                "host that reaches this address may make every call that does not act on this "
                                "machine",
                      "address", address);
    }
    return address;
}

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
