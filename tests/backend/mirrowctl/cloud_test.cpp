// The cloud commands in process: the cloud client of a node's storage combination against the
// cloud REST stand-in, reached through a GCS node of an agent of the test's own, or through the
// cloud account of the global options.

#include <gtest/gtest.h>

#include "backend/mirrowctl/mirrowctl.h"
#include "backend/mirrowctl/options.h"
#include "client/cloud/cloudstandin.h"
#include "client/cloud/comboclients.h"
#include "common/config/config.h"
#include "common/grpcpeer.h"
#include "storagenode.grpc.pb.h"

namespace {

using namespace zorv::test;

std::string const kMachine = "8a8a8a8a-1111-4222-8333-944455556666";

// Answers Query with the node as it stands at that moment. The reply takes a copy, so a test may
// change node between two commands and the next one sees the new kind. The id in the request is
// not looked at.
struct Nodes : zorv::proto::storagenode::StorageNode::Service {
    zorv::proto::storagenode::Node node;
    grpc::Status Query(grpc::ServerContext*, zorv::proto::storagenode::QueryRequest const*,
                       zorv::proto::storagenode::QueryResponse* out) override {
        *out->mutable_node() = node;
        return grpc::Status::OK;
    }
};

// Runs the commands inside the test's own process, where the tool's options are plain globals that
// outlive a test. SetUp points them at the agent and turns TLS off. TearDown clears them and
// restores the saved TLS setting, else the next test would start with this one's account.
class MirrowctlCloud : public testing::Test {
protected:
    void SetUp() override {
        zorv::cloud::installComboClients();
        auto* config = zorv::StartupConfig::instance();
        secure = config->grpcSecureChannels;
        config->grpcSecureChannels = false;
        mirrowctl::address = "127.0.0.1:" + std::to_string(agent.port());
        mirrowctl::targetNameOverride = "backend@test";
        machineId = cloud.addMachine(kMachine, "host1");
    }
    void TearDown() override {
        zorv::StartupConfig::instance()->grpcSecureChannels = secure;
        mirrowctl::address.clear();
        mirrowctl::targetNameOverride.clear();
        mirrowctl::zorvUser.clear();
        mirrowctl::zorvPass.clear();
        mirrowctl::apiURL.clear();
        mirrowctl::portalURL.clear();
        mirrowctl::imagePasswordHash.clear();
    }
    // Google Test allows one capture of standard output at a time, so a command that throws must
    // end its capture before the exception goes on. What a failed command had printed is dropped.
    std::string out(std::function<void()> command) {
        testing::internal::CaptureStdout();
        try {
            command();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
    // Turns a zorv::Error into its text. Another exception type passes through and fails the test,
    // and a command that succeeds yields a text no expectation matches.
    std::string failure(std::function<void()> command) {
        try {
            out(command);
        } catch (zorv::Error const& e) {
            return e.what();
        }
        return "no failure";
    }

    CloudStandin cloud;
    Nodes nodes;
    // Declared after nodes, which it points to: members are destroyed in reverse order, so the
    // server is gone before its service.
    LoopbackServer agent{{&nodes}};
    zorv::UUID const node = zorv::UUID::random();
    int machineId = 0;
    bool secure = true;
};

TEST_F(MirrowctlCloud, GcsNodeOfTheAgent) {
    nodes.node.mutable_local_directory();
    EXPECT_EQ(failure([&] { mirrowctl::listMachineURLs(node); }), "Node is not a cloud node");

    nodes.node.mutable_gcs()->set_api_url(cloud.url());
    nodes.node.mutable_gcs()->set_api_token(cloud.account().token);
    EXPECT_EQ(out([&] { mirrowctl::queryMachineURL(node, zorv::UUID(kMachine), 1); }),
              cloud.machineUrl(machineId) + "\n");
    auto const url = cloud.machineUrl(machineId);
    // The column is right-aligned behind one space, so it is url.size() + 1 wide; less the three
    // letters of the heading, url.size() - 2 blanks remain.
    EXPECT_EQ(out([&] { mirrowctl::listMachineURLs(node); }),
              std::string(url.size() - 2, ' ') + "URL\n " + url + "\n");
    auto const machines = out([&] { mirrowctl::listMachines(node); });
    EXPECT_NE(machines.find(kMachine.substr(0, 8)), std::string::npos) << machines;
    EXPECT_NE(machines.find(cloud.machineUrl(machineId)), std::string::npos) << machines;
}

TEST_F(MirrowctlCloud, AccountOfTheGlobalOptions) {
    mirrowctl::zorvUser = cloud.account().user;
    mirrowctl::zorvPass = cloud.account().password;
    mirrowctl::apiURL = cloud.url();
    mirrowctl::portalURL = cloud.portalUrl();
    mirrowctl::imagePasswordHash = mirrowctl::django_pbkdf2_sha256_hash("pw");
    cloud.setStorageService("127.0.0.1");
    // No kind was set on the node here, and queryMachineURL refuses it despite the account, while
    // listMachineURLs below works from the same options.
    EXPECT_EQ(failure([&] { mirrowctl::queryMachineURL(node, zorv::UUID(kMachine), 1); }),
              "Node is not a compatible node");
    auto const urls = out([&] { mirrowctl::listMachineURLs(node); });
    EXPECT_NE(urls.find(cloud.machineUrl(machineId)), std::string::npos) << urls;
}

} // namespace
