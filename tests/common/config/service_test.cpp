/*
 * Checks how a service maps to its port, its listen and connect addresses and its name. Two pieces
 * of process-wide state change the answers: the __ZORV_NATIVE_PORT variable, which tests set
 * through ScopedEnv, and the identity given to setDefaultService. The default ports hold only
 * while that variable is unset.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/config/service.h"
#include "testpeers.h"

using namespace zorv::proto;
using zorv::test::ScopedEnv;

TEST(PortTableTest, DefaultsAndAddresses) {
    // Listening binds to all interfaces, while connecting goes to localhost. Agent and Machine
    // share one port.
    EXPECT_EQ(listenAddress(Service::Agent), "0.0.0.0:40051");
    EXPECT_EQ(connectAddress(Service::Machine), "localhost:40051");
    EXPECT_EQ(connectAddress(Service::Director), "localhost:40048");
    EXPECT_EQ(servicePort(Service::CA), 443);
    EXPECT_EQ(servicePort(Service::Refresh), 40058);
    EXPECT_EQ(servicePort(Service::EventQueue), 443);
    EXPECT_EQ(servicePort(Service::Scheduler), 40052);
    EXPECT_EQ(servicePort(Service::vSphere), 40053);
}

TEST(PortTableTest, NativePortMovesOnlyTheNativeServices) {
    ScopedEnv native("__ZORV_NATIVE_PORT", "40100");
    for (auto s : {Service::Agent, Service::Backup, Service::Machine, Service::Maintenance,
                   Service::Repository, Service::Restore, Service::Storage, Service::Marlode,
                   Service::Tunnel, Service::Consolidate, Service::Ravel})
        EXPECT_EQ(servicePort(s), 40100) << static_cast<int>(s);
    // HyperV and Convert give 40051 even while the variable is set to 40100, so they do not follow
    // it.
    EXPECT_EQ(servicePort(Service::HyperV), 40051);
    EXPECT_EQ(servicePort(Service::Convert), 40051);
}

TEST(PortTableTest, PortVariableReadLikeStoi) {
    struct Case { char const* value; int port; bool invalid; bool range; };
    // The value is read up to the first character that is no digit, so "40100x" gives 40100. A
    // negative number passes without a range check, text with no leading number is invalid, and a
    // value too big for an int is out of range.
    for (auto c : {Case{"40100x", 40100, false, false}, Case{"-5", -5, false, false},
                   Case{"x40100", 0, true, false}, Case{"", 0, true, false},
                   Case{"999999999999", 0, false, true}}) {
        // The variable is read again on each call, so a new value takes effect within the same
        // process.
        ScopedEnv native("__ZORV_NATIVE_PORT", c.value);
        if (c.invalid) EXPECT_THROW(servicePort(Service::Agent), std::invalid_argument) << c.value;
        else if (c.range) EXPECT_THROW(servicePort(Service::Agent), std::out_of_range) << c.value;
        else EXPECT_EQ(servicePort(Service::Agent), c.port) << c.value;
    }
}

TEST(PortTableTest, ServicesWithoutPorts) {
    for (auto s : {Service::Replication, Service::Retention, Service::SERVICE_UNSPECIFIED, Service::VFS}) {
        try {
            servicePort(s);
            // Reached only when nothing was thrown. The try block stands in for EXPECT_THROW
            // because the message is checked as well.
            ADD_FAILURE() << "no throw";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Invalid service passed to servicePort()");
        }
    }
    try {
        listenAddress(Service::Super);
        ADD_FAILURE() << "no throw";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "No port for super service");
    }
}

TEST(PortTableTest, FormatAddress) {
    // The second argument is a default: "host" takes port 1, while "host:5" keeps its own.
    EXPECT_EQ(formatAddress("host", 1), "host:1");
    EXPECT_EQ(formatAddress("host:5", 1), "host:5");
    EXPECT_EQ(formatAddress("[::1]", 1), "[::1]:1");
    EXPECT_EQ(formatAddress("[::1]:7", 1), "[::1]:7");
    // A bare IPv6 address gets brackets first, as its own colons would otherwise run into the
    // port. A zone such as %eth0 stays inside them.
    EXPECT_EQ(formatAddress("::1", 1), "[::1]:1");
    EXPECT_EQ(formatAddress("::", 1), "[::]:1");
    EXPECT_EQ(formatAddress("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
    // What can take no port comes back as written, for the refusal to name it so: a list
    // without its scheme, another scheme, an address and port without brackets, and an IPv6
    // address whose last group reads as a port as well (::1 port 8080, or ::1:8080).
    for (std::string const written : {"localhost:5,127.0.0.1:5", "localhost,127.0.0.1", "http://localhost:5",
                                      "DNS:///localhost:5", "local host", "::1:40051", "::1:8080", "fe80::1:2"})
        EXPECT_EQ(formatAddress(written, 1), written);
    // gRPC's own forms carry their ports, or need none.
    EXPECT_EQ(formatAddress("dns:///host:5", 1), "dns:///host:5");
    EXPECT_EQ(formatAddress("ipv4:127.0.0.1:5,127.0.0.2:5", 1), "ipv4:127.0.0.1:5,127.0.0.2:5");
    EXPECT_EQ(formatAddress("ipv6:[::1]:5", 1), "ipv6:[::1]:5");
    EXPECT_EQ(formatAddress("unix:/run/a.sock", 1), "unix:/run/a.sock");
}

TEST(PortTableTest, IdentityNamesAndTunnels) {
    // The identity stays set until the next call, so the order matters here. Agent takes its name
    // from it: "backup" under Backup and "backend" under Agent. The test ends with Agent set.
    setDefaultService(Service::Backup);
    EXPECT_EQ(defaultName(), "backup");
    EXPECT_EQ(name(Service::Agent), "backup");
    // Under Backup the list holds Agent alone; under Agent it also has Scheduler and vSphere.
    EXPECT_EQ(tunneledServices(), std::vector<Service>{Service::Agent});
    setDefaultService(Service::Agent);
    EXPECT_EQ(name(Service::Agent), "backend");
    EXPECT_EQ(name(Service::Restore), "recovery");
    EXPECT_EQ(name(Service::Director), "director");
    EXPECT_EQ(tunneledServices(), (std::vector<Service>{Service::Agent, Service::Scheduler, Service::vSphere}));
    // Storage resolves to Agent, while vSphere resolves to itself.
    EXPECT_EQ(serviceNode(Service::Storage), Service::Agent);
    EXPECT_EQ(serviceNode(Service::vSphere), Service::vSphere);
}
