#pragma once

// The tests' Storage server as this agent's own services (its in-process channel), and the
// images and recovery points the tests put on it through the real clients.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gsl/span>
#include <gtest/gtest.h>

#include "client/repository/repositoryclient.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storageclient.h"
#include "client/storage/testserver.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/thrown.h"
#include "os/errors/error.h"
#include "os/uuid.h"

namespace vfs::image::test {

constexpr long kBlock = 65536;

// Bytes that differ from block to block and from zero.
inline std::string pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + (i * 7 + seed * 13 + i / 4096) % 251);
    return bytes;
}

using zorv::test::thrown;

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto* config = zorv::StartupConfig::instance();
        savedNodeId = config->serviceNodeId;
        savedRetries = config->networkRetryCount;
        config->serviceNodeId = zorv::UUID::random();
        server = std::make_unique<zorv::test::TestStorageServer>(options());
        channel = server->inProcessChannel();
        // Calls to "localhost" on the agent's port now reach the test server.
        zorv::proto::setInProcessChannel(channel);
    }
    void TearDown() override {
        zorv::proto::setInProcessChannel(nullptr);
        server.reset();
        auto* config = zorv::StartupConfig::instance();
        config->serviceNodeId = savedNodeId;
        config->networkRetryCount = savedRetries;
        config->clientTimeouts.clear();
    }
    virtual zorv::test::TestServerOptions options() {
        zorv::test::TestServerOptions o;
        o.insecure = false;
        o.tls = false;
        return o;
    }

    // A finished image of `size` bytes holding `pieces` (offset, bytes); the rest is sparse.
    // `bad` goes with every piece: the blocks the node is to keep as damaged.
    zorv::UUID writeImage(zorv::UUID const& node, long size, std::vector<std::pair<long, std::string>> const& pieces,
                          zorv::UUID const& endpoint = zorv::UUID::random(), StreamWriter::BadBlocks const& bad = {}) {
        zorv::UUID const image = zorv::UUID::random();
        zorv::proto::storage::CreateRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_node_id() = node;
        request.set_size(size);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        StorageClient client(channel);
        auto created = client.Create(request);
        EXPECT_TRUE(created) << (created ? "" : created.error().what());
        auto writer = client.extentWriter(image, size, 0, kBlock, node, nullptr, "", {});
        for (auto const& [offset, bytes] : pieces)
            writer->Write(offset, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None, bad);
        writer->Finish();
        return image;
    }

    // A point of the endpoint created at `seconds` (and `nanos`).
    zorv::UUID createPoint(zorv::UUID const& node, zorv::UUID const& endpoint, std::vector<zorv::UUID> const& images,
                           long seconds, RepositoryClient::Attributes const& attributes = {}, int nanos = 0) {
        google::protobuf::Timestamp at;
        at.set_seconds(seconds);
        at.set_nanos(nanos);
        auto point = RepositoryClient(channel).Create(endpoint, images, node, attributes, at);
        EXPECT_TRUE(point) << (point ? "" : point.error().what());
        return point ? zorv::UUID(point->id()) : zorv::UUID::null;
    }

    std::unique_ptr<zorv::test::TestStorageServer> server;
    std::shared_ptr<grpc::Channel> channel;
    zorv::UUID savedNodeId;
    std::int32_t savedRetries = 6;
};

}  // namespace vfs::image::test
