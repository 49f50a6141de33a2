#pragma once

// The machine's network interfaces for hardware reports: kind, link speed, state, MAC,
// addresses, IPv4 default gateways and the name servers on each interface's subnet.

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <google/protobuf/repeated_ptr_field.h>

namespace zorv::proto::network {
class Interface;
}

namespace zorv::network {

class Interface {
public:
    enum Type : std::int32_t { UNKNOWN_TYPE = 0, LOOPBACK = 1, ETHERNET = 2, WIRELESS = 3 };
    enum Status : std::int32_t { UNKNOWN_STATUS = 0, DOWN = 1, UP = 2 };
    using Address = boost::asio::ip::address;

    Interface() = default;
    Interface(std::string name, std::optional<std::int32_t> speed, Type type, Status status,
              std::optional<std::string> mac, std::vector<Address> addresses,
              std::vector<Address> gateways, std::vector<Address> nameservers);

    std::string name() const { return m_name; }
    std::optional<std::int32_t> speed() const { return m_speed; }
    Type type() const { return m_type; }
    Status status() const { return m_status; }
    std::optional<std::string> mac() const { return m_mac; }
    std::vector<Address> addresses() const { return m_addresses; }
    std::vector<Address> gateways() const { return m_gateways; }
    std::vector<Address> nameservers() const { return m_nameservers; }

private:
    friend std::map<std::string, Interface> interfaces();

    std::string m_name;
    std::optional<std::int32_t> m_speed;
    Type m_type = UNKNOWN_TYPE;
    Status m_status = UNKNOWN_STATUS;
    std::optional<std::string> m_mac;
    std::vector<Address> m_addresses;
    std::vector<Address> m_gateways;
    std::vector<Address> m_nameservers;
};

// Every interface with at least one configured address, by name.
std::map<std::string, Interface> interfaces();

// The report order: wireless, Ethernet, loopback, unknown; up first; with a gateway first;
// with a (larger) speed first; then by name.
bool operator<(Interface const& a, Interface const& b);

google::protobuf::RepeatedPtrField<proto::network::Interface>
networkInterfacesToProto(std::vector<Interface> const& interfaces);

namespace detail {
// The IPv4 default gateways of the interface in a table in the form of /proc/net/route.
std::vector<boost::asio::ip::address> defaultGateways(std::istream& routeTable, std::string const& name);
// ARPHRD hardware family to interface kind.
Interface::Type typeOf(int hardwareFamily) noexcept;
} // namespace detail

} // namespace zorv::network
