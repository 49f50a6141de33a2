// Image files read through the Storage service: against the tests' server over a real
// repository (data, holes, failures, storage-service targets), and against a scripted service
// of this file's own for answers that the real one never gives (extents outside the range).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "errors.pb.h"
#include "fixture.h"
#include "storage.grpc.pb.h"
#include "storage/vfs/target/target.h"
#include "vfs/cache.h"
#include "vfs/image/image.h"
#include "vfs.pb.h"

namespace vfs::image::test {
namespace {

namespace pb = zorv::proto::storage;
using zorv::UUID;

// Gives the tests that use the fixture's server a suite name of their own. The scripted service's
// test further down is a plain TEST, as it starts its own server.
class ImageFile : public AgentFixture {};

// Reads through the file's implementation and expects the full length. The buffer starts out as
// 0x55 rather than zero, so a hole that the read leaves unwritten shows up as a difference.
std::string readRange(File const& file, int64_t offset, std::size_t length) {
    std::string out(length, '\x55');
    EXPECT_EQ(file.impl()->read(offset, ReadSpan(out.data(), out.size())), static_cast<int>(length));
    return out;
}

TEST_F(ImageFile, ReadsStoredBytesAndHolesAsZeros) {
    UUID const node = server->defaultNode();
    long const size = 4 * kBlock;
    // The image has four blocks of 65536 bytes: block 0 is a hole, block 1 holds `first`, block 2
    // is a hole, and block 3 holds `last` in its first half and nothing in its second.
    std::string const first = pattern(kBlock, 1), last = pattern(kBlock / 2, 2);
    UUID const id = writeImage(node, size, {{kBlock, first}, {3 * kBlock, last}});
    std::string expected(static_cast<std::size_t>(size), '\0');
    expected.replace(kBlock, first.size(), first);
    expected.replace(3 * kBlock, last.size(), last);

    File const file = open(node, id, channel);
    EXPECT_TRUE(file.isValid());
    EXPECT_EQ(file.size(), size);
    EXPECT_EQ(file.type(), FileType::block);
    // The block size that writeImage gave the image.
    EXPECT_EQ(file.alignment(), 65536);
    std::string text = zorv::to_string(id);
    EXPECT_EQ(file.name(), text);
    // The name is the image's id, and its letters have to be lower case.
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return std::isupper(c); }));

    struct Case {
        char const* name;
        int64_t offset;
        std::size_t length;
    };
    // The unaligned case runs from 65636 for 70536 bytes and so ends at 136172: it takes block 1
    // from its byte 100 on and then 5100 bytes of the hole in block 2.
    for (auto const& c : std::vector<Case>{
             {"whole image", 0, static_cast<std::size_t>(size)},
             {"a hole only", 0, static_cast<std::size_t>(kBlock)},
             {"unaligned across data and hole", kBlock + 100, static_cast<std::size_t>(kBlock + 5000)},
             {"inside one extent", kBlock + 7, 33},
             {"tail after the last data", 3 * kBlock + kBlock / 2, static_cast<std::size_t>(kBlock / 2)},
         }) {
        SCOPED_TRACE(c.name);
        // Forgets the requests of opening and of earlier cases, so that the count below is this
        // read's alone.
        server->clearRequests();
        EXPECT_EQ(readRange(file, c.offset, c.length), expected.substr(static_cast<std::size_t>(c.offset), c.length));
        // One stream for exactly the range, at the latest generation.
        auto reads = server->requests("Storage.Read");
        // Stops the test if there is no request, since the first one is looked at next.
        ASSERT_EQ(reads.size(), 1u);
        auto const& r = reads[0].as<pb::ReadRequest>();
        // The range goes out as it was asked, not rounded to the alignment: the read of 33 bytes
        // at 65543 must arrive with just these numbers.
        EXPECT_EQ(r.offset(), c.offset);
        EXPECT_EQ(r.length(), static_cast<int64_t>(c.length));
        EXPECT_EQ(UUID(r.node_id()), node);
        EXPECT_EQ(r.stop_generation(), 0);
    }
    // Small reads through the block cache come out the same.
    File const cached = vfs::cache::lru::open(File(file));
    // These 20 bytes straddle the edge between blocks 0 and 1: ten zeros from the hole, then the
    // first ten bytes of `first`.
    EXPECT_EQ(readRange(cached, kBlock - 10, 20), expected.substr(kBlock - 10, 20));
    // Read-only.
    EXPECT_EQ(thrown([&] { file.write(0, WriteSpan(first.data(), 1)); }).code(),
              std::make_error_code(std::errc::operation_not_supported));
}

TEST_F(ImageFile, OpeningWhatTheNodeCannotDescribeFailsWithBothIds) {
    UUID const node = server->defaultNode();
    UUID const image = writeImage(node, kBlock, {{0, pattern(kBlock, 3)}});
    struct Case {
        char const* name;
        UUID node, image;
    };
    // In the second row the image does exist, but the request names another node: an image is
    // found only together with the node that keeps it.
    for (auto const& c : std::vector<Case>{
             {"unknown image", node, UUID::random()},
             {"unknown node", UUID::random(), image},
         }) {
        SCOPED_TRACE(c.name);
        // The failure has to come from opening itself; no read is made.
        auto error = thrown([&] { open(c.node, c.image, channel); });
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(error.details().at("node_id"), zorv::to_string(c.node));
        EXPECT_EQ(error.details().at("image_id"), zorv::to_string(c.image));
    }
}

TEST_F(ImageFile, StreamLostForGoodIsThrown) {
    UUID const node = server->defaultNode();
    UUID const image = writeImage(node, kBlock, {{0, pattern(kBlock, 4)}});
    // Opened while the server still works, so that the error below can come only from the read.
    File const file = open(node, image, channel);
    // Without retries the first lost stream is thrown at once. The fixture's TearDown puts the old
    // count back.
    zorv::StartupConfig::instance()->networkRetryCount = 0;
    server->failStreamsAfter("Storage.Read", 0, -1);
    std::string buffer(100, '\0');
    auto error = thrown([&] { file.impl()->read(0, ReadSpan(buffer.data(), buffer.size())); });
    EXPECT_EQ(error.code(), make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL));
    EXPECT_EQ(error.details().at("image_id"), zorv::to_string(image));
}

TEST_F(ImageFile, StorageServiceTargetReadsThroughThisAgent) {
    UUID const node = server->defaultNode();
    std::string const bytes = pattern(2 * kBlock, 5);
    UUID const image = writeImage(node, 2 * kBlock, {{0, bytes}});
    zorv::proto::vfs::Target target;
    auto* service = target.mutable_storage_service();
    *service->mutable_node()->mutable_node_id() = node;
    // Ignored: the target is always read through this machine's agent.
    service->mutable_node()->mutable_server()->set_address("192.0.2.1");
    *service->mutable_image_id() = image;
    // No channel is passed here. The target finds the test server through the in-process channel
    // that the fixture's SetUp installed for this machine's agent.
    File const file = vfs::target::open(target);
    EXPECT_EQ(file.size(), 2 * kBlock);
    EXPECT_EQ(readRange(file, 0, bytes.size()), bytes);

    *service->mutable_image_id() = UUID::random();
    // An unknown image fails while the target is opened, with the same code as when the image is
    // opened directly.
    EXPECT_EQ(thrown([&] { vfs::target::open(target); }).code(), std::make_error_code(std::errc::invalid_argument));
}

// A block the node keeps as damaged fails every read that covers any of it with DATA_CORRUPTION
// naming the block, and no other: read from the image itself, and through the block cache,
// whose read-ahead window holds the block for every read here.
TEST_F(ImageFile, ADamagedBlockFailsTheReadsThatCoverItAndNoOther) {
    UUID const node = server->defaultNode();
    long const size = 8 * kBlock;
    std::string const bytes = pattern(static_cast<std::size_t>(size), 9);
    // Marks block 2, the bytes [131072, 196608), as damaged. The piece written still covers the
    // whole image, so the blocks on both sides hold good data.
    StreamWriter::BadBlocks bad;
    auto* block = bad.Add();
    block->set_offset(2 * kBlock);
    block->set_length(kBlock);
    UUID const id = writeImage(node, size, {{0, bytes}}, UUID::random(), bad);

    struct Case {
        char const* what;
        int64_t offset;
        std::size_t length;
        bool fails;
    };
    // Ranges leave out their end. "Up to it" stops at 131072, the damaged block's first byte, and
    // succeeds; "into it" runs from 65636 to 131172, takes in 100 damaged bytes and fails.
    std::vector<Case> const cases{
        {"before it", 0, static_cast<std::size_t>(kBlock), false},
        {"up to it", kBlock, static_cast<std::size_t>(kBlock), false},
        {"into it", kBlock + 100, static_cast<std::size_t>(kBlock), true},
        {"inside it", 2 * kBlock + 10, 10, true},
        {"right after it", 3 * kBlock, static_cast<std::size_t>(2 * kBlock), false},
        {"across it", 0, static_cast<std::size_t>(size), true},
    };
    for (bool const cached : {false, true}) {
        // Opened once for both rounds, so that the second round meets a cache which the first has
        // filled, and anew for each mode, so that the cached one starts empty.
        File const file = cached ? vfs::cache::lru::open(open(node, id, channel), 2) : open(node, id, channel);
        // Again: the cache now holds the blocks beside the damaged one.
        for (int round = 0; round < 2; ++round) {
            for (auto const& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (cached ? ", cached" : "") + ", round " + std::to_string(round));
                if (!c.fails) {
                    // Compared inside EXPECT_TRUE, so that a mismatch does not print buffers of
                    // many thousand bytes.
                    EXPECT_TRUE(readRange(file, c.offset, c.length) ==
                                bytes.substr(static_cast<std::size_t>(c.offset), c.length));
                    continue;
                }
                std::string out(c.length, '\0');
                auto const error = thrown([&] { file.impl()->read(c.offset, ReadSpan(out.data(), out.size())); });
                EXPECT_EQ(error.code(), make_error_code(zorv::proto::errc::DATA_CORRUPTION)) << error.what();
                // The block cache's own test for damage must know this error whether or not the
                // read went through the cache.
                EXPECT_TRUE(vfs::cache::lru::damaged(error)) << error.what();
                EXPECT_EQ(error.details().at("image_id"), zorv::to_string(id));
                // The details name the whole damaged block, not the range that was asked: a read
                // of 10 bytes at 131082 reports offset 131072 and length 65536.
                EXPECT_EQ(error.details().at("offset"), std::to_string(2 * kBlock));
                EXPECT_EQ(error.details().at("length"), std::to_string(kBlock));
            }
        }
    }
}

// Stands for a message of Read without any extent.
int64_t const kNoExtent = INT64_MIN;

// A Storage service that answers Query with a size and Read with the extents it is given,
// whatever range was asked.
class ScriptedStorage final : public pb::Storage::Service {
public:
    // Neither list has a lock, and the server's threads read both while they answer. Change them
    // only between reads, as the test below does.
    std::vector<std::pair<int64_t, std::string>> extents;
    // Flagged as damaged with every extent: offset and length.
    std::vector<std::pair<int64_t, int64_t>> badBlocks;

    // The size of 1 MiB leaves the range read by the test, [1000, 1100), well inside the file.
    grpc::Status Query(grpc::ServerContext*, pb::QueryRequest const*, pb::QueryResponse* response) override {
        response->mutable_image()->set_size(1 << 20);
        return grpc::Status::OK;
    }
    grpc::Status Read(grpc::ServerContext*, pb::ReadRequest const*, grpc::ServerWriter<pb::ReadResponse>* writer) override {
        // Each entry goes out as a message of its own, in the list's order, so the client meets
        // the extents one after another. kNoExtent sends the message empty.
        for (auto const& [offset, data] : extents) {
            pb::ReadResponse message;
            if (offset != kNoExtent) {
                auto* extent = message.add_extents();
                extent->set_offset(offset);
                extent->set_data(data);
                for (auto const& [at, length] : badBlocks) {
                    auto* bad = extent->add_bad_blocks();
                    bad->set_offset(at);
                    bad->set_length(length);
                }
            }
            writer->Write(message);
        }
        // The stream ends as a success whatever it carried, so a failed read can come only from
        // the client's own checks of the content.
        return grpc::Status::OK;
    }
};

// What does not answer the read (an extent wholly outside the range, a message without one, an
// extent without data) fails it: never zeros in its place. So does a damaged block, but only
// one that touches the range.
TEST(ImageFileExtents, ExtentsAreClippedToTheRangeAndOnesOutsideItFailTheRead) {
    // Declared before the server, which keeps a pointer to it, and so destroyed after it.
    ScriptedStorage service;
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one, and BuildAndStart stores it in `port`. If binding
    // fails, the variable does not become positive, hence the check below.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto grpcServer = builder.BuildAndStart();
    ASSERT_GT(port, 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    UUID const node = UUID::random(), image = UUID::random();
    // Random ids will do, because the scripted service never looks at the request.
    File const file = open(node, image, channel);

    // The read asks for [1000, 1100); guard bytes on both sides of the buffer.
    int64_t const offset = 1000;
    std::size_t const length = 100, guard = 64;
    struct Case {
        char const* name;
        std::vector<std::pair<int64_t, std::string>> extents;
        std::string expected;   // empty: the read fails
        // The offset that the error must name: where the refused extent starts or, for a message
        // without an extent, the first byte not yet delivered. That is 1000 when nothing has come
        // and 1003 after "abc" at 1000.
        int64_t badOffset = 0;
    };
    std::string const zeros(length, '\0');
    // The expected buffer: zeros with `bytes` at `at`, counted from the start of the range, so an
    // extent at file offset 1010 belongs at 10.
    auto with = [&](std::size_t at, std::string const& bytes) {
        std::string s = zeros;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Clipping, for example: 20 bytes at 990 cover [990, 1010), so the first ten are dropped and
    // the rest fill the buffer's start. An extent that only touches the range, such as 100 bytes
    // at 900, counts as outside. Order matters too: once "abc" has been delivered up to 1013, an
    // extent back at 1000 fails although it lies in the range.
    for (auto const& c : std::vector<Case>{
             {"inside", {{1010, "abc"}}, with(10, "abc")},
             {"starting before the range", {{990, std::string(20, 'x')}}, with(0, std::string(10, 'x'))},
             {"ending after the range", {{1095, std::string(20, 'y')}}, with(95, std::string(5, 'y'))},
             {"covering the range and more", {{900, std::string(300, 'z')}}, std::string(length, 'z')},
             {"no extent at all (a hole)", {}, zeros},
             {"wholly before", {{1010, "ok"}, {900, std::string(100, 'b')}}, "", 900},
             {"wholly after", {{1100, "late"}}, "", 1100},
             {"before what was delivered", {{1010, "abc"}, {1000, "0123456789"}}, "", 1000},
             {"a message without an extent", {{kNoExtent, ""}}, "", 1000},
             {"a message without an extent after data", {{1000, "abc"}, {kNoExtent, ""}}, "", 1003},
             {"an extent without data", {{1050, ""}}, "", 1050},
             {"an extent without data at the end", {{1100, ""}}, "", 1100},
         }) {
        SCOPED_TRACE(c.name);
        service.extents = c.extents;
        // Filled with a byte that no extent carries, so zeros in a hole must have been written by
        // the read, and a write outside the span shows in the guards.
        std::string buffer(guard + length + guard, '#');
        ReadSpan span(buffer.data() + guard, length);
        if (c.expected.empty()) {
            auto error = thrown([&] { file.impl()->read(offset, span); });
            EXPECT_EQ(error.code(), make_error_code(zorv::proto::errc::DATA_CORRUPTION));
            EXPECT_EQ(error.details().at("image_id"), zorv::to_string(image));
            EXPECT_EQ(error.details().at("offset"), std::to_string(c.badOffset));
            // Damaged blocks give the same error code, so the text is checked as well to make sure
            // of the cause.
            EXPECT_NE(std::string(error.what()).find("does not answer"), std::string::npos) << error.what();
        } else {
            EXPECT_EQ(file.impl()->read(offset, span), static_cast<int>(length));
            EXPECT_EQ(buffer.substr(guard, length), c.expected);
        }
        // Checked after failed reads too: an extent that is refused must not have touched memory
        // outside the span.
        EXPECT_EQ(buffer.substr(0, guard), std::string(guard, '#'));
        EXPECT_EQ(buffer.substr(guard + length), std::string(guard, '#'));
    }

    // A damaged block fails the read when it touches the range asked for, not when it lies
    // beside it in an extent that reaches past the range.
    service.extents = {{900, std::string(300, 'z')}};
    struct Damage {
        char const* name;
        int64_t at;
        int64_t length;
        bool fails;
    };
    // The edges are tried to the byte: 51 bytes at 950 end at 1001 and overlap the range by one
    // byte, as does the block that starts at 1099, while 100 bytes at 900 end at 1000 and do not.
    for (auto const& d : std::vector<Damage>{
             {"ending where the range starts", 900, 100, false},
             {"starting where the range ends", 1100, 100, false},
             {"across the range's start", 950, 51, true},
             {"inside the range", 1050, 10, true},
             {"across the range's end", 1099, 50, true},
         }) {
        SCOPED_TRACE(d.name);
        service.badBlocks = {{d.at, d.length}};
        std::string buffer(length, '#');
        ReadSpan span(buffer.data(), length);
        if (d.fails) {
            auto error = thrown([&] { file.impl()->read(offset, span); });
            EXPECT_EQ(error.code(), make_error_code(zorv::proto::errc::DATA_CORRUPTION));
            // The block is reported as the service flagged it, not clipped to the range: 950 and
            // 51, not 1000 and 1.
            EXPECT_EQ(error.details().at("offset"), std::to_string(d.at));
            EXPECT_EQ(error.details().at("length"), std::to_string(d.length));
        } else {
            EXPECT_EQ(file.impl()->read(offset, span), static_cast<int>(length));
            EXPECT_EQ(buffer, std::string(length, 'z'));
        }
    }
    // The reads above return only when they are done, so no call is left for the shutdown to wait
    // for.
    grpcServer->Shutdown();
}

}  // namespace
}  // namespace vfs::image::test
