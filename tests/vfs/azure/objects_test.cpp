// Blobs on azurite: the writer's boundaries (one put, or blocks and one commit), ranged and
// list reads, short reads at the end, and a writer dropped before its commit.
#include <gtest/gtest.h>

#include "../objectstore.h"
#include "azurite.h"
#include "os/errors/categories.h"

namespace vfs::azure {
namespace {

using test::AzureTest;
using test::pattern;
namespace storage = ::azure::storage;

constexpr size_t MiB = 1 << 20;

std::error_code proto(zorv::proto::errc code) { return zorv::proto::make_error_code(code); }

std::string readAll(FileSystem const& fs, Path const& path) {
    File f = fs.open(path, Flags::Read);
    std::string out(static_cast<size_t>(f.size()), '\0');
    EXPECT_EQ(f.impl()->read(0, ReadSpan(out.data(), out.size())), static_cast<int>(out.size()));
    return out;
}

TEST_F(AzureTest, WriterBoundaries) {
    struct Case {
        size_t size;
        std::vector<std::string> staged;  // block ids staged before close (the rest at close)
    };
    for (auto const& c : {Case{0, {}}, Case{8 * MiB, {}}, Case{8 * MiB + 1, {storage::block_id(0)}},
                          Case{20 * MiB, {storage::block_id(0), storage::block_id(1)}}}) {
        std::string const data = pattern(c.size, static_cast<unsigned>(c.size));
        Path const path = "/w/" + std::to_string(c.size);
        File f = fs.open(path, static_cast<Flags>(15));
        auto& writer = dynamic_cast<Writer&>(*f.impl());
        // Written in 3 MiB pieces, as a driver would.
        for (size_t at = 0; at < data.size(); at += 3 * MiB) {
            size_t n = std::min(3 * MiB, data.size() - at);
            writer.write(static_cast<int64_t>(at), WriteSpan(data.data() + at, n));
        }
        EXPECT_EQ(writer.blockList(), c.staged) << c.size;
        EXPECT_EQ(raw().get_block_blob_reference(objectName(path)).exists(context), false)
            << "nothing is visible before the commit";
        writer.close();
        EXPECT_TRUE(writer.blockList().empty());
        EXPECT_EQ(writer.generation(), -1);
        EXPECT_TRUE(readAll(fs, path) == data) << c.size;
    }
}

// Blocks are sent beside the writes that fill the next windows: with the service stopped, a
// write of three windows and a bit still returns, and the blocks go once it answers again.
TEST_F(AzureTest, BlocksUploadWhileTheWritesGoOn) {
    std::string const data = pattern(3 * 8 * MiB + 5, 6);
    File f = fs.open("/beside", static_cast<Flags>(15));
    auto& writer = dynamic_cast<Writer&>(*f.impl());
    server.silence();
    writer.write(0, WriteSpan(data.data(), data.size()));
    EXPECT_EQ(writer.blockList().size(), 3u);
    server.wake();
    writer.close();
    EXPECT_TRUE(readAll(fs, "/beside") == data);
}

TEST_F(AzureTest, ReadsReturnWhatCame) {
    std::string const data = pattern(7 * MiB + 123, 7);
    {
        File f = fs.open("/r", static_cast<Flags>(15));
        f.impl()->write(0, WriteSpan(data.data(), data.size()));
        f.impl()->close();
    }
    File f = fs.open("/r", Flags::Read);
    EXPECT_EQ(f.size(), static_cast<int64_t>(data.size()));

    // Two 3 MiB buffers cut into chunks on the pool, read back in place.
    std::string a(3 * MiB, '\0'), b(3 * MiB, '\0');
    ReadRequests list{{100, ReadSpan(a.data(), a.size())}, {4 * MiB, ReadSpan(b.data(), b.size())}};
    EXPECT_EQ(f.impl()->read(list), 6291456);
    EXPECT_TRUE(a == data.substr(100, 3 * MiB));
    EXPECT_TRUE(b == data.substr(4 * MiB, 3 * MiB));

    // At the end: the bytes delivered, never the buffer's length over stale bytes.
    std::string tail(1000, '\xee');
    EXPECT_EQ(f.impl()->read(static_cast<int64_t>(data.size()) - 10, ReadSpan(tail.data(), tail.size())), 10);
    EXPECT_EQ(tail.substr(0, 10), data.substr(data.size() - 10));
    EXPECT_EQ(f.impl()->read(static_cast<int64_t>(data.size()) + 5, ReadSpan(tail.data(), tail.size())), 0);
    std::string over(2 * MiB, '\0');
    ReadRequests pastEnd{{static_cast<int64_t>(data.size()) - MiB, ReadSpan(over.data(), MiB)},
                         {static_cast<int64_t>(data.size()), ReadSpan(over.data() + MiB, MiB)}};
    EXPECT_EQ(f.impl()->read(pastEnd), static_cast<int>(MiB));

    // A reader of a missing blob fails when opened.
    try {
        fs.open("/missing", Flags::Read);
        ADD_FAILURE() << "opened a missing blob";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), proto(zorv::proto::errc::OBJECT_NOT_FOUND));
        EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_INFO);
        EXPECT_EQ(e.details().at("name"), "missing");
    }
}

TEST_F(AzureTest, NearbyListReadsFillEachBufferWithItsOwnRange) { vfs::test::expectNearbyListReadsFillTheirOwnRanges(fs); }
TEST_F(AzureTest, ListReadsSideBySideFillEachBufferWithItsOwnRange) {
    vfs::test::expectListReadsSideBySideFillTheirOwnBuffers(fs);
}

TEST_F(AzureTest, AWriterDroppedBeforeItsCommitKeepsTheLastVersion) {
    std::string const old = pattern(MiB, 1);
    {
        File f = fs.open("/kept", static_cast<Flags>(15));
        f.impl()->write(0, WriteSpan(old.data(), old.size()));
        f.impl()->close();
    }
    {
        // Two blocks staged, then the writer goes away without close (a failed job).
        std::string const fresh = pattern(17 * MiB, 2);
        File f = fs.open("/kept", static_cast<Flags>(15));
        f.impl()->write(0, WriteSpan(fresh.data(), fresh.size()));
        EXPECT_EQ(dynamic_cast<Writer&>(*f.impl()).blockList().size(), 2u);
    }
    EXPECT_TRUE(readAll(fs, "/kept") == old) << "the committed version survives";

    // A commit that fails keeps the block list, and the writer's destruction after it sends
    // nothing and throws nothing.
    {
        std::string const fresh = pattern(9 * MiB, 3);
        File f = fs.open("/kept", static_cast<Flags>(15));
        f.impl()->write(0, WriteSpan(fresh.data(), fresh.size()));
        raw().delete_container_if_exists(context);
        try {
            f.impl()->close();
            ADD_FAILURE() << "committed into a deleted container";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), proto(zorv::proto::errc::OBJECT_NOT_FOUND));
            EXPECT_EQ(e.details().at("name"), "kept");
        }
        EXPECT_FALSE(dynamic_cast<Writer&>(*f.impl()).blockList().empty());
    }
}

}  // namespace
}  // namespace vfs::azure

namespace vfs::azure {
namespace {

TEST_F(AzureTest, APeerKilledDuringAWriteLosesOnlyThatWrite) {
    std::string const old = pattern(3 * MiB, 4);
    {
        File f = fs.open("/img", static_cast<Flags>(15));
        f.impl()->write(0, WriteSpan(old.data(), old.size()));
        f.impl()->close();
    }
    // Stopped in order so that its state holds the committed blob, then killed mid-write.
    server.stop();
    server.restart();
    {
        std::string const fresh = pattern(12 * MiB, 5);
        File f = fs.open("/img", static_cast<Flags>(15));
        f.impl()->write(0, WriteSpan(fresh.data(), 9 * MiB));
        server.kill();
        try {
            f.impl()->write(9 * MiB, WriteSpan(fresh.data() + 9 * MiB, 3 * MiB));
            f.impl()->close();
            ADD_FAILURE() << "the write went to a dead server";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), proto(zorv::proto::errc::STORAGE_IO_ERROR));
            EXPECT_EQ(e.details().at("name"), "img");
        }
    }
    server.restart();
    EXPECT_TRUE(readAll(fs, "/img") == old) << "the committed version survives the crash";
}

}  // namespace
}  // namespace vfs::azure
