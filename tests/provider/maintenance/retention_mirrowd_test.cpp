// The real mirrowd started with its retention switch runs a retention job through its
// Retention service against storage nodes of the test's own, one of them a cloud node.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/mirrowdsite.h"
#include "client/cloud/cloudstandin.h"
#include "client/cloud/comboclients.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/cloudseam.h"
#include "client/storage/combofixture.h"
#include "provider/backup/comboimage.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "repository/recoverypointlockjournal.h"
#include "storage/backend/backend.h"
#include "retention.grpc.pb.h"

using namespace zorv;
using namespace std::chrono_literals;

namespace {

class RetentionMirrowdTest : public ::testing::Test, protected test::MirrowdSite {
protected:
    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = UUID::random();
        proto::detail::setChannelReadyWait(200ms);
    }

    UUID point(StorageCombo& c, UUID const& endpoint, std::int64_t seconds) {
        auto image = test::writeComboImage(c, storage, endpoint);
        EXPECT_TRUE(image) << image.error().what();
        google::protobuf::Timestamp time;
        time.set_seconds(seconds);
        auto made = c.CreateRecoveryPoint(endpoint, {image.value()}, {}, time);
        EXPECT_TRUE(made);
        return UUID(made->id());
    }

    // Four daily points on the node, then a retention through the agent's Retention service:
    // refused without a policy; an all-zero policy keeps the oldest and the newest.
    void retainThroughTheAgent(proto::storage::StorageNode const& node) {
        StorageCombo combo(node);
        UUID const endpoint = UUID::random();
        std::vector<UUID> ids;
        for (int d = 0; d < 4; ++d) ids.push_back(point(combo, endpoint, 1772366400 + 86400 * d));

        test::MirrowdProcess p(dir.path(), {"--retention"}, env({{"DIRECTOR_ADDRESS", ""}}));
        ASSERT_TRUE(p.waitForLog("Agent serving gRPC insecurely")) << p.log();
        auto stub = proto::retention::Retention::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

        proto::retention::StartRequest request;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_storage_node() = node;
        proto::retention::StartResponse response;
        {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            // The port may take a moment to accept after the serving line.
            context.set_wait_for_ready(true);
            auto status = stub->Start(&context, request, &response);
            EXPECT_FALSE(status.ok());
            EXPECT_NE(status.error_message().find("policy is required"), std::string::npos) << status.error_message();
        }

        request.mutable_policy();
        request.mutable_now()->set_seconds(1772366400 + 86400 * 10);
        {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            auto status = stub->Start(&context, request, &response);
            ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << p.log();
        }
        proto::job::Job job = response.job();
        for (int i = 0; i < 3000; ++i) {
            if (job.state() == proto::job::Job::SUCCEEDED || job.state() == proto::job::Job::FAILED) break;
            std::this_thread::sleep_for(10ms);
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            proto::retention::QueryRequest query;
            *query.mutable_id() = response.job().id();
            proto::retention::QueryResponse answer;
            // A job the queue has released is no longer found: it has ended.
            if (!stub->Query(&context, query, &answer).ok()) break;
            job = answer.job();
        }
        auto remaining = combo.getRecoveryPointIDs(endpoint, RepositoryClient::PointListSort::CreateAscending);
        ASSERT_TRUE(remaining);
        EXPECT_EQ(*remaining, (std::vector<UUID>{ids[0], ids[3]})) << p.log();

        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << p.log();
    }

    test::TestStorageServer storage;
};

} // namespace

TEST_F(RetentionMirrowdTest, RetentionStartRunsTheJobInTheAgent) {
    retainThroughTheAgent(test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode()));
}

// A node that reports itself as a Google Cloud Storage node is reached through the cloud's
// provisioning-service client, which the agent installs at start: without it no job of the
// agent could open the node.
TEST_F(RetentionMirrowdTest, RetentionOnACloudNodeRunsInTheAgent) {
    cloud::installComboClients();
    // The test's own images register their machine at the provisioning service; the retention
    // itself asks it nothing.
    test::CloudStandin service;
    test::TestNodeOptions gcs;
    gcs.describe = [&](proto::storagenode::Node& described) {
        described.mutable_gcs()->set_api_url(service.url());
        described.mutable_gcs()->set_api_token(service.account().token);
    };
    auto const gcsNode = storage.addNode(gcs);
    retainThroughTheAgent(test::serverNode(storage.insecureAddress(), true, {}, gcsNode));
    cloud::seam::install({});
}

// A restore of an earlier run of the agent died holding its lock: the agent's start releases it
// from the journal, and the point can be deleted again.
TEST_F(RetentionMirrowdTest, AgentStartReleasesTheLockItsDeadRestoreLeft) {
    auto node = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
    StorageCombo combo(node);
    UUID const pointId = point(combo, UUID::random(), 1772366400);
    UUID const lockId = UUID::random();
    {
        // As the dead restore left it, in the agent's mutable root.
        test::TempRoot scope;
        ::setenv("__ZORV_MUTABLE_ROOT", (dir.path() / "root").c_str(), 1);
        RecoveryPointLockJournal journal(node);
        journal.add(pointId, lockId);
        ASSERT_TRUE(combo.LockRecoveryPoint(pointId, lockId));
        journal.settle(pointId, lockId, false);
    }
    auto const entry = dir.path() / "root" / "rpl" / to_string(lockId);
    ASSERT_TRUE(std::filesystem::exists(entry));
    auto locks = [&] {
        auto listed = storage.backend()->recoveryPointLocks(pointId);
        EXPECT_TRUE(listed);
        return listed ? listed->size() : std::size_t{0};
    };
    ASSERT_EQ(locks(), 1u);

    test::MirrowdProcess p(dir.path(), {"--retention"}, env({{"DIRECTOR_ADDRESS", ""}}));
    ASSERT_TRUE(p.waitForLog("Released recovery point lock left by a job")) << p.log();
    EXPECT_EQ(locks(), 0u);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(combo.DeleteRecoveryPoint(pointId));
}
