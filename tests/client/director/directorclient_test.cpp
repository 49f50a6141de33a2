/*
 * Runs the director client against a loopback gRPC server that records each call and answers with
 * prepared replies, failures or silence. The fixture clears the configured ids and saves the
 * process identity, a test then sets the inputs it needs, makes a call and compares the recorded
 * request, headers and deadline with those inputs. Capabilities and the ranking of network
 * interfaces are also tested directly, without a server. Configuration, process identity and
 * platform facts are shared by the whole process, so they have to be set before the call and put
 * back afterwards.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/director/directorclient.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "common/grpcpeer.h"
#include "os/errors/capture.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/sysinfo.h"
#include "os/version.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace dir = zorv::proto::director;
namespace net = zorv::proto::network;
using Cap = dir::RegisterRequest;

namespace {

// Register answers with registerReply, which a test may fill before it calls; Heartbeat answers
// with an empty message.
class RecordingDirector final : public dir::Director::Service {
public:
    ZORV_RECORDED_UNARY(Register, dir::RegisterRequest, dir::RegisterResponse, registerReply)
    ZORV_RECORDED_UNARY(Heartbeat, dir::HeartbeatRequest, dir::HeartbeatResponse,
                        dir::HeartbeatResponse{})

    test::Recorder recorder;
    dir::RegisterResponse registerReply;
};

// The gateway flag adds one fixed address. With false the list stays empty, which is how an
// interface without a gateway looks to the ranking.
net::Interface nic(std::string name, net::Interface::InterfaceType type,
                   net::Interface::InterfaceStatus status, int speed, bool gateway) {
    net::Interface i;
    i.set_name(std::move(name));
    i.set_interface_type(type);
    i.set_status(status);
    i.set_speed(speed);
    if (gateway) i.add_gateways()->set_ip("10.0.0.1");
    return i;
}

class DirectorClientTest : public ::testing::Test {
protected:
    // Clears the token and the device id, so a test starts with both empty whatever the
    // environment configured, and remembers them together with the process identity.
    void SetUp() override {
        auto* config = StartupConfig::instance();
        m_token = config->siteRegistrationToken;
        m_device = config->deviceId;
        config->siteRegistrationToken.clear();
        config->deviceId.clear();
        m_service = proto::defaultService();
    }
    // Besides the saved values, the platform facts are set back to an empty set, so that functions
    // installed by one test do not feed the registration of the next.
    void TearDown() override {
        auto* config = StartupConfig::instance();
        config->siteRegistrationToken = m_token;
        config->deviceId = m_device;
        proto::setDefaultService(m_service);
        director::setPlatformFacts({});
    }
    // Makes a new client for each call, so changes to the configuration between two calls do not
    // depend on an older client.
    DirectorClient client() { return DirectorClient(server.channel()); }

    test::ClientIdentity identity;
    RecordingDirector service;
    // Declared after the service it points to, and therefore destroyed before it.
    test::LoopbackServer server{{&service}};
    secure_string m_token;
    std::string m_device;
    Service m_service = Service::Agent;
};

TEST(DirectorCapabilities, FollowTheProcessIdentity) {
    struct Case {
        Service identity;
        std::vector<Cap::Capability> expected;
    };
    // Order counts, since whole vectors are compared. Director and Scheduler announce nothing at
    // all.
    Case const cases[] = {
        {Service::Agent,
         {Cap::MACHINE, Cap::REPLICATION, Cap::RETENTION, Cap::SCHEDULER, Cap::PELLQYRE_STORAGE,
          Cap::VFS, Cap::VMWARE_HOST_BACKUP, Cap::VMWARE_RESTORE, Cap::VSPHERE_MANAGEMENT}},
        // No Hyper-V role on Linux, and an agent deployment always backs up locally.
        {Service::Backup, {Cap::MACHINE, Cap::LOCAL_BACKUP}},
        {Service::Restore, {Cap::LOCAL_RESTORE, Cap::MACHINE}},
        {Service::Marlode, {Cap::MACHINE, Cap::MARLODE_STORAGE, Cap::VFS}},
        {Service::Director, {}},
        {Service::Scheduler, {}},
    };
    // This test has no fixture, so it saves and restores the identity itself. The loop uses EXPECT
    // and not ASSERT, which would leave the function before the restoring line.
    auto const saved = proto::defaultService();
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.identity));
        proto::setDefaultService(c.identity);
        EXPECT_EQ(director::capabilities(), c.expected);
    }
    proto::setDefaultService(saved);
}

TEST(DirectorInterfaceRanking, OrdersByTypeStatusGatewaySpeedThenName) {
    using I = net::Interface;
    struct Case {
        char const* rule;
        I better, worse;
    };
    // In each row the better interface is worse or equal by the later rules, so only the rule
    // named can decide. In the first, a wireless interface that is down, without gateway or speed
    // and named "z" still beats an Ethernet one that is up at 1000 with a gateway. A speed of 0
    // means unknown and loses even to 10.
    Case const cases[] = {
        {"higher type first", nic("z", I::WIRELESS, I::DOWN, 0, false),
         nic("a", I::ETHERNET, I::UP, 1000, true)},
        {"up before down", nic("z", I::ETHERNET, I::UP, 0, false),
         nic("a", I::ETHERNET, I::DOWN, 1000, true)},
        {"gateway first", nic("z", I::ETHERNET, I::UP, 10, true),
         nic("a", I::ETHERNET, I::UP, 1000, false)},
        {"faster first", nic("z", I::ETHERNET, I::UP, 1000, true),
         nic("a", I::ETHERNET, I::UP, 100, true)},
        {"known speed before unknown", nic("z", I::ETHERNET, I::UP, 10, true),
         nic("a", I::ETHERNET, I::UP, 0, true)},
        {"then by name", nic("eth0", I::ETHERNET, I::UP, 100, true),
         nic("eth1", I::ETHERNET, I::UP, 100, true)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_TRUE(director::ranksBefore(c.better, c.worse));
        // The reverse must be false as well, and below an interface must not rank before itself.
        // Standard sorting needs such a strict order; a comparison that is true both ways would
        // make its behaviour undefined.
        EXPECT_FALSE(director::ranksBefore(c.worse, c.better));
    }
    EXPECT_FALSE(director::ranksBefore(cases[0].better, cases[0].better));
}

TEST_F(DirectorClientTest, RegisterSendsEveryFieldFromItsSource) {
    // Chosen because this identity has exactly two capabilities, which are checked further down in
    // their order.
    proto::setDefaultService(Service::Restore);
    using I = net::Interface;
    // Enumerated worst first: the request carries them in rank order.
    director::setPlatformFacts({[] {
                                    proto::HypervisorInfo info;
                                    info.set_type(proto::HypervisorInfo::KVM);
                                    info.set_method(proto::HypervisorInfo::CPUID);
                                    return info;
                                },
                                [] {
                                    // The expected order is eth0, eth1, lo. The type is compared
                                    // first, so the loopback interface comes last although it is
                                    // up, and between the two Ethernet ones the status puts eth0
                                    // ahead of eth1.
                                    return std::vector<I>{nic("lo", I::LOOPBACK, I::UP, 0, false),
                                                          nic("eth1", I::ETHERNET, I::DOWN, 0, false),
                                                          nic("eth0", I::ETHERNET, I::UP, 1000, true)};
                                }});
    UUID const id = UUID::random();
    // Taken before the call, because the recorded deadline is compared with this moment plus the
    // expected two minutes.
    auto const before = std::chrono::system_clock::now();
    auto result = client().Register(id, "host-7", {{Service::Agent, 41001}, {Service::vSphere, 41003}});
    ASSERT_TRUE(result) << result.error().what();

    auto const call = service.recorder.last();
    EXPECT_EQ(call.rpc, "Register");
    test::expectDeadline(call, before, 2min);
    EXPECT_EQ(call.header("x-zorv-snid"), to_string(identity.serviceNodeId()));
    EXPECT_EQ(call.metadata.count("x-real-ip"), 0u);

    auto const& r = call.as<dir::RegisterRequest>();
    EXPECT_EQ(UUID(r.id()), id);
    EXPECT_EQ(r.hostname(), "host-7");
    // Protobuf messages have no equality operator, so both versions are compared through their
    // serialized bytes.
    proto::Version const current = Version::qyreCurrent();
    EXPECT_EQ(r.product_version().SerializeAsString(), current.SerializeAsString());
    EXPECT_EQ(r.diagnostics_size(), 0);
    EXPECT_EQ(r.os_type(), dir::RegisterRequest::LINUX);
    ASSERT_EQ(r.capabilities_size(), 2);
    EXPECT_EQ(r.capabilities(0), Cap::LOCAL_RESTORE);
    EXPECT_EQ(r.capabilities(1), Cap::MACHINE);
    // Neither DEVICE_ID nor a site registration is configured.
    EXPECT_EQ(r.site_registration_id(), "");
    EXPECT_EQ(r.device_id(), "");
    EXPECT_EQ(r.hypervisor_info().type(), proto::HypervisorInfo::KVM);
    EXPECT_EQ(r.hypervisor_info().method(), proto::HypervisorInfo::CPUID);
    EXPECT_EQ(r.update_channel_url(), "");
    ASSERT_EQ(r.services_size(), 2);
    EXPECT_EQ(r.services(0).service(), proto::service::Agent);
    EXPECT_EQ(r.services(0).port(), 41001);
    EXPECT_EQ(r.services(1).service(), proto::service::vSphere);
    EXPECT_EQ(r.services(1).port(), 41003);
    ASSERT_EQ(r.interfaces_size(), 3);
    EXPECT_EQ(r.interfaces(0).name(), "eth0");
    EXPECT_EQ(r.interfaces(1).name(), "eth1");
    EXPECT_EQ(r.interfaces(2).name(), "lo");
    ASSERT_TRUE(r.has_os_details());
    EXPECT_EQ(r.os_details().name(), systeminformation::osVersion());
    // The kernel version may be unavailable on a machine. The field then has to be absent, not
    // empty, so its presence is compared with that of the source.
    EXPECT_EQ(r.os_details().has_kernel_version(),
              systeminformation::osKernelVersion().has_value());
    EXPECT_EQ(r.os_details().basic_class(), dir::OperatingSystemDetails::AGNOSTIC);
    // Checks presence and not content: on Linux these two fields must not be set at all.
    EXPECT_FALSE(r.has_snapshot_driver_version());
    EXPECT_FALSE(r.has_windows_cluster());
}

TEST_F(DirectorClientTest, RegisterWithNoPortsAndConfiguredIds) {
    auto* config = StartupConfig::instance();
    config->deviceId = "device-12";
    config->siteRegistrationToken = "site-reg-34";
    config->realIPAddress = std::string("203.0.113.9");
    // This identity has no capabilities, so the list in the request is expected to be empty.
    proto::setDefaultService(Service::Director);
    UUID const tenant = UUID::random(), machine = UUID::random();
    *service.registerReply.mutable_tenant_id() = tenant;
    *service.registerReply.mutable_machine_id() = machine;
    // The values are arbitrary and differ from the defaults, so finding them in the result shows
    // that the server's reply is handed back to the caller.
    service.registerReply.set_event_sequence_id(77);
    service.registerReply.mutable_registered_site()->set_name("site");

    auto result = client().Register(UUID::random(), "h", {});
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_EQ(UUID(result->tenant_id()), tenant);
    EXPECT_EQ(UUID(result->machine_id()), machine);
    EXPECT_EQ(result->event_sequence_id(), 77u);
    EXPECT_EQ(result->registered_site().name(), "site");

    auto const call = service.recorder.last();
    // Sent only because an address is configured above; the test before this one expects the
    // header to be missing.
    EXPECT_EQ(call.header("x-real-ip"), "203.0.113.9");
    auto const& r = call.as<dir::RegisterRequest>();
    EXPECT_EQ(r.services_size(), 0);
    EXPECT_EQ(r.capabilities_size(), 0);
    // No platform facts are installed here, so the request has no interfaces and leaves the
    // hypervisor message unset. The details of the operating system come from elsewhere and are
    // still sent.
    EXPECT_EQ(r.interfaces_size(), 0);
    EXPECT_FALSE(r.has_hypervisor_info());
    EXPECT_EQ(r.device_id(), "device-12");
    EXPECT_EQ(r.site_registration_id(), "site-reg-34");
    EXPECT_TRUE(r.has_os_details());
}

TEST_F(DirectorClientTest, DeadlinesByDefaultAndByKnob) {
    UUID const id = UUID::random();
    struct Case {
        char const* knobs;
        bool registerCall;
        std::chrono::seconds deadline;
    };
    // Without a knob, Register gets two minutes and Heartbeat five seconds. Knobs are written as
    // name=value and separated by semicolons. The last row sets both, and the heartbeat must take
    // its own 40 seconds, not the 10 minutes meant for the registration.
    Case const cases[] = {
        {"", true, 2min},
        {"director_register_minutes=10", true, 10min},
        {"", false, 5s},
        {"director_heartbeat_seconds=40;director_register_minutes=10", false, 40s},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.knobs);
        // Has to be set before client() below builds the client that makes the call.
        StartupConfig::instance()->clientTimeouts = c.knobs;
        // A new capture for each round, begun before the call, so a log line from an earlier row
        // cannot satisfy the check at the end.
        test::Capture capture;
        auto const before = std::chrono::system_clock::now();
        if (c.registerCall) {
            ASSERT_TRUE(client().Register(id, "h", {}));
        } else {
            auto beat = client().Heartbeat(id);
            ASSERT_TRUE(beat) << beat.error().what();
        }
        auto const call = service.recorder.last();
        EXPECT_EQ(call.rpc, c.registerCall ? "Register" : "Heartbeat");
        test::expectDeadline(call, before, c.deadline);
        EXPECT_EQ(call.header("x-zorv-snid"), to_string(identity.serviceNodeId()));
        if (!c.registerCall) {
            EXPECT_EQ(UUID(call.as<dir::HeartbeatRequest>().id()), id);
        }
        bool knobLogged = false;
        for (auto const& line : capture.lines())
            if (line.text.find("Using configuration knob value") != std::string::npos &&
                line.text.find("zorv.proto.director.Director service timeout") != std::string::npos)
                knobLogged = true;
        // The expectation is read from the knob text: a line is due only if the text names the
        // kind of call made. With both knobs set, "heartbeat" is found and the line is expected;
        // with an empty text it must be missing.
        EXPECT_EQ(knobLogged, std::string(c.knobs).find(c.registerCall ? "register" : "heartbeat") !=
                                  std::string::npos);
    }
}

TEST_F(DirectorClientTest, FailuresCarryTheCallAndAreNeverRetried) {
    // An error of the program's own kind, turned into a gRPC status for the way back. The client
    // has to recover the original code from it and not report a general gRPC failure.
    Error refused(proto::errc::UNKNOWN_SITE_REGISTRATION_ID, 0, std::generic_category(),
                  "no such site");
    service.recorder.fail("Register", static_cast<grpc::Status>(refused));
    // A plain status without such an error inside, which the client maps to the code named after
    // the gRPC status.
    service.recorder.fail("Heartbeat", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));

    auto reg = client().Register(UUID::random(), "h", {});
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().code(), proto::make_error_code(proto::errc::UNKNOWN_SITE_REGISTRATION_ID));
    // The details name the service and the call, so a caller can tell which request failed without
    // knowing the code that made it.
    EXPECT_EQ(reg.error().details().at("service_name"), "director");
    EXPECT_EQ(reg.error().details().at("name"), "register");
    EXPECT_NE(reg.error().details().at("method").find("Register"), std::string::npos);

    auto beat = client().Heartbeat(UUID::random());
    ASSERT_FALSE(beat);
    EXPECT_EQ(beat.error().code(), proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
    EXPECT_EQ(beat.error().details().at("name"), "heartbeat");
    // One Register and one Heartbeat: a repeated attempt would raise the count recorded by the
    // server.
    EXPECT_EQ(service.recorder.calls().size(), 2u);
}

TEST_F(DirectorClientTest, SilentPeerEndsAtTheDeadlineAndStoppedPeerIsUnavailable) {
    // Shortens the heartbeat's limit from five seconds to one, since the test has to wait for it
    // in full.
    StartupConfig::instance()->clientTimeouts = "director_heartbeat_seconds=1";
    service.recorder.silence();
    auto late = client().Heartbeat(UUID::random());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
    EXPECT_EQ(late.error().details().at("service_name"), "director");
    EXPECT_EQ(late.error().details().at("name"), "heartbeat");

    // Comes after the silent case, which needs a server that accepts the call. With nobody
    // listening, the registration is expected to fail as unavailable and not as a missed deadline.
    server.stop();
    auto gone = client().Register(UUID::random(), "h", {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
    EXPECT_EQ(gone.error().details().at("name"), "register");
}

} // namespace
