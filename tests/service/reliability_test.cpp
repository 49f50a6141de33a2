// Malformed requests to the machine, monitor and image-header services on one server: each
// gets its status, and the server answers a Check afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "machine.grpc.pb.h"
#include "monitor.grpc.pb.h"
#include "os/errors/error.h"
#include "service/loopback.h"
#include "service/machine.h"
#include "service/monitor.h"
#include "service/superstandin.h"
#include "service/zbk.h"
#include "tempdir.h"
#include "zbk.grpc.pb.h"

namespace zorv {
namespace {

namespace pm = proto::machine;

// A table of named calls runs in order against one loopback server, and each result is compared
// with the status its entry expects. An entry's lambda goes through machine, zbkQuery or monitor,
// which open a stub of their own on the shared channel and hand back the bare grpc::Status. Where
// an entry gives a code, the loop rebuilds an Error from that status and compares its number. The
// requests are locals captured by reference, so they must stay alive and unchanged until the loop
// is over. A last Check on the same channel shows that the server still answers after all of them.
struct Case {
    char const* name;
    std::function<grpc::Status(grpc::Channel&)> call;
    grpc::StatusCode status;
    int code = 0;  // the system's error code where one is fixed; UNKNOWN above: any failure
};

// The stub wants a shared_ptr, but the channel is only borrowed, so the deleter does nothing; with
// a real one the first call would destroy the channel under the server. The method is a pointer to
// a member of the stub, which lets one helper serve every unary call. The response is a by-value
// scratch copy: what the server fills in is dropped, and only the status goes back.
grpc::Status machine(grpc::Channel& channel, auto method, auto const& request, auto response) {
    auto stub = pm::Machine::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
    grpc::ClientContext context;
    return ((*stub).*method)(&context, request, &response);
}

grpc::Status zbkQuery(grpc::Channel& channel, proto::zbk::QueryRequest const& request) {
    auto stub = proto::zbk::ZBK::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
    grpc::ClientContext context;
    proto::zbk::QueryResponse response;
    return stub->Query(&context, request, &response);
}

// Start is a server stream, so its status comes from Finish once the messages are used up. The
// context has no deadline: a stream that the server never ended would hold the test here, which is
// why each monitor case also checks that odd numbers still let the stream end.
grpc::Status monitor(grpc::Channel& channel, std::int64_t period, std::int64_t limit) {
    auto stub = proto::monitor::Monitor::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
    grpc::ClientContext context;
    proto::monitor::StartRequest request;
    request.set_period_ms(period);
    request.set_limit(limit);
    auto reader = stub->Start(&context, request);
    proto::monitor::StartResponse response;
    // The content of the messages does not matter, but they must be read: Read returns false at
    // the end of the stream, whether the call succeeded or failed, and Finish then tells which.
    while (reader->Read(&response)) {
    }
    return reader->Finish();
}

proto::zbk::QueryRequest raw(std::string bytes) {
    proto::zbk::QueryRequest request;
    request.set_raw_header(std::move(bytes));
    return request;
}

TEST(MalformedRequests, AnsweredWithTheirStatusAndTheServerGoesOn) {
    test::TempDir dir;
    test::SuperStandin super(dir / "super");
    auto machineService = std::make_shared<MachineService>();
    zbk::Service zbkService;
    auto monitorService = MonitorService::instance();
    // The server gets plain pointers and owns none of the services. It is declared after them, so
    // it is destroyed first, while they still exist.
    test::LoopbackServer server(machineService.get(), &zbkService, monitorService.get());

    pm::AssignSiteLeaderRequest badLeader;
    // On the wire an id is just text, so this request travels without complaint, and it is the
    // service's own conversion that has to refuse it.
    badLeader.mutable_site_leader()->mutable_service_node_id()->set_value("{not-a-uuid}");
    pm::RefreshRequest badRefresh;
    badRefresh.mutable_machine_info()->mutable_id()->mutable_machine_id()->set_value("12345");
    pm::SetConfigRequest unknownLevel;
    unknownLevel.set_log_level("loud,=,qyre=");
    proto::super::SystemShutdownRequest oddAction;
    oddAction.set_action(static_cast<proto::super::SystemShutdownRequest::ShutdownAction>(99));
    // The lowest int32, -2147483648, has no positive counterpart in 32 bits, so it also tries any
    // arithmetic on the delay.
    oddAction.set_delay_minutes(std::numeric_limits<std::int32_t>::min());
    pm::CreateSupportBundleRequest noBucket;
    std::string header(600, '\0');
    // Four characters replace four bytes, so the header keeps its 600 bytes: the leading letters
    // are there and everything after them is zero.
    header.replace(0, 4, "ZBKI");

    // The two ends of the 64-bit range go in as period and limit, where a sum, a product or a
    // change of unit could overflow.
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    constexpr auto small = std::numeric_limits<std::int64_t>::min();
    using S = grpc::StatusCode;
    // Malformed does not always mean refused: several entries expect OK, because the call itself
    // is answered normally whatever the odd value leads to. An entry that leaves out the code
    // keeps 0, which skips the comparison of codes.
    Case const cases[] = {
        {"site leader with a bad id",
         [&](auto& c) { return machine(c, &pm::Machine::Stub::AssignSiteLeader, badLeader, pm::AssignSiteLeaderResponse()); },
         S::UNKNOWN, proto::errors::INVALID_UUID_CONVERSION},
        {"refresh without a kind",
         [&](auto& c) { return machine(c, &pm::Machine::Stub::Refresh, pm::RefreshRequest(), pm::RefreshResponse()); },
         S::OK},
        {"refresh with a bad id",
         [&](auto& c) { return machine(c, &pm::Machine::Stub::Refresh, badRefresh, pm::RefreshResponse()); },
         S::UNKNOWN, proto::errors::INVALID_UUID_CONVERSION},
        {"unknown log level",
         [&](auto& c) { return machine(c, &pm::Machine::Stub::SetConfig, unknownLevel, pm::SetConfigResponse()); },
         S::OK},
        {"shutdown action out of range",
         [&](auto& c) {
             return machine(c, &pm::Machine::Stub::SystemShutdown, oddAction, proto::super::SystemShutdownResponse());
         },
         S::OK},
        {"support bundle without bucket",
         [&](auto& c) {
             return machine(c, &pm::Machine::Stub::CreateSupportBundle, noBucket, pm::CreateSupportBundleResponse());
         },
         S::OK},
        {"zbk without source", [&](auto& c) { return zbkQuery(c, proto::zbk::QueryRequest()); }, S::UNKNOWN,
         proto::errors::BAD_PARAMETER},
        {"zbk empty header", [&](auto& c) { return zbkQuery(c, raw("")); }, S::UNKNOWN},
        {"zbk truncated header", [&](auto& c) { return zbkQuery(c, raw("ZBK")); }, S::UNKNOWN},
        {"zbk damaged header", [&](auto& c) { return zbkQuery(c, raw(header)); }, S::UNKNOWN},
        {"monitor limit below 0", [&](auto& c) { return monitor(c, 0, -1); }, S::OK},
        {"monitor smallest limit, huge period", [&](auto& c) { return monitor(c, big, small); }, S::OK},
        {"monitor smallest period", [&](auto& c) { return monitor(c, small, 2); }, S::OK},
        {"monitor negative period", [&](auto& c) { return monitor(c, -1, 1); }, S::OK},
    };
    // All entries share one server and one channel, so damage done by one call would show up in
    // those after it; the trace names the entry that was running.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const status = c.call(*server.channel());
        // For UNKNOWN any status other than OK passes, whereas an expected OK has to match exactly
        // and prints the server's message when it does not.
        if (c.status == S::UNKNOWN) {
            EXPECT_FALSE(status.ok());
        } else {
            EXPECT_EQ(status.error_code(), c.status) << status.error_message();
        }
        if (c.code != 0) {
            EXPECT_EQ(Error(status).code().value(), c.code);
        }
    }
    proto::HealthCheckResponse health;
    // Only the status is judged here: health is copied into the helper, so this local stays as it
    // was.
    auto const status = machine(*server.channel(), &pm::Machine::Stub::Check, proto::HealthCheckRequest(), health);
    EXPECT_TRUE(status.ok());
    // The bundle without a bucket fails on its own thread; it ends before the process does.
    EXPECT_TRUE(MachineService::BundleWorkers::waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

} // namespace
} // namespace zorv
