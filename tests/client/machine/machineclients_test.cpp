#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "client/hyperv/hypervclient.h"
#include "client/machine/machineclient.h"
#include "client/machineid/machineidentifier.h"
#include "common/config/config.h"
#include "common/grpcpeer.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace std::chrono_literals;

namespace {

class RecordingMachine final : public proto::machine::Machine::Service {
public:
    ZORV_RECORDED_UNARY(Refresh, proto::machine::RefreshRequest, proto::machine::RefreshResponse,
                        proto::machine::RefreshResponse{})
    test::Recorder recorder;
};

class RecordingHyperV final : public proto::hyperv::HyperV::Service {
public:
    ZORV_RECORDED_UNARY(Refresh, proto::hyperv::RefreshRequest, proto::hyperv::RefreshResponse,
                        proto::hyperv::RefreshResponse{})
    test::Recorder recorder;
};

TEST(MachineIdentifier, RoundTripsAndReadsAnAbsentIdAsNil) {
    MachineIdentifier const id{UUID::random(), "external-1"};
    auto const message = id.toProto();
    EXPECT_TRUE(message.has_machine_id());
    EXPECT_EQ(MachineIdentifier::fromProto(message), id);

    proto::hardware::MachineIdentifier bare;
    bare.set_external_id("x");
    auto const nil = MachineIdentifier::fromProto(bare);
    EXPECT_EQ(nil.machineId, UUID::null);
    EXPECT_EQ(nil.externalId, "x");

    proto::hardware::MachineIdentifier bad;
    bad.mutable_machine_id()->set_value("not-a-uuid");
    try {
        MachineIdentifier::fromProto(bad);
        FAIL() << "malformed machine id accepted";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::INVALID_UUID_CONVERSION));
    }
}

TEST(MachineIdentifier, ThisAgentFollowsTheConfiguration) {
    auto* config = StartupConfig::instance();
    UUID const savedMachine = config->machineId.get(), savedNode = config->serviceNodeId;
    config->serviceNodeId = UUID::random();
    config->machineId = UUID::null;
    auto before = MachineIdentifier::thisAgent();
    EXPECT_EQ(before.machineId, UUID::null);
    EXPECT_EQ(before.externalId, to_string(config->serviceNodeId));
    // Registration stores the director's machine id.
    UUID const registered = UUID::random();
    config->machineId = registered;
    EXPECT_EQ(MachineIdentifier::thisAgent().machineId, registered);
    config->machineId = savedMachine;
    config->serviceNodeId = savedNode;
}

class MachineClientsTest : public ::testing::Test {
protected:
    test::ClientIdentity identity;
    RecordingMachine machine;
    RecordingHyperV hyperv;
    test::LoopbackServer server{{&machine, &hyperv}};
};

TEST_F(MachineClientsTest, RefreshSendsTheIdentifierWithItsDeadline) {
    MachineIdentifier const id{UUID::random(), to_string(UUID::random())};
    struct Case {
        char const* client;
        char const* knobs;
        std::chrono::seconds deadline;
    };
    Case const cases[] = {
        {"machine", "", 1min},
        {"machine", "machine_refresh_minutes=4;hyperv_refresh_minutes=9", 4min},
        {"hyperv", "", 1min},
        {"hyperv", "machine_refresh_minutes=4;hyperv_refresh_minutes=9", 9min},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.knobs);
        StartupConfig::instance()->clientTimeouts = c.knobs;
        auto const before = std::chrono::system_clock::now();
        test::RecordedCall call;
        proto::hardware::MachineIdentifier sent;
        if (std::string(c.client) == "machine") {
            auto result = MachineClient(server.channel()).refresh(id);
            ASSERT_TRUE(result) << result.error().what();
            call = machine.recorder.last();
            auto const& r = call.as<proto::machine::RefreshRequest>();
            ASSERT_TRUE(r.has_machine_info());
            sent = r.machine_info().id();
        } else {
            auto result = HyperVClient(server.channel()).refreshVirtualMachineInfo(id);
            ASSERT_TRUE(result) << result.error().what();
            call = hyperv.recorder.last();
            auto const& r = call.as<proto::hyperv::RefreshRequest>();
            ASSERT_TRUE(r.has_machine_info());
            sent = r.machine_info().id();
        }
        EXPECT_EQ(MachineIdentifier::fromProto(sent), id);
        test::expectDeadline(call, before, c.deadline);
        EXPECT_EQ(call.header("x-zorv-snid"), to_string(identity.serviceNodeId()));
    }
}

TEST_F(MachineClientsTest, FailuresNameTheirService) {
    machine.recorder.fail("Refresh", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
    hyperv.recorder.fail("Refresh", grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no"));
    MachineIdentifier const id{UUID::random(), "e"};
    auto m = MachineClient(server.channel()).refresh(id);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), proto::make_error_code(proto::errc::GRPC_INTERNAL));
    EXPECT_EQ(m.error().details().at("service_name"), "machine");
    EXPECT_EQ(m.error().details().at("name"), "refresh");
    auto h = HyperVClient(server.channel()).refreshVirtualMachineInfo(id);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().code(), proto::make_error_code(proto::errc::GRPC_UNIMPLEMENTED));
    EXPECT_EQ(h.error().details().at("service_name"), "hyperv");
    EXPECT_NE(h.error().details().at("method").find("Refresh"), std::string::npos);

    // A peer that never answers: the call ends at its (here immediate) deadline.
    hyperv.recorder.silence();
    StartupConfig::instance()->clientTimeouts = "hyperv_refresh_minutes=0";
    auto late = HyperVClient(server.channel()).refreshVirtualMachineInfo(id);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));

    server.stop();
    auto gone = MachineClient(server.channel()).refresh(id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
}

} // namespace
