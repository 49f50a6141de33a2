// The real mirrowd stopped while a job hangs: a retention job whose storage server never
// answers its listing and which nothing can cancel. SIGTERM must still end the process with 0,
// the shutdown deadline bounding the job service and the exit watchdog whatever hangs past it.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/mirrowdprocess.h"
#include "client/storage/combofixture.h"
#include "client/storage/testserver.h"
#include "convert.grpc.pb.h"
#include "vfs/local.h"
#include "vfs/zbk/imagewriter.h"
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

// A conversion whose caller stopped reading is cancelled as soon as the stop begins, not left
// for the server's deadline to cut, and leaves no part of its image behind.
TEST(MirrowdShutdownTest, StopCancelsARunningConversionAtOnce) {
    test::TempDir dir;
    test::SuperStandin super(dir / "super");
    test::NotifySocket notify(dir / "notify.sock");
    int const port = test::freePort();
    long const runs = 20000;
    {
        vfs::zbk::detail::Header h{};
        std::memcpy(h.magic, vfs::zbk::detail::Magic, 4);
        h.sector_size = 512;
        h.header_sectors = 1;
        h.volume_bytes = static_cast<std::uint64_t>(runs) * 1024;
        h.flags = vfs::zbk::detail::ExtensionFlag;
        std::memset(static_cast<void*>(&h.file_id), 0x57, 16);
        std::memset(static_cast<void*>(&h.chain_id), 0x23, 16);
        h.generation = 1;
        h.next_generation = 2;
        h.compression_type = 6;
        vfs::zbk::Writer w(vfs::local::open(dir / "many.zbk", vfs::Read | vfs::Write | vfs::Exclusive),
                           secure_string(), h, vfs::zbk::detail::defaultExtension(), {});
        std::string const sector(512, 'z');
        for (long i = 0; i < runs; ++i) w.write(i * 1024, std::span<char const>(sector.data(), sector.size()));
        w.close();
    }
    test::MirrowdProcess p(dir.path(), {"--convert"},
                           {{"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
                            {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
                            {"__ZORV_NATIVE_PORT", std::to_string(port)},
                            {"__ZORV_TEST_SHUTDOWN_DEADLINE_MS", "20000"},
                            {"QYRE_AGENT_LOG_STDERR", "1"},
                            {"GRPC_SECURE_CHANNELS", "false"},
                            {"REAL_IP_ECHO_URL", ""},
                            {"NOTIFY_SOCKET", notify.path().string()}});
    ASSERT_TRUE(p.waitForLog("Agent serving gRPC insecurely")) << p.log();

    // A receive window of a few messages: the conversion blocks in its progress writes.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    auto stub = proto::convert::Convert::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    proto::convert::ConvertRequest request;
    request.mutable_source()->mutable_zbk()->add_paths((dir / "many.zbk").string());
    request.mutable_destination()->mutable_zbk()->add_paths((dir / "out.zbk").string());
    auto stream = stub->Convert(&context, request);
    proto::convert::ConvertResponse first;
    ASSERT_TRUE(stream->Read(&first)) << p.log();

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.log();
    proto::convert::ConvertResponse r;
    bool final = false;
    while (stream->Read(&r)) final = final || r.has_result();
    EXPECT_FALSE(stream->Finish().ok());
    EXPECT_FALSE(final);
    auto const log = p.log();
    auto const at = test::positions(log, {"Caught signal", "Shutting down agent", "Cancelling convert job",
                                          "Stopping gRPC server", "Agent shutdown complete"});
    for (auto pos : at) EXPECT_NE(pos, std::string::npos) << log;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    EXPECT_EQ(log.find("Conversions still running at the shutdown deadline"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk.tmp"));
}

} // namespace
