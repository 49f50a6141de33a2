/*
 * Builds one record per interface name from the address list of getifaddrs, which has an entry for
 * each address. The first usable address of an interface triggers the queries for its flags, kind,
 * speed and gateways; each one adds to its addresses, and a second pass fills in the MACs. Failed
 * flag and hardware queries throw, while an unavailable speed, route table or resolver only leaves
 * its field empty. The finished records can then be sorted with operator< and turned into protobuf
 * messages.
 */
#include "os/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "network.pb.h"
#include "os/errors/error.h"

namespace zorv::network {

namespace {

int openHandle() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    return fd;
}

// One socket for every query, open until the process exits; a failed open is tried again.
int handle() {
    static std::mutex mutex;
    static int fd = -1;
    // The lock covers only the opening of the socket; the callers' ioctl calls run outside it.
    std::lock_guard lock(mutex);
    if (fd < 0) fd = openHandle();
    return fd;
}

void copyName(char* to, std::string const& name) {
    // IFNAMSIZ counts the terminator, so at most 15 of its 16 bytes are taken from the name.
    std::size_t const n = std::min<std::size_t>(name.size(), IFNAMSIZ - 1);
    std::memcpy(to, name.data(), n);
    to[n] = '\0';
}

// Returns the whole record because the answer lies in a union, and the request decides which
// member is valid: ifr_flags for SIOCGIFFLAGS, ifr_hwaddr for SIOCGIFHWADDR. Within this namespace
// the bare name means this wrapper, so the system call needs its leading colons.
ifreq ioctl(std::string const& name, unsigned long request) {
    ifreq record;
    std::memset(&record, 0, sizeof record);
    record.ifr_addr.sa_family = AF_INET;
    copyName(record.ifr_name, name);
    if (::ioctl(handle(), request, &record) != 0) throw lastError("", proto::Error::SEV_ERROR);
    return record;
}

// A default-constructed Address stands for "not an IP address". interfaces() compares against it
// to pass over entries of other families, such as the link-layer ones getifaddrs also lists.
Interface::Address address(sockaddr const* socketAddress) {
    if (!socketAddress || (socketAddress->sa_family != AF_INET && socketAddress->sa_family != AF_INET6))
        return Interface::Address();
    char host[1025];
    // The length must be that of the family's own structure: 16 bytes for sockaddr_in, 28 for
    // sockaddr_in6.
    socklen_t const length = socketAddress->sa_family == AF_INET ? 16 : 28;
    // NI_NUMERICHOST avoids a name lookup and yields text that make_address can parse.
    if (::getnameinfo(socketAddress, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        throw lastError("", proto::Error::SEV_ERROR);
    return boost::asio::ip::make_address(host);
}

std::optional<std::int32_t> speed(std::string const& name) {
    ethtool_cmd command;
    std::memset(&command, 0, sizeof command);
    command.cmd = ETHTOOL_GSET;
    ifreq record;
    std::memset(&record, 0, sizeof record);
    copyName(record.ifr_name, name);
    // The kernel reads the command and writes its answer through this pointer, so command has to
    // live until the call returns.
    record.ifr_data = reinterpret_cast<char*>(&command);
    // Not an error: interfaces without a link speed, such as loopback, may refuse this request.
    if (::ioctl(handle(), SIOCETHTOOL, &record) != 0) return std::nullopt;
    // The speed comes in two 16-bit halves: 100000 arrives as speed_hi 1 and speed 34464, and
    // 65536 + 34464 restores it.
    auto const value = (static_cast<std::uint32_t>(command.speed_hi) << 16) | command.speed;
    return static_cast<std::int32_t>(value);
}

std::vector<Interface::Address> gatewaysOf(std::string const& name) {
    std::ifstream table("/proc/net/route");
    if (!table) return {};
    return detail::defaultGateways(table, name);
}

// The caller must have checked for AF_INET. The word stays in network byte order, which is enough
// for masking and comparing words of the same order.
std::uint32_t ipv4Word(sockaddr const* socketAddress) {
    return reinterpret_cast<sockaddr_in const*>(socketAddress)->sin_addr.s_addr;
}

// The resolver's servers on the subnet of an IPv4 address; the resolver lists IPv4 servers
// only, so other addresses have none.
std::optional<std::vector<Interface::Address>> nameserversFor(ifaddrs const& entry) {
    // Empty optional and empty list differ: the first tells interfaces() to keep the servers it
    // already has, so an IPv6 address doesn't erase those found for an IPv4 one.
    if (entry.ifa_addr->sa_family != AF_INET || !entry.ifa_netmask) return std::nullopt;
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (::res_ninit(&state) != 0) return std::vector<Interface::Address>();
    // Created only after res_ninit succeeded, so that only an initialised state is closed, on
    // every way out including a throw from address().
    std::unique_ptr<struct __res_state, void (*)(struct __res_state*)> release(&state, ::res_nclose);
    std::uint32_t const mask = ipv4Word(entry.ifa_netmask);
    std::uint32_t const own = ipv4Word(entry.ifa_addr);
    std::vector<Interface::Address> servers;
    // nsaddr_list has room for three servers, so the count is capped at that.
    for (int i = 0; i < std::min(state.nscount, 3); ++i) {
        auto const* server = reinterpret_cast<sockaddr const*>(&state.nsaddr_list[i]);
        if (server->sa_family != AF_INET) continue;
        if ((mask & own) == (mask & ipv4Word(server))) servers.push_back(address(server));
    }
    return servers;
}

} // namespace

Interface::Interface(std::string name, std::optional<std::int32_t> speed, Type type, Status status,
                     std::optional<std::string> mac, std::vector<Address> addresses,
                     std::vector<Address> gateways, std::vector<Address> nameservers)
    : m_name(std::move(name)), m_speed(speed), m_type(type), m_status(status), m_mac(std::move(mac)),
      m_addresses(std::move(addresses)), m_gateways(std::move(gateways)), m_nameservers(std::move(nameservers)) {}

namespace detail {

Interface::Type typeOf(int family) noexcept {
    if (family == ARPHRD_ETHER || family == ARPHRD_EETHER) return Interface::ETHERNET;
    if (family == ARPHRD_IEEE802) return Interface::WIRELESS;
    if (family == ARPHRD_LOOPBACK) return Interface::LOOPBACK;
    if (family >= 800 && family <= 805) return Interface::WIRELESS;
    return Interface::UNKNOWN_TYPE;
}

// Keeps the rows whose first column is the interface and whose destination is all zeros, the
// default route. The heading row drops out because its first column is not the interface's name.
// Reading ends at the first empty line.
std::vector<boost::asio::ip::address> defaultGateways(std::istream& table, std::string const& name) {
    std::vector<boost::asio::ip::address> gateways;
    std::string line;
    while (std::getline(table, line) && !line.empty()) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Empty fields are kept, so column numbers stay fixed: 0 interface, 1 destination, 2
        // gateway. On a matching row that is too short, at() throws std::out_of_range.
        for (;;) {
            auto const tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.at(0) != name) continue;
        if (fields.at(1) != "00000000") continue;
        std::string const& field = fields.at(2);
        // Only the first character has to be a hex digit; the loop below stops quietly at a later
        // one that isn't.
        if (field.empty() || !std::isxdigit(static_cast<unsigned char>(field[0])))
            throw std::system_error(EINVAL, std::generic_category(), "Invalid gateway: " + field);
        unsigned long long value = 0;
        bool fits = true;
        for (char c : field) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) break;
            int const digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
            value = value * 16 + static_cast<unsigned>(digit);
            if (value > 0xFFFFFFFFULL) fits = false;
            // Holding the value just above 32 bits also keeps a long run of digits from
            // overflowing it: the next round multiplies 0x100000000 by 16, finds it too large and
            // sets it back.
            if (!fits) value = 0x100000000ULL;  // stays too large whatever follows
        }
        in_addr word;
        // The table prints the address word as a native integer, so it goes into s_addr without a
        // byte swap. On a little-endian machine the field FE01A8C0 is stored as the bytes C0 A8 01
        // FE.
        word.s_addr = fits ? static_cast<std::uint32_t>(value) : 0;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &word, text, sizeof text);
        gateways.push_back(boost::asio::ip::make_address(text));
    }
    return gateways;
}

} // namespace detail

std::map<std::string, Interface> interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == -1) throw lastError("", proto::Error::SEV_ERROR);
    // Frees the list also when one of the queries below throws.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> release(list, ::freeifaddrs);

    std::map<std::string, Interface> result;
    for (ifaddrs const* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        auto const ip = address(entry->ifa_addr);
        if (ip == Interface::Address()) continue;
        std::string const name = entry->ifa_name;
        auto it = result.find(name);
        // These queries describe the interface, not the address, so they run once per name.
        if (it == result.end()) {
            Interface record;
            record.m_name = name;
            record.m_status = (ioctl(name, SIOCGIFFLAGS).ifr_flags & IFF_UP) ? Interface::UP : Interface::DOWN;
            record.m_type = detail::typeOf(ioctl(name, SIOCGIFHWADDR).ifr_hwaddr.sa_family);
            record.m_speed = speed(name);
            record.m_gateways = gatewaysOf(name);
            it = result.emplace(name, std::move(record)).first;
        }
        it->second.m_addresses.push_back(ip);
        // The IPv6 unspecified address gets this far, since it differs from the default Address;
        // it is listed but prompts no server lookup.
        if (!ip.is_unspecified()) {
            if (auto servers = nameserversFor(*entry)) it->second.m_nameservers = std::move(*servers);
        }
    }
    for (auto& [name, record] : result) {
        auto const hardware = ioctl(name, SIOCGIFHWADDR).ifr_hwaddr;
        // Only Ethernet hardware is given a MAC; loopback, for instance, is left without one.
        if (hardware.sa_family == ARPHRD_ETHER) {
            // Read as unsigned so that a byte such as 0xAB prints as "ab" and not as a negative
            // number.
            auto const* b = reinterpret_cast<unsigned char const*>(hardware.sa_data);
            record.m_mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
        } else {
            record.m_mac.reset();
        }
    }
    return result;
}

// Each criterion decides only when the two differ on it, otherwise the next one does. Names come
// last, which gives interfaces with different names a fixed order.
bool operator<(Interface const& a, Interface const& b) {
    // Larger enum values come first, from WIRELESS (3) down to UNKNOWN_TYPE (0), so renumbering
    // Type would change the report order.
    if (a.type() != b.type()) return a.type() > b.type();
    bool const aUp = a.status() == Interface::UP, bUp = b.status() == Interface::UP;
    if (aUp != bUp) return aUp;
    bool const aGateway = !a.gateways().empty(), bGateway = !b.gateways().empty();
    if (aGateway != bGateway) return aGateway;
    if (a.speed().has_value() != b.speed().has_value()) return a.speed().has_value();
    if (a.speed() && *a.speed() != *b.speed()) return *a.speed() > *b.speed();
    return a.name() < b.name();
}

google::protobuf::RepeatedPtrField<proto::network::Interface>
networkInterfacesToProto(std::vector<Interface> const& interfaces) {
    google::protobuf::RepeatedPtrField<proto::network::Interface> result;
    for (auto const& record : interfaces) {
        proto::network::Interface message;
        message.set_name(record.name());
        // An absent speed or MAC leaves its field unset, which keeps "not known" apart from a
        // speed of 0.
        if (record.speed()) message.set_speed(*record.speed());
        // The cast below carries the number over unchanged, so both enums must number their kinds
        // alike; a value outside 0 to 3 throws before it can enter a message.
        if (record.type() < 0 || record.type() > 3) throw std::runtime_error("Invalid zorv::network::Interface::Type");
        message.set_interface_type(static_cast<proto::network::Interface::InterfaceType>(record.type()));
        if (record.status() < 0 || record.status() > 2)
            throw std::runtime_error("Invalid zorv::network::Interface::Status");
        message.set_status(static_cast<proto::network::Interface::InterfaceStatus>(record.status()));
        if (record.mac()) message.set_mac(*record.mac());
        for (auto const& a : record.addresses()) message.add_addresses()->set_ip(a.to_string());
        for (auto const& a : record.gateways()) message.add_gateways()->set_ip(a.to_string());
        for (auto const& a : record.nameservers()) message.add_nameservers()->set_ip(a.to_string());
        *result.Add() = std::move(message);
    }
    return result;
}

} // namespace zorv::network
