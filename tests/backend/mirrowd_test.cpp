// The real mirrowd: its command line, start-up order, failures that end start-up, and the
// ordered shutdown, each observed through its output, its log, what it tells systemd and what
// the super service's stand-in records.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/logreader.h"
#include "backend/mirrowdsite.h"
#include "common.pb.h"
#include "convert.grpc.pb.h"
#include "machine.grpc.pb.h"
#include "repository.grpc.pb.h"
#include "vfs.grpc.pb.h"
#include "service/directorstandin.h"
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

class MirrowdTest : public ::testing::Test, protected MirrowdSite {
protected:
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

    // Asks the agent to report its hardware: one event with a time to live, queued at once.
    grpc::Status refreshMachine() const {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        auto stub = proto::machine::Machine::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        proto::machine::RefreshRequest request;
        request.mutable_machine_info()->mutable_id()->mutable_machine_id()->set_value(kMachineId);
        proto::machine::RefreshResponse response;
        return stub->Refresh(&context, request, &response);
    }

    // The settings of an agent that talks to the director and numbers its events from first.
    static MirrowdProcess::Env withDirector(DirectorStandin const& director, int first) {
        MirrowdProcess::Env extra{{"__ZORV_HEARTBEAT_INTERVAL_MS", "50"},
                                  {"__ZORV_HEARTBEAT_CEILING_MS", "400"},
                                  {"SERVICE_NODE_ID", "0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71"},
                                  {"MACHINE_ID", kMachineId},
                                  {"__ZORV_TEST_EVENT_SEQUENCE_ID", std::to_string(first)}};
        for (auto const& [k, v] : director.environment()) extra[k] = v;
        // The program cannot trust the stand-in's test CA: with its HTTPS port closed, discovery
        // fails plainly and the events go to the director's own event-queue port.
        extra["__ZORV_DIRECTOR_HTTPS_PORT"] = std::to_string(freePort());
        return extra;
    }

    static constexpr char const* kMachineId = "6f1d2c3b-4a59-4e8d-8c7b-1a2b3c4d5e6f";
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
    // Once every service is built there is no "Not served by this build" line to place.
    auto const order = positions(startup, {"Notifying systemd we're ready", "Storage Provider configuration loaded",
                                           "Setting kernel dirty memory", "Agent serving gRPC insecurely"});
    for (auto pos : order) EXPECT_NE(pos, std::string::npos) << startup;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << startup;
    // No director: no event consumer, no heartbeat, and no discovery to fail.
    EXPECT_EQ(startup.find("Start Director heartbeat"), std::string::npos);
    EXPECT_EQ(startup.find("[error]"), std::string::npos) << startup;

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

// A client that asks for the node's sets from the first moment, as `make run`'s wait does, on
// a fresh root: the calls that come while the node is still provisioning are refused with
// STORAGE_NOT_PROVISIONED, and the agent logs each as a warning naming the call, never as an
// error; the start logs no error at all. The test holds the repository's header lock, which
// the node takes to set its compression, so that the node is still provisioning when asked.
TEST_F(MirrowdTest, FirstStartAsksBeforeTheNodeIsProvisionedAndLogsNoError) {
    std::string const id = "3d9c1f52-7b4e-4a8d-9f21-6c0e5b7a8d43";
    std::filesystem::create_directories(dir / "root" / "backend");
    std::filesystem::create_directories(dir / "storage");
    std::ofstream(dir / "root" / "backend" / "nodes.json")
        << R"({"nodes": [{"id": {"value": ")" << id << R"("}, "name": "local", "target": ")"
        << (dir / "storage").string()
        << R"(", "localDirectory": {}, "compression": "COMPRESS_LZ4", "encryption": {"cipherSuite": "AES_256_GMAC_V1"}}]})";
    int const lock = ::open((dir / "storage" / ".qyre.storage.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto p = start({"--storage"});
    auto stub = proto::repository::Repository::NewStub(channel());
    auto ask = [&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        context.set_wait_for_ready(true);
        proto::repository::ListRecoverySetsRequest request;
        request.mutable_node_id()->set_value(id);
        proto::repository::ListRecoverySetsResponse response;
        return stub->ListRecoverySets(&context, request, &response);
    };
    for (int i = 0; i < 3; ++i) {
        auto const status = ask();
        ASSERT_FALSE(status.ok()) << p->log();
        proto::Error error;
        ASSERT_TRUE(error.ParseFromString(status.error_details())) << status.error_message() << "\n" << p->log();
        EXPECT_EQ(error.code(), proto::errors::STORAGE_NOT_PROVISIONED) << p->log();
        EXPECT_EQ(error.severity(), proto::Error::SEV_WARNING);
    }
    ::close(lock);
    grpc::Status status;
    for (int i = 0; i < 1500; ++i) {
        status = ask();
        if (status.ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << p->log();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    auto const log = p->log();
    EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
    EXPECT_NE(log.find("[warning] gRPC call RepositoryService::ListRecoverySets failed warning:"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Backend discovered"), std::string::npos) << log;
}

// Connections without calls close with the stop: a client channel left idle, and a peer that
// opened an HTTP/2 connection and then stopped reading, which would never answer the ping of
// a graceful close (gRPC then gives it 20 s).
TEST_F(MirrowdTest, IdleConnectionsDoNotHoldTheStop) {
    auto p = start({"--storage"});
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        proto::HealthCheckResponse response;
        ASSERT_TRUE(proto::machine::Machine::NewStub(channel)->Check(&context, proto::HealthCheckRequest(), &response).ok());
    }
    int const silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The client preface and an empty SETTINGS frame; nothing is read from here on.
    std::string const preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    ASSERT_EQ(::send(silent, preface.data(), preface.size(), MSG_NOSIGNAL), static_cast<ssize_t>(preface.size()));
    // Until the server has taken the connection as a transport of its own.
    char settings[9];
    ASSERT_EQ(::recv(silent, settings, sizeof(settings), MSG_WAITALL), 9);

    p->signal(SIGTERM);
    // Far below the 20 s of the ping that the silent peer never answers.
    EXPECT_EQ(p->wait(std::chrono::seconds(10)), 0) << p->log();
    ::close(silent);
    auto const at = positions(p->log(), {"Stopping gRPC server", "Agent shutdown complete"});
    for (auto pos : at) EXPECT_NE(pos, std::string::npos) << p->log();
}

// Its log's reader goes away while it serves (the `tee` of `make run 2>&1 | tee LOG` killed): the
// lines it cannot write are lost, and nothing else. It serves on, and stops in order on TERM,
// ending with 0, never by SIGPIPE.
TEST_F(MirrowdTest, ServesOnAndStopsInOrderWhenTheReaderOfItsLogGoes) {
    saveLocalDirectoryNode("2a6c0e94-1d3b-4f57-9e82-7b0c4d1f6a35");
    LogReader reader(dir / "mirrowd.err");
    auto p = start({"--storage"}, {{"LOG_LEVEL", "1"}});
    reader.open();
    ASSERT_TRUE(reader.waitFor("Agent serving gRPC insecurely")) << reader.text();
    for (int i = 0; i < 3000 && !operational(); ++i) {
        reader.text();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(operational()) << reader.text();
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << reader.text();
    reader.close();

    // Calls that it logs (at debug), each a line it cannot write.
    for (int i = 0; i < 5 && !p->exited(); ++i) {
        EXPECT_TRUE(machineCheck().ok());
        EXPECT_TRUE(listUntilProvisioned(listed).ok());
    }
    EXPECT_FALSE(p->exited());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_FALSE(errored());
}

TEST_F(MirrowdTest, TakenPortEndsStartUpWithErroredAndZero) {
    PortHolder hold(port);
    auto p = start({"--storage"});
    EXPECT_EQ(p->wait(), 0);
    auto const log = p->log();
    EXPECT_NE(log.find("GRPC_FAILED_TO_LISTEN"), std::string::npos) << log;
    // Without TLS it listens on loopback only.
    EXPECT_NE(log.find("\"address\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << log;
    EXPECT_TRUE(errored());
    EXPECT_FALSE(operational());
}

// A second agent on the port the first serves fails to listen instead of sharing it (gRPC
// would bind with SO_REUSEPORT and split the connections between the two).
TEST_F(MirrowdTest, ASecondAgentOnTheSamePortFailsToListen) {
    auto first = start({"--retention"});
    ASSERT_TRUE(waitOperational(*first)) << first->log();
    // A root of its own: one agent per root is the root lock's test.
    std::filesystem::create_directories(dir.path() / "second" / "root");
    auto second = std::make_unique<MirrowdProcess>(
        dir.path() / "second", std::vector<std::string>{"--retention"},
        env({{"__ZORV_MUTABLE_ROOT", (dir.path() / "second" / "root").string()}}));
    EXPECT_EQ(second->wait(), 0) << second->log();
    auto const log = second->log();
    EXPECT_NE(log.find("GRPC_FAILED_TO_LISTEN"), std::string::npos) << log;
    EXPECT_TRUE(machineCheck().ok());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->log();
}

// One agent per mutable root: a second one, on a port of its own, ends at start with one line
// naming the root and the first one's pid, before it has read or written anything there or told
// the super service a word; the first goes on serving.
TEST_F(MirrowdTest, ASecondAgentOnTheSameRootIsRefused) {
    saveLocalDirectoryNode("5d2c9a61-0b7e-4f3a-8c1d-2e4f6a8b0c12");
    auto first = start({"--storage"});
    ASSERT_TRUE(waitOperational(*first)) << first->log();
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << first->log();
    auto const nodes = readFile(dir / "root" / "backend" / "nodes.json");
    auto const requests = super.requests();

    std::filesystem::create_directories(dir / "second");
    auto second = std::make_unique<MirrowdProcess>(
        dir / "second", std::vector<std::string>{"--storage"},
        env({{"__ZORV_NATIVE_PORT", std::to_string(freePort())}, {"QYRE_AGENT_LOG_STDERR", std::nullopt}}));
    EXPECT_EQ(second->wait(), 0) << second->log();
    auto const err = second->log();
    EXPECT_NE(err.find("mirrowd: Another agent runs on the mutable root " + (dir / "root").string() + " (pid " +
                       std::to_string(first->pid()) + ")"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(readFile(dir / "root" / "backend" / "nodes.json"), nodes);
    EXPECT_EQ(super.requests(), requests);
    EXPECT_TRUE(machineCheck().ok());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->log();

    // Once the first has ended, the root is free again.
    std::filesystem::create_directories(dir / "third");
    auto third = std::make_unique<MirrowdProcess>(dir / "third", std::vector<std::string>{"--retention"}, env());
    EXPECT_TRUE(third->waitForLog("Agent serving gRPC insecurely")) << third->log();
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait(), 0) << third->log();
}

// With the log in the journal (the default), a start-up failure still ends with one line on
// standard error.
TEST_F(MirrowdTest, StartUpFailuresReachStandardErrorWithoutTheLog) {
    struct Case {
        char const* what;
        MirrowdProcess::Env env;
        std::string said;
    };
    auto const key = (dir / "root" / "backend" / "auth" / "certificate.pem").string();
    std::vector<Case> const cases{
        {"port in use", {}, "127.0.0.1:" + std::to_string(port)},
        {"no certificates", {{"GRPC_SECURE_CHANNELS", "true"}}, key},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<PortHolder> hold;
        if (c.env.empty()) hold.emplace(port);
        auto e = c.env;
        e["QYRE_AGENT_LOG_STDERR"] = std::nullopt;
        auto p = start({"--storage"}, e);
        EXPECT_EQ(p->wait(), 0);
        auto const err = p->log();
        EXPECT_EQ(err.rfind("mirrowd: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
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

// The tunnel runs TLS with the enrolment's certificate: without one, start-up ends.
TEST_F(MirrowdTest, TunnelWithoutItsCertificateEndsStartUp) {
    // A port of its own: the default one may be another agent's while the suite runs.
    auto p = start({"--storage", "--tunnel"}, {{"AGENT_TUNNEL_PORT", std::to_string(freePort())}});
    EXPECT_EQ(p->wait(), 0);
    EXPECT_NE(p->log().find("Starting secure tunnel server"), std::string::npos) << p->log();
    EXPECT_NE(p->log().find("use_certificate_chain_file"), std::string::npos) << p->log();
    EXPECT_EQ(p->log().find("The tunnel is not in this build"), std::string::npos) << p->log();
    EXPECT_TRUE(errored());
}

TEST_F(MirrowdTest, StorageServesBrowsingAndConvertServesConversions) {
    auto p = start({"--storage", "-c"});
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    {
        // The channel goes before the signal, as in the other checks here.
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        proto::HealthCheckResponse response;
        EXPECT_TRUE(proto::vfs::VFS::NewStub(channel)->Check(&context, proto::HealthCheckRequest(), &response).ok());
        EXPECT_EQ(response.status(), proto::HealthCheckResponse::SERVING);
    }
    {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        proto::convert::ListResponse response;
        EXPECT_TRUE(proto::convert::Convert::NewStub(channel)->List(&context, proto::convert::ListRequest(), &response).ok());
        EXPECT_EQ(response.jobs_size(), 0);
    }
    auto const log = p->log();
    for (auto name : {"VFS", "Convert"}) {
        auto at = log.find("Not served by this build");
        EXPECT_TRUE(at == std::string::npos || log.substr(at, log.find('\n', at) - at).find(name) == std::string::npos) << log;
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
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
    // With a director the heartbeat starts, after the agent is OPERATIONAL.
    EXPECT_TRUE(p->waitForLog("Start Director heartbeat")) << p->log();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_NE(p->log().find("Agent shutdown complete"), std::string::npos) << p->log();
}

TEST_F(MirrowdTest, DirectorKilledMidRunThenBackResumesHeartbeats) {
    DirectorStandinOptions options;
    options.insecure = true;
    DirectorStandin director(dir / "director", options);
    MirrowdProcess::Env extra{{"__ZORV_HEARTBEAT_INTERVAL_MS", "50"}, {"__ZORV_HEARTBEAT_CEILING_MS", "400"},
                              {"SERVICE_NODE_ID", "0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71"}};
    for (auto const& [k, v] : director.environment()) extra[k] = v;
    auto p = start({"--storage"}, extra);
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    ASSERT_TRUE(director.waitForCalls("Heartbeat", 2)) << p->log();
    director.kill();
    // Local service goes on while the director is away.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(machineCheck().ok());
    std::filesystem::remove(director.dir() / "requests.log");
    director.start();
    ASSERT_TRUE(director.waitForCalls("Heartbeat", 1)) << p->log();
    EXPECT_NE(director.calls("Heartbeat")[0].find("0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71"), std::string::npos);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
}

// The hardware reports posted to the director's Dispatch file, each event once (a post whose
// answer was lost is sent again): their sequence ids in the order they first arrived. A resent
// event must carry the id it had, so a different one is reported as "mismatch".
std::vector<std::string> postedSequenceIds(DirectorStandin const& director) {
    auto field = [](std::string const& line, std::string const& key) {
        auto const at = line.find(key);
        if (at == std::string::npos) return std::string();
        auto const from = at + key.size();
        return line.substr(from, line.find('"', from) - from);
    };
    std::vector<std::string> ids;
    std::map<std::string, std::size_t> seen;
    std::istringstream lines(director.read("events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("MachineInfo") == std::string::npos) continue;
        auto const event = field(line, "{\"id\":{\"value\":\"");
        auto const sequence = field(line, "\"sequence_id\":\"");
        auto const [it, added] = seen.emplace(event, ids.size());
        if (added)
            ids.push_back(sequence);
        else if (ids[it->second] != sequence)
            ids[it->second] = "mismatch";
    }
    return ids;
}

TEST_F(MirrowdTest, DirectorKilledMidRunKeepsEventsQueuedUntilItIsBack) {
    DirectorStandin director(dir / "director", DirectorStandinOptions::plain());
    auto p = start({"--storage"}, withDirector(director, 500));
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    ASSERT_TRUE(refreshMachine().ok()) << p->log();
    auto eventually = [](auto const& done) {
        for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(eventually([&] { return postedSequenceIds(director).size() == 1; })) << p->log();

    director.kill();
    auto const killedAt = p->log().size();
    // Made while the director is away: the first is refused and waits to be retried.
    ASSERT_TRUE(refreshMachine().ok()) << p->log();
    ASSERT_TRUE(refreshMachine().ok()) << p->log();
    ASSERT_TRUE(eventually([&] { return p->log().find("Retry", killedAt) != std::string::npos; })) << p->log();
    EXPECT_EQ(postedSequenceIds(director).size(), 1u);

    director.start();
    ASSERT_TRUE(eventually([&] { return postedSequenceIds(director).size() == 3; }))
        << director.read("events.jsonl") << p->log();
    EXPECT_EQ(postedSequenceIds(director), (std::vector<std::string>{"500", "501", "502"}));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->log().find("Event queue not drained"), std::string::npos) << p->log();
}

// A director that takes a post and never answers it: at the shutdown deadline the drain drops
// what is still queued with one warning giving their number, and the agent still exits with 0.
TEST_F(MirrowdTest, HangingDirectorPostIsCutOffAtTheShutdownDeadline) {
    DirectorStandin director(dir / "director", DirectorStandinOptions::plain());
    director.script("Post.hang", "");
    auto extra = withDirector(director, 1);
    extra["__ZORV_TEST_SHUTDOWN_DEADLINE_MS"] = "300";
    auto p = start({"--storage"}, extra);
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(refreshMachine().ok()) << p->log();
    ASSERT_TRUE(director.waitForCalls("Post", 1)) << director.requests();

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(std::chrono::seconds(40)), 0) << p->log();
    auto const log = p->log();
    auto count = [&log](std::string const& s) {
        std::size_t n = 0;
        for (auto pos = log.find(s); pos != std::string::npos; pos = log.find(s, pos + 1)) ++n;
        return n;
    };
    // The first report is held by the director; the three behind it are dropped.
    auto const warning = "Event queue not drained by the shutdown deadline. Dropping the rest.";
    ASSERT_EQ(count(warning), 1u) << log;
    auto const from = log.rfind('\n', log.find(warning)) + 1;
    auto const line = log.substr(from, log.find('\n', from) - from);
    EXPECT_NE(line.find("[warning] " + std::string(warning) + " dropped:3"), std::string::npos) << line;
    auto const at = positions(log, {"Stopping event queue", warning, "Stopping gRPC server", "Agent shutdown complete"});
    for (auto pos : at) EXPECT_NE(pos, std::string::npos) << log;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    EXPECT_EQ(director.read("events.jsonl"), "");
    EXPECT_FALSE(errored());
}

TEST_F(MirrowdTest, SnapshotDriverStandInIsWarnedAboutAtStart) {
    auto const line = "Snapshot driver stand-in replaces the zorvvsm driver";
    auto const standIn = dir / "vsnap";
    std::filesystem::create_directories(standIn);
    for (bool set : {true, false}) {
        SCOPED_TRACE(set);
        auto p = set ? start({"--storage"}, {{"__ZORV_VSNAP_STANDIN_DIR", standIn.string()}})
                     : start({"--storage"}, {{"__ZORV_VSNAP_STANDIN_DIR", std::nullopt}});
        ASSERT_TRUE(waitOperational(*p)) << p->log();
        // The log is written behind the process's own steps: wait for the lines, never race them.
        ASSERT_TRUE(p->waitForLog("Agent serving gRPC insecurely")) << p->log();
        if (set) {
            ASSERT_TRUE(p->waitForLog(line)) << p->log();
        }
        auto const log = p->log();
        if (set) {
            auto const at = log.find(line);
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_NE(log.find("directory:" + standIn.string(), at), std::string::npos) << log;
            // Said at start, before the agent serves.
            EXPECT_LT(at, log.find("Agent serving gRPC insecurely")) << log;
        } else {
            EXPECT_EQ(log.find(line), std::string::npos) << log;
        }
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
        std::filesystem::remove(dir / "super" / "requests.log");
    }
}

// The local backup agent derives its node id from this machine's DMI product UUID: the same
// machine keeps it without writing anything, another machine gets another id.
TEST_F(MirrowdTest, LocalBackupIdentityFollowsTheMachine) {
    auto const dmi = dir / "dmi";
    std::filesystem::create_directories(dmi);
    auto product = [&](std::string const& uuid) { std::ofstream(dmi / "product_uuid") << uuid << "\n"; };
    auto const envFile = dir / "root" / "common" / "common.env";
    // The mutable root as the package installs it.
    for (auto const* sub : {"backup", "common"}) std::filesystem::create_directories(dir / "root" / sub);
    auto nodeIdOf = [](std::string const& env) {
        std::istringstream in(env);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SERVICE_NODE_ID=", 0) == 0) return line.substr(16);
        return std::string();
    };
    auto run = [&](MirrowdProcess::Env extra) {
        extra["__ZORV_DMI_DIR"] = dmi.string();
        auto p = start({"-g"}, extra);
        EXPECT_TRUE(waitOperational(*p)) << p->log();
        EXPECT_NE(p->log().find("Agent starting identity:backup, services:backup, local_backup:1"), std::string::npos)
            << p->log();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
        std::filesystem::remove(dir / "super" / "requests.log");
        return p->log();
    };

    product("4c4c4544-0042-3510-8052-b4c04f4e4e32");
    auto log = run({});
    EXPECT_NE(log.find("reason:no existing ID"), std::string::npos) << log;
    auto const env = readFile(envFile);
    auto const derived = nodeIdOf(env);
    ASSERT_EQ(derived.size(), 36u) << env;
    EXPECT_EQ(derived[14], '5') << derived;

    // Started again with what common.env holds, on the same machine: kept, nothing written.
    auto const written = std::filesystem::last_write_time(envFile);
    log = run({{"SERVICE_NODE_ID", derived}});
    EXPECT_NE(log.find("Using existing Service Node ID service_node_id:" + derived + ", type:4x mix"),
              std::string::npos)
        << log;
    EXPECT_EQ(readFile(envFile), env);
    EXPECT_EQ(std::filesystem::last_write_time(envFile), written);

    // Another machine: another id.
    product("4c4c4544-0042-3510-8052-b4c04f4e4e33");
    log = run({{"SERVICE_NODE_ID", derived}});
    EXPECT_NE(log.find("reason:4x hardware change"), std::string::npos) << log;
    auto const changed = nodeIdOf(readFile(envFile));
    EXPECT_EQ(changed.size(), 36u);
    EXPECT_NE(changed, derived);
}

} // namespace
} // namespace zorv::test
