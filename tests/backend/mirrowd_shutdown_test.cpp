// The real mirrowd stopped while a job hangs: a retention job whose storage server never
// answers its listing and which nothing can cancel. SIGTERM must still end the process with 0,
// the shutdown deadline bounding the job service and the exit watchdog whatever hangs past it.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/mirrowdprocess.h"
#include "client/storage/combofixture.h"
#include "client/storage/testserver.h"
#include "retention.grpc.pb.h"
#include "service/superstandin.h"
#include "tempdir.h"

using namespace zorv;
using namespace std::chrono_literals;

namespace {

TEST(MirrowdShutdownTest, HangingJobStillEndsWithZeroAndTheLinesInOrder) {
    test::TempDir dir;
    test::SuperStandin super(dir / "super");
    test::NotifySocket notify(dir / "notify.sock");
    int const port = test::freePort();
    test::TestStorageServer storage;
    storage.silence("Repository.List", -1);

    test::MirrowdProcess p(dir.path(), {"--retention"},
                           {{"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
                            {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
                            {"__ZORV_NATIVE_PORT", std::to_string(port)},
                            {"__ZORV_TEST_SHUTDOWN_DEADLINE_MS", "300"},
                            {"QYRE_AGENT_LOG_STDERR", "1"},
                            {"GRPC_SECURE_CHANNELS", "false"},
                            {"REAL_IP_ECHO_URL", ""},
                            {"NOTIFY_SOCKET", notify.path().string()}});
    ASSERT_TRUE(p.waitForLog("Agent serving gRPC insecurely")) << p.log();

    auto stub = proto::retention::Retention::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    proto::retention::StartRequest request;
    *request.mutable_endpoint_id() = UUID::random();
    *request.mutable_storage_node() = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
    request.mutable_policy();
    proto::retention::StartResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    context.set_wait_for_ready(true);
    auto const started = stub->Start(&context, request, &response);
    ASSERT_TRUE(started.ok()) << started.error_code() << " " << started.error_message() << "\n" << p.log();

    // The job is inside the call that never ends.
    for (int i = 0; i < 3000 && storage.requests("Repository.List").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(storage.requests("Repository.List").empty()) << p.log();

    p.signal(SIGTERM);
    // The deadline plus the watchdog's 10 s, with room for a loaded machine.
    EXPECT_EQ(p.wait(std::chrono::seconds(40)), 0) << p.log();
    auto const log = p.log();
    // The job service gives up at the deadline; the services' teardown then waits on the job and
    // the watchdog ends the process, shutting the log down last.
    std::vector<std::string> const lines{"Caught signal",         "Shutting down agent",  "Stopping Sentry",
                                         "Stopping event queue",  "Stopping gRPC server", "Stopping all Services",
                                         "----- Logging Shutdown -----"};
    auto const at = test::positions(log, lines);
    auto count = [&log](std::string const& s) {
        std::size_t n = 0;
        for (auto pos = log.find(s); pos != std::string::npos; pos = log.find(s, pos + 1)) ++n;
        return n;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(at[i], std::string::npos) << lines[i] << "\n" << log;
        EXPECT_EQ(count(lines[i]), 1u) << lines[i] << "\n" << log;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    // Nothing after the hung step ran: neither the rest of the agent's teardown nor main's own end.
    for (auto const* after : {"Stopping io_context", "Removing gRPC server", "Clearing channel cache",
                              "Agent shutdown complete"})
        EXPECT_EQ(log.find(after), std::string::npos) << after << "\n" << log;
    auto const last = log.find("----- Logging Shutdown -----");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(log.find("[qyre]", last + 1), std::string::npos) << "a line after the log was shut down\n" << log;
    EXPECT_FALSE(super.requests().find("SetSystemState state=ERRORED") != std::string::npos) << super.requests();
}

} // namespace
