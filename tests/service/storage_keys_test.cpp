// Image keys and credentials in the answers of the Storage and StorageNode services, on every
// road a caller can take: keys in the clear, a repository's data key and a node's passwords go
// only to callers over mutual TLS and the agent's own channel; and a seed drive's image, which
// arrives enciphered under a key it hands over wrapped, starts, is told no key and reads back.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/storage/blockwriter.h"
#include "client/storage/storagecombo.h"
#include "client/storagenode/storagenodeclient.h"
#include "common/crypto/ciphersuite.h"
#include "common/proto/secrets.h"
#include "common/seed/imagewrapping.h"
#include "service/callerroads.h"
#include "service/storagefixture.h"
#include "service/storagenode.h"
#include "storage/engine/cipherutils.h"
#include "storage/engine/image.h"

namespace zorv::test {
namespace {

namespace st = proto::storage;
namespace enc = proto::storageencoding;
namespace cipher = proto::storageencryption;

constexpr std::int32_t kBlock = 4096;

std::string text(secure_string const& s) { return std::string(s.begin(), s.end()); }

class StorageKeysTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        node = addNode();
        nodeService = std::make_unique<StorageNodeService>(*provider);
        roads = std::make_unique<CallerRoads>(storage.get(), nodeService.get());
        port = roads->insecurePort();
        channel = roads->channel(Road::Insecure);
        client = std::make_unique<StorageClient>(channel);
    }
    void TearDown() override {
        client.reset();
        channel.reset();
        roads.reset();
        nodeService.reset();
        StorageFixture::TearDown();
    }

    // This node as a job names it: another agent's, over the plain port.
    st::StorageNode described() const {
        st::StorageNode description;
        *description.mutable_node_id() = node;
        description.mutable_server()->set_address("127.0.0.1:" + std::to_string(port));
        description.mutable_server()->set_insecure(true);
        return description;
    }

    // The ReadBlocks stream in the form asked for: its blocks and its end.
    std::pair<std::vector<st::Block>, grpc::Status> readBlocks(std::shared_ptr<grpc::Channel> const& over,
                                                              UUID const& image, std::int64_t length,
                                                              st::ReadBlocksRequest::Flags flags) {
        auto stub = st::Storage::NewStub(over);
        st::ReadBlocksRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_length(length);
        request.set_flags(flags);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto reader = stub->ReadBlocks(&context, request);
        std::vector<st::Block> blocks;
        st::ReadBlocksResponse response;
        while (reader->Read(&response)) blocks.push_back(response.block());
        return {std::move(blocks), reader->Finish()};
    }

    UUID node;
    std::unique_ptr<StorageNodeService> nodeService;
    std::unique_ptr<CallerRoads> roads;
};

// Every answer of the two services that can carry a key or a credential, on each road: Query's
// image key, stored blocks (each with its image key), a node's passwords and a machine's data
// key go to mutual TLS and the in-process channel only; the rest of every answer, decoded
// blocks and the wrapped key go to anyone; List masks its secrets whoever asks.
TEST_F(StorageKeysTest, KeysAndCredentialsGoOnlyToVerifiedCallersAndTheAgentsOwnChannel) {
    UUID const image = UUID::random();
    std::int64_t const size = 4 * kBlock;
    auto const bytes = content(size);
    writeExtents(node, image, bytes, create(node, image, size));
    auto const imageKey = text(backendOf(node)->image(image).value()->info().imageKey.key);
    auto const dataKey = text(backendOf(node)->cipherUtils()->masterDataKey());
    ASSERT_EQ(imageKey.size(), 32u);
    ASSERT_FALSE(dataKey.empty());

    for (Road road : kRoads) {
        SCOPED_TRACE(roadName(road));
        auto over = roads->channel(road);
        bool const told = trusted(road);

        auto queried = StorageClient(over).Query(image, node);
        ASSERT_TRUE(queried) << queried.error().what();
        EXPECT_EQ(queried->encoding().unwrapped_image_key() == imageKey, told);
        EXPECT_EQ(queried->encoding().unwrapped_image_key().empty(), !told);
        EXPECT_EQ(queried->encoding().wrapped_image_key().size(), 40u);
        EXPECT_EQ(queried->encoding().cipher(), cipher::AES_256_GCM_V1);

        // Flags 0 reads stored blocks as ENCODED does.
        for (auto flags : {st::ReadBlocksRequest::DECODED, st::ReadBlocksRequest::ENCODED,
                           st::ReadBlocksRequest::FLAGS_UNSPECIFIED}) {
            SCOPED_TRACE(flags);
            auto [blocks, status] = readBlocks(over, image, size, flags);
            bool const stored = flags != st::ReadBlocksRequest::DECODED;
            if (stored && !told) {
                EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << status.error_message();
                EXPECT_TRUE(blocks.empty());
                EXPECT_EQ(Error(status).code(), make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
                continue;
            }
            ASSERT_TRUE(status.ok()) << status.error_message();
            ASSERT_EQ(blocks.size(), 4u);
            std::string decoded;
            for (auto const& block : blocks) {
                ASSERT_TRUE(block.has_data());
                auto const& key = block.data().encoding().unwrapped_image_key();
                if (stored) {
                    EXPECT_EQ(key, imageKey);
                    EXPECT_EQ(block.data().encoding().cipher(), cipher::AES_256_GCM_V1);
                } else {
                    EXPECT_TRUE(key.empty());
                    decoded += block.data().data();
                }
            }
            if (!stored) {
                EXPECT_TRUE(decoded == bytes);
            }
        }

        StorageNodeClient nodes(over);
        auto plain = nodes.Query(node);
        ASSERT_TRUE(plain) << plain.error().what();
        EXPECT_EQ(plain->encryption().creds().symmetric().password(),
                  told ? std::string("storage fixture") : std::string(proto::maskedSecret));
        EXPECT_TRUE(plain->encryption().wrapping_key().empty());

        auto withKey = nodes.Query(node, endpoint);
        if (told) {
            ASSERT_TRUE(withKey) << withKey.error().what();
            EXPECT_TRUE(withKey->encryption().wrapping_key() == dataKey);
            EXPECT_EQ(withKey->encryption().cipher_suite(), cipher::AES_256_GCM_V1);
        } else {
            ASSERT_FALSE(withKey);
            EXPECT_EQ(withKey.error().code(), make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
            EXPECT_EQ(std::string(withKey.error().what()).find(dataKey), std::string::npos);
        }

        auto listed = nodes.List();
        ASSERT_TRUE(listed) << listed.error().what();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().encryption().creds().symmetric().password(), proto::maskedSecret);
    }
}

// A seed drive's image comes enciphered already, under a key it hands over wrapped for this
// repository: Create names the suite and compression and no key in the clear, the block writer
// sends the blocks as they are, and they read back, stored under the key that was wrapped. A
// wrapped key taken from any caller's Query never comes back in the clear either.
TEST_F(StorageKeysTest, AnImageWhoseKeyComesWrappedStartsIsToldNoKeyAndReadsBack) {
    auto backend = backendOf(node);
    seed::ImageWrapping wrapping;
    wrapping.cipherSuite = cipher::AES_256_GCM_V1;
    wrapping.compression = enc::COMPRESS_LZ4;
    wrapping.imageKey = encryption::CipherSuite::createCipherSuite(cipher::AES_256_GCM_V1, kBlock)->generateImageKey().value();
    wrapping.wrappedImageKey = backend->cipherUtils()->dataKeyWrap(wrapping.imageKey).value();

    std::int64_t const size = 16 * kBlock;
    auto const bytes = content(size, 11);
    StorageCombo combo(described());
    auto request = createRequest(node, UUID::random(), size, kBlock);
    long resume = -1;
    auto started = combo.StartImage(request, "host", resume, std::nullopt, wrapping, StorageComparison::None);
    ASSERT_TRUE(started) << started.error().what();
    EXPECT_EQ(resume, 0);
    auto& writer = *started->first;
    ASSERT_NE(dynamic_cast<BlockWriter*>(&writer), nullptr);
    writer.Write(0, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None, {});
    writer.Finish();
    UUID const image(request.image_id());
    EXPECT_TRUE(readBack(node, image, size) == bytes);
    auto [blocks, status] = readBlocks(roads->channel(Road::InProcess), image, size, st::ReadBlocksRequest::ENCODED);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(blocks.size(), 16u);
    for (auto const& block : blocks) EXPECT_TRUE(block.data().encoding().unwrapped_image_key() == text(wrapping.imageKey));

    // The same Create by hand, on every road, and with the wrapped key of an image this
    // caller never had the key of (Query tells the wrapped form to anyone).
    auto queried = client->Query(image, node);
    ASSERT_TRUE(queried) << queried.error().what();
    ASSERT_TRUE(queried->encoding().unwrapped_image_key().empty());
    for (Road road : kRoads) {
        SCOPED_TRACE(roadName(road));
        auto create = createRequest(node, UUID::random(), size, kBlock);
        create.add_supported_ciphers(cipher::AES_256_GCM_V1);
        create.add_supported_compression(enc::COMPRESS_LZ4);
        create.set_wrapped_image_key(queried->encoding().wrapped_image_key());
        auto answer = StorageClient(roads->channel(road)).Create(create);
        ASSERT_TRUE(answer) << answer.error().what();
        EXPECT_EQ(answer->cipher(), cipher::AES_256_GCM_V1);
        EXPECT_EQ(answer->compression(), enc::COMPRESS_LZ4);
        EXPECT_TRUE(answer->image_key().empty());
    }
}

}  // namespace
}  // namespace zorv::test
