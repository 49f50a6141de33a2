// The real mirrowd: its command line, start-up order, failures that end start-up, and the
// ordered shutdown, each observed through its output, its log, what it tells systemd and what
// the super service's stand-in records.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/mirrowdprocess.h"
#include "common.pb.h"
#include "machine.grpc.pb.h"
#include "service/superstandin.h"
#include "tempdir.h"
#include "zave.grpc.pb.h"

namespace zorv::test {
namespace {

std::string const kUsage =
    "Usage: mirrowd\n"
    "  -b, --vmware-backup    Run as a VMware backup agent\n"
    "  -c, --convert          Run as an image conversion agent\n"
    "  -e, --retention        Run as a retention agent\n"
    "  -g, --local-backup     Run as a local backup agent\n"
    "  -l, --restore          Run as a local restore agent\n"
    "  -o, --marlode          Run as a Marlode agent\n"
    "  -s, --storage          Run as a storage agent\n"
    "  -t, --vmware-restore   Run as a VMware restore agent\n"
    "  -x, --trust            Establish PKI enrollment with director\n"
    "  -X, --force-trust      Force (re)-establish PKI enrollment with director\n"
    "  -v, --version          Print version and exit\n";

class MirrowdTest : public ::testing::Test {
protected:
    MirrowdTest() : super(dir / "super"), notify(dir / "notify.sock"), port(freePort()) {}

    MirrowdProcess::Env env(MirrowdProcess::Env extra = {}) const {
        MirrowdProcess::Env e{
            {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
            {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(port)},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"GRPC_SECURE_CHANNELS", "false"},
            {"REAL_IP_ECHO_URL", ""},
            {"NOTIFY_SOCKET", notify.path().string()},
        };
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    std::unique_ptr<MirrowdProcess> start(std::vector<std::string> const& args, MirrowdProcess::Env extra = {}) {
        return std::make_unique<MirrowdProcess>(dir.path(), args, env(std::move(extra)));
    }

    bool operational() const { return super.requests().find("SetSystemState state=OPERATIONAL") != std::string::npos; }
    bool errored() const { return super.requests().find("SetSystemState state=ERRORED") != std::string::npos; }

    bool waitOperational(MirrowdProcess& p) {
        for (int i = 0; i < 3000 && !operational(); ++i) {
            if (p.exited()) return operational();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return operational();
    }

    grpc::Status machineCheck() const {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        auto stub = proto::machine::Machine::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        proto::HealthCheckRequest request;
        proto::HealthCheckResponse response;
        return stub->Check(&context, request, &response);
    }

    TempDir dir;
    SuperStandin super;
    NotifySocket notify;
    int port;
};

TEST_F(MirrowdTest, UsageWithoutAServiceOption) {
    std::vector<std::vector<std::string>> const cases{{}, {"-u"}, {"-x"}, {"--storage", "word"}, {"--storage=1"},
                                                      {"-s", "-5"}, {"-X", "--tunnel"}};
    for (auto const& args : cases) {
        std::string joined;
        for (auto const& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto p = start(args);
        EXPECT_EQ(p->wait(), 255);
        EXPECT_EQ(p->out(), kUsage);
        // Nothing was started: the super service heard nothing.
        EXPECT_EQ(super.requests(), "");
    }
}

TEST_F(MirrowdTest, VersionPrintsFourLinesAndStartsNothing) {
    auto p = start({"-v", "--storage"});
    EXPECT_EQ(p->wait(), 0);
    auto const out = p->out();
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0].rfind("Version: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Branch: ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Commit: ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("Kernel Version: ", 0), 0u);
    EXPECT_GT(lines[1].size(), std::string("Branch: ").size());
    EXPECT_EQ(super.requests(), "");
    EXPECT_TRUE(notify.messages().empty());
}

// The command-line rules, each seen in what the agent says it starts as.
TEST_F(MirrowdTest, ParseRulesDecideTheServicesAndIdentity) {
    struct Case {
        std::vector<std::string> args;
        std::string starting;
    };
    std::vector<Case> const cases{
        {{"--storage"}, "identity:backend, services:storage,"},
        {{"-s", "--bogus"}, "identity:backend, services:storage,"},
        {{"word", "-s"}, "identity:backend, services:storage,"},
        {{"-es"}, "identity:backend, services:storage,retention,"},
        {{"-se", "word"}, "identity:backend, services:storage,"},
        {{"-c", "--retention=x", "-e"}, "identity:backend, services:retention,convert,"},
        {{"-o"}, "identity:marlode, services:storage,"},
        {{"-t"}, "identity:backend, services:restore, local_backup:0, local_restore:0"},
        {{"-l"}, "identity:backend, services:restore, local_backup:0, local_restore:1"},
        {{"-b"}, "identity:backend, services:backup, local_backup:0"},
    };
    for (auto const& c : cases) {
        std::string joined;
        for (auto const& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto p = start(c.args);
        ASSERT_TRUE(p->waitForLog("Agent starting")) << p->log();
        EXPECT_TRUE(p->waitForLog("Agent starting " + c.starting)) << p->log();
        ASSERT_TRUE(waitOperational(*p)) << p->log();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
        std::filesystem::remove(dir / "super" / "requests.log");
    }
}

TEST_F(MirrowdTest, MutableDirectoryFollowsTheIdentity) {
    std::vector<std::pair<std::string, std::string>> const cases{{"-s", "backend"}, {"-o", "marlode"}};
    for (auto const& [flag, name] : cases) {
        SCOPED_TRACE(flag);
        auto p = start({flag});
        ASSERT_TRUE(waitOperational(*p)) << p->log();
        EXPECT_NE(p->log().find("nodeListPath:" + (dir / "root" / name / "nodes.json").string()), std::string::npos)
            << p->log();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
        std::filesystem::remove(dir / "super" / "requests.log");
    }
}

TEST_F(MirrowdTest, StartsInOrderServesAndStopsInOrder) {
    auto p = start({"--storage"});
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    EXPECT_TRUE(machineCheck().ok());

    auto const messages = notify.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "READY=1");

    auto const startup = p->log();
    auto const order = positions(startup, {"Notifying systemd we're ready", "Storage Provider configuration loaded",
                                           "Not served by this build", "Setting kernel dirty memory",
                                           "Agent serving gRPC insecurely"});
    for (auto pos : order) EXPECT_NE(pos, std::string::npos) << startup;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << startup;
    // No director: no event consumer and no heartbeat.
    EXPECT_EQ(startup.find("Start Director heartbeat"), std::string::npos);

    // The second signal must change nothing: one shutdown, run to its end.
    p->signal(SIGTERM);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    auto const log = p->log();
    std::vector<std::string> const lines{"Caught signal",          "Shutting down agent",   "Stopping Sentry",
                                         "Stopping event queue",   "Stopping gRPC server",  "Shutting down storage provider",
                                         "Stopping all Services",  "Stopping io_context",   "Removing gRPC server",
                                         "Clearing channel cache", "Agent shutdown complete"};
    auto const at = positions(log, lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(at[i], std::string::npos) << lines[i] << "\n" << log;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    auto count = [&log](std::string const& s) {
        std::size_t n = 0;
        for (auto pos = log.find(s); pos != std::string::npos; pos = log.find(s, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Shutting down agent"), 1u);
    EXPECT_EQ(count("Agent shutdown complete"), 1u);
    EXPECT_FALSE(errored());
}

TEST_F(MirrowdTest, TakenPortEndsStartUpWithErroredAndZero) {
    PortHolder hold(port);
    auto p = start({"--storage"});
    EXPECT_EQ(p->wait(), 0);
    auto const log = p->log();
    EXPECT_NE(log.find("GRPC_FAILED_TO_LISTEN"), std::string::npos) << log;
    EXPECT_NE(log.find("\"address\":\"0.0.0.0:" + std::to_string(port) + "\""), std::string::npos) << log;
    EXPECT_TRUE(errored());
    EXPECT_FALSE(operational());
}

TEST_F(MirrowdTest, SecureChannelsWithoutCertificatesNeverServe) {
    // An empty key file counts as missing.
    std::filesystem::create_directories(dir / "root" / "backend" / "auth");
    std::ofstream(dir / "root" / "backend" / "auth" / "certificate.pem") << "x";
    std::ofstream(dir / "root" / "backend" / "auth" / "key.pem") << "";
    auto p = start({"--storage"}, {{"GRPC_SECURE_CHANNELS", "true"}});
    EXPECT_EQ(p->wait(), 0);
    auto const log = p->log();
    EXPECT_NE(log.find("MISSING_CONFIG_OPTION"), std::string::npos) << log;
    EXPECT_NE(log.find((dir / "root" / "backend" / "auth" / "key.pem").string()), std::string::npos) << log;
    EXPECT_EQ(log.find("Agent serving gRPC insecurely"), std::string::npos) << log;
    EXPECT_TRUE(errored());
}

TEST_F(MirrowdTest, TunnelIsNotInThisBuild) {
    auto p = start({"--storage", "--tunnel"});
    EXPECT_EQ(p->wait(), 0);
    EXPECT_NE(p->log().find("The tunnel is not in this build"), std::string::npos) << p->log();
    EXPECT_TRUE(errored());
}

TEST_F(MirrowdTest, TunnelServiceIsRefusedOnTheNetworkPort) {
    auto p = start({"--storage"});
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    // Whatever authority the caller claims, the network port never opens lanes.
    for (std::string authority : {"", "localhost", "inproc"}) {
        SCOPED_TRACE(authority);
        grpc::ChannelArguments args;
        if (!authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
        auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                 grpc::InsecureChannelCredentials(), args);
        auto stub = zave::proto::Vuro::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        zave::proto::OpenRequest request;
        request.set_tunnel_id("00000000-0000-0000-0000-000000000001");
        zave::proto::OpenResponse response;
        EXPECT_EQ(stub->Open(&context, request, &response).error_code(), grpc::StatusCode::PERMISSION_DENIED);
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
}

TEST_F(MirrowdTest, DirectorDownNeverStopsLocalService) {
    int const closed = freePort();
    auto p = start({"--storage"}, {{"DIRECTOR_ADDRESS", "127.0.0.1:" + std::to_string(closed)}});
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    EXPECT_TRUE(machineCheck().ok());
    EXPECT_NE(p->log().find("Using address for director"), std::string::npos);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_NE(p->log().find("Agent shutdown complete"), std::string::npos) << p->log();
}

} // namespace
} // namespace zorv::test
