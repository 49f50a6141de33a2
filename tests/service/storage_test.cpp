// The Storage service through the real clients: create and resume with every encoding the
// service can choose, the write streams' offset and finishing rules, the read streams'
// packets and bad blocks, queries and verification, node resolution by rank, the small RPCs
// and the statistics entries of the streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "common/crypto/ciphersuite.h"
#include "errors.pb.h"
#include "service/monitor.h"
#include "service/storagefixture.h"

namespace zorv::test {
namespace {

namespace st = proto::storage;
namespace enc = proto::storageencoding;
namespace cipher = proto::storageencryption;

constexpr std::int64_t kBlock = 4096;

int code(proto::errc c) { return static_cast<int>(c); }

class StorageServiceTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        node = addNode();
        startServer();
        stub = st::Storage::NewStub(channel);
    }

    // The raw protocol: each message is answered before the next goes; stops at the first
    // message the server does not answer.
    template <typename Request>
    struct Exchange {
        std::vector<st::WriteResponse> answers;
        grpc::Status status;
        Error error() const { return Error(status); }
    };

    template <typename Request>
    Exchange<Request> exchange(std::vector<Request> const& messages, bool blocks) {
        Exchange<Request> result;
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReaderWriter<Request, st::WriteResponse>> stream;
        if constexpr (std::is_same_v<Request, st::WriteRequest>) {
            stream = stub->Write(&context);
        } else {
            stream = stub->WriteBlocks(&context);
        }
        (void)blocks;
        for (auto const& message : messages) {
            if (!stream->Write(message)) break;
            st::WriteResponse answer;
            if (!stream->Read(&answer)) break;
            result.answers.push_back(answer);
        }
        stream->WritesDone();
        st::WriteResponse rest;
        while (stream->Read(&rest)) result.answers.push_back(rest);
        result.status = stream->Finish();
        return result;
    }

    st::WriteRequest hello(UUID const& image) const {
        st::WriteRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        return request;
    }
    static st::WriteRequest data(std::int64_t offset, std::string const& bytes) {
        st::WriteRequest request;
        auto* extent = request.add_extents()->mutable_data();
        extent->set_offset(offset);
        extent->set_data(bytes);
        return request;
    }
    static st::WriteRequest sparse(std::int64_t offset, std::int64_t length) {
        st::WriteRequest request;
        auto* extent = request.add_extents()->mutable_sparse();
        extent->set_offset(offset);
        extent->set_length(length);
        return request;
    }
    st::WriteBlocksRequest blocksHello(UUID const& image) const {
        st::WriteBlocksRequest request;
        *request.mutable_hello()->mutable_image_id() = image;
        *request.mutable_hello()->mutable_node_id() = node;
        return request;
    }
    static st::WriteBlocksRequest eol() {
        st::WriteBlocksRequest request;
        request.mutable_eol();
        return request;
    }
    static st::WriteBlocksRequest zeroBlock(std::int64_t offset) {
        st::WriteBlocksRequest request;
        request.mutable_block()->set_offset(offset);
        request.mutable_block()->mutable_zero();
        return request;
    }

    st::ReadRequest readRequest(UUID const& image, std::int64_t offset, std::int64_t length) const {
        st::ReadRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_offset(offset);
        request.set_length(length);
        return request;
    }

    std::vector<st::ReadResponse> readPackets(UUID const& image, std::int64_t offset, std::int64_t length) {
        grpc::ClientContext context;
        auto reader = stub->Read(&context, readRequest(image, offset, length));
        std::vector<st::ReadResponse> packets;
        st::ReadResponse packet;
        while (reader->Read(&packet)) packets.push_back(packet);
        lastStatus = reader->Finish();
        return packets;
    }

    nlohmann::json statistics(char const* kind) {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        return document.json["storage_service"][kind];
    }

    UUID node;
    std::unique_ptr<st::Storage::Stub> stub;
    grpc::Status lastStatus;
};

TEST_F(StorageServiceTest, ImagesWrittenThroughExtentsReadBackOnBothStores) {
    StorageNodeOptions blocks;
    blocks.presets = storage::Presets::Primary;
    blocks.name = "blocks";
    for (UUID const target : {node, addNode(blocks)}) {
        UUID const image = UUID::random();
        std::int64_t const size = 3 * (1 << 20) + 1234;
        auto const bytes = content(size);
        auto answer = create(target, image, size);
        EXPECT_EQ(UUID(answer.image_id()), image);
        EXPECT_EQ(answer.last_image_offset(), 0);
        writeExtents(target, image, bytes, answer);
        EXPECT_EQ(readBack(target, image, size), bytes);
    }
    // Without node_id: the default node; without image_id: a random id.
    auto request = createRequest(UUID::null, UUID::null, 100);
    auto created = client->Create(request);
    ASSERT_TRUE(created) << created.error().what();
    EXPECT_NE(UUID(created->image_id()), UUID::null);
    EXPECT_TRUE(*backendOf(node)->imageExists(UUID(created->image_id())));
}

// Every row of the encoding choice, each image written in two streams (the second after a
// resume) by a block writer that encodes as told, and read back byte for byte.
TEST_F(StorageServiceTest, CreateAndResumeTellTheClientHowToEncode) {
    struct Row {
        char const* name;
        cipher::CipherSuite suite;
        enc::Compression stored;
        std::vector<cipher::CipherSuite> ciphers;
        std::vector<enc::Compression> compressions;
        cipher::CipherSuite cipher;
        enc::Compression compression;
        bool key;
    };
    std::vector<Row> const rows{
        {"gcm-lz4", cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4, {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4},
         cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4, true},
        {"gcm-zstd", cipher::AES_256_GCM_V1, enc::COMPRESS_ZSTD, {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4},
         cipher::NULL_CIPHER, enc::COMPRESS_OFF, false},
        {"gcm-off", cipher::AES_256_GCM_V1, enc::COMPRESS_OFF, {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4},
         cipher::AES_256_GCM_V1, enc::COMPRESS_OFF, true},
        {"gmac-lz4-nothing-listed", cipher::AES_256_GMAC_V1, enc::COMPRESS_LZ4, {}, {}, cipher::NULL_CIPHER,
         enc::COMPRESS_OFF, false},
        {"gmac-lz4-lz4-listed", cipher::AES_256_GMAC_V1, enc::COMPRESS_LZ4, {}, {enc::COMPRESS_LZ4},
         cipher::NULL_CIPHER, enc::COMPRESS_LZ4, false},
        {"null-off", cipher::NULL_CIPHER, enc::COMPRESS_OFF, {}, {}, cipher::NULL_CIPHER, enc::COMPRESS_ZSTD, false},
        {"xxhash-off", cipher::XX_HASH_V1, enc::COMPRESS_OFF, {cipher::XX_HASH_V1}, {enc::COMPRESS_LZ4},
         cipher::NULL_CIPHER, enc::COMPRESS_ZSTD, false},
        {"gmac-off", cipher::AES_256_GMAC_V1, enc::COMPRESS_OFF, {}, {}, cipher::NULL_CIPHER, enc::COMPRESS_ZSTD,
         false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        StorageNodeOptions nodeOptions;
        nodeOptions.name = row.name;
        nodeOptions.suite = row.suite;
        nodeOptions.compression = row.stored;
        UUID const target = addNode(nodeOptions);
        UUID const image = UUID::random();
        std::int64_t const size = 64 * kBlock + 100;
        auto const bytes = content(size, 11);

        auto request = createRequest(target, image, size);
        for (auto c : row.ciphers) request.add_supported_ciphers(c);
        for (auto c : row.compressions) request.add_supported_compression(c);
        auto first = client->Create(request);
        ASSERT_TRUE(first) << first.error().what();
        EXPECT_EQ(first->cipher(), row.cipher);
        EXPECT_EQ(first->compression(), row.compression);
        EXPECT_EQ(!first->image_key().empty(), row.key);

        auto writer = [&](st::CreateResponse const& answer) {
            auto suite = encryption::CipherSuite::createCipherSuite(answer.cipher(), kBlock);
            return std::make_unique<BlockWriter>(channel, image, static_cast<long>(size),
                                                 static_cast<long>(answer.last_image_offset()), kBlock, target,
                                                 answer.compression(), suite, answer.image_key(), nullptr);
        };
        StreamWriter::BadBlocks none;
        {
            auto w = writer(*first);
            w->Write(0, gsl::span<char const>(bytes.data(), 32 * kBlock), StorageComparison::None, none);
            w->flush();
            w->cancel();
        }
        auto resumed = client->Create(request);
        ASSERT_TRUE(resumed) << resumed.error().what();
        EXPECT_EQ(resumed->image_id().value(), first->image_id().value());
        // The image key goes out for a new image only; a resumed client sends its blocks
        // unsealed and the engine seals them under a fresh key.
        EXPECT_EQ(resumed->cipher(), row.key ? cipher::NULL_CIPHER : first->cipher());
        EXPECT_EQ(resumed->compression(), first->compression());
        EXPECT_TRUE(resumed->image_key().empty());
        EXPECT_EQ(resumed->last_image_offset() % kBlock, 0);
        EXPECT_LE(resumed->last_image_offset(), 32 * kBlock);
        EXPECT_EQ(resumed->last_image_offset(),
                  (*backendOf(target)->image(image))->writeState().resumeOffset());
        {
            auto w = writer(*resumed);
            std::int64_t const from = resumed->last_image_offset();
            w->Write(from, gsl::span<char const>(bytes.data() + from, static_cast<std::size_t>(size - from)),
                     StorageComparison::None, none);
            w->Finish();
        }
        EXPECT_EQ(readBack(target, image, size), bytes);
    }
}

TEST_F(StorageServiceTest, CreateChecksEveryFieldBeforeTheEngine) {
    struct Case {
        char const* name;
        std::function<void(st::CreateRequest&)> edit;
        int code;
        char const* detail;
    };
    std::vector<Case> const cases{
        {"no endpoint", [](auto& r) { r.clear_endpoint_id(); }, code(proto::errc::BAD_PARAMETER), nullptr},
        {"malformed image id", [](auto& r) { r.mutable_image_id()->set_value("not-a-uuid"); },
         code(proto::errc::INVALID_UUID_CONVERSION), nullptr},
        {"negative size", [](auto& r) { r.set_size(-1); }, code(proto::errc::BAD_PARAMETER), "size"},
        {"huge size", [](auto& r) { r.set_size((std::int64_t{1} << 62) + 1); }, code(proto::errc::BAD_PARAMETER),
         "size"},
        {"negative block size", [](auto& r) { r.set_block_size(-4096); }, code(proto::errc::BAD_PARAMETER),
         "block_size"},
        {"odd block size", [](auto& r) { r.set_block_size(1000); }, code(proto::errc::BAD_PARAMETER), "block_size"},
        {"huge block size", [](auto& r) { r.set_block_size((1 << 30) + 512); },
         code(proto::errc::BAD_PARAMETER), "block_size"},
        {"short key", [](auto& r) { r.set_unwrapped_image_key(std::string(16, 'k')); },
         code(proto::errc::BAD_PARAMETER), "unwrapped_image_key"},
        {"unwrapped-sized wrapped key", [](auto& r) { r.set_wrapped_image_key(std::string(32, 'k')); },
         code(proto::errc::BAD_PARAMETER), "wrapped_image_key"},
        {"unknown node", [](auto& r) { *r.mutable_node_id() = UUID::random(); },
         code(proto::errc::STORAGE_NOT_FOUND), "node_id"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        UUID const image = UUID::random();
        auto request = createRequest(node, image, 10 * kBlock);
        c.edit(request);
        auto created = client->Create(request);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().code().value(), c.code) << created.error().what();
        if (c.detail) {
            EXPECT_TRUE(created.error().details().has(c.detail)) << created.error().what();
        }
        EXPECT_FALSE(*backendOf(node)->imageExists(image));
    }
    // A key of the right size is taken, and a resume with another key is refused.
    UUID const image = UUID::random();
    auto request = createRequest(node, image, 10 * kBlock);
    request.set_unwrapped_image_key(std::string(32, 'k'));
    ASSERT_TRUE(client->Create(request));
    request.set_unwrapped_image_key(std::string(32, 'j'));
    auto mismatch = client->Create(request);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code().value(), code(proto::errc::BAD_PARAMETER));
    EXPECT_EQ(mismatch.error().details().at("size"), std::to_string(10 * kBlock));
    EXPECT_TRUE(mismatch.error().details().has("volume_id"));
}

// The engine's system errors in the service's codes; a missing path is never looked up.
TEST(StorageCreateErrors, SystemErrorsBecomeTheServicesCodes) {
    struct Case {
        std::error_code engine;
        bool path;
        int code;
    };
    auto sys = [](int e) { return std::error_code(e, std::system_category()); };
    std::vector<Case> const cases{
        {sys(ENOENT), true, code(proto::errc::STORAGE_DIRECTORY_NOT_FOUND)},
        {sys(ENOENT), false, code(proto::errc::STORAGE_DIRECTORY_NOT_FOUND)},
        {sys(ENXIO), false, code(proto::errc::STORAGE_DIRECTORY_NOT_FOUND)},
        {sys(EHOSTDOWN), true, code(proto::errc::NETWORK_CONNECTION_DOWN)},
        {sys(EHOSTUNREACH), false, code(proto::errc::NETWORK_CONNECTION_DOWN)},
        {sys(EACCES), true, EACCES},
        {make_error_code(proto::errc::EXISTS), false, code(proto::errc::EXISTS)},
    };
    UUID const volume = UUID::random();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.engine.message());
        Error engine(c.engine, "engine says no");
        engine.details()["other"] = "kept?";
        if (c.path) engine.details().path(std::filesystem::path("/gone/dir"));
        auto const error = storage::imageCreationError(engine, volume, UUID::null, 4096);
        EXPECT_EQ(error.code().value(), c.code);
        EXPECT_EQ(error.details().at("volume_id"), to_string(volume));
        EXPECT_EQ(error.details().at("parent_id"), to_string(UUID::null));
        EXPECT_EQ(error.details().at("size"), "4096");
        bool const replaced = c.code != c.engine.value();
        EXPECT_EQ(error.details().has("other"), !replaced);
        bool const keepsPath = c.path && c.code != code(proto::errc::NETWORK_CONNECTION_DOWN);
        EXPECT_EQ(error.details().has("path"), keepsPath);
        if (keepsPath) {
            EXPECT_EQ(error.details().at("path"), "/gone/dir");
        }
    }
}

// A finished image that no point names goes with its writer's Delete (one that a point holds is
// refused: see StorageInMirrowd.ADeleteOfAFinishedImageOfNoPointRemovesIt).
TEST_F(StorageServiceTest, DeleteCancelsOnlyUnfinishedImages) {
    UUID const image = UUID::random();
    create(node, image, 2 * kBlock);
    st::DeleteRequest request;
    ASSERT_EQ(Error(client->Delete(UUID::random(), node).error()).code().value(), code(proto::errc::IMAGE_NOT_FOUND));
    ASSERT_TRUE(client->Delete(image, node));
    // Its next write stream fails.
    auto wrote = exchange<st::WriteRequest>({hello(image)}, false);
    EXPECT_FALSE(wrote.status.ok());

    UUID const done = UUID::random();
    auto answer = create(node, done, 2 * kBlock);
    writeExtents(node, done, content(2 * kBlock), answer);
    auto removed = client->Delete(done, node);
    ASSERT_TRUE(removed) << removed.error().what();
    auto gone = client->Query(done, node);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code().value(), code(proto::errc::IMAGE_NOT_FOUND));

    // The validators in their order: node first.
    grpc::ClientContext context;
    st::DeleteResponse response;
    auto status = stub->Delete(&context, request, &response);
    EXPECT_EQ(Error(status).code().value(), code(proto::errc::BAD_PARAMETER));
    EXPECT_EQ(status.error_message().find("node_id is required") != std::string::npos ||
                  Error(status).what() == std::string("node_id is required"),
              true)
        << status.error_message();
}

TEST_F(StorageServiceTest, WriteFollowsTheOffsetAndFinishingRules) {
    // An empty image finishes at the opening message.
    UUID const empty = UUID::random();
    create(node, empty, 0);
    auto opened = exchange<st::WriteRequest>({hello(empty)}, false);
    ASSERT_TRUE(opened.status.ok()) << opened.status.error_message();
    ASSERT_EQ(opened.answers.size(), 1u);
    EXPECT_EQ(opened.answers[0].last_offset(), 0);
    EXPECT_TRUE((*backendOf(node)->image(empty))->immutable());

    // Two extents, the second out of place: the first is written, then the call fails.
    UUID const image = UUID::random();
    std::int64_t const size = 8 * kBlock;
    auto const bytes = content(size);
    create(node, image, size);
    auto twice = data(0, bytes.substr(0, kBlock));
    twice.MergeFrom(data(3 * kBlock, bytes.substr(3 * kBlock, kBlock)));
    auto broken = exchange<st::WriteRequest>({hello(image), twice}, false);
    EXPECT_EQ(broken.error().code().value(), code(proto::errc::BAD_PARAMETER));
    EXPECT_EQ(std::string(broken.error().what()).find("Data extent not contiguous") != std::string::npos ||
                  broken.status.error_message().find("Data extent not contiguous") != std::string::npos,
              true);
    EXPECT_EQ(broken.error().details().at("offset"), std::to_string(3 * kBlock));
    EXPECT_EQ(broken.error().details().at("expected_offset"), std::to_string(kBlock));

    // Window of 40 blocks; a zero-length sparse run at the expected offset changes nothing;
    // a repeat inside [resume, expected) does not lower the expected offset; the last run
    // finishes the image and the answer carries the size.
    auto go = exchange<st::WriteRequest>({hello(image), sparse(kBlock, 0), data(kBlock, bytes.substr(kBlock, kBlock)),
                                          data(kBlock, bytes.substr(kBlock, kBlock)),
                                          data(2 * kBlock, bytes.substr(2 * kBlock, 6 * kBlock))},
                                         false);
    ASSERT_TRUE(go.status.ok()) << go.status.error_message();
    ASSERT_EQ(go.answers.size(), 5u);
    EXPECT_EQ(go.answers[0].length(), 40 * kBlock);
    std::vector<std::int64_t> offsets;
    for (auto const& a : go.answers) offsets.push_back(a.last_offset());
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{kBlock, kBlock, 2 * kBlock, 2 * kBlock, size}));
    EXPECT_EQ(readBack(node, image, size), bytes);
    auto after = exchange<st::WriteRequest>({hello(image)}, false);
    EXPECT_EQ(after.error().code().value(), code(proto::errc::IMAGE_NOT_WRITABLE));

    // Resume sparseness: from 0 over the resume offset is taken, short of it is refused.
    UUID const resumed = UUID::random();
    std::int64_t const big = 4 << 20;
    auto const more = content(big, 3);
    create(node, resumed, big);
    auto first = exchange<st::WriteRequest>({hello(resumed), data(0, more.substr(0, 1 << 20))}, false);
    ASSERT_TRUE(first.status.ok());
    ASSERT_TRUE(waitDurable(node, resumed));
    auto again = create(node, resumed, big);
    ASSERT_GT(again.last_image_offset(), 0);
    // The engine may make more durable meanwhile; the error names the resume offset it held.
    auto shortSparse = exchange<st::WriteRequest>({hello(resumed), sparse(0, 1)}, false);
    EXPECT_EQ(shortSparse.error().code().value(), code(proto::errc::BAD_PARAMETER));
    EXPECT_GE(std::stoll(shortSparse.error().details().at("resume_offset")), again.last_image_offset());
    auto resumeSparse = exchange<st::WriteRequest>({hello(resumed), sparse(0, 2 << 20)}, false);
    ASSERT_TRUE(resumeSparse.status.ok()) << resumeSparse.status.error_message();
    EXPECT_EQ(resumeSparse.answers.back().last_offset(), 2 << 20);

    // A client that resends from further back than the resume offset (the engine made more
    // durable after its Create): what is durable is taken as stored, the rest is written.
    UUID const again2 = UUID::random();
    create(node, again2, big);
    ASSERT_TRUE(exchange<st::WriteRequest>({hello(again2), data(0, more.substr(0, 1 << 20))}, false).status.ok());
    ASSERT_TRUE(waitDurable(node, again2));
    ASSERT_GT(create(node, again2, big).last_image_offset(), 0);
    std::vector<st::WriteRequest> resend{hello(again2)};
    for (std::int64_t at = 0; at < big; at += 768 << 10)
        resend.push_back(data(at, more.substr(static_cast<std::size_t>(at), 768 << 10)));
    auto resent = exchange<st::WriteRequest>(resend, false);
    ASSERT_TRUE(resent.status.ok()) << resent.status.error_message();
    EXPECT_EQ(resent.answers.back().last_offset(), big);
    EXPECT_EQ(readBack(node, again2, big), more);
}

// Messages sent without waiting for their answers, as the data path's writers send them: the
// service reads them ahead of the engine, yet stores them in order and answers each one; one
// out of place ends the call with its error right after the answers before it, while the
// client is still sending.
TEST_F(StorageServiceTest, PipelinedWritesAreAnsweredInOrderAndStopAtTheFirstError) {
    std::int64_t const size = 32 * kBlock;
    auto const bytes = content(size);
    auto pipelined = [&](std::vector<st::WriteRequest> const& messages) {
        Exchange<st::WriteRequest> result;
        grpc::ClientContext context;
        auto stream = stub->Write(&context);
        for (auto const& message : messages)
            if (!stream->Write(message)) break;
        stream->WritesDone();
        st::WriteResponse answer;
        while (stream->Read(&answer)) result.answers.push_back(answer);
        result.status = stream->Finish();
        return result;
    };
    // The index of the message that skips a block; none for -1.
    for (int const misplaced : {-1, 5}) {
        SCOPED_TRACE(misplaced);
        UUID const image = UUID::random();
        create(node, image, size);
        std::vector<st::WriteRequest> messages{hello(image)};
        for (std::int64_t at = 0; at < size; at += kBlock) {
            std::int64_t const from = static_cast<int>(messages.size()) == misplaced ? at + kBlock : at;
            messages.push_back(data(from, bytes.substr(static_cast<std::size_t>(from), kBlock)));
        }
        auto const run = pipelined(messages);
        std::size_t const answered = misplaced < 0 ? messages.size() : static_cast<std::size_t>(misplaced);
        ASSERT_EQ(run.answers.size(), answered);
        for (std::size_t i = 0; i < answered; ++i)
            EXPECT_EQ(run.answers[i].last_offset(), static_cast<std::int64_t>(i) * kBlock) << i;
        if (misplaced < 0) {
            ASSERT_TRUE(run.status.ok()) << run.status.error_message();
            EXPECT_EQ(readBack(node, image, size), bytes);
        } else {
            EXPECT_EQ(run.error().code().value(), code(proto::errc::BAD_PARAMETER));
            EXPECT_EQ(run.error().details().at("offset"), std::to_string(misplaced * kBlock));
            EXPECT_EQ(run.error().details().at("expected_offset"), std::to_string((misplaced - 1) * kBlock));
        }
        EXPECT_TRUE(statistics("write_streams").empty()) << statistics("write_streams").dump();
    }
}

// A reader that goes mid-stream ends the service's stream: its statistics entry goes, the
// image reads whole on the next stream, and the service shuts down (TearDown) without waiting
// on the one that went.
TEST_F(StorageServiceTest, AReaderGoneMidStreamEndsItsStream) {
    UUID const image = UUID::random();
    // More than the flow-control windows and the service's slices hold: the service is still
    // sending when the reader goes.
    std::int64_t const size = 32 << 20;
    auto const bytes = content(size);
    writeExtents(node, image, bytes, create(node, image, size));
    {
        grpc::ClientContext context;
        auto reader = stub->Read(&context, readRequest(image, 0, size));
        st::ReadResponse packet;
        ASSERT_TRUE(reader->Read(&packet));
        EXPECT_EQ(packet.extents(0).data(), bytes.substr(0, packet.extents(0).data().size()));
        context.TryCancel();
        while (reader->Read(&packet)) {
        }
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    // The service's end follows the client's; a stream that never ended hangs here.
    while (!statistics("read_streams").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readBack(node, image, size), bytes);

    // ReadBlocks, whose messages wait made ahead and in gRPC's buffer when the reader goes:
    // from the first block on, and from a few MiB in, once the stream runs at full pace.
    for (int blocks : {1, 600}) {
        SCOPED_TRACE(blocks);
        grpc::ClientContext context;
        st::ReadBlocksRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_length(size);
        request.set_flags(st::ReadBlocksRequest::DECODED);
        auto reader = stub->ReadBlocks(&context, request);
        st::ReadBlocksResponse response;
        for (int i = 0; i < blocks; ++i) {
            ASSERT_TRUE(reader->Read(&response));
            EXPECT_EQ(response.block().offset(), i * kBlock);
            EXPECT_TRUE(response.block().data().data().substr(0, kBlock) ==
                        bytes.substr(static_cast<std::size_t>(i * kBlock), kBlock));
        }
        context.TryCancel();
        while (reader->Read(&response)) {
        }
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
        while (!statistics("read_streams").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(storage->readAheadBytes(), 0);
    }
    EXPECT_EQ(readBack(node, image, size, ReadRoad::DecodedBlocks), bytes);
}

TEST_F(StorageServiceTest, WriteBlocksBindsAtHelloAndFinishesAtEndOfLine) {
    UUID const image = UUID::random();
    std::int64_t const size = 4 * kBlock;
    create(node, image, size);
    auto before = exchange<st::WriteBlocksRequest>({zeroBlock(0)}, true);
    EXPECT_EQ(before.error().code().value(), code(proto::errc::BAD_PARAMETER));
    EXPECT_NE(before.status.error_message().find("hello is required"), std::string::npos)
        << before.status.error_message();

    auto run = exchange<st::WriteBlocksRequest>({blocksHello(image), zeroBlock(0), zeroBlock(kBlock), eol(), zeroBlock(2 * kBlock)}, true);
    ASSERT_EQ(run.answers.size(), 4u);
    EXPECT_EQ(run.answers[0].last_offset(), 0);
    EXPECT_EQ(run.answers[0].length(), 40 * kBlock);
    EXPECT_EQ(run.answers[2].last_offset(), 2 * kBlock);
    EXPECT_EQ(run.answers[3].last_offset(), size);
    EXPECT_NE(run.status.error_message().find("hello is required"), std::string::npos);
    auto finished = exchange<st::WriteBlocksRequest>({blocksHello(image)}, true);
    EXPECT_EQ(finished.error().code().value(), code(proto::errc::IMAGE_NOT_WRITABLE));
    EXPECT_EQ(readBack(node, image, size), std::string(size, '\0'));

    // Each stream's statistics entry is gone once it ended, also after an error; the streams
    // are timed under their handlers' names.
    EXPECT_TRUE(statistics("write_streams").empty()) << statistics("write_streams").dump();
    auto& document = MonitorService::data();
    std::lock_guard lock(document.mutex);
    EXPECT_TRUE(document.json.contains("StorageService::WriteBlocks")) << document.json.dump();
}

TEST_F(StorageServiceTest, ReadSendsPacketsWithTheirBadBlocks) {
    UUID const image = UUID::random();
    std::int64_t const size = 4 << 20;
    auto const bytes = content(size);
    create(node, image, size);
    // Data at 0..3 MiB, a hole, 4 KiB at the end; bad blocks in the first MiB and in the third
    // (the service reads a MiB at a time).
    auto message = hello(image);
    auto* extent = message.add_extents()->mutable_data();
    extent->set_offset(0);
    extent->set_data(bytes.substr(0, 3 << 20));
    for (std::int64_t at : {std::int64_t{65536} + kBlock, (std::int64_t{2} << 20) + 3 * 65536 + 2 * kBlock}) {
        auto* bad = extent->add_bad_blocks();
        bad->set_offset(at);
        bad->set_length(kBlock);
        bad->set_hash(std::string(32, 'h'));
    }
    auto wrote = exchange<st::WriteRequest>({message, sparse(3 << 20, (1 << 20) - kBlock), data(size - kBlock, bytes.substr(size - kBlock))}, false);
    ASSERT_TRUE(wrote.status.ok()) << wrote.status.error_message();
    ASSERT_EQ(wrote.answers.back().last_offset(), size);

    // The default packet is a MiB: one per engine read.
    auto packets = readPackets(image, 0, size);
    ASSERT_TRUE(lastStatus.ok()) << lastStatus.error_message();
    ASSERT_EQ(packets.size(), 4u);
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(packets[i].extents_size(), 1);
        EXPECT_EQ(packets[i].extents(0).offset(), static_cast<std::int64_t>(i) << 20);
        EXPECT_EQ(packets[i].extents(0).data().size(), std::size_t{1} << 20);
        EXPECT_EQ(packets[i].extents(0).bad_blocks_size(), i == 0 || i == 2 ? 1 : 0) << i;
        joined += packets[i].extents(0).data();
    }
    EXPECT_EQ(joined, bytes.substr(0, 3 << 20));
    ASSERT_EQ(packets[0].extents(0).bad_blocks_size(), 1);
    EXPECT_EQ(packets[0].extents(0).bad_blocks(0).offset(), 65536 + kBlock);
    ASSERT_EQ(packets[2].extents(0).bad_blocks_size(), 1);
    EXPECT_EQ(packets[2].extents(0).bad_blocks(0).offset(), (std::int64_t{2} << 20) + 3 * 65536 + 2 * kBlock);
    EXPECT_EQ(packets[3].extents(0).offset(), size - kBlock);
    EXPECT_EQ(packets[3].extents(0).data(), bytes.substr(size - kBlock));

    EXPECT_TRUE(readPackets(image, 0, 0).empty());
    EXPECT_TRUE(lastStatus.ok());
    EXPECT_TRUE(readPackets(image, 3 << 20, 4096).empty());
    EXPECT_TRUE(lastStatus.ok());
    // Past the largest offset: read to the end.
    auto tail = readPackets(image, size - kBlock, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(lastStatus.ok()) << lastStatus.error_message();
    ASSERT_EQ(tail.size(), 1u);
    readPackets(image, 0, -1);
    EXPECT_EQ(Error(lastStatus).code().value(), code(proto::errc::BAD_PARAMETER));
    EXPECT_TRUE(Error(lastStatus).details().has("length"));
    EXPECT_TRUE(statistics("read_streams").empty()) << statistics("read_streams").dump();
}

// The image cache losing an image while a Read streams it: the stream keeps its own view and
// delivers every byte; a stale-looking failure (a stop generation the image has not reached,
// IMAGE_NOT_FOUND) drops the cached image, loads it again from storage and tries once more,
// then ends the call with that error instead of retrying for ever.
TEST_F(StorageServiceTest, ReadSurvivesADroppedCacheEntryAndRetriesAStaleOne) {
    UUID const image = UUID::random();
    std::int64_t const size = 4 << 20;
    auto const bytes = content(size, 21);
    writeExtents(node, image, bytes, create(node, image, size));
    auto backend = backendOf(node);
    // Committed, as the images a restore reads are: an image no point holds leaves storage
    // with its last copy in memory.
    ASSERT_TRUE(backend->createRecoveryPoint(UUID::random(), {image}, endpoint, google::protobuf::Timestamp(),
                                             proto::Attributes()));

    auto request = readRequest(image, 0, size);
    {
        grpc::ClientContext context;
        auto reader = stub->Read(&context, request);
        st::ReadResponse packet;
        ASSERT_TRUE(reader->Read(&packet));
        std::string joined;
        for (auto const& e : packet.extents()) joined += e.data();
        // Dropped after the first packet, while the stream still has most of the image to send.
        backend->imageCache()->invalidate(image);
        ASSERT_FALSE(backend->imageCache()->cachedImage(image));
        while (reader->Read(&packet))
            for (auto const& e : packet.extents()) joined += e.data();
        auto const status = reader->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_TRUE(joined == bytes);
    }
    // Loaded again from storage by the next reader.
    EXPECT_EQ(readBack(node, image, size), bytes);

    auto const cached = backend->imageCache()->cachedImage(image);
    ASSERT_TRUE(cached);
    request.set_stop_generation(cached->info().generation + 1);
    grpc::ClientContext context;
    auto reader = stub->Read(&context, request);
    st::ReadResponse packet;
    EXPECT_FALSE(reader->Read(&packet));
    Error const failed(reader->Finish());
    EXPECT_EQ(failed.code().value(), code(proto::errc::IMAGE_NOT_FOUND)) << failed.what();
    // The retry dropped the cached image and loaded it anew; the image itself is unharmed.
    auto const reloaded = backend->imageCache()->cachedImage(image);
    EXPECT_NE(reloaded.get(), cached.get());
    EXPECT_EQ(readBack(node, image, size), bytes);
    EXPECT_TRUE(statistics("read_streams").empty()) << statistics("read_streams").dump();
}

// An engine read that fails in the middle of an image (an object file gone) ends the stream
// with the engine's own error, after every packet of the MiB reads before the failing one.
TEST_F(StorageServiceTest, AFailedEngineReadEndsTheStreamWithItsErrorAfterTheDataBeforeIt) {
    constexpr std::int64_t MiB = 1 << 20;
    UUID const image = UUID::random();
    std::int64_t const size = 12 * MiB;
    auto const bytes = content(size, 9);
    writeExtents(node, image, bytes, create(node, image, size));
    auto backend = backendOf(node);
    std::int64_t const objectSize = (*backend->image(image))->objectSize();
    ASSERT_GT(objectSize, 0);
    // The object that holds the middle of the second 4 MiB of the image.
    std::int64_t const lost = (5 * MiB + MiB / 2) / objectSize;
    std::string const marker = "." + std::to_string(lost) + "." + to_string(image) + ".";
    std::size_t removed = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file() && entry.path().filename().string().find(marker) != std::string::npos)
            removed += std::filesystem::remove(entry.path()) ? 1 : 0;
    ASSERT_EQ(removed, 1u);
    std::int64_t const failing = lost * objectSize / MiB * MiB;

    // What the engine says when it is read there itself.
    auto projection = backend->imageProjection(image, std::int64_t{0}, 0, size);
    ASSERT_TRUE(projection) << projection.error().what();
    std::string scratch(static_cast<std::size_t>(MiB), '\0');
    storage::Backend::BadBlocks bad;
    std::int64_t at = failing;
    auto direct = backend->read(*projection, at, gsl::span<char>(scratch.data(), scratch.size()), bad);
    ASSERT_FALSE(direct);

    auto const packets = readPackets(image, 0, size);
    ASSERT_FALSE(lastStatus.ok());
    Error const failed(lastStatus);
    EXPECT_EQ(failed.code().value(), direct.error().code().value()) << failed.what();
    EXPECT_EQ(failed.details().at("path"), direct.error().details().at("path"));
    std::string joined;
    for (auto const& packet : packets)
        for (auto const& extent : packet.extents()) {
            EXPECT_EQ(extent.offset(), static_cast<std::int64_t>(joined.size()));
            joined += extent.data();
        }
    EXPECT_EQ(static_cast<std::int64_t>(joined.size()), failing);
    EXPECT_TRUE(joined == bytes.substr(0, joined.size()));
    EXPECT_TRUE(statistics("read_streams").empty()) << statistics("read_streams").dump();

    // ReadBlocks ends with the same error, after the blocks before the lost object in order,
    // never as a short stream that ends well; the block reader returns it.
    st::ReadBlocksRequest request;
    *request.mutable_image_id() = image;
    *request.mutable_node_id() = node;
    request.set_length(size);
    request.set_flags(st::ReadBlocksRequest::DECODED);
    grpc::ClientContext context;
    auto blocks = stub->ReadBlocks(&context, request);
    st::ReadBlocksResponse response;
    std::string delivered;
    while (blocks->Read(&response)) {
        EXPECT_EQ(response.block().offset(), static_cast<std::int64_t>(delivered.size()));
        delivered += response.block().data().data().substr(0, kBlock);
    }
    Error const blockFailure(blocks->Finish());
    EXPECT_EQ(blockFailure.code().value(), direct.error().code().value()) << blockFailure.what();
    EXPECT_EQ(static_cast<std::int64_t>(delivered.size()), lost * objectSize);
    EXPECT_TRUE(delivered == bytes.substr(0, delivered.size()));
    BlockReader reader(channel, image, 0, size, node, 0, st::ReadBlocksRequest::DECODED);
    auto read = reader.readAll([](st::Block&) -> ex::expected<void> { return {}; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code().value(), direct.error().code().value()) << read.error().what();
    EXPECT_TRUE(statistics("read_streams").empty()) << statistics("read_streams").dump();
}

// Packets of a size that does not divide a MiB, over an image with holes at odd places and
// bad blocks: the stream is what engine reads of a MiB at a time give, however much the service
// reads at once. Each read starts where the data of the last one stopped (a hole skipped),
// ends at the next hole or a MiB on, is cut into packets from its start, and carries every
// bad block it touches, each in the packet that holds its offset (the first, for one that
// begins before the read).
class StorageOddPackets : public StorageServiceTest {
    std::string storageOpts() const override { return "max_read_packet_bytes=100000"; }
};

TEST_F(StorageOddPackets, PacketsFollowReadsOfAMiBOverHolesAndBadBlocks) {
    constexpr std::int64_t MiB = 1 << 20;
    struct Run {
        std::int64_t start, end;
    };
    std::int64_t const size = 11 * MiB;
    std::vector<Run> const runs{{0, MiB + MiB / 2 + 2 * kBlock}, {2 * MiB + MiB / 4, 6 * MiB + MiB / 2}, {9 * MiB + kBlock, size}};
    // One straddles the MiB reads of a request from offset 1000; one lies past the 4 MiB mark.
    std::vector<std::int64_t> const bad{MiB, 5 * MiB + 2 * kBlock};
    auto const bytes = content(size, 5);

    UUID const image = UUID::random();
    create(node, image, size);
    std::vector<st::WriteRequest> messages{hello(image)};
    std::int64_t at = 0;
    for (auto const& run : runs) {
        if (run.start > at) messages.push_back(sparse(at, run.start - at));
        auto message = data(run.start, bytes.substr(static_cast<std::size_t>(run.start),
                                                    static_cast<std::size_t>(run.end - run.start)));
        for (auto b : bad) {
            if (b < run.start || b >= run.end) continue;
            auto* block = message.mutable_extents(0)->mutable_data()->add_bad_blocks();
            block->set_offset(b);
            block->set_length(kBlock);
            block->set_hash(std::string(32, 'h'));
        }
        messages.push_back(message);
        at = run.end;
    }
    auto wrote = exchange<st::WriteRequest>(messages, false);
    ASSERT_TRUE(wrote.status.ok()) << wrote.status.error_message();
    ASSERT_EQ(wrote.answers.back().last_offset(), size);

    struct Packet {
        std::int64_t offset, length;
        std::vector<std::int64_t> bad;
        bool operator==(Packet const&) const = default;
    };
    std::int64_t const packet = 100000;
    auto expected = [&](std::int64_t offset, std::int64_t length) {
        std::vector<Packet> packets;
        std::int64_t const end = std::min(size, length > size ? size : offset + length);
        for (std::int64_t current = offset; current < end;) {
            std::int64_t const windowEnd = std::min(current + MiB, end);
            auto run = std::find_if(runs.begin(), runs.end(), [&](Run const& r) { return r.end > current && r.start < windowEnd; });
            if (run == runs.end()) {
                current = windowEnd;
                continue;
            }
            std::int64_t const d = std::max(run->start, current);
            std::int64_t const e = std::min(run->end, windowEnd);
            std::vector<std::int64_t> touched;
            for (auto b : bad)
                if (b < e && b + kBlock > d) touched.push_back(b);
            std::size_t next = 0;
            for (std::int64_t p = d; p < e; p += packet) {
                Packet one{p, std::min(packet, e - p), {}};
                for (; next < touched.size() && touched[next] < one.offset + one.length; ++next) one.bad.push_back(touched[next]);
                packets.push_back(one);
            }
            current = e;
        }
        return packets;
    };
    struct Case {
        std::int64_t offset, length;
    };
    for (auto const& c : {Case{0, size}, Case{1000, std::numeric_limits<std::int64_t>::max()},
                          Case{3 * MiB + 5, 5 * MiB}, Case{7 * MiB, 2 * MiB + 10}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        auto const read = readPackets(image, c.offset, c.length);
        ASSERT_TRUE(lastStatus.ok()) << lastStatus.error_message();
        std::vector<Packet> got;
        for (auto const& r : read) {
            ASSERT_EQ(r.extents_size(), 1);
            auto const& extent = r.extents(0);
            Packet one{extent.offset(), static_cast<std::int64_t>(extent.data().size()), {}};
            for (auto const& b : extent.bad_blocks()) one.bad.push_back(b.offset());
            EXPECT_EQ(extent.data(), bytes.substr(static_cast<std::size_t>(one.offset), static_cast<std::size_t>(one.length)))
                << one.offset;
            got.push_back(one);
        }
        auto const want = expected(c.offset, c.length);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].offset, want[i].offset) << i;
            EXPECT_EQ(got[i].length, want[i].length) << i;
            EXPECT_EQ(got[i].bad, want[i].bad) << i;
        }
    }
}

TEST_F(StorageServiceTest, ReadBlocksInBothForms) {
    UUID const image = UUID::random();
    std::int64_t const size = 8 * kBlock;
    auto const bytes = content(size);
    auto answer = create(node, image, size);
    writeExtents(node, image, bytes, answer);
    // Stored blocks carry their image keys: they are read over the agent's own channel, known
    // as such as the agent registers it.
    std::shared_ptr<grpc::ChannelInterface> const own = server->InProcessChannel(grpc::ChannelArguments());
    proto::setInProcessChannel(own);
    struct Unset {
        ~Unset() { proto::setInProcessChannel(nullptr); }
    } unset;
    for (auto flags : {st::ReadBlocksRequest::DECODED, st::ReadBlocksRequest::ENCODED}) {
        BlockReader reader(flags == st::ReadBlocksRequest::ENCODED ? own : channel, image, 0, size, node, 0, flags);
        std::string decoded;
        int encoded = 0;
        auto read = reader.readAll([&](st::Block& block) -> ex::expected<void> {
            EXPECT_TRUE(block.has_data());
            if (flags == st::ReadBlocksRequest::DECODED) {
                decoded += block.data().data().substr(0, kBlock);
            } else {
                EXPECT_NE(block.data().data(), bytes.substr(block.offset(), kBlock));
                EXPECT_EQ(block.data().encoding().cipher(), cipher::AES_256_GCM_V1);
                ++encoded;
            }
            return {};
        });
        ASSERT_TRUE(read) << read.error().what();
        if (flags == st::ReadBlocksRequest::DECODED) {
            EXPECT_EQ(decoded, bytes);
        } else {
            EXPECT_EQ(encoded, 8);
        }
    }
    // A range not on block boundaries is the engine's alignment error.
    st::ReadBlocksRequest request;
    *request.mutable_image_id() = image;
    *request.mutable_node_id() = node;
    request.set_offset(100);
    request.set_length(kBlock);
    request.set_flags(st::ReadBlocksRequest::DECODED);
    grpc::ClientContext context;
    auto reader = stub->ReadBlocks(&context, request);
    st::ReadBlocksResponse response;
    while (reader->Read(&response)) {
    }
    EXPECT_EQ(Error(reader->Finish()).code().value(), code(proto::errc::BAD_PARAMETER));
}

// A ReadBlocks message made around the block's own bytes is, byte for byte, what protobuf
// makes of the same answer, for every kind of block and every field a data block carries;
// the data block's bytes leave the block.
TEST(StorageBlockMessages, AreWhatProtobufWrites) {
    std::string const big(70000, 'b');
    auto data = [&](std::int64_t offset, std::string const& bytes, auto&& more) {
        st::Block block;
        block.set_offset(offset);
        block.mutable_data()->set_data(bytes);
        more(*block.mutable_data());
        return block;
    };
    auto nothing = [](st::DataBlock&) {};
    std::vector<st::Block> blocks{
        data(0, "x", nothing),
        data(65536, big, nothing),
        data(std::int64_t{1} << 50, big,
             [](st::DataBlock& d) {
                 d.set_clear_hash(std::string(32, 'h'));
                 d.set_corrupt(true);
                 d.set_hash(std::string(32, 'k'));
                 d.mutable_encoding()->set_cipher(cipher::AES_256_GCM_V1);
             }),
        data(-4096, "neg", [](st::DataBlock& d) { d.set_hash("h"); }),
        data(4096, "", [](st::DataBlock& d) { d.set_clear_hash("c"); }),
        data(8192, "", nothing),
    };
    blocks.emplace_back().set_offset(12288);
    blocks.back().mutable_sparse();
    blocks.emplace_back().set_offset(16384);
    blocks.back().mutable_zero();
    blocks.emplace_back().mutable_trim();
    blocks.emplace_back();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        st::ReadBlocksResponse expected;
        *expected.mutable_block() = blocks[i];
        st::Block given = blocks[i];
        auto message = storage::blockMessage(given);
        std::vector<grpc::Slice> slices;
        ASSERT_TRUE(message.Dump(&slices).ok());
        std::string wire;
        for (auto const& slice : slices) wire.append(reinterpret_cast<char const*>(slice.begin()), slice.size());
        EXPECT_TRUE(wire == expected.SerializeAsString());
        if (blocks[i].has_data() && !blocks[i].data().data().empty()) {
            EXPECT_TRUE(given.data().data().empty());
        }
        st::ReadBlocksResponse parsed;
        ASSERT_TRUE(parsed.ParseFromString(wire));
        EXPECT_EQ(parsed.block().DebugString(), blocks[i].DebugString());
    }
}

// A stream alone on its connection, over blocks the service makes faster than it sends (an
// image of zeros): its messages may wait in gRPC's buffer for the next ones, but the stream
// never stalls on one of them, from the first block to the last.
TEST_F(StorageServiceTest, ReadBlocksAloneOnItsConnectionNeverStalls) {
    UUID const image = UUID::random();
    std::int64_t const size = 512 * kBlock;
    writeExtents(node, image, std::string(static_cast<std::size_t>(size), '\0'), create(node, image, size));
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto alone = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                               arguments);
        auto lone = st::Storage::NewStub(alone);
        st::ReadBlocksRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_length(size);
        request.set_flags(st::ReadBlocksRequest::DECODED);
        grpc::ClientContext context;
        // A stalled stream ends at the deadline instead of hanging the test.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto reader = lone->ReadBlocks(&context, request);
        st::ReadBlocksResponse response;
        std::int64_t next = 0;
        while (reader->Read(&response)) {
            EXPECT_EQ(response.block().offset(), next);
            next += kBlock;
        }
        auto const status = reader->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(next, size);
    }
}

TEST_F(StorageServiceTest, QueriesAndVerification) {
    UUID const image = UUID::random();
    std::int64_t const size = 10000;
    auto const bytes = content(size);
    auto answer = create(node, image, size);

    // Still being written: Query answers, immutable false.
    auto open = client->Query(image, node);
    ASSERT_TRUE(open) << open.error().what();
    EXPECT_FALSE(open->image().immutable());
    writeExtents(node, image, bytes, answer);

    auto queried = client->Query(image, UUID::null);
    ASSERT_TRUE(queried) << queried.error().what();
    EXPECT_EQ(UUID(queried->node_id()), node);
    EXPECT_TRUE(queried->image().immutable());
    EXPECT_EQ(queried->encoding().cipher(), cipher::AES_256_GCM_V1);
    EXPECT_EQ(queried->encoding().compression(), enc::COMPRESS_LZ4);
    // The key in the clear never crosses a channel that is not mutual TLS; this agent's own
    // in-process channel gets it.
    EXPECT_TRUE(queried->encoding().unwrapped_image_key().empty());
    EXPECT_EQ(queried->encoding().wrapped_image_key().size(), 40u);
    {
        grpc::ChannelArguments args;
        StorageClient inProcess(server->InProcessChannel(args));
        auto own = inProcess.Query(image, node);
        ASSERT_TRUE(own) << own.error().what();
        EXPECT_EQ(own->encoding().unwrapped_image_key().size(), 32u);
    }

    auto unknown = client->Query(UUID::random(), node);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code().value(), code(proto::errc::IMAGE_NOT_FOUND));
    EXPECT_EQ(unknown.error().severity(), proto::Error::SEV_INFO);
    EXPECT_TRUE(unknown.error().details().has("image_id"));

    auto used = client->GetSize(image, node, 0, 0, 1 << 20);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, size);
    auto listed = client->ListExtents(image, UUID::null, 0, 0, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(listed) << listed.error().what();
    ASSERT_EQ(listed->extents_size(), 1);
    EXPECT_EQ(listed->extents(0).length(), size);
    for (auto [offset, length] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {0, -1}}) {
        auto refused = client->GetSize(image, node, 0, offset, length);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code().value(), code(proto::errc::BAD_PARAMETER));
        EXPECT_TRUE(refused.error().details().has("offset") && refused.error().details().has("length"));
        auto refusedList = client->ListExtents(image, node, 0, offset, length);
        ASSERT_FALSE(refusedList);
        EXPECT_EQ(refusedList.error().code().value(), code(proto::errc::BAD_PARAMETER));
    }

    std::vector<std::int64_t> good;
    auto verified = client->Verify(image, node, [&](st::VerifyResponse& r) {
        EXPECT_TRUE(r.has_good_extent());
        good.push_back(r.good_extent().length());
    });
    ASSERT_TRUE(verified) << verified.error().what();
    EXPECT_EQ(good, (std::vector<std::int64_t>{4096, 4096, 1808}));
}

TEST_F(StorageServiceTest, VerifyReportsAFlippedByteAsOneBadExtent) {
    StorageNodeOptions nodeOptions;
    nodeOptions.name = "plain";
    nodeOptions.suite = cipher::AES_256_GMAC_V1;
    nodeOptions.compression = enc::COMPRESS_OFF;
    UUID const target = addNode(nodeOptions);
    UUID const image = UUID::random();
    std::int64_t const size = 4 * kBlock;
    std::string bytes = content(size);
    std::fill(bytes.begin() + kBlock, bytes.begin() + 2 * kBlock, 'Q');
    auto answer = create(target, image, size);
    writeExtents(target, image, bytes, answer);
    // Flip one byte of the second block in whatever file holds it.
    std::string const marker(kBlock, 'Q');
    bool flipped = false;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir / "plain")) {
        if (!entry.is_regular_file()) continue;
        std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        std::string whole((std::istreambuf_iterator<char>(file)), {});
        auto at = whole.find(marker);
        if (at == std::string::npos) continue;
        file.seekp(static_cast<std::streamoff>(at + 7));
        file.put('R');
        flipped = true;
        break;
    }
    ASSERT_TRUE(flipped);
    std::vector<st::VerifyResponse> records;
    auto verified = client->Verify(image, target, [&](st::VerifyResponse& r) { records.push_back(r); });
    ASSERT_TRUE(verified) << verified.error().what();
    int bad = 0;
    for (auto const& r : records) {
        if (!r.has_bad_extent()) continue;
        ++bad;
        EXPECT_EQ(r.bad_extent().offset(), kBlock);
        EXPECT_EQ(r.bad_extent().depth(), 0);
        EXPECT_FALSE(r.bad_extent().hash().empty());
        EXPECT_EQ(UUID(r.bad_extent().image_id()), image);
    }
    EXPECT_EQ(bad, 1);
}

TEST_F(StorageServiceTest, RequestsWithoutANodeSearchTheNodesByRank) {
    using Type = StorageNode::NodeType;
    std::vector<std::pair<Type, int>> const ranks{{Type::Local, 1},  {Type::External, 2}, {Type::NTFS, 3},
                                                  {Type::SMB, 4},    {Type::NFS, 5},      {Type::iSCSI, 6},
                                                  {Type::Marlode, 7}, {Type::GCS, 8},     {Type::Bucket, 9},
                                                  {Type::LocalDirectory, 10}, {Type::Azure, 10}, {Type::S3, 10}};
    for (auto [type, rank] : ranks) EXPECT_EQ(storage::nodeRank(static_cast<std::int32_t>(type)), rank);

    // Two directory nodes: only the one with a finished copy is found; an unfinished copy
    // elsewhere counts for nothing.
    StorageNodeOptions nodeOptions;
    nodeOptions.name = "second";
    UUID const second = addNode(nodeOptions);
    UUID const image = UUID::random();
    auto answer = create(second, image, kBlock);
    create(node, image, kBlock);
    writeExtents(second, image, content(kBlock), answer);
    st::QueryRequest request;
    *request.mutable_image_id() = image;
    storage::fixBrokenClientsThatDontSendTheNodeID(*provider, &request);
    EXPECT_EQ(UUID(request.node_id()), second);
    // A nil node id counts as none; a named node is never changed.
    request.mutable_node_id()->set_value(to_string(UUID::null));
    storage::fixBrokenClientsThatDontSendTheNodeID(*provider, &request);
    EXPECT_EQ(UUID(request.node_id()), second);
    *request.mutable_node_id() = node;
    storage::fixBrokenClientsThatDontSendTheNodeID(*provider, &request);
    EXPECT_EQ(UUID(request.node_id()), node);

    st::ReadRequest missing;
    try {
        storage::fixBrokenClientsThatDontSendTheNodeID(*provider, &missing);
        ADD_FAILURE() << "no node holds the nil image";
    } catch (Error const& e) {
        EXPECT_EQ(e.code().value(), code(proto::errc::IMAGE_NOT_FOUND));
        EXPECT_EQ(e.details().at("image_id"), to_string(UUID::null));
    }
}

TEST_F(StorageServiceTest, SmallCallsAnswerHealth) {
    auto status = client->GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state(), proto::Status::HEALTHY);
    auto health = client->GetHealth();
    ASSERT_TRUE(health) << health.error().what();
    EXPECT_EQ(*health, proto::HealthCheckResponse::SERVING);
    grpc::ClientContext context;
    st::GetConfigResponse config;
    EXPECT_TRUE(stub->GetConfig(&context, st::GetConfigRequest(), &config).ok());
    grpc::ClientContext setContext;
    st::SetConfigResponse set;
    EXPECT_TRUE(stub->SetConfig(&setContext, st::SetConfigRequest(), &set).ok());
}

// A packet size of 0 or below would never advance a read: the default applies.
class StorageBadPacketKnob : public StorageFixture {
    std::string storageOpts() const override { return "max_read_packet_bytes=0"; }
};

TEST_F(StorageBadPacketKnob, FallsBackToTheDefaultPacket) { EXPECT_EQ(storage->maxReadPacketBytes(), 1 << 20); }

class StorageSmallPackets : public StorageFixture {
    std::string storageOpts() const override { return "max_read_packet_bytes=4096"; }
};

TEST_F(StorageSmallPackets, ReadPacketsHoldAtMostTheKnob) {
    UUID const node = addNode();
    startServer();
    UUID const image = UUID::random();
    auto answer = create(node, image, 5 * kBlock);
    writeExtents(node, image, content(5 * kBlock), answer);
    int packets = 0;
    ExtentReader reader(channel, image, 0, 5 * kBlock, node, 0);
    ASSERT_TRUE(reader.readAll([&](st::ExtentData const& e) -> ex::expected<void> {
        EXPECT_EQ(e.data().size(), static_cast<std::size_t>(kBlock));
        ++packets;
        return {};
    }));
    EXPECT_EQ(packets, 5);
}

}  // namespace
}  // namespace zorv::test
