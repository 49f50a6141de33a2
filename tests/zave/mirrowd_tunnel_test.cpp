// The real mirrowd with --tunnel: its TLS tunnel to standins/tunnel-endpoint (named by service
// discovery), the lanes it opens there and registers with the director's stand-in, calls that
// reach the agent through them, and the Vuro service's gate.

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "../../standins/director/pki.h"
#include "backend/mirrowdsite.h"
#include "common.pb.h"
#include "endpointstandin.h"
#include "machine.grpc.pb.h"
#include "service/directorstandin.h"
#include "zave.grpc.pb.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

std::string const kNode = "0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71";

class MirrowdTunnelTest : public ::testing::Test, protected MirrowdSite {
protected:
    MirrowdTunnelTest() : director(dir / "director", DirectorStandinOptions::plain()), ca(standin::makeCA("product CA")) {
        // The agent's enrolment, as trust would leave it.
        auto const agent = standin::makeServer(ca, "agent@" + kNode);
        auto const auth = dir / "root" / "backend" / "auth";
        std::filesystem::create_directories(auth);
        std::ofstream(auth / "certificate.pem") << agent.certPem;
        std::ofstream(auth / "key.pem") << agent.keyPem;
        std::ofstream(auth / "ca-certificate.pem") << ca.certPem;
        auto const endpoint = standin::makeServer(ca, "bored-tun@" + director.id());
        auto const e = dir / "endpoint-auth";
        std::filesystem::create_directories(e);
        std::ofstream(e / "cert.pem") << endpoint.certPem;
        std::ofstream(e / "key.pem") << endpoint.keyPem;
        std::ofstream(e / "ca.pem") << ca.certPem;
        tls = {"--cert", (e / "cert.pem").string(), "--key", (e / "key.pem").string(), "--ca", (e / "ca.pem").string()};
    }

    // Discovery from its cache (the stand-in's HTTPS port stays closed), naming the endpoint.
    void discover(std::uint16_t endpointPort) {
        auto const common = dir / "root" / "common";
        std::filesystem::create_directories(common);
        auto const grpcAddress = director.grpcAddress();
        std::ofstream(common / "service-discovery.json")
            << "{\"tunnel\": \"127.0.0.1:" << endpointPort << "\", \"eventqueue\": \"" << grpcAddress
            << "\", \"refresh\": \"" << grpcAddress << "\"}";
    }

    std::unique_ptr<MirrowdProcess> startAgent() {
        MirrowdProcess::Env extra{{"SERVICE_NODE_ID", kNode},
                                  {"DIRECTOR_SERVICE_NODE_ID", director.id()},
                                  {"AGENT_TUNNEL_PORT", std::to_string(freePort())},
                                  {"__ZORV_TEST_BACKOFF_BASE_MS", "50"},
                                  {"__ZORV_TEST_BACKOFF_JITTER_MS", "50"},
                                  {"__ZORV_TEST_BACKOFF_CAP_MS", "500"},
                                  {"__ZORV_TEST_TUNNEL_RECONNECT_MS", "200"},
                                  {"__ZORV_HEARTBEAT_INTERVAL_MS", "1000"}};
        for (auto const& [k, v] : director.environment()) extra[k] = v;
        extra["__ZORV_DIRECTOR_HTTPS_PORT"] = std::to_string(freePort());
        director.script("Register.reply", "tenant_id { value: \"" + kNode + "\" } machine_id { value: \"" + kNode +
                                              "\" } event_sequence_id: 1");
        return std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage", "--tunnel"},
                                                env(extra));
    }

    // The agent's port as the endpoint's entrance, from the last registration.
    int registeredAgentPort() const {
        auto const calls = director.calls("Register");
        if (calls.empty()) return 0;
        std::smatch m;
        if (!std::regex_search(calls.back(), m, std::regex("services=1:([0-9]+)"))) return 0;
        return std::stoi(m[1]);
    }

    static grpc::Status machineCheck(std::string const& target) {
        auto stub = proto::machine::Machine::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        proto::HealthCheckRequest request;
        proto::HealthCheckResponse response;
        return stub->Check(&context, request, &response);
    }

    DirectorStandin director;
    standin::KeyPair ca;
    std::vector<std::string> tls;
};

TEST_F(MirrowdTunnelTest, RegistersThroughTheTunnelAndIsReachedThroughIt) {
    EndpointStandin endpoint(dir / "endpoint", director.id(), tls);
    discover(endpoint.port());
    auto agent = startAgent();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << agent->log();
    auto const port = registeredAgentPort();
    ASSERT_GT(port, 0) << director.requests();
    EXPECT_EQ(endpoint.entrances(), 3);
    // A call sent to the endpoint's entrance reaches the agent.
    EXPECT_TRUE(machineCheck("127.0.0.1:" + std::to_string(port)).ok());

    // The Vuro service: over the tunnel socket served, over the network port refused.
    auto query = [&](std::string const& target, std::string const& authority) {
        grpc::ChannelArguments args;
        if (!authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
        auto stub = zave::proto::Vuro::NewStub(
            grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        zave::proto::QueryRequest request;
        zave::proto::QueryResponse response;
        auto status = stub->Query(&context, request, &response);
        return std::pair{status, response};
    };
    auto [refused, none] = query("127.0.0.1:" + std::to_string(this->port), "localhost");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    auto [served, server] = query("unix:" + (dir / "root" / "backend" / "tunnel.socket").string(), "localhost");
    ASSERT_TRUE(served.ok()) << served.error_message();
    EXPECT_EQ(server.server().id(), kNode);
    ASSERT_EQ(server.server().outbound_size(), 1);
    EXPECT_EQ(server.server().outbound(0).remote_id(), director.id());

    // The endpoint killed and back on its port: the tunnel comes back, registration runs again,
    // and the agent is reached through the new entrances.
    endpoint.kill();
    endpoint.start();
    ASSERT_TRUE(director.waitForCalls("Register", 2)) << agent->log();
    auto const again = registeredAgentPort();
    ASSERT_GT(again, 0);
    EXPECT_TRUE(machineCheck("127.0.0.1:" + std::to_string(again)).ok());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->log();
}

// A refused lane makes registration retry; the lanes opened before are reused, not opened again.
TEST_F(MirrowdTunnelTest, ARetriedRegistrationLeavesOneEntrancePerService) {
    auto withRefusal = tls;
    withRefusal.insert(withRefusal.end(), {"--refuse-open", "3:98"});
    EndpointStandin endpoint(dir / "endpoint", director.id(), withRefusal);
    discover(endpoint.port());
    auto agent = startAgent();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << agent->log();
    EXPECT_EQ(endpoint.entrances(), 3);
    EXPECT_TRUE(machineCheck("127.0.0.1:" + std::to_string(registeredAgentPort())).ok());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->log();
}

} // namespace
} // namespace zorv::test
