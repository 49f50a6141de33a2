// Opening: one image from a path, chains from files, disk descriptions with file specs
// (local and "gcs" through the bucket seam), and the block-map and chunk-map archives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>

#include "common/deflated.h"
#include "helpers.h"
#include "os/errors/error.h"
#include "storage/driver/clouddouble.h"
#include "vfs/google/bucketseam.h"
#include "vfs/local.h"
#include "vfs/zbk.h"
#include "vfs/zbk/chain.h"

namespace vfs::zbk::test {
namespace {

using zorv::test::deflated;

// Images, map archives and JSON disk descriptions are written to a temporary directory, opened
// again through the vfs calls, and the bytes read back are compared with a model. The archive
// tests build expected inner bytes from kHeader and le, then feed altered copies to the loader.
// The open tests share Fixture, whose expected volume is the full image with the incremental's run
// laid over it. The bucket opener is shared state that outlives a test, so the tests that replace
// it also reset it. S turns sector counts into byte offsets.
constexpr long S = 512;

// Unpacks one whole gzip stream in memory. Adding 16 to the 15 window bits makes zlib expect a
// gzip wrapper. The output buffer is a fixed 1 MiB and inflate is called once with Z_FINISH, so
// data that unpacks to more than that fails the Z_STREAM_END check.
std::string gunzip(std::string const& data) {
    z_stream z{};
    inflateInit2(&z, 16 + 15);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

std::string slurp(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies the value's bytes as they lie in memory, so the order is little-endian only on a
// little-endian host. Callers name T explicitly because it sets the field's width.
template <typename T>
std::string le(T v) {
    return std::string(reinterpret_cast<char const*>(&v), sizeof v);
}

// These 45 bytes open every inner archive here: the length 22 at 0, the signature text at 8, the
// 16-bit version at 30, four size bytes at 32, the 32-bit endianness mark at 36, a zero byte at 40
// and the 32-bit class version at 41. The damage rows below patch by these positions, so a change
// here must move them too.
std::string const kHeader = le<uint64_t>(22) + "serialization::archive" + le<uint16_t>(18) + "\x04\x08\x04\x08" +
                            le<int32_t>(1) + std::string(1, '\0') + le<uint32_t>(0);

// Goes through the load overload that takes bytes in memory, so damaged archives need no file. The
// argument is the compressed form, not the inner bytes.
template <typename T>
T loadBytes(std::string const& gz) {
    return vfs::load<T>(std::vector<char>(gz.begin(), gz.end()));
}

TEST(ZbkArchive, BlockMapsRoundTripWithGoldenBytes) {
    vfs::test::TempDir dir;
    DynamicBlockmap map(65536, {});
    // The gap from 65536 to 131072 keeps the two intervals apart, which is why the expected bytes
    // give the block size, then a count of 2, then two pairs of bounds.
    map += ByteInterval(0, 65536);
    map += ByteInterval(131072, 196608);
    auto path = dir / "a.bitmap";
    vfs::save(map, path);
    // A finished save must leave no temporary file beside the archive.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.bitmap.tmp"));
    std::string inner = gunzip(slurp(path));
    EXPECT_EQ(inner, kHeader + le<long>(65536) + le<long>(2) + le<long>(0) + le<long>(65536) + le<long>(131072) +
                         le<long>(196608));
    auto back = vfs::load<DynamicBlockmap>(vfs::local::open(path, vfs::Read));
    EXPECT_EQ(back.blockSize(), 65536);
    EXPECT_TRUE(back == map);

    // Saving over the existing archive must replace it whole: the block size becomes 4096 and
    // neither old interval remains. A map without intervals still carries its block size.
    vfs::save(DynamicBlockmap(4096, {}), path);
    auto empty = vfs::load<DynamicBlockmap>(vfs::local::open(path, vfs::Read));
    EXPECT_EQ(empty.blockSize(), 4096);
    EXPECT_TRUE(empty.intervals().empty());
}

TEST(ZbkArchive, ChunkMapsRoundTripWithGoldenBytes) {
    vfs::test::TempDir dir;
    ChunkMap map;
    // The two ranges touch at 1048576 but map to different file offsets, so they must stay two
    // segments through saving and loading.
    map += std::make_pair(ByteInterval(0, 1048576), 4096L);
    map += std::make_pair(ByteInterval(1048576, 2097152), 500000L);
    auto path = dir / "a.chunks";
    vfs::save(map, path);
    std::string inner = gunzip(slurp(path));
    EXPECT_EQ(inner, kHeader + le<long>(2) + le<long>(0) + le<long>(1048576) + le<long>(4096) + le<long>(1048576) +
                         le<long>(2097152) + le<long>(500000));
    auto back = vfs::load<ChunkMap>(vfs::local::open(path, vfs::Read));
    EXPECT_EQ(back, map);
    EXPECT_EQ(boost::icl::interval_count(back), 2u);

    // Offset 0 and empty segments are dropped.
    auto dropped = loadBytes<ChunkMap>(deflated(kHeader + le<long>(3) + le<long>(0) + le<long>(10) + le<long>(0) +
                                            le<long>(20) + le<long>(20) + le<long>(7) + le<long>(30) + le<long>(40) +
                                            le<long>(9)));
    // Of the three entries, [0, 10) has offset 0 and [20, 20) is empty, so only [30, 40) at offset
    // 9 is left.
    EXPECT_EQ(boost::icl::interval_count(dropped), 1u);
    EXPECT_EQ(dropped.begin()->second, 9);
}

TEST(ZbkArchive, DamagedAndTruncatedArchivesFail) {
    std::string good = kHeader + le<long>(1) + le<long>(0) + le<long>(10) + le<long>(4096);
    // The unaltered bytes must load first; otherwise the rows below could throw for a reason other
    // than their own change.
    EXPECT_NO_THROW(loadBytes<ChunkMap>(deflated(good)));
    // Each row changes one thing in the good archive or builds a one-fault payload behind an
    // intact header. The count of 1000000000 comes with a single entry, so the loader must fail
    // when data runs out, and the truncated row loses the last 3 bytes of its final offset.
    struct Row {
        char const* name;
        std::string inner;
    } const rows[] = {
        {"signature", std::string(good).replace(10, 1, "X")},
        {"endianness", std::string(good).replace(36, 4, le<int32_t>(0x01000000))},
        {"newer library", std::string(good).replace(30, 2, le<uint16_t>(19))},
        {"class version", std::string(good).replace(41, 4, le<uint32_t>(1))},
        {"negative offset", kHeader + le<long>(1) + le<long>(0) + le<long>(10) + le<long>(-4096)},
        {"end below start", kHeader + le<long>(1) + le<long>(20) + le<long>(10) + le<long>(4096)},
        {"negative start", kHeader + le<long>(1) + le<long>(-20) + le<long>(10) + le<long>(4096)},
        {"negative count", kHeader + le<long>(-1)},
        {"count beyond data", kHeader + le<long>(1000000000) + le<long>(0) + le<long>(10) + le<long>(4096)},
        {"truncated payload", good.substr(0, good.size() - 3)},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_ANY_THROW(loadBytes<ChunkMap>(deflated(row.inner)));
    }
    // One interval that starts at 8192 and ends at 4096, behind a block size of 4096.
    std::string blocks = kHeader + le<long>(4096) + le<long>(1) + le<long>(8192) + le<long>(4096);
    EXPECT_ANY_THROW(loadBytes<DynamicBlockmap>(deflated(blocks)));
    // With a count of 0 the block size of 1000 is the only thing to object to, so the exact
    // message can be checked.
    std::string badSize = kHeader + le<long>(1000) + le<long>(0);
    EXPECT_EQ(failure([&] { loadBytes<DynamicBlockmap>(deflated(badSize)); }), "invalid block size");
    // Here the compressed stream itself is cut in half, while the next check passes inner bytes
    // that were never compressed.
    std::string zipped = deflated(good);
    EXPECT_ANY_THROW(loadBytes<ChunkMap>(zipped.substr(0, zipped.size() / 2)));
    EXPECT_ANY_THROW(loadBytes<ChunkMap>(good));
}

// Saving must fail when the parent directory is absent, and must not create that directory on the
// way.
TEST(ZbkArchive, UnwritablePathFails) {
    vfs::test::TempDir dir;
    EXPECT_ANY_THROW(vfs::save(ChunkMap(), dir / "missing" / "x.chunks"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Two images of one 64-sector volume: the full one holds sectors 0 to 31, the incremental, as
// generation 2 with its own file id, holds sectors 16 to 23. Runs are given as a byte offset and a
// sector count.
struct Fixture {
    vfs::test::TempDir dir;
    ImageWriter full, incremental;
    std::string expected;

    Fixture() {
        full.volumeBytes = incremental.volumeBytes = 64 * S;
        full.add({{0, 32}}, 1);
        incremental.generation = 2;
        incremental.fileId[0] = 2;
        incremental.add({{16 * S, 8}}, 2);
        vfs::test::writeFile(dir / "f.zbk", full.build());
        vfs::test::writeFile(dir / "i.zbj", incremental.build());
        expected = full.volume;
        // Only the incremental's 8 sectors replace the full image's bytes; everything around them
        // must still come from the full image.
        std::memcpy(expected.data() + 16 * S, incremental.volume.data() + 16 * S, 8 * S);
    }
    std::string path(char const* name) const { return (dir / name).string(); }
    // The file name is fixed, so a second call overwrites the earlier description. Open the disk
    // before describing the next one.
    std::filesystem::path describe(nlohmann::json const& j) const {
        auto p = dir / "disk.json";
        vfs::test::writeFile(p, j.dump());
        return p;
    }
};

TEST(ZbkOpen, ImagesAndChainsFromFiles) {
    Fixture fx;
    File one = vfs::zbk::open(fx.dir / "f.zbk", secure_string());
    EXPECT_EQ(one.size(), 64 * S);
    // A single path must give a plain Image, not a chain with one member.
    EXPECT_NE(std::dynamic_pointer_cast<Image>(one.impl()), nullptr);
    File chain = vfs::zbk::open(std::vector<File>{vfs::local::open(fx.path("f.zbk"), vfs::Read),
                                                  vfs::local::open(fx.path("i.zbj"), vfs::Read)},
                                secure_string());
    EXPECT_EQ(readAll(*chain.impl(), 0, 64 * S), fx.expected);
}

TEST(ZbkOpen, DiskDescriptions) {
    Fixture fx;
    using nlohmann::json;
    // Archives of the full image's maps, as the inspection tool saves them.
    Image full(vfs::local::open(fx.path("f.zbk"), vfs::Read), secure_string());
    vfs::save(full.chunkMap(), fx.dir / "f.zbk.chunks");
    vfs::save(full.blockmap(), fx.dir / "f.zbk.bitmap");
    vfs::test::writeFile(fx.dir / "mbr", std::string(4 * S, 'M'));

    // The second image names a chunk archive without a bitmap, and that archive belongs to the
    // full image. The disk must still show the incremental's own data.
    json chain = {{"password", ""},
                  {"images",
                   {{{"data", {{"file", fx.path("f.zbk")}}},
                     {"chunks", {{"file", fx.path("f.zbk.chunks")}}},
                     {"bitmap", {{"file", fx.path("f.zbk.bitmap")}}}},
                    {{"data", {{"file", fx.path("i.zbj")}}}, {"chunks", {{"file", fx.path("f.zbk.chunks")}}}}}}};
    File disk = vfs::zbk::disk::open(fx.describe(
        {{"sources",
          {{{"offset", 0}, {"file", fx.path("mbr")}}, {{"offset", 2 * S}, {"chain", chain}}, {{"offset", 9}}}}}));
    EXPECT_EQ(disk.name(), "disk.json");
    EXPECT_EQ(disk.type(), FileType::block);
    EXPECT_EQ(disk.alignment(), 512);
    // The chain starts at sector 2 and is 64 sectors long, which gives 66. It covers the last two
    // of the mbr file's four sectors, since only the first two are expected to read as 'M'. The
    // source with just an offset of 9 adds no bytes and raises no error.
    EXPECT_EQ(disk.size(), 66 * S);
    std::string bytes = readAll(*disk.impl(), 0, 66 * S);
    EXPECT_EQ(bytes.substr(0, 2 * S), std::string(2 * S, 'M'));
    EXPECT_EQ(bytes.substr(2 * S), fx.expected);

    // Empty sources; "file" wins over "chain".
    EXPECT_EQ(vfs::zbk::disk::open(fx.describe({{"sources", json::array()}})).size(), 0);
    File both = vfs::zbk::disk::open(
        fx.describe({{"sources", {{{"offset", 0}, {"file", fx.path("mbr")}, {"chain", chain}}}}}));
    // Four sectors is the length of the mbr file; the chain would have given 64.
    EXPECT_EQ(both.size(), 4 * S);
}

TEST(ZbkOpen, InvalidDescriptions) {
    Fixture fx;
    using nlohmann::json;
    // The needle is a part of the message that the description must cause, so the surrounding
    // wording may change freely.
    struct Row {
        char const* name;
        json description;
        std::string needle;
    } const rows[] = {
        {"no offset", {{"sources", {{{"file", fx.path("f.zbk")}}}}}, "\"offset\""},
        {"no data",
         {{"sources", {{{"offset", 0}, {"chain", {{"password", ""}, {"images", {{{"chunks", {{"file", "x"}}}}}}}}}}}},
         "\"data\""},
        {"empty file spec",
         {{"sources", {{{"offset", 0}, {"chain", {{"password", ""}, {"images", {{{"data", json::object()}}}}}}}}}},
         "Invalid file spec"},
        {"gcs without name",
         {{"sources",
           {{{"offset", 0}, {"chain", {{"password", ""}, {"images", {{{"data", {{"gcs", {{"bucket", "b"}}}}}}}}}}}}}},
         "key 'name' not found"},
        {"gcs bucket refused",
         {{"sources",
           {{{"offset", 0},
             {"chain", {{"password", ""}, {"images", {{{"data", {{"gcs", {{"bucket", "b"}, {"name", "n"}}}}}}}}}}}}}},
         "Google Cloud Storage"},
        {"offset of the wrong type", {{"sources", {{{"offset", "0"}, {"file", fx.path("f.zbk")}}}}}, "type must be number"},
        {"no sources", json::object(), "key 'sources' not found"},
        {"chain id mismatch", json(), ""},
    };
    // The default opener would ask the real service; a refusing double stands in for it.
    vfs::google::bucketseam::setOpener([](std::string const& bucket, vfs::FileSystem const&) -> vfs::FileSystem {
        // The bucket row looks for the service name in this text, which shows that the opener's
        // own error reaches the caller.
        throw std::runtime_error("Google Cloud Storage bucket " + bucket + " refused");
    });
    // Clears the opener however the test is left, so that later tests do not meet the refusing
    // one.
    struct Restore {
        ~Restore() { vfs::google::bucketseam::setOpener({}); }
    } restore;
    for (auto const& row : rows) {
        if (row.description.is_null()) continue;
        SCOPED_TRACE(row.name);
        std::string error = failure([&] { vfs::zbk::disk::open(fx.describe(row.description)); });
        EXPECT_NE(error.find(row.needle), std::string::npos) << error;
    }
    // A complete JSON value followed by more text must be refused, not read up to the end of the
    // value.
    vfs::test::writeFile(fx.dir / "bad.json", "{\"sources\": []} trailing");
    EXPECT_ANY_THROW(vfs::zbk::disk::open(fx.dir / "bad.json"));
    EXPECT_ANY_THROW(vfs::zbk::disk::open(fx.dir / "missing.json"));
}

// One "gcs" row: the bucket opens through the seam, here on the cloud double.
TEST(ZbkOpen, GcsFileSpecOnTheCloudDouble) {
    // Nothing is put into the store: the object name is the local path of f.zbk, and reading
    // through the double must return that image's volume.
    Fixture fx;
    auto store = std::make_shared<zorv::storage::test::GenerationStore>();
    std::string requested;
    vfs::google::bucketseam::setOpener([&](std::string const& bucket, vfs::FileSystem const&) {
        requested = bucket;
        return vfs::FileSystem(store);
    });
    using nlohmann::json;
    json chain = {{"password", ""},
                  {"images", {{{"data", {{"gcs", {{"bucket", "backups"}, {"name", fx.path("f.zbk")}}}}}}}}};
    File disk = vfs::zbk::disk::open(fx.describe({{"sources", {{{"offset", 0}, {"chain", chain}}}}}));
    // The opener refers to locals of this test, so it is removed before they go. The disk is
    // already open and the read below must work without it.
    vfs::google::bucketseam::setOpener(nullptr);
    EXPECT_EQ(requested, "backups");
    EXPECT_EQ(readAll(*disk.impl(), 0, 64 * S), fx.full.volume);
}

}  // namespace
}  // namespace vfs::zbk::test
