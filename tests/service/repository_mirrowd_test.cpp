// The real mirrowd as a storage agent over one local-directory node: it answers the Repository
// and StorageNode services on its port.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <string>

#include "backend/mirrowdprocess.h"
#include "common.pb.h"
#include "repository.grpc.pb.h"
#include "service/superstandin.h"
#include "storagenode.grpc.pb.h"
#include "tempdir.h"

namespace zorv::test {
namespace {

namespace pr = zorv::proto::repository;
namespace psn = zorv::proto::storagenode;

std::string const kNodeId = "0c5e8d4a-5b7e-4b0e-9d51-2f6f3c1a9e01";

class RepositoryMirrowdTest : public ::testing::Test {
protected:
    RepositoryMirrowdTest() : super(dir / "super"), notify(dir / "notify.sock"), port(freePort()) {
        std::filesystem::create_directories(dir / "root" / "backend");
        std::filesystem::create_directories(dir / "storage");
        std::ofstream(dir / "root" / "backend" / "nodes.json")
            << R"({"nodes": [{"id": {"value": ")" << kNodeId << R"("}, "name": "local", "target": ")"
            << (dir / "storage").string()
            << R"(", "localDirectory": {}, "encryption": {"cipherSuite": "AES_256_GMAC_V1"}}]})";
    }

    MirrowdProcess::Env env() const {
        return {
            {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
            {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(port)},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"GRPC_SECURE_CHANNELS", "false"},
            {"DIRECTOR_ADDRESS", ""},
            {"REAL_IP_ECHO_URL", ""},
            {"NOTIFY_SOCKET", notify.path().string()},
        };
    }

    std::shared_ptr<grpc::Channel> channel() const {
        return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    }
    static std::chrono::system_clock::time_point soon() {
        return std::chrono::system_clock::now() + std::chrono::seconds(10);
    }

    TempDir dir;
    SuperStandin super;
    NotifySocket notify;
    int port;
};

TEST_F(RepositoryMirrowdTest, StorageAgentAnswersRepositoryAndStorageNodeCalls) {
    MirrowdProcess p(dir.path(), {"--storage"}, env());
    ASSERT_TRUE(p.waitForLog("Agent serving gRPC insecurely")) << p.log();
    auto nodes = psn::StorageNode::NewStub(channel());
    auto repository = pr::Repository::NewStub(channel());

    // The node is there at once; its repository once provisioning has made it.
    psn::ListResponse listed;
    for (int i = 0; i < 300; ++i) {
        grpc::ClientContext context;
        context.set_deadline(soon());
        listed.Clear();
        ASSERT_TRUE(nodes->List(&context, psn::ListRequest(), &listed).ok());
        if (listed.nodes_size() == 1 && listed.nodes(0).state() == psn::Node::PROVISIONED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(listed.nodes_size(), 1);
    EXPECT_EQ(listed.nodes(0).id().value(), kNodeId);
    EXPECT_EQ(listed.nodes(0).state(), psn::Node::PROVISIONED) << p.log();

    pr::ListRequest request;
    request.mutable_node_id()->set_value(kNodeId);
    grpc::ClientContext context;
    context.set_deadline(soon());
    auto reader = repository->List(&context, request);
    pr::ListResponse response;
    EXPECT_FALSE(reader->Read(&response));
    auto status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << p.log();

    grpc::ClientContext setsContext;
    setsContext.set_deadline(soon());
    pr::ListRecoverySetsRequest sets;
    sets.mutable_node_id()->set_value(kNodeId);
    pr::ListRecoverySetsResponse setsResponse;
    EXPECT_TRUE(repository->ListRecoverySets(&setsContext, sets, &setsResponse).ok());
    EXPECT_EQ(setsResponse.sets_size(), 0);

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.log();
}

}  // namespace
}  // namespace zorv::test
