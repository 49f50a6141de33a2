#pragma once

// Service identities, their ports and the addresses servers listen on and clients dial.

#include <cstdint>
#include <string>
#include <vector>

// Numbered as zorv.proto.service.Service, so the numbers can cross the wire as they are.
enum class Service : std::int32_t {
    SERVICE_UNSPECIFIED = 0,
    Agent = 1,
    Backup = 2,
    CA = 3,
    Collectd = 4,
    Director = 5,
    Machine = 6,
    Maintenance = 7,
    Replication = 8,
    Repository = 9,
    Retention = 10,
    Restore = 11,
    Scheduler = 12,
    Storage = 13,
    VDDK = 14,
    VFS = 15,
    vSphere = 16,
    WinRM = 17,
    Marlode = 18,
    Super = 19,
    Tunnel = 20,
    HyperV = 21,
    Convert = 22,
    EventQueue = 23,
    Consolidate = 24,
    Ravel = 25,
    Refresh = 26,
};

namespace zorv::proto {

// The identity of this process; set once by start-up before any channel is made.
extern Service g_defaultService;

Service defaultService();
void setDefaultService(Service service);

// True for the services whose endpoints come from service discovery.
bool isDiscoveredService(Service service);

// The value of the port variable, read with std::stoi semantics, or the default when unset.
int getPort(char const* variable, int defaultPort);

// Throws std::runtime_error for Super and for services without a port.
int servicePort(Service service);

// The port of the director's HTTPS endpoints: 443 unless __ZORV_DIRECTOR_HTTPS_PORT says
// otherwise; used where DIRECTOR_ADDRESS names no port.
int directorHttpsPort();

// host:port, unless the host already carries a port; an IPv6 address without brackets gets them
// ("::1" gives "[::1]:port"). What cannot take a port (another scheme, a list without "ipv4:" or
// "ipv6:", an IPv6 address whose last group reads as a port too, "::1:8080") comes back as
// written, for the plain route's reader to refuse by its own name.
std::string formatAddress(std::string const& host, int port);
std::string listenAddress(Service service);
// Where an agent program's server listens: the host __ZORV_LISTEN_HOST names, else every
// interface with TLS and the loopback interface without it (a server without TLS cannot tell
// its callers apart, so by default only this machine reaches it; a warning says when
// __ZORV_LISTEN_HOST opens it wider).
std::string serverListenAddress(Service service, bool tls);
std::string connectAddress(Service service);

std::string name(Service service);
std::string defaultName();

// The node that serves the service: Scheduler, vSphere or the agent.
Service serviceNode(Service const& service);

} // namespace zorv::proto

std::vector<Service> tunneledServices();
