// mirrowd --storage serves the Storage service on its port, over the provider it made at
// start-up: an image created on its node, streamed in, finished and read back.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "backend/mirrowdsite.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storageclient.h"
#include "common.pb.h"
#include "storage.grpc.pb.h"
#include "storagenode.grpc.pb.h"

namespace zorv::test {
namespace {

class StorageInMirrowd : public ::testing::Test, protected MirrowdSite {
protected:
    static constexpr char const* kNodeId = "3f1c9a52-7d4e-4b8a-a1c6-5e2d9b0f7a13";

    // The agent with one local-directory node in its saved list, once the node's repository
    // exists (its provisioning has run).
    void startWithProvisionedNode() {
        saveLocalDirectoryNode(kNodeId);
        mirrowd = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                                 env({{"DIRECTOR_ADDRESS", ""}}));
        ASSERT_TRUE(mirrowd->waitForLog("Agent serving gRPC insecurely")) << mirrowd->log();
        proto::storagenode::ListResponse listed;
        auto const listing = listUntilProvisioned(listed);
        ASSERT_TRUE(listing.ok()) << listing.error_message() << "\n" << mirrowd->log();
        ASSERT_EQ(listed.nodes_size(), 1);
        ASSERT_EQ(listed.nodes(0).state(), proto::storagenode::Node::PROVISIONED) << mirrowd->log();
    }

    std::unique_ptr<MirrowdProcess> mirrowd;
};

TEST_F(StorageInMirrowd, TheStorageAgentAnswersStorageCalls) {
    MirrowdProcess agent(dir.path(), {"--storage"}, env());
    auto stub = proto::storage::Storage::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::Status status;
    proto::storage::GetStatusResponse answer;
    for (int i = 0; i < 3000; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
        status = stub->GetStatus(&context, proto::storage::GetStatusRequest(), &answer);
        if (status.ok() || agent.exited()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << agent.log();
    EXPECT_EQ(answer.status().state(), proto::Status::HEALTHY);

    // Its provider holds no node yet: a Create on the default node is the provider's refusal,
    // not UNIMPLEMENTED.
    grpc::ClientContext context;
    proto::storage::CreateRequest request;
    request.mutable_endpoint_id()->set_value("6b0f7d36-5a36-4c1e-9a3e-7d1f3b1c2a10");
    proto::storage::CreateResponse created;
    auto refused = stub->Create(&context, request, &created);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error_code(), grpc::StatusCode::UNIMPLEMENTED) << refused.error_message();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.log();
    EXPECT_NE(agent.log().find("Shutting down storage provider"), std::string::npos);
}

// One local-directory node in the agent's saved list; the image goes through the real clients:
// StorageClient's Create, the extent writer (data runs and a hole), its Finish, and the
// extent reader, against the real program on its port.
TEST_F(StorageInMirrowd, ImageWrittenThroughTheExtentWriterReadsBack) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    auto channel = this->channel();

    UUID const node(kNodeId);
    UUID const image = UUID::random();
    std::int64_t const size = (3 << 20) + 8192;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::mt19937 random(11);
    for (auto& c : bytes) c = static_cast<char>(random());
    // A hole in the middle: written as nothing, read back as zeros.
    std::fill(bytes.begin() + (1 << 20), bytes.begin() + (2 << 20), '\0');

    StorageClient client(channel);
    proto::storage::CreateRequest request;
    *request.mutable_node_id() = node;
    *request.mutable_image_id() = image;
    *request.mutable_endpoint_id() = UUID::random();
    request.set_size(size);
    request.set_block_size(4096);
    auto created = client.Create(request);
    ASSERT_TRUE(created) << created.error().what() << "\n" << mirrowd->log();
    EXPECT_EQ(UUID(created->image_id()), image);
    EXPECT_EQ(created->last_image_offset(), 0);
    {
        ExtentWriter writer(channel, image, static_cast<long>(size), 0, created->block_size(), node, nullptr, "",
                            {});
        StreamWriter::BadBlocks none;
        for (long offset : {0L, long(2 << 20)}) {
            long const n = offset == 0 ? (1 << 20) : static_cast<long>(size) - offset;
            writer.Write(offset, gsl::span<char const>(bytes.data() + offset, static_cast<std::size_t>(n)),
                         StorageComparison::None, none);
        }
        writer.Finish();
    }

    std::string out(static_cast<std::size_t>(size), '\x55');
    std::int64_t covered = 0;
    ExtentReader reader(channel, image, 0, static_cast<long>(size), node, 0);
    auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
        out.replace(static_cast<std::size_t>(extent.offset()), extent.data().size(), extent.data());
        covered += static_cast<std::int64_t>(extent.data().size());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what() << "\n" << mirrowd->log();
    EXPECT_EQ(covered, size - (1 << 20)) << "the hole is not sent";
    std::fill(out.begin() + (1 << 20), out.begin() + (2 << 20), '\0');
    EXPECT_TRUE(out == bytes);

    // Finished: a Create of the same id does not reopen it for writing.
    auto again = client.Create(request);
    EXPECT_FALSE(again && again->last_image_offset() == 0) << "a finished image was handed out again";

    mirrowd->signal(SIGTERM);
    EXPECT_EQ(mirrowd->wait(), 0) << mirrowd->log();
}

}  // namespace
// A call in flight when the agent is told to stop keeps its time while the server stops: a
// write stream begun before the signal sends its second half once the server is stopping,
// which finishes the image, and ends with OK.
TEST_F(StorageInMirrowd, AWriteStreamInFlightAtTheStopRunsToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    auto channel = this->channel();

    UUID const node(kNodeId), image = UUID::random();
    constexpr std::int64_t kBlock = 4096;
    proto::storage::CreateRequest request;
    *request.mutable_node_id() = node;
    *request.mutable_image_id() = image;
    *request.mutable_endpoint_id() = UUID::random();
    request.set_size(2 * kBlock);
    request.set_block_size(kBlock);
    auto created = StorageClient(channel).Create(request);
    ASSERT_TRUE(created) << created.error().what() << "\n" << mirrowd->log();

    auto stub = proto::storage::Storage::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto stream = stub->Write(&context);
    auto block = [&](std::int64_t offset) {
        proto::storage::WriteRequest write;
        *write.mutable_node_id() = node;
        *write.mutable_image_id() = image;
        auto* data = write.add_extents()->mutable_data();
        data->set_offset(offset);
        data->set_data(std::string(static_cast<std::size_t>(kBlock), static_cast<char>('a' + offset / kBlock)));
        return write;
    };
    proto::storage::WriteResponse answer;
    ASSERT_TRUE(stream->Write(block(0)));
    ASSERT_TRUE(stream->Read(&answer)) << mirrowd->log();
    EXPECT_EQ(answer.last_offset(), kBlock);

    mirrowd->signal(SIGTERM);
    ASSERT_TRUE(mirrowd->waitForLog("Stopping gRPC server")) << mirrowd->log();
    ASSERT_TRUE(stream->Write(block(kBlock))) << mirrowd->log();
    ASSERT_TRUE(stream->Read(&answer)) << mirrowd->log();
    EXPECT_EQ(answer.last_offset(), 2 * kBlock);
    // The last block finishes the image.
    stream->WritesDone();
    while (stream->Read(&answer)) {
    }
    auto const status = stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message() << "\n" << mirrowd->log();
    EXPECT_EQ(mirrowd->wait(), 0) << mirrowd->log();
}

}  // namespace zorv::test
