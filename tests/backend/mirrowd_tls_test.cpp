// The real mirrowd enrolled with the director's stand-in serves only over mutual TLS: a client
// must show a certificate the director's CA signed, and the agent's own channels accept the
// director only under its name.

#include <chrono>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/mirrowdprocess.h"
#include "common.pb.h"
#include "common/config/testpeers.h"
#include "machine.grpc.pb.h"
#include "service/directorstandin.h"
#include "service/superstandin.h"
#include "tempdir.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

class MirrowdTlsTest : public ::testing::Test {
protected:
    MirrowdTlsTest() : super(dir / "super"), notify(dir / "notify.sock"), port(freePort()) {}

    MirrowdProcess::Env env(DirectorStandin const& director) const {
        MirrowdProcess::Env e{
            {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
            {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(port)},
            {"__ZORV_HEARTBEAT_INTERVAL_MS", "50"},
            {"__ZORV_HEARTBEAT_CEILING_MS", "200"},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"GRPC_SECURE_CHANNELS", "true"},
            {"USE_GRPC_SSL_TARGET_NAME_OVERRIDE", "true"},
            {"REAL_IP_ECHO_URL", ""},
            {"SERVICE_NODE_ID", nodeId},
            {"DIRECTOR_CERT_FINGERPRINT", director.fingerprint()},
            {"DIRECTOR_AUTH_TOKEN", token},
            {"NOTIFY_SOCKET", notify.path().string()},
        };
        for (auto const& [k, v] : director.environment()) e[k] = v;
        return e;
    }

    bool waitOperational(MirrowdProcess& p) const {
        for (int i = 0; i < 3000; ++i) {
            if (super.requests().find("SetSystemState state=OPERATIONAL") != std::string::npos) return true;
            if (p.exited()) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Machine.Check over TLS trusting roots, showing the client pair when it is not empty.
    grpc::Status check(std::string const& roots, KeyPair const& client) const {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = roots;
        options.pem_cert_chain = client.certPem;
        options.pem_private_key = client.keyPem;
        grpc::ChannelArguments args;
        args.SetSslTargetNameOverride("backend@" + nodeId);
        auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options),
                                                 args);
        auto stub = proto::machine::Machine::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        proto::HealthCheckRequest request;
        proto::HealthCheckResponse response;
        return stub->Check(&context, request, &response);
    }

    std::filesystem::path auth() const { return dir / "root" / "backend" / "auth"; }

    std::string const nodeId = "3e9f4b6a-1c3f-4a5d-8e7b-8f9a0b1c2d3e";
    std::string const token = "0b7c2f4e-9a1d-4e3b-8c5f-6d7e8f9a0b1c";
    TempDir dir;
    SuperStandin super;
    NotifySocket notify;
    int port;
};

TEST_F(MirrowdTlsTest, ServesOnlyClientsTheDirectorsCASigned) {
    DirectorStandin director(dir / "director");
    director.script("tokens", "auth " + token + "\n");
    auto p = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage", "--trust"},
                                              env(director));
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    ASSERT_TRUE(director.waitForCalls("Heartbeat", 1)) << p->log();

    auto const roots = readFile(auth() / "ca-certificate.pem");
    KeyPair const enrolled{readFile(auth() / "certificate.pem"), readFile(auth() / "key.pem")};
    ASSERT_FALSE(roots.empty());
    TestCA other;
    // Another CA's pair under the very same name.
    KeyPair const foreign = other.issue("backend@" + nodeId, {"localhost"});

    EXPECT_TRUE(check(roots, enrolled).ok()) << p->log();
    for (auto const& [what, pair] : {std::pair{"no certificate", KeyPair{}}, {"another CA", foreign}}) {
        SCOPED_TRACE(what);
        auto const status = check(roots, pair);
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
    }
    EXPECT_EQ(p->log().find("Agent serving gRPC insecurely"), std::string::npos) << p->log();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();

    // The director comes back under a name that is not its own, signed by the same CA: the
    // agent, already enrolled, must not talk to it.
    director.stop();
    std::filesystem::remove(director.dir() / "requests.log");
    DirectorStandinOptions misnamed;
    misnamed.serverName = "director@someone-else";
    DirectorStandin impostor(dir / "director", misnamed);
    impostor.script("tokens", "auth " + token + "\n");
    std::filesystem::remove(dir / "super" / "requests.log");
    // What the enrolment wrote to common.env, as systemd hands it to the service.
    auto settings = env(impostor);
    settings["DIRECTOR_SERVICE_NODE_ID"] = impostor.id();
    ASSERT_NE(readFile(dir / "root" / "common" / "common.env").find("DIRECTOR_SERVICE_NODE_ID=" + impostor.id()),
              std::string::npos);
    p = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"}, settings);
    ASSERT_TRUE(waitOperational(*p)) << p->log();
    EXPECT_TRUE(p->waitForLog("Start Director heartbeat")) << p->log();
    // Several heartbeat passes at the short interval and ceiling: none reaches the impostor.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(impostor.calls("Heartbeat").empty()) << impostor.requests();
    EXPECT_TRUE(check(roots, enrolled).ok());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

} // namespace
} // namespace zorv::test
