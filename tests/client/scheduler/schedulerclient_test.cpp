/*
 * Runs SchedulerClient::Register against a loopback service and checks the request, its deadline
 * and headers, and the way failures are reported. The recorder keeps the requests and can be told
 * to fail or stay silent, while reply holds the answer for a successful call. Knobs in
 * StartupConfig are set before the call they should affect.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "client/scheduler/schedulerclient.h"
#include "common/config/config.h"
#include "common/grpcpeer.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace sched = zorv::proto::scheduler;

namespace {

class RecordingScheduler final : public sched::Scheduler::Service {
public:
    ZORV_RECORDED_UNARY(Register, sched::RegisterRequest, sched::RegisterResponse, reply)

    test::Recorder recorder;
    sched::RegisterResponse reply;
};

class SchedulerClientTest : public ::testing::Test {
protected:
    SchedulerClient client() { return SchedulerClient(server.channel()); }

    test::ClientIdentity identity;
    // Declared before server, which holds its address and has to be destroyed first.
    RecordingScheduler service;
    test::LoopbackServer server{{&service}};
};

TEST_F(SchedulerClientTest, RegisterSendsIdAndOverrideAndAnswersThePeerAddress) {
    UUID const id = UUID::random();
    // With no knob the deadline is 2 minutes; "scheduler_register_minutes=7" raises it to 7.
    struct Case {
        char const* knobs;
        std::string override;
        std::string peer;
        std::chrono::seconds deadline;
    };
    Case const cases[] = {
        {"", "agent@" + to_string(id), "10.1.2.3:40052", 2min},
        // Empty on both sides: absent on the wire, and an empty success.
        {"scheduler_register_minutes=7", "", "", 7min},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.knobs);
        StartupConfig::instance()->clientTimeouts = c.knobs;
        // Changed without a lock, which is fine only because no request is in flight between two
        // cases.
        service.reply.set_peer_address(c.peer);
        auto const before = std::chrono::system_clock::now();
        auto result = client().Register(id, c.override);
        ASSERT_TRUE(result) << result.error().what();
        EXPECT_EQ(*result, c.peer);
        auto const call = service.recorder.last();
        test::expectDeadline(call, before, c.deadline);
        EXPECT_EQ(call.header("x-zorv-snid"), to_string(identity.serviceNodeId()));
        auto const& r = call.as<sched::RegisterRequest>();
        EXPECT_EQ(UUID(r.service_node_id()), id);
        EXPECT_EQ(r.target_name_override(), c.override);
    }
}

TEST_F(SchedulerClientTest, FailuresNameTheCall) {
    StartupConfig::instance()->realIPAddress = std::string("198.51.100.4");
    service.recorder.fail("Register", grpc::Status(grpc::StatusCode::NOT_FOUND, "no leader"));
    auto refused = client().Register(UUID::random(), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::GRPC_NOT_FOUND));
    // The details carry the client's own lower-case names for service and call, next to the gRPC
    // method.
    EXPECT_EQ(refused.error().details().at("service_name"), "scheduler");
    EXPECT_EQ(refused.error().details().at("name"), "register");
    EXPECT_NE(refused.error().details().at("method").find("Register"), std::string::npos);
    EXPECT_EQ(service.recorder.last().header("x-real-ip"), "198.51.100.4");
    // One request only: the refused call is not retried.
    EXPECT_EQ(service.recorder.calls().size(), 1u);

}

TEST_F(SchedulerClientTest, SilentPeerEndsAtTheDeadlineAndStoppedPeerIsUnavailable) {
    // A value of 0 makes the deadline expire at once, so the silent peer costs the test no
    // waiting.
    StartupConfig::instance()->clientTimeouts = "scheduler_register_minutes=0";
    service.recorder.silence();
    auto late = client().Register(UUID::random(), "");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
    EXPECT_EQ(late.error().details().at("service_name"), "scheduler");

    // Back to the default timeout. With the 0 still in place, the next call would end at its
    // deadline and not show the stopped server.
    StartupConfig::instance()->clientTimeouts.clear();
    server.stop();
    auto gone = client().Register(UUID::random(), "");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
}

} // namespace
