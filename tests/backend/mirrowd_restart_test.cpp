// A real mirrowd over mutual TLS killed with SIGKILL while a client holds a channel to it, and
// started again on the same root and port: the channel the client already had is served again,
// like a new one.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backend/replicationagents.h"
#include "common/config/config.h"
#include "storagenode.grpc.pb.h"
#include "tempdir.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

using Clock = std::chrono::steady_clock;

// A channel whose connection has failed gets its calls failed at once, so that nothing but
// gRPC's background poll (every 5 s by default) moves its reconnection on: one step of the
// handshake a poll. Here that poll comes every 11 s, set before gRPC starts in this process, so
// that the TLS handshake takes this client more than 10 s in every run; the client itself
// allows its connection attempt a minute.
constexpr int kBackgroundPollMs = 11000;
[[maybe_unused]] int const pollSet =
    ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", std::to_string(kBackgroundPollMs).c_str(), 1);

std::string fileText(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

grpc::Status listNodes(std::shared_ptr<grpc::ChannelInterface> const& channel, std::chrono::seconds deadline) {
    auto stub = proto::storagenode::StorageNode::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    proto::storagenode::ListRequest request;
    proto::storagenode::ListResponse response;
    return stub->List(&context, request, &response);
}

class AgentRestart : public ::testing::Test {
protected:
    void SetUp() override {
        pki.emplace(dir.path() / "pki");
        pki->issue("director@" + to_string(clientId), dir.path() / "client" / "backend" / "auth");
        ::setenv("__ZORV_MUTABLE_ROOT", (dir.path() / "client").c_str(), 1);
        auto* config = StartupConfig::instance();
        saved = {config->serviceNodeId, config->grpcSecureChannels, config->useGrpcSslTargetNameOverride};
        config->serviceNodeId = clientId;
        config->grpcSecureChannels = true;
        config->useGrpcSslTargetNameOverride = true;
        site = std::make_unique<AgentSite>(dir.path() / "a", *pki, proto::storageencoding::COMPRESS_LZ4);
        site->extraEnv.emplace("DIRECTOR_SERVICE_NODE_ID", to_string(clientId));
    }
    void TearDown() override {
        if (site && site->process) {
            site->process->signal(SIGTERM);
            EXPECT_EQ(site->process->wait(), 0) << site->log();
        }
        auto* config = StartupConfig::instance();
        config->serviceNodeId = saved.serviceNodeId;
        config->grpcSecureChannels = saved.secure;
        config->useGrpcSslTargetNameOverride = saved.override;
    }

    TempDir dir;
    UUID const clientId = UUID::random();
    std::optional<Pki> pki;
    std::unique_ptr<AgentSite> site;
    struct {
        UUID serviceNodeId;
        bool secure;
        bool override;
    } saved;
};

// The client's calls while the agent is away leave its channel failed; its reconnection to the
// restarted agent then goes at the pace of gRPC's background poll, and the agent waits for its
// handshake like for a new client's.
TEST_F(AgentRestart, ClientsOldChannelIsServedAgainAfterACrash) {
    site->start();
    // Once its node is served provisioned; the client's own channel is one of its own.
    (void)site->combo();
    grpc::SslCredentialsOptions tls;
    auto const auth = dir.path() / "client" / "backend" / "auth";
    tls.pem_root_certs = fileText(auth / "ca-certificate.pem");
    tls.pem_cert_chain = fileText(auth / "certificate.pem");
    tls.pem_private_key = fileText(auth / "key.pem");
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(site->targetName());
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 60000);
    auto const channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(site->port), grpc::SslCredentials(tls), args);
    ASSERT_TRUE(listNodes(channel, 10s).ok()) << site->log();

    site->process->signal(SIGKILL);
    site->process->wait();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listNodes(channel, 1s).error_code(), grpc::StatusCode::UNAVAILABLE);
        std::this_thread::sleep_for(200ms);
    }
    site->start();

    // Two polls and the agent's answers: the handshake's steps on this client's side.
    auto const bound = 3 * std::chrono::milliseconds(kBackgroundPollMs) + 10s;
    auto const back = Clock::now();
    grpc::Status status;
    int calls = 0;
    while (Clock::now() - back < bound) {
        status = listNodes(channel, 5s);
        ++calls;
        if (status.ok()) break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(status.ok()) << "after " << calls << " calls: " << status.error_message() << "\n" << site->log();
}

} // namespace
} // namespace zorv::test
