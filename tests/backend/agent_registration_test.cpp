// Registration through the tunnel double: the agent in this process, the director and a site
// leader's scheduler as stand-in processes, short back-off and waits.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "backend/mirrowdprocess.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "director.grpc.pb.h"
#include "errors.pb.h"
#include "machine.grpc.pb.h"
#include "os/errors/error.h"
#include "os/log/logger.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "service/agent.h"
#include "service/directorstandin.h"
#include "service/superstandin.h"
#include "service/tunneldouble.h"
#include "tempdir.h"

namespace zorv::test {
namespace {

constexpr std::uint16_t kTunnelPort = 4000;

class AgentRegistrationTest : public ::testing::Test {
protected:
    AgentRegistrationTest()
        : director(dir / "director", insecureDirector()), scheduler(dir / "scheduler"), super(dir / "super"),
          port(freePort()) {
        auto set = [](char const* k, std::string const& v) { ::setenv(k, v.c_str(), 1); };
        director.exportEnvironment();
        set("__ZORV_MUTABLE_ROOT", (dir / "root").string());
        set("SERVICE_NODE_ID", nodeId);
        set("DIRECTOR_SERVICE_NODE_ID", director.id());
        set("GRPC_SECURE_CHANNELS", "false");
        set("__ZORV_NATIVE_PORT", std::to_string(port));
        set("__ZORV_SCHEDULER_PORT", std::to_string(scheduler.port()));
        set("__ZORV_TEST_BACKOFF_BASE_MS", "20");
        set("__ZORV_TEST_BACKOFF_JITTER_MS", "20");
        set("__ZORV_TEST_BACKOFF_CAP_MS", "200");
        set("__ZORV_TEST_SITE_LEADER_WAIT_MS", "400");
        set("__ZORV_TEST_FATAL_REGISTRATION_DELAY_MS", "200");
        set("__ZORV_TEST_TUNNEL_CONNECT_WAIT_MS", "2000");
        // The tunnel endpoint and the event queue as discovery would name them.
        auto grpcAddress = director.grpcAddress();
        director.script("services.json",
                  "{\"tunnel\": \"127.0.0.1:" + std::to_string(kTunnelPort) + "\", \"eventqueue\": \"" + grpcAddress +
                      "\", \"refresh\": \"" + grpcAddress + "\", \"ca\": \"" + director.caAddress() + "\"}");
        tunnels.scriptPeer("127.0.0.1", kTunnelPort, director.id());
        director.script("Register.reply", "tenant_id { value: \"" + tenant + "\" } machine_id { value: \"" + machine +
                                              "\" } event_sequence_id: 41");
        set("QYRE_AGENT_LOG_STDERR", "1");
        initDebugLogging(2);
    }
    ~AgentRegistrationTest() override {
        if (savedIdentity) proto::setDefaultService(*savedIdentity);
        shutdownDebugLogging();
    }

    static DirectorStandinOptions insecureDirector() {
        DirectorStandinOptions o;
        o.insecure = true;
        return o;
    }

    void startAgent() {
        // Discovery fetches over HTTPS: the stand-in's CA is trusted the way tests trust it.
        http::RequestOptions trusted;
        trusted.extraTrustedPem = director.caCertificate();
        StartupConfig::instance()->serviceDiscovery.setRequestOptions(trusted);
        agent = std::make_unique<Agent>();
        agent->startEventQueue();
        agent->createServices({});
        agent->enableTunnel();
        agent->startServices({}, {}, {}, {"0.0.0.0:" + std::to_string(port)});
        loop = std::thread([this] { agent->run(); });
    }

    void TearDown() override {
        if (agent) {
            agent->shutdown();
            if (loop.joinable()) loop.join();
            agent.reset();
            // The folder the agent made for remote mounts, named by the test's own id.
            removeRemoteStorageFolder(nodeId);
        }
    }

    grpc::Status assignLeader(std::string const& leader, std::vector<std::string> const& addresses) {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        auto stub = proto::machine::Machine::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        proto::machine::AssignSiteLeaderRequest request;
        request.mutable_site_leader()->mutable_service_node_id()->set_value(leader);
        for (auto const& a : addresses) request.mutable_site_leader()->add_addresses(a);
        proto::machine::AssignSiteLeaderResponse response;
        return stub->AssignSiteLeader(&context, request, &response);
    }

    static bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    TempDir dir;
    std::string const nodeId = to_string(UUID::random());
    std::string const tenant = to_string(UUID::random());
    std::string const machine = to_string(UUID::random());
    DirectorStandin director;
    SchedulerStandin scheduler;
    SuperStandin super;
    TunnelDouble tunnels;
    int port;
    std::optional<::Service> savedIdentity;
    std::unique_ptr<Agent> agent;
    std::thread loop;
};

TEST_F(AgentRegistrationTest, RegistersLanesThenLeaderThenEvent) {
    startAgent();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << director.requests();
    // One lane per tunnelled service of the Agent identity, all on the director's tunnel.
    auto const opens = tunnels.script().opens();
    ASSERT_GE(opens.size(), 3u);
    std::vector<int> localPorts;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(opens[i].request.tunnel_id(), director.id());
        localPorts.push_back(opens[i].request.lane().endpoint().port());
    }
    EXPECT_EQ(localPorts, (std::vector<int>{port, scheduler.port(), 40053}));
    // The answered remote ports are what the director hears.
    auto const registered = director.calls("Register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_NE(registered[0].find("services=1:" + std::to_string(opens[0].answeredPort) + ",12:" +
                                 std::to_string(opens[1].answeredPort) + ",16:" + std::to_string(opens[2].answeredPort)),
              std::string::npos)
        << registered[0];
    // The answer's ids are kept.
    ASSERT_TRUE(eventually([&] { return to_string(StartupConfig::instance()->machineId.get()) == machine; }));
    EXPECT_EQ(to_string(StartupConfig::instance()->tenantId.get()), tenant);

    // The director names a leader: tunnel to it, the "agent" lane, Scheduler.Register, one INFO event.
    std::string const leader = to_string(UUID::random());
    tunnels.scriptPeer("127.0.0.1", StartupConfig::instance()->agentTunnelPort, leader);
    ASSERT_TRUE(eventually([&] { return assignLeader(leader, {"127.0.0.1"}).ok(); }));
    ASSERT_TRUE(eventually([&] { return scheduler.requests().find(nodeId) != std::string::npos; }))
        << scheduler.requests();
    // Other events (the hardware report) may carry the address too: wait for the connection's own.
    ASSERT_TRUE(eventually([&] { return director.read("events.jsonl").find("NodeConnection") != std::string::npos; }))
        << director.read("events.jsonl") << director.requests();
    // The leader tunnel's connection may register before the leader port is opened: the
    // "agent" lane can come after the first event.
    EXPECT_TRUE(eventually([&] {
        for (auto const& o : tunnels.script().opens())
            if (o.request.lane().remote_name() == "agent" && o.request.tunnel_id() == leader) return true;
        return false;
    }));
    // Each INFO event carries the node connection; they are numbered from the registration's answer on.
    std::istringstream lines(director.read("events.jsonl"));
    int connections = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("NodeConnection") == std::string::npos) continue;
        ++connections;
        EXPECT_NE(line.find(leader), std::string::npos) << line;
        EXPECT_NE(line.find("INFO"), std::string::npos) << line;
        EXPECT_NE(line.find(nodeId), std::string::npos) << line;
    }
    // One event per successful scheduler registration: the leader tunnel's first connection
    // may register a second time once the first registration has ended.
    auto count = [](std::string const& text, std::string const& what) {
        std::istringstream in(text);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(what) != std::string::npos) ++n;
        return n;
    };
    EXPECT_GE(connections, 1);
    ASSERT_TRUE(eventually([&] {
        return count(director.read("events.jsonl"), "NodeConnection") == count(scheduler.requests(), nodeId);
    })) << director.read("events.jsonl") << scheduler.requests();
    EXPECT_NE(director.read("events.jsonl").find("\"sequence_id\":\"41\""), std::string::npos) << director.read("events.jsonl");
}

// The event queue is the process's and outlives each agent: the agent started after another
// one stopped posts its events too, numbered from its own registration's answer.
TEST_F(AgentRegistrationTest, JobEventsReachTheDirector) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("agent " + std::to_string(round));
        std::string const first = round == 1 ? "41" : "700";
        director.script("Register.reply", "tenant_id { value: \"" + tenant + "\" } machine_id { value: \"" + machine +
                                              "\" } event_sequence_id: " + first);
        auto const before = director.calls("Register").size();
        startAgent();
        ASSERT_TRUE(director.waitForCalls("Register", before + 1)) << director.requests();
        std::string const comment = "job event through the agent's queue, agent " + std::to_string(round);
        JobEvents::enqueue(JobEvents::make(300, proto::Event::INFO, 4, comment));
        ASSERT_TRUE(eventually([&] { return director.read("events.jsonl").find(comment) != std::string::npos; }))
            << director.read("events.jsonl");
        std::istringstream lines(director.read("events.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(comment) != std::string::npos) {
                EXPECT_NE(line.find("\"sequence_id\":\"" + first.substr(0, 2)), std::string::npos) << line;
            }
        }
        TearDown();
    }
}

TEST_F(AgentRegistrationTest, TunnelSocketIsRootsAloneAndOpensLanes) {
    startAgent();
    auto const socket = dir / "root" / "backend" / "tunnel.socket";
    ASSERT_TRUE(std::filesystem::exists(socket));
    auto const perms = std::filesystem::status(socket).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    // Its directory keeps others out even while the server binds it.
    auto const folder = std::filesystem::status(socket.parent_path()).permissions();
    EXPECT_EQ(folder & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    auto stub = zave::proto::Vuro::NewStub(grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    zave::proto::OpenRequest request;
    request.set_tunnel_id(director.id());
    request.mutable_lane()->mutable_endpoint()->set_host("localhost");
    request.mutable_lane()->mutable_endpoint()->set_port(40099);
    zave::proto::OpenResponse response;
    EXPECT_TRUE(stub->Open(&context, request, &response).ok());
    EXPECT_NE(response.remote_port(), 0u);
}

TEST_F(AgentRegistrationTest, AFailedLaneRetriesTheWholeSet) {
    tunnels.script().failOpenOfPort(40053, grpc::Status(grpc::StatusCode::UNAVAILABLE, "lane down"));
    startAgent();
    ASSERT_TRUE(tunnels.script().waitForOpens(6, std::chrono::seconds(30)));
    EXPECT_TRUE(director.calls("Register").empty());
    tunnels.script().clearOpenFailures();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << director.requests();
    // Only a complete list was registered: the last three opens all succeeded.
    auto const opens = tunnels.script().opens();
    auto const registered = director.calls("Register");
    ASSERT_FALSE(registered.empty());
    // The registered list is the last full round of opens, all answered.
    std::size_t last = opens.size();
    while (last >= 3 && opens[last - 1].answeredPort == 0) --last;
    ASSERT_GE(last, 3u);
    EXPECT_NE(registered[0].find("services=1:" + std::to_string(opens[last - 3].answeredPort) + ",12:" +
                                 std::to_string(opens[last - 2].answeredPort) + ",16:" +
                                 std::to_string(opens[last - 1].answeredPort)),
              std::string::npos)
        << registered[0];
}

// A node of another identity tunnels only its own agent port: the scheduler and vSphere
// lanes belong to the Agent identity.
TEST_F(AgentRegistrationTest, OtherIdentitiesOpenOnlyTheirAgentLane) {
    savedIdentity = proto::defaultService();
    proto::setDefaultService(::Service::Backup);
    startAgent();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << director.requests();
    std::vector<TunnelScript::OpenCall> toDirector;
    for (auto const& o : tunnels.script().opens())
        if (o.request.tunnel_id() == director.id()) toDirector.push_back(o);
    ASSERT_EQ(toDirector.size(), 1u);
    EXPECT_EQ(toDirector[0].request.lane().endpoint().port(), port);
    auto const registered = director.calls("Register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_NE(registered[0].find("services=1:" + std::to_string(toDirector[0].answeredPort)), std::string::npos)
        << registered[0];
    EXPECT_EQ(registered[0].find(",12:"), std::string::npos) << registered[0];
}

TEST_F(AgentRegistrationTest, UnavailableDirectorIsRetriedThenReRegistersWithoutALeader) {
    director.script("Register.fail", "14 director down");
    director.script("Register.fail-times", "2");
    startAgent();
    // Two failures, then a success; with no leader assigned it registers again after the wait.
    ASSERT_TRUE(director.waitForCalls("Register", 4)) << director.requests();
    EXPECT_FALSE(agent->services().empty());
}

// A director that refuses the registration for good, with the system's own error code.
class RefusingDirector final : public proto::director::Director::Service {
public:
    grpc::Status Register(grpc::ServerContext*, proto::director::RegisterRequest const*,
                          proto::director::RegisterResponse*) override {
        ++calls;
        return Error(proto::make_error_code(proto::errors::SITE_REGISTRATION_REQUIRED), "site registration required");
    }
    std::atomic<int> calls{0};
};

TEST_F(AgentRegistrationTest, ANonRetryableRefusalShutsTheAgentDown) {
    RefusingDirector refusing;
    int bound = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bound);
    builder.RegisterService(&refusing);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ::setenv("__ZORV_DIRECTOR_PORT", std::to_string(bound).c_str(), 1);
    startAgent();
    // The delayed shutdown stops the event loop: run returns on its own; destroying the agent
    // joins the thread that shut it down. No second attempt was made.
    loop.join();
    agent.reset();
    EXPECT_EQ(refusing.calls.load(), 1);
    server->Shutdown();
}

TEST_F(AgentRegistrationTest, DirectorReconnectRestartsRegistration) {
    director.script("Register.hang", "");
    startAgent();
    ASSERT_TRUE(director.waitForCalls("Register", 1));
    director.unscript("Register.hang");
    tunnels.server().reconnect(director.id());
    // A new round of lanes and a new registration.
    ASSERT_TRUE(tunnels.script().waitForOpens(6, std::chrono::seconds(30)));
    ASSERT_TRUE(director.waitForCalls("Register", 2));
}

TEST_F(AgentRegistrationTest, ShutdownMidRegistrationLeavesNoThread) {
    tunnels.script().failOpens(std::vector<grpc::Status>(1000, grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")));
    startAgent();
    ASSERT_TRUE(tunnels.script().waitForOpens(3, std::chrono::seconds(30)));
    agent->shutdown();
    loop.join();
    EXPECT_EQ(agent->trackedForTesting(), 0u);
    // The server is gone: its in-process channel is no longer handed out.
    EXPECT_EQ(zorv::proto::inProcessChannel(), nullptr);
    auto const opensAfter = tunnels.script().opens().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tunnels.script().opens().size(), opensAfter);
    agent.reset();
}

} // namespace
} // namespace zorv::test
