// Network interfaces: the real machine's, route-table fixtures, the report order and the
// message form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if_arp.h>

#include <sstream>

#include "network.pb.h"
#include "os/network_interfaces.h"

namespace zorv::network {
namespace {

using boost::asio::ip::make_address;

// The heading must yield no gateway. It is not dropped by position, since the malformed rows
// further down are passed without a heading and are still parsed.
std::string const routeHeading =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Runs the parser over the table text and returns the addresses as strings in table order, so the
// tests can compare them with plain literals.
std::vector<std::string> gateways(std::string const& table, std::string const& name) {
    std::istringstream in(table);
    std::vector<std::string> out;
    for (auto const& a : detail::defaultGateways(in, name)) out.push_back(a.to_string());
    return out;
}

TEST(NetworkInterfaces, DefaultGatewaysFromTheRouteTable) {
    // Gateways are hexadecimal with the lowest byte first: 0101a8c0 read in pairs from the right
    // is c0, a8, 01, 01, which gives 192.168.1.1. The first row has a non-zero destination, so it
    // is no default route.
    std::string const table = routeHeading +
                              "eth1\t0010A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                              "eth10\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                              "eth1\t00000000\t0101a8c0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                              "eth1\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                              "eth1\t00000000\t0A0000ZZ\t0003\n"
                              "eth1\t00000000\t1FFFFFFFF\t0003\n"
                              "\n"
                              "eth1\t00000000\t01010101\t0003\n";
    EXPECT_THAT(gateways(table, "eth1"), ::testing::ElementsAre("192.168.1.1", "0.0.0.0", "0.0.10.0", "0.0.0.0"));
    // Names are compared whole, so the rows of eth1 and eth10 must not mix.
    EXPECT_THAT(gateways(table, "eth10"), ::testing::ElementsAre("192.168.2.1"));
    EXPECT_TRUE(gateways(table, "eth2").empty());
    EXPECT_TRUE(gateways(table, "Iface").empty());

    // A gateway field without a single hex digit is a system error, while a row too short to have
    // the field is out_of_range. In the second row the two tabs enclose an empty field; if they
    // were merged, 0003 would be read as the gateway and nothing would throw.
    struct Bad {
        std::string line;
        bool systemError;
    } const bad[] = {
        {"eth1\t00000000\tXYZ\t0003\n", true},
        {"eth1\t00000000\t\t0003\n", true},
        {"eth1\n", false},
        {"eth1\t00000000\n", false},
    };
    for (auto const& b : bad) {
        if (b.systemError) {
            try {
                gateways(b.line, "eth1");
                ADD_FAILURE() << b.line;
            } catch (std::system_error const& e) {
                EXPECT_EQ(e.code().value(), EINVAL);
                EXPECT_THAT(e.what(), ::testing::HasSubstr("Invalid gateway: "));
            }
        } else {
            EXPECT_THROW(gateways(b.line, "eth1"), std::out_of_range) << b.line;
        }
    }
}

TEST(NetworkInterfaces, HardwareFamilies) {
    // 805 and 806 pin the upper edge of the wireless numbers: 805 still counts, 806 falls to
    // UNKNOWN_TYPE.
    struct Case {
        int family;
        Interface::Type type;
    } const cases[] = {{ARPHRD_ETHER, Interface::ETHERNET}, {ARPHRD_EETHER, Interface::ETHERNET},
                       {ARPHRD_IEEE802, Interface::WIRELESS}, {ARPHRD_LOOPBACK, Interface::LOOPBACK},
                       {800, Interface::WIRELESS}, {801, Interface::WIRELESS}, {805, Interface::WIRELESS},
                       {806, Interface::UNKNOWN_TYPE}, {ARPHRD_NONE, Interface::UNKNOWN_TYPE}, {0, Interface::UNKNOWN_TYPE}};
    for (auto const& c : cases) EXPECT_EQ(detail::typeOf(c.family), c.type) << c.family;
}

// The defaults let a case give only what its place in the order depends on. Speed stays optional
// because an absent speed sorts differently from 0 or -1.
Interface make(std::string name, Interface::Type type, Interface::Status status, std::optional<std::int32_t> speed = {},
               bool gateway = false) {
    std::vector<Interface::Address> gateways;
    if (gateway) gateways.push_back(make_address("10.0.0.1"));
    return Interface(std::move(name), speed, type, status, std::nullopt, {}, gateways, {});
}

// The list is taken by value because the sort, which uses the type's own operator<, works in
// place.
std::vector<std::string> sortedNames(std::vector<Interface> list) {
    std::sort(list.begin(), list.end());
    std::vector<std::string> names;
    for (auto const& i : list) names.push_back(i.name());
    return names;
}

TEST(NetworkInterfaces, ReportOrder) {
    // Type outranks status: lo is up and still comes after eth0, which is down.
    EXPECT_THAT(sortedNames({make("lo", Interface::LOOPBACK, Interface::UP),
                             make("eth0", Interface::ETHERNET, Interface::DOWN),
                             make("eth1", Interface::ETHERNET, Interface::UP, {}, true)}),
                ::testing::ElementsAre("eth1", "eth0", "lo"));
    // With type, status, speed and gateway equal, the name decides.
    EXPECT_THAT(sortedNames({make("eth1", Interface::ETHERNET, Interface::UP), make("eth0", Interface::ETHERNET, Interface::UP)}),
                ::testing::ElementsAre("eth0", "eth1"));
    // Wireless precedes Ethernet even without a speed. Within Ethernet the faster comes first, and
    // a missing speed ranks below -1, hence d, b, a, c. The unknown type is last although it is
    // the only one up.
    EXPECT_THAT(sortedNames({make("a", Interface::ETHERNET, Interface::DOWN, -1), make("b", Interface::ETHERNET, Interface::DOWN, 0),
                             make("c", Interface::ETHERNET, Interface::DOWN), make("d", Interface::ETHERNET, Interface::DOWN, 1000),
                             make("w", Interface::WIRELESS, Interface::DOWN), make("u", Interface::UNKNOWN_TYPE, Interface::UP)}),
                ::testing::ElementsAre("w", "d", "b", "a", "c", "u"));
}

TEST(NetworkInterfaces, MessageForm) {
    Interface const full("eth0", 1000, Interface::ETHERNET, Interface::UP, std::string("52:54:00:12:34:56"),
                         {make_address("192.168.1.5"), make_address("fe80::1%1")}, {make_address("192.168.1.1")},
                         {make_address("192.168.1.2")});
    Interface const bare("lo", std::nullopt, Interface::LOOPBACK, Interface::UP, std::nullopt, {make_address("127.0.0.1")}, {}, {});
    auto const messages = networkInterfacesToProto({full, bare});
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].name(), "eth0");
    EXPECT_EQ(messages[0].speed(), 1000);
    EXPECT_EQ(messages[0].interface_type(), proto::network::Interface::ETHERNET);
    EXPECT_EQ(messages[0].status(), proto::network::Interface::UP);
    EXPECT_EQ(messages[0].mac(), "52:54:00:12:34:56");
    ASSERT_EQ(messages[0].addresses_size(), 2);
    // The scope may be printed as an interface name, which depends on the machine, so the expected
    // text comes from the same conversion instead of a literal.
    EXPECT_EQ(messages[0].addresses(1).ip(), make_address("fe80::1%1").to_string());
    EXPECT_EQ(messages[0].gateways(0).ip(), "192.168.1.1");
    EXPECT_EQ(messages[0].nameservers(0).ip(), "192.168.1.2");
    // An absent speed or MAC leaves the message field at its default.
    EXPECT_EQ(messages[1].speed(), 0);
    EXPECT_EQ(messages[1].mac(), "");

    // Values outside the enums must throw rather than reach the message as some other type or
    // status.
    EXPECT_THROW(networkInterfacesToProto({Interface("x", {}, Interface::Type(7), Interface::UP, {}, {}, {}, {})}),
                 std::runtime_error);
    EXPECT_THROW(networkInterfacesToProto({Interface("x", {}, Interface::ETHERNET, Interface::Status(3), {}, {}, {}, {})}),
                 std::runtime_error);
}

TEST(NetworkInterfaces, TheMachinesOwn) {
    auto const all = interfaces();
    // Loopback is configured in every network namespace this runs in.
    ASSERT_TRUE(all.count("lo"));
    auto const& lo = all.at("lo");
    EXPECT_EQ(lo.type(), Interface::LOOPBACK);
    EXPECT_EQ(lo.status(), Interface::UP);
    EXPECT_FALSE(lo.mac().has_value());
    EXPECT_THAT(lo.addresses(), ::testing::Contains(make_address("127.0.0.1")));
    for (auto const& [name, record] : all) {
        EXPECT_EQ(name, record.name());
        // An interface without an address is not expected in the map at all.
        EXPECT_FALSE(record.addresses().empty()) << name;
        for (auto const& a : record.addresses()) EXPECT_NE(a, Interface::Address()) << name;
        if (record.type() == Interface::ETHERNET) {
            // This has to be an ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(record.mac().has_value()) << name;
            EXPECT_THAT(*record.mac(), ::testing::MatchesRegex("([0-9a-f]{2}:){5}[0-9a-f]{2}"));
        }
    }
}

} // namespace
} // namespace zorv::network
