// Damage to a stored repository under each integrity-checking cipher suite and both data
// layouts: a flipped byte in stored block data, a truncated hash index, a missing delta and a
// damaged enciphered record. Every read path must either report the damaged block as bad (and
// deliver the others intact) or fail with the code of the layer that found the damage; never
// pass damaged bytes as good and never crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "backendfixture.h"
#include "os/errors/error.h"
#include "os/errors/proto_category.h"
#include "storage/storagepaths.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage::test {
namespace {

using proto::storageencryption::CipherSuite;
using Param = std::tuple<CipherSuite, Presets>;

// SetUp passes no block size to imageMessage, so the offsets and counts below hold only while the
// image's block size is this 64 KiB.
constexpr std::int64_t kBlock = 65536;
// Two 4 MiB objects of an object store and a partial third; 131 one-block objects otherwise.
constexpr std::int64_t kSize = 2 * 4194304 + 3 * kBlock;
// Divides without a remainder, so the last block is a full one: 8,585,216 / 65,536 = 131, or 64 +
// 64 + 3 blocks over three 4 MiB objects.
constexpr std::int64_t kBlocks = kSize / kBlock;
// The block that is damaged: inside the second object of an object store.
constexpr std::int64_t kDamagedBlock = 70;

// Forms the first half of a test's name. GoogleTest accepts letters, digits and underscores there
// and wants names unique within an instantiation, so two suites that both fell to "Other" under
// one preset would clash. A suite added to the instantiations below needs its own case.
std::string suiteName(CipherSuite suite) {
    switch (suite) {
    case proto::storageencryption::XX_HASH_V1: return "XxHash";
    case proto::storageencryption::AES_256_GMAC_V1: return "Gmac";
    case proto::storageencryption::AES_256_GCM_V1: return "Gcm";
    default: return "Other";
    }
}

std::string paramName(::testing::TestParamInfo<Param> const& info) {
    return suiteName(std::get<0>(info.param)) +
           (std::get<1>(info.param) == Presets::Cloud ? "ObjectStore" : "BlockStore");
}

// Random bytes: they do not compress, so every block is stored at its full length.
std::string noise(std::size_t n, std::uint64_t seed) {
    // A fixed seed gives the same content on every run, so a failure can be repeated.
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = rng();
        // The last step copies just what is left when n is no multiple of 8: for n = 20 the copies
        // are 8, 8 and 4 bytes.
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// Error codes compare equal only if value and category both match, so a test built on this also
// checks that the error came from the proto category and not from the system.
std::error_code codeOf(proto::errc code) { return proto::make_error_code(code); }

// Changes one byte in place and leaves the file's length alone. The ASSERTs return from this
// helper only; the calling test runs on, though it is marked as failed.
void flipByte(std::filesystem::path const& path, std::int64_t offset) {
    // Opening for both reading and writing keeps the existing content and fails on a missing file;
    // output mode alone would empty the file.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(file) << path;
    file.seekg(offset);
    char c = 0;
    file.read(&c, 1);
    ASSERT_TRUE(file) << path << " has no byte at " << offset;
    // XOR with a nonzero value always yields a different byte, whatever was stored.
    c = static_cast<char>(c ^ 0x5a);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing anyway.
    file.seekp(offset);
    file.write(&c, 1);
}

std::uint64_t bigEndian(std::string const& bytes, std::size_t at, int n) {
    std::uint64_t v = 0;
    // The cast to an unsigned byte matters: a char of 0x80 or more could be negative, and its sign
    // bits would overwrite the higher bytes already gathered. The bytes 00 01 00 00 give 65,536.
    // The caller must make sure that at + n lies within the string.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

class BackendDamageTest : public ::testing::TestWithParam<Param> {
protected:
    BackendDamageTest() : fx(BackendOptions{std::get<0>(GetParam()), std::get<1>(GetParam())}) {}

    // Writes one finished image with a recovery point and leaves the fixture closed, so that a
    // test can alter the files and then call reopen. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        content = noise(static_cast<std::size_t>(kSize), 1234);
        imageId = UUID::random();
        pointId = UUID::random();
        auto image = fx->createImage(BackendFixture::imageMessage(imageId, kSize), std::nullopt);
        ASSERT_TRUE(image) << image.error().what();
        // The object size is taken from the image itself, as it depends on the preset; storedBlock
        // needs it to find a block's file.
        objectSize = (*image)->objectSize();
        // Several calls, one of them ending inside a block.
        for (std::int64_t at = 0; at < kSize;) {
            // Makes eight writes of 1,000,000 bytes and a last one of 585,216. The first ends
            // 16,960 bytes into block 15, so the second has to complete that block.
            std::int64_t n = std::min<std::int64_t>(kSize - at, 1000000);
            gsl::span<char const> data(content.data() + at, static_cast<std::size_t>(n));
            auto written = fx->write(*image, at, data, false, {}, {});
            ASSERT_TRUE(written) << written.error().what();
            at += n;
        }
        auto finished = fx->finishImage(*image);
        ASSERT_TRUE(finished) << finished.error().what();
        // Lets go of the test's own reference to the image before the backend is closed below.
        image->reset();
        proto::Attributes attributes;
        // Inner records with content, so that they are enciphered where the suite enciphers.
        (*attributes.mutable_attributes())["label"] = "damage test";
        auto point = fx->createRecoveryPoint(pointId, {imageId}, UUID::random(), google::protobuf::Timestamp(),
                                             attributes);
        ASSERT_TRUE(point) << point.error().what();
        fx.close();
    }

    StoragePaths paths() const { return StoragePaths(fx.dir.path()); }
    bool objectStore() const { return std::get<1>(GetParam()) == Presets::Cloud; }

    // Where the stored bytes of one block lie: (file, offset, length).
    std::tuple<std::filesystem::path, std::int64_t, std::int64_t> storedBlock(std::int64_t block) const {
        // In the block layout the logical offset is also the file offset. That holds because the
        // blocks were written in ascending order and none was shortened, which the file size check
        // confirms: block 70 starts at 4,587,520.
        std::int64_t const offset = block * kBlock;
        if (!objectStore()) {
            // Block store: blocks are appended in the order they were written, each at full length.
            auto data = paths().data(imageId, UUID::null, 0);
            EXPECT_EQ(std::filesystem::file_size(data), static_cast<std::uintmax_t>(kSize));
            return {data, offset, kBlock};
        }
        // Block 70 falls into object 1, as 4,587,520 / 4,194,304 rounds down to 1.
        auto file = paths().object(static_cast<long>(offset / objectSize), imageId, UUID::null);
        std::string bytes = readAll(file);
        EXPECT_GE(bytes.size(), 8u) << file;
        // This function returns a value, so a fatal ASSERT cannot be used in it. The zero length
        // makes the caller's own length check fail before anything is flipped.
        if (bytes.size() < 8) return {file, 0, 0};
        // As read here, an object starts with 8 bytes whose fifth is the entry count, followed by
        // 24-byte entries that hold the stored length big-endian in their last 4 bytes. The block
        // data follows in entry order.
        std::size_t const n = static_cast<std::uint8_t>(bytes[4]);
        std::int64_t const slot = (offset % objectSize) / kBlock;
        std::int64_t at = static_cast<std::int64_t>(8 + 24 * n);
        // Stored lengths may differ, so the start is the sum of those before it. With 64 entries
        // the data begins at 8 + 24 * 64 = 1,544; slot 6 (block 70) comes after six full blocks,
        // at 1,544 + 393,216 = 394,760.
        for (std::int64_t i = 0; i < slot; ++i)
            at += static_cast<std::int64_t>(bigEndian(bytes, static_cast<std::size_t>(8 + 24 * i + 20), 4));
        auto length = static_cast<std::int64_t>(bigEndian(bytes, static_cast<std::size_t>(8 + 24 * slot + 20), 4));
        return {file, at, length};
    }

    // Returned without unwrapping, because in several tests the failure to build the projection is
    // the result being checked.
    ex::expected<ImageProjection> projection() { return fx->imageProjection(imageId, UUID::null, 0, kSize); }

    // The expected content of block n, for n from 0 to kBlocks - 1. At kBlocks it would be empty,
    // and beyond that substr throws.
    std::string block(std::int64_t n) const {
        return content.substr(static_cast<std::size_t>(n * kBlock), static_cast<std::size_t>(kBlock));
    }

    // Every read path fails with `code`; what readBlocks delivered before failing is intact.
    void expectReadsFail(std::error_code code) {
        // Damage may already surface while the projection is built. That counts as the expected
        // failure if the code matches, and the reads are skipped since they need a projection.
        auto p = projection();
        if (!p) {
            EXPECT_EQ(p.error().code(), code) << p.error().what();
            return;
        }
        std::string buffer(static_cast<std::size_t>(kSize), '\0');
        Backend::BadBlocks bad;
        auto read = fx->readExtent(*p, 0, gsl::span<char>(buffer.data(), buffer.size()), bad);
        ASSERT_FALSE(read) << "a damaged repository read as whole";
        EXPECT_EQ(read.error().code(), code) << read.error().what();

        auto blocks = fx->readBlocks(*p, 0, kSize, true, [&](proto::storage::Block& b) {
            // Blocks delivered before the failure may be flagged corrupt; one without the flag
            // must match what was written.
            if (b.has_data() && !b.data().corrupt()) {
                EXPECT_EQ(b.data().data(), block(b.offset() / kBlock)) << "wrong bytes at " << b.offset();
            }
        });
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error().code(), code) << blocks.error().what();

        // The callback is empty because only the overall result matters here: verification has to
        // fail as a whole, not report single blocks.
        auto verified = fx->verifyBlocks(*p, [](MerkleTree::Node const&, std::string const&, UUID const&,
                                                std::int64_t) {});
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().code(), code) << verified.error().what();
    }

    BackendFixture fx;
    std::string content;
    UUID imageId;
    UUID pointId;
    std::int64_t objectSize = kBlock;
};

TEST_P(BackendDamageTest, FlippedStoredByteIsReportedAsExactlyThatBadBlock) {
    auto [file, at, length] = storedBlock(kDamagedBlock);
    // Guards the flip: with a shorter length the middle would lie elsewhere, and a zero length
    // from storedBlock would aim at the file's start.
    ASSERT_EQ(length, kBlock) << "random data is stored uncompressed";
    flipByte(file, at + length / 2);
    fx.reopen();

    auto p = projection();
    ASSERT_TRUE(p) << p.error().what();
    std::int64_t const bad = kDamagedBlock * kBlock;

    std::string buffer(static_cast<std::size_t>(kSize), '\0');
    Backend::BadBlocks badBlocks;
    auto read = fx->readExtent(*p, 0, gsl::span<char>(buffer.data(), buffer.size()), badBlocks);
    ASSERT_TRUE(read) << read.error().what();
    // A bad block does not shorten the read: the count still covers the full range, and the damage
    // shows up only in badBlocks.
    EXPECT_EQ(*read, kSize);
    ASSERT_EQ(badBlocks.size(), 1);
    EXPECT_EQ(badBlocks[0].offset(), bad);
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(bad)), content.substr(0, static_cast<std::size_t>(bad)));
    EXPECT_EQ(buffer.substr(static_cast<std::size_t>(bad + kBlock)),
              content.substr(static_cast<std::size_t>(bad + kBlock)));

    // A read starting inside the damaged block reports it too.
    std::string part(static_cast<std::size_t>(kBlock), '\0');
    // Emptied so that the count of one below belongs to this read alone.
    badBlocks.Clear();
    // Covers the last 65,436 bytes of block 70 and the first 100 of block 71. The offset reported
    // is the start of the bad block, not of the read, and the tail from block 71 must be intact.
    read = fx->readExtent(*p, bad + 100, gsl::span<char>(part.data(), part.size()), badBlocks);
    ASSERT_TRUE(read) << read.error().what();
    ASSERT_EQ(badBlocks.size(), 1);
    EXPECT_EQ(badBlocks[0].offset(), bad);
    EXPECT_EQ(part.substr(static_cast<std::size_t>(kBlock - 100)), block(kDamagedBlock + 1).substr(0, 100));

    // Keyed by offset, so a block delivered twice counts once and the size check below proves that
    // 131 different offsets arrived.
    std::map<std::int64_t, bool> corrupt;
    auto blocks = fx->readBlocks(*p, 0, kSize, true, [&](proto::storage::Block& b) {
        ASSERT_TRUE(b.has_data()) << b.offset();
        corrupt[b.offset()] = b.data().corrupt();
        if (b.offset() != bad) {
            EXPECT_EQ(b.data().data(), block(b.offset() / kBlock)) << "block at " << b.offset();
        }
    });
    ASSERT_TRUE(blocks) << blocks.error().what();
    EXPECT_EQ(static_cast<std::int64_t>(corrupt.size()), kBlocks);
    for (auto [offset, flagged] : corrupt) EXPECT_EQ(flagged, offset == bad) << "block at " << offset;

    std::vector<std::int64_t> reported;
    std::int64_t calls = 0;
    auto verified = fx->verifyBlocks(*p, [&](MerkleTree::Node const& node, std::string const& hash, UUID const& id,
                                             std::int64_t offset) {
        ++calls;
        // The callback runs for good blocks too, with an empty hash; a hash that is not empty
        // marks a mismatch. Hence 131 calls but a single reported index, 70.
        if (hash.empty()) return;
        reported.push_back(node.index);
        EXPECT_EQ(id, imageId);
        EXPECT_EQ(offset, bad);
    });
    ASSERT_TRUE(verified) << verified.error().what();
    EXPECT_EQ(calls, kBlocks);
    EXPECT_EQ(reported, std::vector<std::int64_t>{kDamagedBlock});
    auto image = fx->image(imageId);
    ASSERT_TRUE(image) << image.error().what();
    // The image keeps the damage as a half-open byte range, here [4,587,520, 4,653,056).
    EXPECT_EQ((*image)->badExtents(), Image::IntervalSet(Image::Interval::right_open(bad, bad + kBlock)));
}

// Cutting the last byte leaves the final page's tag wrong; cutting to the header leaves the
// wanted entries past the end of the file.
TEST_P(BackendDamageTest, TruncatedHashIndexFailsTheReads) {
    auto hashes = paths().hashes(imageId, UUID::null);
    auto const size = static_cast<std::int64_t>(std::filesystem::file_size(hashes));
    struct Cut {
        std::int64_t keep;
        std::error_code code;
    };
    // The longer cut has to come first, since the file is not restored between passes: growing it
    // again from 52 bytes would fill it with zeros instead of the old content.
    for (Cut cut : {Cut{size - 1, codeOf(proto::errc::DATA_CORRUPTION)},
                    Cut{52, std::make_error_code(std::errc::invalid_seek)}}) {
        SCOPED_TRACE("hash index cut to " + std::to_string(cut.keep) + " of " + std::to_string(size) + " bytes");
        fx.close();
        std::filesystem::resize_file(hashes, static_cast<std::uintmax_t>(cut.keep));
        fx.reopen();
        expectReadsFail(cut.code);
    }
}

TEST_P(BackendDamageTest, MissingDeltaFailsTheImageLookup) {
    // SetUp left the backend closed, so the directory goes while nothing has it open.
    std::filesystem::remove_all(paths().imageParentDep(imageId, UUID::null));
    fx.reopen();
    // Without its delta directory the marker layout knows no parent for the image; the record
    // layout still names one and then misses the extent map.
    auto expected = objectStore() ? codeOf(proto::errc::STORAGE_IO_ERROR) : codeOf(proto::errc::IMAGE_HAS_NO_PARENT);
    auto p = projection();
    ASSERT_FALSE(p) << "an image without its delta was built into a projection";
    EXPECT_EQ(p.error().code(), expected) << p.error().what();
    auto image = fx->image(imageId);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code(), expected) << image.error().what();
}

// Only the enciphering suite stores records whose damage the cipher detects.
class EncipheredRecordDamageTest : public BackendDamageTest {};

TEST_P(EncipheredRecordDamageTest, DamagedRecordFailsWithDataCorruption) {
    // Parses the record, changes one bit inside inner_data and writes it back. The outer message
    // stays well formed, so the error has to come from deciphering and not from parsing. Being
    // generic, it serves image and point records alike.
    auto flipInner = [](auto& record, std::filesystem::path const& path) {
        ASSERT_TRUE(record.ParseFromString(readAll(path))) << path;
        ASSERT_FALSE(record.inner_data().empty()) << path;
        std::string inner = record.inner_data();
        inner[inner.size() / 2] = static_cast<char>(inner[inner.size() / 2] ^ 0x01);
        record.set_inner_data(inner);
        writeAll(path, record.SerializeAsString());
    };

    {
        SCOPED_TRACE("extent map");
        auto extents = paths().extents(imageId, UUID::null);
        std::string original = readAll(extents);
        flipByte(extents, static_cast<std::int64_t>(original.size() / 2));
        fx.reopen();
        expectReadsFail(codeOf(proto::errc::DATA_CORRUPTION));
        fx.close();
        // Put back after closing, so that the next section meets one damaged file and not two.
        writeAll(extents, original);
    }
    {
        SCOPED_TRACE("image record");
        proto::storagebackend::v2::Image record;
        auto meta = paths().imageMeta(imageId);
        std::string original = readAll(meta);
        flipInner(record, meta);
        fx.reopen();
        expectReadsFail(codeOf(proto::errc::DATA_CORRUPTION));
        fx.close();
        writeAll(meta, original);
    }
    {
        SCOPED_TRACE("recovery point record");
        proto::storagebackend::v2::RecoveryPoint record;
        flipInner(record, paths().pointMeta(pointId));
        fx.reopen();
        // The point reads as not found, the cipher's finding kept as the cause.
        for (auto const& point : {fx->recoveryPoint(pointId), fx->recoveryPointMetadata(pointId)}) {
            ASSERT_FALSE(point) << "a damaged point record was accepted";
            EXPECT_EQ(point.error().code(), codeOf(proto::errc::RECOVERY_POINT_NOT_FOUND)) << point.error();
            EXPECT_EQ(point.error().systemCode(), codeOf(proto::errc::DATA_CORRUPTION)) << point.error();
        }
    }
    // The image itself was restored and still reads whole.
    auto p = projection();
    // The point record is still damaged at this stage, which shows that a broken point does not
    // keep its image from being read.
    ASSERT_TRUE(p) << p.error().what();
    std::string buffer(static_cast<std::size_t>(kSize), '\0');
    Backend::BadBlocks bad;
    auto read = fx->readExtent(*p, 0, gsl::span<char>(buffer.data(), buffer.size()), bad);
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_TRUE(bad.empty());
    EXPECT_TRUE(buffer == content);
}

// Three suites by two layouts give six runs of each test, with names such as GcmObjectStore.
INSTANTIATE_TEST_SUITE_P(Suites, BackendDamageTest,
                         ::testing::Combine(::testing::Values(proto::storageencryption::XX_HASH_V1,
                                                              proto::storageencryption::AES_256_GMAC_V1,
                                                              proto::storageencryption::AES_256_GCM_V1),
                                            ::testing::Values(Presets::Primary, Presets::Cloud)),
                         paramName);
// Deriving from BackendDamageTest shares the fixture but not its tests, so this suite needs its
// own instantiation and runs just the record test, once per layout.
INSTANTIATE_TEST_SUITE_P(Suites, EncipheredRecordDamageTest,
                         ::testing::Combine(::testing::Values(proto::storageencryption::AES_256_GCM_V1),
                                            ::testing::Values(Presets::Primary, Presets::Cloud)),
                         paramName);

}  // namespace
}  // namespace zorv::storage::test
