// Repository layout, name classification and the storage file utilities.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helpers.h"
#include "storage/storagepaths.h"
#include "storage/util.h"

namespace zorv::storage {
namespace {

using test::TempDir;

// The ids start with different bytes (0a, ff, 12, c0, 00), so the two-digit directory in an
// expected path tells whose id chose it. Keep them distinct: with equal first bytes a path built
// from the wrong id could still land in the right directory. The 0a also pins the leading zero,
// and the letters in kImage give the upper-case spelling in ParseTable something to change.
const UUID kImage("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const UUID kParent("ff000000-0000-4000-8000-000000000001");
const UUID kPoint("12345678-9abc-4def-8123-456789abcdef");
const UUID kChain("c0ffee00-0000-4000-8000-00000000beef");
const UUID kLock("00000000-0000-4000-8000-0000000000aa");

// Pins the on-disk names literally, so a renamed directory or suffix fails here. An entity lives
// under two hex digits of its id's first byte: kImage starts with 0a and goes to /r/image/0a/. A
// marker lies in the directory of one entity and names the other, so the order of the two ids
// matters: parentImageRef(kImage, kParent) sits in kParent's directory, ff, and carries kImage in
// its file name.
TEST(StoragePathsTest, LayoutTable) {
    StoragePaths p("/r");
    std::string I = to_string(kImage), P = to_string(kParent), PT = to_string(kPoint), C = to_string(kChain);
    struct Row {
        std::filesystem::path actual;
        std::string expected;
    } rows[] = {
        {p.header(), "/r/.qyre.storage"},
        {p.HeaderV1(), "/r/.qyre.uuid"},
        {p.image(), "/r/image"},
        {p.point(), "/r/point"},
        {p.chain(), "/r/set"},
        {p.object(), "/r/object"},
        {p.gc(), "/r/gc"},
        {p.image(kImage), "/r/image/0a/" + I},
        {p.point(kPoint), "/r/point/12/" + PT},
        {p.chain(kChain), "/r/set/c0/" + C},
        {p.objectDir(10), "/r/object/0a"},
        {p.imageMeta(kImage), "/r/image/0a/" + I + "/meta"},
        {p.imageRefs(kImage), "/r/image/0a/" + I + "/refs"},
        {p.pointMeta(kPoint), "/r/point/12/" + PT + "/meta"},
        {p.pointRefs(kPoint), "/r/point/12/" + PT + "/refs"},
        {p.chainRefs(kChain), "/r/set/c0/" + C + "/refs"},
        {p.imageParentDep(kImage, kParent), "/r/image/0a/" + I + "/image." + P + ".dep"},
        {p.imageConsolidating(kImage, kParent), "/r/image/0a/" + I + "/image." + P + ".con"},
        {p.imageDepMeta(kImage, kParent), "/r/image/0a/" + I + "/image." + P + ".dep/meta"},
        {p.hashes(kImage, kParent), "/r/image/0a/" + I + "/image." + P + ".dep/hashes"},
        {p.extents(kImage, kParent), "/r/image/0a/" + I + "/image." + P + ".dep/extents"},
        {p.badExtents(kImage, kParent), "/r/image/0a/" + I + "/image." + P + ".dep/extents.bad"},
        {p.data(kImage, kParent, 0), "/r/image/0a/" + I + "/image." + P + ".dep/data"},
        {p.data(kImage, kParent, 12), "/r/image/0a/" + I + "/image." + P + ".dep/data.12"},
        {p.parentImageRef(kImage, kParent), "/r/image/ff/" + P + "/image." + I + ".ref"},
        {p.imagePointRef(kPoint, kImage), "/r/image/0a/" + I + "/point." + PT + ".ref"},
        {p.pointImageDep(kPoint, kImage), "/r/point/12/" + PT + "/image." + I + ".dep"},
        {p.pointChainRef(kChain, kPoint), "/r/point/12/" + PT + "/set." + C + ".ref"},
        {p.chainPointDep(kChain, kPoint), "/r/set/c0/" + C + "/point." + PT + ".dep"},
        {p.pointLock(kPoint, kLock), "/r/point/12/" + PT + "/" + to_string(kLock) + ".lock"},
        {p.imageDeleting(kImage, kParent), "/r/gc/" + I + "." + P},
    };
    // Compared as strings because path equality works element by element and would let a doubled
    // separator pass.
    for (auto const& row : rows) EXPECT_EQ(row.actual.string(), row.expected);

    // A trailing separator on the root makes no difference, and an empty root gives a relative
    // path instead of one that starts at "/".
    EXPECT_EQ(StoragePaths("/r/").image(kImage), p.image(kImage));
    EXPECT_EQ(StoragePaths("").image(kImage).string(), "image/0a/" + I);
    // The prefix is lower-case and padded to two digits, so 10 gives "0a" and not "a".
    EXPECT_EQ(StoragePaths::dirPrefix(std::uint8_t{10}), "0a");
    EXPECT_EQ(StoragePaths::dirPrefix(std::uint8_t{255}), "ff");
    // Index 0 has no number in its name; later ones append it, so 1 gives "data.1".
    EXPECT_EQ(StoragePaths::dataFilename(0), "data");
    EXPECT_EQ(StoragePaths::dataFilename(1), "data.1");
}

// An object name is built as hash.index.image.parent, and its directory comes from the image's
// first byte, not from the hash.
TEST(StoragePathsTest, ObjectNamesFollowTheImage) {
    StoragePaths p("/r");
    auto path = p.object(7, kImage, kParent);
    // The hash is the first eight hex digits of a name-based UUID, with the image id as namespace
    // and the decimal index as name. The same image and index therefore give the same prefix each
    // time.
    std::string h8 = to_string(UUID::named(kImage, "7")).substr(0, 8);
    EXPECT_EQ(path.parent_path().string(), "/r/object/0a");
    EXPECT_EQ(path.filename().string(), h8 + ".7." + to_string(kImage) + "." + to_string(kParent));
    // The hash prefix is the object's alone: another parent keeps it.
    EXPECT_EQ(p.object(7, kImage, kPoint).filename().string().substr(0, 8), h8);
    // The prefix takes positions 0 to 7 and the dot position 8, so the index begins at 9. A
    // negative index keeps its sign.
    EXPECT_EQ(p.object(-3, kImage, kParent).filename().string().substr(9, 3), "-3.");
}

// Classification looks at the last path component only, which is why a full path parses and a name
// with a trailing separator, whose last component is empty, does not. The id may be written in
// braces, in upper case or without hyphens, but the words around it are case-sensitive, and only
// certain pairs are valid: "image" takes .con while "point" does not.
TEST(StoragePathsTest, ParseTable) {
    using T = StoragePaths::Type;
    using K = StoragePaths::Kind;
    std::string id = to_string(kImage);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // The id as 32 hex digits without hyphens.
    std::string bare;
    for (char c : id)
        if (c != '-') bare += c;
    struct Row {
        std::string name;
        std::optional<std::pair<T, K>> expected;
    } rows[] = {
        {"image." + id + ".dep", {{T::Image, K::Dependent}}},
        {"image." + id + ".ref", {{T::Image, K::Reference}}},
        {"set." + id + ".ref", {{T::Chain, K::Reference}}},
        {"set." + id + ".dep", {{T::Chain, K::Dependent}}},
        {"point." + id + ".dep", {{T::Point, K::Dependent}}},
        {"point." + id + ".ref", {{T::Point, K::Reference}}},
        {id + ".lock", {{T::Lock, K::None}}},
        {"image." + id + ".con", {{T::Consolidation, K::None}}},
        {"image.{" + id + "}.ref", {{T::Image, K::Reference}}},
        {"image." + upper + ".ref", {{T::Image, K::Reference}}},
        {"image." + bare + ".ref", {{T::Image, K::Reference}}},
        {"/r/image/0a/x/image." + id + ".dep", {{T::Image, K::Dependent}}},
        {"image." + id + ".lock", std::nullopt},
        {"point." + id + ".con", std::nullopt},
        {"chain." + id + ".ref", std::nullopt},
        {"IMAGE." + id + ".dep", std::nullopt},
        {"image." + id + ".DEP", std::nullopt},
        {"image.0a1b2c3d.dep", std::nullopt},
        {"image.dep", std::nullopt},
        {"image..dep", std::nullopt},
        {"meta", std::nullopt},
        {"refs", std::nullopt},
        {"hashes", std::nullopt},
        {"extents.bad", std::nullopt},
        {"data", std::nullopt},
        {"data.3", std::nullopt},
        {"image." + id + ".dep/", std::nullopt},
    };
    for (auto const& row : rows) {
        auto result = StoragePaths::parse(row.name);
        // Must be an ASSERT: it ends the test on a mismatch, so below the next line both optionals
        // are known to hold a value.
        ASSERT_EQ(result.has_value(), row.expected.has_value()) << row.name;
        if (!result) continue;
        EXPECT_EQ(result->type, row.expected->first) << row.name;
        EXPECT_EQ(result->kind, row.expected->second) << row.name;
        // Every accepted row spells the same id, so one constant serves them all.
        EXPECT_EQ(result->id, kImage) << row.name;
    }
}

// Round trip from builder to parser. The parsed id is the one in the marker's file name, not that
// of the directory holding it: the reference kept in kParent's directory yields kImage, and the
// consolidation marker kept in kImage's directory yields kParent.
TEST(StoragePathsTest, BuiltMarkersParseBack) {
    StoragePaths p("/r");
    EXPECT_TRUE(StoragePaths::parse(p.parentImageRef(kImage, kParent))->isImageReference());
    EXPECT_EQ(StoragePaths::parse(p.parentImageRef(kImage, kParent))->id, kImage);
    EXPECT_TRUE(StoragePaths::parse(p.imagePointRef(kPoint, kImage))->isPointReference());
    EXPECT_TRUE(StoragePaths::parse(p.pointImageDep(kPoint, kImage))->isImageDependent());
    EXPECT_TRUE(StoragePaths::parse(p.pointChainRef(kChain, kPoint))->isChainReference());
    EXPECT_TRUE(StoragePaths::parse(p.chainPointDep(kChain, kPoint))->isPointDependent());
    EXPECT_TRUE(StoragePaths::parse(p.pointLock(kPoint, kLock))->isLock());
    auto con = StoragePaths::parse(p.imageConsolidating(kImage, kParent));
    ASSERT_TRUE(con);
    EXPECT_TRUE(con->isConsolidation());
    EXPECT_EQ(con->id, kParent);
}

// Lack of space wins over everything, whether it appears as the cause's own code or as the system
// code beneath it, and in the generic as well as the system category. Otherwise a storage code
// such as GCS_FILE_LOST is kept, and other causes become STORAGE_IO_ERROR.
TEST(StorageUtilTest, ErrorCodeChoice) {
    struct Row {
        Error cause;
        proto::errc expected;
    } rows[] = {
        {Error(proto::errors::GCS_FILE_LOST, std::error_code(), "lost"), proto::errors::GCS_FILE_LOST},
        {Error(proto::errors::GCS_FILE_LOST, std::error_code(ENOSPC, std::system_category()), "lost"),
         proto::errors::INSUFFICIENT_SPACE},
        {Error(std::make_error_code(std::errc::no_space_on_device), "full"), proto::errors::INSUFFICIENT_SPACE},
        {Error(proto::errors::BAD_PARAMETER, std::make_error_code(std::errc::no_space_on_device), "full"),
         proto::errors::INSUFFICIENT_SPACE},
        {test::injected(ENOSPC), proto::errors::INSUFFICIENT_SPACE},
        {test::injected(EIO), proto::errors::STORAGE_IO_ERROR},
        {Error(std::errc::invalid_argument, "no system code"), proto::errors::STORAGE_IO_ERROR},
    };
    for (auto const& row : rows) {
        Error e = util::error(row.cause, "", proto::Error::SEV_WARNING);
        EXPECT_EQ(e.code(), proto::make_error_code(row.expected)) << row.cause.what();
        // The cause's own code moves into the system code, so it can still be read after the
        // mapping has replaced it.
        EXPECT_EQ(e.systemCode(), row.cause.code());
        EXPECT_EQ(e.severity(), proto::Error::SEV_WARNING);
    }

    // An empty message keeps the cause's text, while a non-empty one replaces it. The details,
    // here the path, carry over even when the text is replaced.
    Error cause = test::injected();
    cause.details().path("/x");
    EXPECT_STREQ(util::error(cause, "").what(), cause.what());
    Error replaced = util::error(cause, "Failed to create directory.");
    EXPECT_STREQ(replaced.what(), "Failed to create directory.");
    EXPECT_EQ(replaced.details().at("path"), "/x");

    // The overload for a bare error code follows the same rule for lack of space.
    EXPECT_EQ(util::error(std::error_code(ENOSPC, std::system_category()), "m").code(),
              proto::make_error_code(proto::errors::INSUFFICIENT_SPACE));
    EXPECT_EQ(util::error(std::error_code(EIO, std::system_category()), "m").code(),
              proto::make_error_code(proto::errors::STORAGE_IO_ERROR));
}

// Both utilities return a value that tests true on failure, so EXPECT_FALSE means success here.
TEST(StorageUtilTest, TruncFileAndSyncDirectory) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    // The file needs content, or the size check below would pass without any truncation.
    test::writeAll(dir / "marker", "content");
    EXPECT_FALSE(util::truncFile(fs, dir / "marker"));
    EXPECT_EQ(std::filesystem::file_size(dir / "marker"), 0u);
    EXPECT_FALSE(util::truncFile(fs, dir / "new"));
    EXPECT_TRUE(std::filesystem::exists(dir / "new"));
    // A missing file is created, but a missing parent directory is an error and is not created on
    // the way.
    EXPECT_TRUE(util::truncFile(fs, dir / "missing" / "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A file name selects its directory; a trailing separator the path itself.
    EXPECT_FALSE(util::syncDirectory(fs, dir / "no-such-file"));
    // Appending "" to a path adds the trailing separator.
    EXPECT_FALSE(util::syncDirectory(fs, dir.path() / ""));
    // Fails because the named directory itself is absent, whereas "no-such-file" above succeeded
    // since only its parent had to exist.
    EXPECT_TRUE(util::syncDirectory(fs, dir / "no-such-dir" / ""));
    EXPECT_TRUE(util::syncDirectory(fs, dir / "no-such-dir" / "x"));
}

}  // namespace
}  // namespace zorv::storage
