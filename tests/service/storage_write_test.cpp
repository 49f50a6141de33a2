// Writing into the Storage service as the real clients do: data reads back byte for byte on
// every road into an image (each suite, each compression, extents, blocks, extents a client
// enciphered itself), across a resume; a resume never hands the image key out again; a create
// naming another set or volume leaves an unfinished image alone; the keys blocks may name are
// bounded; a query counts what the writer handed on to be stored.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <future>
#include <thread>
#include <vector>

#include "client/storage/blockwriter.h"
#include "client/storage/relay.h"
#include "client/storage/storagecombo.h"
#include "common/crypto/ciphersuite.h"
#include "errors.pb.h"
#include "os/crypto/crypto.h"
#include "service/monitor.h"
#include "service/storagefixture.h"
#include "storage/backend/busypool.h"
#include "storage/engine/image.h"

namespace zorv::test {
namespace {

namespace st = proto::storage;
namespace enc = proto::storageencoding;
namespace cipher = proto::storageencryption;

constexpr std::int64_t kBlock = 4096;

std::error_code code(proto::errc c) { return make_error_code(c); }

// The agent's own port, for the scope: a combination on a loopback address at that port
// takes the node for one of this agent's own.
class AgentPort {
public:
    explicit AgentPort(int port) {
        if (char const* value = std::getenv("__ZORV_NATIVE_PORT")) m_previous = value;
        ::setenv("__ZORV_NATIVE_PORT", std::to_string(port).c_str(), 1);
    }
    ~AgentPort() {
        if (m_previous) ::setenv("__ZORV_NATIVE_PORT", m_previous->c_str(), 1);
        else ::unsetenv("__ZORV_NATIVE_PORT");
    }
    AgentPort(AgentPort const&) = delete;
    AgentPort& operator=(AgentPort const&) = delete;

private:
    std::optional<std::string> m_previous;
};

// Random, zero and compressible blocks in turn, so that every encoding has work to do.
std::string mixedContent(std::int64_t size, std::uint32_t seed) {
    std::string data = testContent(size, seed);
    for (std::int64_t at = 0, b = 0; at < size; at += kBlock, ++b) {
        auto const n = static_cast<std::size_t>(std::min(kBlock, size - at));
        if (b % 4 == 1) std::memset(data.data() + at, 0, n);
        if (b % 4 == 2)
            for (std::size_t i = 0; i < n; ++i) data[static_cast<std::size_t>(at) + i] = static_cast<char>((i / 64 + b) % 5);
    }
    return data;
}

class StorageWriteTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        startServer();
        stub = st::Storage::NewStub(channel);
    }

    UUID node(cipher::CipherSuite suite, enc::Compression compression,
              storage::Presets presets = storage::Presets::Cloud) {
        StorageNodeOptions options;
        options.name = "node-" + std::to_string(++nodes);
        options.suite = suite;
        options.compression = compression;
        options.presets = presets;
        return addNode(options);
    }

    std::shared_ptr<storage::Image> imageOf(UUID const& target, UUID const& image) {
        auto found = backendOf(target)->image(image);
        if (!found) throw found.error();
        return *found;
    }

    st::StorageNode described(UUID const& target, std::string const& address = {}) const {
        st::StorageNode description;
        *description.mutable_node_id() = target;
        description.mutable_server()->set_address(address.empty() ? "127.0.0.1:" + std::to_string(port) : address);
        description.mutable_server()->set_insecure(true);
        return description;
    }

    // The raw Write stream: each message answered before the next goes.
    grpc::Status exchange(std::vector<st::WriteRequest> const& messages, std::vector<st::WriteResponse>* answers = nullptr) {
        grpc::ClientContext context;
        auto stream = stub->Write(&context);
        for (auto const& message : messages) {
            st::WriteResponse answer;
            if (!stream->Write(message) || !stream->Read(&answer)) break;
            if (answers) answers->push_back(answer);
        }
        stream->WritesDone();
        st::WriteResponse rest;
        while (stream->Read(&rest)) {
        }
        return stream->Finish();
    }
    static st::WriteRequest hello(UUID const& target, UUID const& image) {
        st::WriteRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = target;
        return request;
    }
    static st::WriteRequest withData(st::WriteRequest request, st::ExtentData const& extent) {
        *request.add_extents()->mutable_data() = extent;
        return request;
    }
    static st::WriteRequest withSparse(st::WriteRequest request, std::int64_t offset, std::int64_t length) {
        auto* sparse = request.add_extents()->mutable_sparse();
        sparse->set_offset(offset);
        sparse->set_length(length);
        return request;
    }
    static st::ExtentData extent(std::int64_t offset, std::string bytes) {
        st::ExtentData data;
        data.set_offset(offset);
        data.set_data(std::move(bytes));
        return data;
    }

    std::unique_ptr<st::Storage::Stub> stub;
    int nodes = 0;
};

// The roads into an image a client can take: plain extents, blocks encoded as Create answers
// (every suite and compression offered), and extents enciphered under the suite and key Create
// answers to a client that offers suites only (older agents, a cloud node, a differential).
// Each image goes in two streams with a resume between them, a gap left sparse, and reads back
// on every road out: Read's extents as messages and as received, ReadBlocks' decoded blocks.
TEST_F(StorageWriteTest, DataReadsBackOnEveryRoad) {
    // Here: a job's own start of an image on a node of the agent it runs in (a loopback address
    // at the agent's port), which takes the extent stream whatever the job offers.
    enum class Road { Extents, Blocks, ExtentsEnciphered, Here };
    AgentPort agentPort(port);
    std::uint32_t seed = 1;
    for (auto suite : {cipher::AES_256_GCM_V1, cipher::AES_256_GMAC_V1, cipher::XX_HASH_V1, cipher::NULL_CIPHER}) {
        for (auto stored : {enc::COMPRESS_OFF, enc::COMPRESS_LZ4, enc::COMPRESS_ZLIB, enc::COMPRESS_ZSTD}) {
            UUID const target = node(suite, stored);
            for (auto road : {Road::Extents, Road::Blocks, Road::ExtentsEnciphered, Road::Here}) {
                SCOPED_TRACE(::testing::Message() << "suite " << suite << ", compression " << stored << ", road "
                                                  << static_cast<int>(road));
                UUID const image = UUID::random();
                std::int64_t const size = 40 * kBlock + 100;
                auto const bytes = mixedContent(size, ++seed);
                std::int64_t const gapStart = 12 * kBlock, gapEnd = 16 * kBlock;

                auto request = createRequest(target, image, size, static_cast<std::int32_t>(kBlock));
                auto span = [&](std::int64_t from, std::int64_t to) {
                    return gsl::span<char const>(bytes.data() + from, static_cast<std::size_t>(to - from));
                };
                StreamWriter::BadBlocks none;
                auto expected = bytes;
                std::memset(expected.data() + gapStart, 0, static_cast<std::size_t>(gapEnd - gapStart));

                if (road == Road::Here) {
                    // What a local backup offers.
                    for (auto c : {cipher::XX_HASH_V1, cipher::AES_256_GCM_V1, cipher::AES_256_GMAC_V1})
                        request.add_supported_ciphers(c);
                    StorageCombo combo(described(target));
                    long resume = -1;
                    {
                        auto started = combo.StartImage(request, "host", resume, std::nullopt, std::nullopt,
                                                        StorageComparison::None);
                        ASSERT_TRUE(started) << started.error().what();
                        ASSERT_NE(dynamic_cast<ExtentWriter*>(started->first.get()), nullptr);
                        EXPECT_EQ(resume, 0);
                        started->first->Write(0, span(0, gapStart), StorageComparison::None, none);
                        started->first->flush();
                        started->first->cancel();
                    }
                    auto again = combo.StartImage(request, "host", resume, std::nullopt, std::nullopt,
                                                  StorageComparison::None);
                    ASSERT_TRUE(again) << again.error().what();
                    auto& w = *again->first;
                    ASSERT_NE(dynamic_cast<ExtentWriter*>(&w), nullptr);
                    ASSERT_GE(resume, 0);
                    ASSERT_LE(resume, gapStart);
                    if (resume < gapStart) w.Write(resume, span(resume, gapStart), StorageComparison::None, none);
                    w.Write(gapEnd, span(gapEnd, size), StorageComparison::None, none);
                    w.Finish();
                    for (auto read : kReadRoads)
                        EXPECT_TRUE(readBack(target, image, size, read) == expected) << "read " << static_cast<int>(read);
                    continue;
                }
                if (road == Road::Blocks)
                    for (auto c : {enc::COMPRESS_LZ4, enc::COMPRESS_ZLIB, enc::COMPRESS_ZSTD}) request.add_supported_compression(c);
                if (road != Road::Extents)
                    for (auto c : {cipher::XX_HASH_V1, cipher::AES_256_GCM_V1, cipher::AES_256_GMAC_V1})
                        request.add_supported_ciphers(c);

                auto writer = [&](st::CreateResponse const& answer) -> std::unique_ptr<StreamWriter> {
                    auto const from = static_cast<long>(answer.last_image_offset());
                    auto own = encryption::CipherSuite::createCipherSuite(answer.cipher(), kBlock);
                    if (road == Road::Blocks)
                        return std::make_unique<BlockWriter>(channel, image, static_cast<long>(size), from, kBlock,
                                                             target, answer.compression(), own, answer.image_key(),
                                                             nullptr);
                    if (road == Road::ExtentsEnciphered)
                        return std::make_unique<ExtentWriter>(channel, image, static_cast<long>(size), from, kBlock,
                                                              target, own, answer.image_key(), nullptr);
                    return std::make_unique<ExtentWriter>(channel, image, static_cast<long>(size), from, kBlock, target,
                                                          nullptr, "", nullptr);
                };
                auto first = client->Create(request);
                ASSERT_TRUE(first) << first.error().what();
                {
                    auto w = writer(*first);
                    w->Write(0, span(0, gapStart), StorageComparison::None, none);
                    w->flush();
                    w->cancel();
                }
                auto resumed = client->Create(request);
                ASSERT_TRUE(resumed) << resumed.error().what();
                // The image key goes out once: the resumed writer sends its blocks unsealed.
                EXPECT_TRUE(resumed->image_key().empty());
                EXPECT_EQ(resumed->cipher(), first->image_key().empty() ? first->cipher() : cipher::NULL_CIPHER);
                EXPECT_EQ(resumed->compression(), first->compression());
                {
                    auto w = writer(*resumed);
                    std::int64_t const from = resumed->last_image_offset();
                    ASSERT_LE(from, gapStart);
                    if (from < gapStart) w->Write(from, span(from, gapStart), StorageComparison::None, none);
                    w->Write(gapEnd, span(gapEnd, size), StorageComparison::None, none);
                    w->Finish();
                }
                for (auto read : kReadRoads)
                    EXPECT_TRUE(readBack(target, image, size, read) == expected) << "read " << static_cast<int>(read);
            }
        }
    }
}

// A client that enciphers its extents itself, on an image whose size is no whole number of
// blocks: the bytes after the last whole block are no block of the suite and go as they are;
// the image reads back byte for byte, whether the tail comes with the blocks before it or alone.
TEST_F(StorageWriteTest, SelfEncipheredImageEndingInsideABlockReadsBack) {
    std::uint32_t seed = 100;
    // The one suite whose extents a client enciphers itself: Create answers the others plain.
    auto const suite = cipher::AES_256_GCM_V1;
    UUID const target = node(suite, enc::COMPRESS_OFF);
    for (std::int64_t size : {40 * kBlock + 100, 3 * kBlock + kBlock - 1, std::int64_t{100}}) {
        for (bool tailAlone : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "suite " << suite << ", size " << size << ", tail alone "
                                              << tailAlone);
            UUID const image = UUID::random();
            auto const bytes = mixedContent(size, ++seed);
            auto request = createRequest(target, image, size, static_cast<std::int32_t>(kBlock));
            request.add_supported_ciphers(suite);
            auto answer = client->Create(request);
            ASSERT_TRUE(answer) << answer.error().what();
            ASSERT_EQ(answer->cipher(), suite);
            auto own = encryption::CipherSuite::createCipherSuite(answer->cipher(), kBlock);
            ExtentWriter writer(channel, image, static_cast<long>(size), 0, kBlock, target, own,
                                answer->image_key(), nullptr);
            StreamWriter::BadBlocks none;
            std::int64_t const whole = size - size % kBlock;
            std::int64_t const cut = tailAlone ? whole : size;
            auto span = [&](std::int64_t from, std::int64_t to) {
                return gsl::span<char const>(bytes.data() + from, static_cast<std::size_t>(to - from));
            };
            if (cut > 0) writer.Write(0, span(0, cut), StorageComparison::None, none);
            if (cut < size) writer.Write(cut, span(cut, size), StorageComparison::None, none);
            writer.Finish();
            for (auto read : kReadRoads)
                EXPECT_TRUE(readBack(target, image, size, read) == bytes) << "read " << static_cast<int>(read);
        }
    }
}

// A differential image started as a backup starts it, on a node that stores under AES-256-GCM
// without compression: the extent stream's bytes read back as sent.
TEST_F(StorageWriteTest, ADifferentialThroughStartImageReadsBackOnAnEncipheringNode) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_OFF);
    std::int64_t const size = 32 * kBlock;
    UUID const base = UUID::random();
    auto const before = mixedContent(size, 3);
    writeExtents(target, base, before, create(target, base, size, static_cast<std::int32_t>(kBlock)));

    auto after = before;
    for (std::int64_t b : {0, 5, 6, 17, 31}) std::memset(after.data() + b * kBlock, static_cast<int>(b + 1), 100);

    StorageCombo combo(described(target));
    auto request = createRequest(target, UUID::random(), size, static_cast<std::int32_t>(kBlock));
    *request.mutable_parent_id() = base;
    // What a local backup offers.
    for (auto c : {cipher::XX_HASH_V1, cipher::AES_256_GCM_V1, cipher::AES_256_GMAC_V1}) request.add_supported_ciphers(c);
    long resume = -1;
    auto started = combo.StartImage(request, "host", resume, std::nullopt, std::nullopt, StorageComparison::Differential);
    ASSERT_TRUE(started) << started.error().what();
    auto& writer = *started->first;
    ASSERT_NE(dynamic_cast<ExtentWriter*>(&writer), nullptr);
    EXPECT_EQ(resume, 0);
    writer.Write(0, gsl::span<char const>(after.data(), after.size()), StorageComparison::Differential, {});
    writer.Finish();
    EXPECT_TRUE(readBack(target, UUID(request.image_id()), size) == after);
    EXPECT_TRUE(readBack(target, base, size) == before);
}

// Extents enciphered under the key Create handed out: a block whose tag fails refuses its
// extent, naming the block, and nothing of it is taken; the sound extent then goes in.
TEST_F(StorageWriteTest, AnEncipheredExtentThatFailsItsTagIsRefusedWhole) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_OFF);
    UUID const image = UUID::random();
    std::int64_t const size = 8 * kBlock;
    auto request = createRequest(target, image, size, static_cast<std::int32_t>(kBlock));
    request.add_supported_ciphers(cipher::AES_256_GCM_V1);
    auto answer = client->Create(request);
    ASSERT_TRUE(answer) << answer.error().what();
    ASSERT_EQ(answer->cipher(), cipher::AES_256_GCM_V1);
    ASSERT_FALSE(answer->image_key().empty());
    secure_string const key(answer->image_key().begin(), answer->image_key().end());

    auto const bytes = mixedContent(size, 9);
    auto sealed = extent(0, bytes.substr(0, 4 * kBlock));
    auto suite = encryption::CipherSuite::createCipherSuite(cipher::AES_256_GCM_V1, kBlock);
    ASSERT_TRUE(suite->encryptExtent(sealed, key, kBlock));
    ASSERT_EQ(sealed.hashes_size(), 4);

    auto tampered = sealed;
    (*tampered.mutable_data())[2 * kBlock + 7] ^= 1;
    auto status = exchange({hello(target, image), withData(hello(target, image), tampered)});
    Error refused(status);
    EXPECT_EQ(refused.code(), code(proto::errc::DATA_CORRUPTION)) << refused.what();
    EXPECT_EQ(refused.details().at("offset"), std::to_string(2 * kBlock));
    EXPECT_EQ(imageOf(target, image)->writeState().expectedOffset(), 0);

    // Hashes that do not match the blocks are refused too.
    auto short1 = sealed;
    short1.mutable_hashes()->RemoveLast();
    Error shape(exchange({withData(hello(target, image), short1)}));
    EXPECT_EQ(shape.code(), code(proto::errc::BAD_PARAMETER)) << shape.what();
    EXPECT_EQ(imageOf(target, image)->writeState().expectedOffset(), 0);

    std::vector<st::WriteResponse> answers;
    auto rest = extent(4 * kBlock, bytes.substr(4 * kBlock));
    ASSERT_TRUE(suite->encryptExtent(rest, key, kBlock));
    status = exchange({withData(hello(target, image), sealed), withData(hello(target, image), rest)}, &answers);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.back().last_offset(), size);
    EXPECT_TRUE(readBack(target, image, size) == bytes);
}

// A resume answers no key, whatever the client offers: the engine enciphers the resumed
// writer's blocks under a fresh key. A client that brought its own key keeps its encoding.
TEST_F(StorageWriteTest, AResumeHandsOutTheImageKeyNoMore) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4);
    std::int64_t const size = 16 * kBlock;
    struct Row {
        char const* name;
        std::string ownKey;
    };
    for (auto const& row : std::vector<Row>{{"the node's key", ""}, {"the client's own key", std::string(32, 'k')}}) {
        SCOPED_TRACE(row.name);
        UUID const image = UUID::random();
        auto request = createRequest(target, image, size, static_cast<std::int32_t>(kBlock));
        request.add_supported_ciphers(cipher::AES_256_GCM_V1);
        request.add_supported_compression(enc::COMPRESS_LZ4);
        if (!row.ownKey.empty()) request.set_unwrapped_image_key(row.ownKey);
        auto first = client->Create(request);
        ASSERT_TRUE(first) << first.error().what();
        EXPECT_EQ(first->cipher(), cipher::AES_256_GCM_V1);
        ASSERT_FALSE(first->image_key().empty());
        for (int again = 0; again < 2; ++again) {
            auto resumed = client->Create(request);
            ASSERT_TRUE(resumed) << resumed.error().what();
            EXPECT_EQ(resumed->image_id().value(), first->image_id().value());
            EXPECT_EQ(resumed->compression(), enc::COMPRESS_LZ4);
            if (row.ownKey.empty()) {
                EXPECT_EQ(resumed->cipher(), cipher::NULL_CIPHER);
                EXPECT_TRUE(resumed->image_key().empty());
            } else {
                EXPECT_EQ(resumed->cipher(), cipher::AES_256_GCM_V1);
                EXPECT_EQ(resumed->image_key(), row.ownKey);
            }
        }
    }
}

// An unfinished image is its set's and volume's: a create that names another refuses, naming
// what it named, and leaves the image where it was; its own writer then resumes and finishes.
TEST_F(StorageWriteTest, ACreateNamingAnotherSetOrVolumeLeavesTheImageAlone) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4);
    UUID const image = UUID::random();
    UUID const volume = UUID::random();
    std::int64_t const size = 16 * kBlock;
    auto const bytes = mixedContent(size, 5);
    auto request = createRequest(target, image, size, static_cast<std::int32_t>(kBlock));
    *request.mutable_volume_id() = volume;
    ASSERT_TRUE(client->Create(request));
    auto written = withData(hello(target, image), extent(0, bytes.substr(0, 6 * kBlock)));
    ASSERT_TRUE(exchange({written}).ok());
    auto stored = imageOf(target, image);
    ASSERT_EQ(stored->writeState().expectedOffset(), 6 * kBlock);

    struct Case {
        char const* name;
        UUID endpoint;
        UUID volume;
        bool otherParent;
    };
    UUID const otherSet = UUID::random();
    for (auto const& c : std::vector<Case>{{"another set", otherSet, volume, false},
                                           {"another volume", endpoint, UUID::random(), false},
                                           {"no volume", endpoint, UUID::null, false},
                                           {"another set and parent", otherSet, volume, true}}) {
        SCOPED_TRACE(c.name);
        auto foreign = request;
        *foreign.mutable_endpoint_id() = c.endpoint;
        if (c.volume == UUID::null) {
            foreign.clear_volume_id();
        } else {
            *foreign.mutable_volume_id() = c.volume;
        }
        if (c.otherParent) *foreign.mutable_parent_id() = UUID::random();
        auto refused = client->Create(foreign);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), code(proto::errc::IMAGE_NOT_WRITABLE)) << refused.error().what();
        EXPECT_EQ(refused.error().details().at("endpoint_id"), to_string(c.endpoint));
        EXPECT_EQ(refused.error().details().at("volume_id"), to_string(c.volume));
        // Not resumed (which would take the writer back to what is stored), not replaced.
        auto same = imageOf(target, image);
        EXPECT_EQ(same.get(), stored.get());
        EXPECT_TRUE(same->writable());
        EXPECT_EQ(same->writeState().expectedOffset(), 6 * kBlock);
    }

    std::vector<st::WriteResponse> answers;
    auto rest = withData(hello(target, image), extent(6 * kBlock, bytes.substr(6 * kBlock)));
    ASSERT_TRUE(exchange({rest}, &answers).ok());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].last_offset(), size);
    EXPECT_TRUE(readBack(target, image, size) == bytes);
}

// Blocks that name a new key each: the image takes a few, then refuses the block that names
// one more, storing nothing of it.
TEST_F(StorageWriteTest, BlocksNamingANewKeyEachAreBounded) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4);
    UUID const image = UUID::random();
    std::int64_t const blocks = static_cast<std::int64_t>(storage::Image::kMaxNamedKeys) + 4;
    auto request = createRequest(target, image, blocks * kBlock, static_cast<std::int32_t>(kBlock));
    ASSERT_TRUE(client->Create(request));
    auto suite = encryption::CipherSuite::createCipherSuite(cipher::AES_256_GCM_V1, kBlock);

    grpc::ClientContext context;
    auto stream = stub->WriteBlocks(&context);
    st::WriteBlocksRequest message;
    *message.mutable_hello()->mutable_image_id() = image;
    *message.mutable_hello()->mutable_node_id() = target;
    st::WriteResponse answer;
    ASSERT_TRUE(stream->Write(message) && stream->Read(&answer));
    std::int64_t accepted = 0;
    for (std::int64_t b = 0; b < blocks; ++b) {
        auto key = crypt::generateRandomBytes(suite->keySize());
        ASSERT_TRUE(key);
        std::string data = mixedContent(kBlock, static_cast<std::uint32_t>(b));
        auto hash = suite->encryptBlock(*key, static_cast<std::uint64_t>(b),
                                        gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(data.data()), data.size()));
        ASSERT_TRUE(hash);
        st::WriteBlocksRequest block;
        block.mutable_block()->set_offset(b * kBlock);
        auto* encoded = block.mutable_block()->mutable_data();
        encoded->set_data(data);
        encoded->set_hash(*hash);
        encoded->mutable_encoding()->set_cipher(cipher::AES_256_GCM_V1);
        encoded->mutable_encoding()->set_compression(enc::COMPRESS_OFF);
        encoded->mutable_encoding()->set_unwrapped_image_key(std::string(key->begin(), key->end()));
        if (!stream->Write(block) || !stream->Read(&answer)) break;
        accepted = answer.last_offset();
    }
    stream->WritesDone();
    Error refused(stream->Finish());
    EXPECT_EQ(refused.code(), code(proto::errc::BAD_PARAMETER)) << refused.what();
    auto const limit = static_cast<std::int64_t>(storage::Image::kMaxNamedKeys);
    EXPECT_EQ(refused.details().at("offset"), std::to_string(limit * kBlock));
    EXPECT_EQ(accepted, limit * kBlock);
    auto stored = imageOf(target, image);
    EXPECT_EQ(stored->writeState().expectedOffset(), limit * kBlock);
    EXPECT_LE(stored->extentKeys().size(), storage::Image::kMaxNamedKeys + 2);
}

// The stores behind a writer wait for a free worker; Query's resume position counts them, as
// a resume would, instead of lagging behind.
TEST_F(StorageWriteTest, QueryCountsTheStoresQueuedBehindTheWriter) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4, storage::Presets::Primary);
    UUID const image = UUID::random();
    std::int64_t const size = 32 * kBlock;
    create(target, image, size, static_cast<std::int32_t>(kBlock));
    auto const bytes = mixedContent(size, 4);

    st::QueryRequest query;
    *query.mutable_node_id() = target;
    *query.mutable_image_id() = image;
    st::QueryResponse queried;
    {
        storage::test::BusyPool busy;
        std::vector<st::WriteResponse> answers;
        ASSERT_TRUE(exchange({withData(hello(target, image), extent(0, bytes.substr(0, 8 * kBlock)))}, &answers).ok());
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].last_offset(), 8 * kBlock);
        grpc::ClientContext context;
        auto status = stub->Query(&context, query, &queried);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    EXPECT_EQ(queried.image().last_image_offset(), 8 * kBlock);
}

// Offsets only go forward: a sparse run inside what the image holds, or a block resent below
// the expected offset, leaves the expected offset where it was.
TEST_F(StorageWriteTest, TheExpectedOffsetNeverGoesBack) {
    UUID const target = node(cipher::NULL_CIPHER, enc::COMPRESS_OFF);
    UUID const image = UUID::random();
    std::int64_t const size = 8 * kBlock;
    create(target, image, size, static_cast<std::int32_t>(kBlock));
    auto const bytes = mixedContent(size, 8);
    std::vector<st::WriteResponse> answers;
    auto status = exchange({withData(hello(target, image), extent(0, bytes.substr(0, 4 * kBlock))),
                            withSparse(hello(target, image), kBlock, kBlock),
                            withData(hello(target, image), extent(4 * kBlock, bytes.substr(4 * kBlock)))},
                           &answers);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].last_offset(), 4 * kBlock);
    EXPECT_EQ(answers[1].last_offset(), 4 * kBlock);
    EXPECT_EQ(answers[2].last_offset(), size);
    EXPECT_TRUE(readBack(target, image, size) == bytes);
}

// A job's own node over a connection that breaks twice in the middle of the extent stream's
// megabyte messages: the writer reconnects, the node takes what it resends after the hello,
// and the image reads back whole.
TEST_F(StorageWriteTest, ExtentStreamOfALocalJobSurvivesCutConnections) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_ZSTD);
    constexpr std::int64_t kLarge = 64 << 10;
    std::int64_t const size = 128 * kLarge + 100;
    std::string bytes = testContent(size, 31);
    for (std::int64_t at = 0; at < size; at += 3 * kLarge)
        std::memset(bytes.data() + at, 0, static_cast<std::size_t>(std::min(kLarge, size - at)));
    Relay relay(port);
    AgentPort agentPort(relay.port());
    zorv::StartupConfig::instance()->networkRetryCount = 6;
    relay.cutAfter(3000000, 2);

    StorageCombo combo(described(target, relay.address()));
    auto request = createRequest(target, UUID::random(), size, static_cast<std::int32_t>(kLarge));
    long resume = -1;
    auto started = combo.StartImage(request, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
    ASSERT_TRUE(started) << started.error().what();
    auto& writer = *started->first;
    ASSERT_NE(dynamic_cast<ExtentWriter*>(&writer), nullptr);
    ASSERT_EQ(resume, 0);
    // In the pieces a backup reads its disk in.
    for (std::int64_t at = 0; at < size; at += 4 << 20) {
        auto const n = std::min<std::int64_t>(4 << 20, size - at);
        writer.Write(at, gsl::span<char const>(bytes.data() + at, static_cast<std::size_t>(n)), StorageComparison::None,
                     {});
    }
    writer.Finish();
    EXPECT_EQ(relay.cuts(), 2);
    EXPECT_TRUE(readBack(target, UUID(request.image_id()), size) == bytes);
}

// The block writer over a connection that breaks twice in the middle of the stream, with up to
// its whole window unanswered each time: it reconnects, resends what the hello's answer does
// not acknowledge, and the image reads back whole, under each suite the node may store with.
TEST_F(StorageWriteTest, ABlockStreamSurvivesCutConnections) {
    for (auto suite : {cipher::AES_256_GCM_V1, cipher::NULL_CIPHER}) {
        SCOPED_TRACE(::testing::Message() << "suite " << suite);
        UUID const target = node(suite, enc::COMPRESS_LZ4);
        constexpr std::int64_t kLarge = 64 << 10;
        std::int64_t const size = 160 * kLarge + 100;
        std::string bytes = testContent(size, 37);
        for (std::int64_t at = 0; at < size; at += 3 * kLarge)
            std::memset(bytes.data() + at, 0, static_cast<std::size_t>(std::min(kLarge, size - at)));
        Relay relay(port);
        zorv::StartupConfig::instance()->networkRetryCount = 6;
        relay.cutAfter(3000000, 2);

        UUID const image = UUID::random();
        auto request = createRequest(target, image, size, static_cast<std::int32_t>(kLarge));
        request.add_supported_compression(enc::COMPRESS_LZ4);
        request.add_supported_ciphers(cipher::AES_256_GCM_V1);
        auto created = client->Create(request);
        ASSERT_TRUE(created) << created.error().what();
        auto own = encryption::CipherSuite::createCipherSuite(created->cipher(), kLarge);
        auto relayed = grpc::CreateChannel(relay.address(), grpc::InsecureChannelCredentials());
        BlockWriter writer(relayed, image, static_cast<long>(size), 0, kLarge, target, created->compression(), own,
                           created->image_key(), nullptr);
        for (std::int64_t at = 0; at < size; at += 4 << 20) {
            auto const n = std::min<std::int64_t>(4 << 20, size - at);
            writer.Write(at, gsl::span<char const>(bytes.data() + at, static_cast<std::size_t>(n)),
                         StorageComparison::None, {});
        }
        writer.Finish();
        EXPECT_EQ(relay.cuts(), 2);
        EXPECT_TRUE(readBack(target, image, size) == bytes);
    }
}

// A client that follows the block stream's rules to the letter: one block a message, as many
// as 40 unanswered, every answer read. Each answer grants 40 blocks and acknowledges, in
// order, everything up to the block it answers; the blocks read back after the end of line.
// A client that sends one block at a time within its window (of one block: each waits for the
// answer before it, or of 40): every answer comes without a later message to take it along.
TEST_F(StorageWriteTest, ABlockStreamWithinTheWindowIsAnsweredInOrder) {
    struct Case {
        cipher::CipherSuite suite;
        std::int64_t window;
    };
    for (auto const [suite, window] : {Case{cipher::AES_256_GCM_V1, 40}, Case{cipher::NULL_CIPHER, 40},
                                       Case{cipher::AES_256_GCM_V1, 1}}) {
        SCOPED_TRACE(::testing::Message() << "suite " << suite << ", window " << window);
        UUID const target = node(suite, enc::COMPRESS_LZ4);
        UUID const image = UUID::random();
        std::int64_t const blocks = 300;
        std::int64_t const size = blocks * kBlock;
        auto const bytes = mixedContent(size, 77);
        ASSERT_TRUE(client->Create(createRequest(target, image, size, static_cast<std::int32_t>(kBlock))));

        grpc::ClientContext context;
        auto stream = stub->WriteBlocks(&context);
        st::WriteBlocksRequest message;
        *message.mutable_hello()->mutable_image_id() = image;
        *message.mutable_hello()->mutable_node_id() = target;
        st::WriteResponse answer;
        ASSERT_TRUE(stream->Write(message) && stream->Read(&answer));
        EXPECT_EQ(answer.last_offset(), 0);
        EXPECT_EQ(answer.length(), 40 * kBlock);

        std::int64_t sent = 0, answered = 0;
        auto readOne = [&] {
            ASSERT_TRUE(stream->Read(&answer));
            ++answered;
            EXPECT_EQ(answer.last_offset(), answered * kBlock);
            EXPECT_EQ(answer.length(), 40 * kBlock);
        };
        while (sent < blocks) {
            if (sent - answered == window) {
                readOne();
                if (::testing::Test::HasFailure()) return;
                continue;
            }
            st::WriteBlocksRequest block;
            block.mutable_block()->set_offset(sent * kBlock);
            auto* data = block.mutable_block()->mutable_data();
            data->set_data(bytes.substr(static_cast<std::size_t>(sent * kBlock), static_cast<std::size_t>(kBlock)));
            data->mutable_encoding()->set_cipher(cipher::NULL_CIPHER);
            data->mutable_encoding()->set_compression(enc::COMPRESS_OFF);
            ASSERT_TRUE(stream->Write(block));
            ++sent;
        }
        while (answered < blocks) {
            readOne();
            if (::testing::Test::HasFailure()) return;
        }
        st::WriteBlocksRequest eol;
        eol.mutable_eol();
        ASSERT_TRUE(stream->Write(eol) && stream->Read(&answer));
        EXPECT_EQ(answer.last_offset(), size);
        stream->WritesDone();
        EXPECT_TRUE(stream->Finish().ok());
        EXPECT_TRUE(readBack(target, image, size) == bytes);
    }
}

// A client that sends its whole block stream at once: hello, a block, the end of line and its
// close. The statistics document, which every stream's worker updates, is kept busy until the
// messages are on their way, so that the server holds the rest queued when it answers the
// hello. Every message is answered, and the call ends OK, each time, well inside its deadline.
// Each round has a connection of its own without the client's flow-control pings: an answer
// stuck in the server's transport would go out with any other frame the connection writes.
TEST_F(StorageWriteTest, ABlockStreamSentInOneGoIsAnsweredWhole) {
    UUID const target = node(cipher::NULL_CIPHER, enc::COMPRESS_LZ4);
    auto const bytes = mixedContent(kBlock, 9);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        UUID const image = UUID::random();
        ASSERT_TRUE(client->Create(createRequest(target, image, kBlock, static_cast<std::int32_t>(kBlock))));
        st::WriteBlocksRequest hello, block, eol;
        *hello.mutable_hello()->mutable_image_id() = image;
        *hello.mutable_hello()->mutable_node_id() = target;
        block.mutable_block()->set_offset(0);
        auto* data = block.mutable_block()->mutable_data();
        data->set_data(bytes);
        data->mutable_encoding()->set_cipher(cipher::NULL_CIPHER);
        data->mutable_encoding()->set_compression(enc::COMPRESS_OFF);
        eol.mutable_eol();

        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        auto own = st::Storage::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                                  grpc::InsecureChannelCredentials(), arguments));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        auto stream = own->WriteBlocks(&context);
        {
            auto& document = MonitorService::data();
            std::lock_guard busy(document.mutex);
            // One write on the wire: nothing the client sends later can carry the answers out.
            auto const ahead = grpc::WriteOptions().set_buffer_hint();
            ASSERT_TRUE(stream->Write(hello, ahead) && stream->Write(block, ahead) && stream->Write(eol, ahead));
            ASSERT_TRUE(stream->WritesDone());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::vector<std::int64_t> offsets;
        st::WriteResponse answer;
        while (stream->Read(&answer)) offsets.push_back(answer.last_offset());
        auto const status = stream->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, kBlock, kBlock}));
    }
}

// Extent messages sent ahead of their answers, within the granted window, then one outside the
// image: each stored message is answered, in order, before the call ends with the refusal;
// without the bad one, the end of the image is answered too.
TEST_F(StorageWriteTest, ExtentMessagesSentAheadAreAnsweredInOrderBeforeTheStreamEnds) {
    UUID const target = node(cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4);
    std::int64_t const messages = 8;
    std::int64_t const size = messages * 4 * kBlock;
    auto const bytes = mixedContent(size, 5);
    for (bool const refused : {true, false}) {
        SCOPED_TRACE(refused ? "a message outside the image last" : "the whole image");
        UUID const image = UUID::random();
        ASSERT_TRUE(client->Create(createRequest(target, image, size, static_cast<std::int32_t>(kBlock))));
        grpc::ClientContext context;
        auto stream = stub->Write(&context);
        std::int64_t const sent = refused ? messages - 1 : messages;
        for (std::int64_t m = 0; m < sent; ++m) {
            std::int64_t const at = m * 4 * kBlock;
            ASSERT_TRUE(stream->Write(withData(hello(target, image),
                                               extent(at, bytes.substr(static_cast<std::size_t>(at), 4 * kBlock)))));
        }
        if (refused) {
            ASSERT_TRUE(stream->Write(withData(hello(target, image), extent(size, "x"))));
        }
        stream->WritesDone();
        std::vector<std::int64_t> offsets;
        st::WriteResponse answer;
        while (stream->Read(&answer)) offsets.push_back(answer.last_offset());
        auto const status = stream->Finish();
        std::vector<std::int64_t> expected;
        for (std::int64_t m = 1; m <= sent; ++m) expected.push_back(m * 4 * kBlock);
        EXPECT_EQ(offsets, expected);
        if (refused) {
            EXPECT_EQ(Error(status).code(), code(proto::errc::BAD_PARAMETER)) << status.error_message();
            EXPECT_NE(status.error_message().find("Offset not within range."), std::string::npos)
                << status.error_message();
        } else {
            EXPECT_TRUE(status.ok()) << status.error_message();
            EXPECT_TRUE(readBack(target, image, size) == bytes);
        }
    }
}

}  // namespace
}  // namespace zorv::test
