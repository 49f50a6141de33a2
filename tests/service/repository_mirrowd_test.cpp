// The real mirrowd as a storage agent over one local-directory node: it answers the Repository
// and StorageNode services on its port.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <string>

#include "backend/mirrowdsite.h"
#include "common.pb.h"
#include "replication.grpc.pb.h"
#include "repository.grpc.pb.h"
#include "storagenode.grpc.pb.h"

namespace zorv::test {
namespace {

namespace pr = zorv::proto::repository;
namespace psn = zorv::proto::storagenode;

// Each test starts a mirrowd process on a site whose directory already holds one local-directory
// node under this id, waits for its serving line in the log, and then talks to it over gRPC.
// Requests name the node by this same id. Each test ends by sending SIGTERM and expecting exit
// code 0, so a clean shutdown is part of what is checked. Nearly every check prints the process
// log on failure, since the daemon's side can be seen nowhere else.
std::string const kNodeId = "0c5e8d4a-5b7e-4b0e-9d51-2f6f3c1a9e01";

class RepositoryMirrowdTest : public ::testing::Test, protected MirrowdSite {
protected:
    // The node is saved in the constructor, before a test body can start the process, so mirrowd
    // finds it when it starts.
    RepositoryMirrowdTest() { saveLocalDirectoryNode(kNodeId); }

    // A gRPC deadline is a point in time and not a duration, so this is called anew for each
    // context; a value kept from earlier would leave later calls less than their 10 seconds.
    static std::chrono::system_clock::time_point soon() {
        return std::chrono::system_clock::now() + std::chrono::seconds(10);
    }
};

TEST_F(RepositoryMirrowdTest, StorageAgentAnswersRepositoryAndStorageNodeCalls) {
    MirrowdProcess p(dir.path(), {"--storage"}, env({{"DIRECTOR_ADDRESS", ""}}));
    // Without this wait the first call could reach the port before the process listens on it.
    ASSERT_TRUE(p.waitForLog("Agent serving gRPC insecurely")) << p.log();
    auto repository = pr::Repository::NewStub(channel());

    // The node is there at once; its repository once provisioning has made it.
    psn::ListResponse listed;
    auto const listing = listUntilProvisioned(listed);
    ASSERT_TRUE(listing.ok()) << listing.error_message();
    ASSERT_EQ(listed.nodes_size(), 1);
    EXPECT_EQ(listed.nodes(0).id().value(), kNodeId);
    EXPECT_EQ(listed.nodes(0).state(), psn::Node::PROVISIONED) << p.log();

    pr::ListRequest request;
    request.mutable_node_id()->set_value(kNodeId);
    grpc::ClientContext context;
    context.set_deadline(soon());
    auto reader = repository->List(&context, request);
    pr::ListResponse response;
    // A new repository has no points, so the first Read already returns false. A failed call looks
    // the same at this point; only the OK from Finish below shows that the list was really empty.
    EXPECT_FALSE(reader->Read(&response));
    auto status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << p.log();

    // A ClientContext serves a single call, so the second request needs its own, with its own
    // deadline.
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

// The storage agent serves the Replication job service too, and names only what it lacks.
TEST_F(RepositoryMirrowdTest, StorageAgentServesReplication) {
    MirrowdProcess p(dir.path(), {"--storage"}, env({{"DIRECTOR_ADDRESS", ""}}));
    ASSERT_TRUE(p.waitForLog("Agent serving gRPC insecurely")) << p.log();
    auto replication = zorv::proto::replication::Replication::NewStub(channel());
    grpc::ClientContext context;
    context.set_deadline(soon());
    // The port accepts a moment after the serving line.
    context.set_wait_for_ready(true);
    zorv::proto::replication::GetStatusResponse status;
    auto const answered = replication->GetStatus(&context, {}, &status);
    ASSERT_TRUE(answered.ok()) << answered.error_message() << "\n" << p.log();
    EXPECT_EQ(status.status().state(), zorv::proto::Status::HEALTHY);

    // This call does not wait for readiness: the answer to GetStatus has already shown that the
    // port accepts.
    grpc::ClientContext listContext;
    listContext.set_deadline(soon());
    zorv::proto::replication::ListResponse listed;
    ASSERT_TRUE(replication->List(&listContext, {}, &listed).ok());
    EXPECT_EQ(listed.jobs_size(), 0);

    auto const log = p.log();
    auto const line = log.find("Not served by this build");
    // The line is optional, and when it is absent there is nothing to check. When it is there,
    // only its own text is searched, because the service may well be named elsewhere in the log.
    if (line != std::string::npos) {
        // If the line is the last one and has no newline, end is npos; the length is then larger
        // than what remains, and substr stops at the end of the text.
        auto const end = log.find('\n', line);
        EXPECT_EQ(log.substr(line, end - line).find("Replication"), std::string::npos) << log;
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.log();
}

}  // namespace
}  // namespace zorv::test
