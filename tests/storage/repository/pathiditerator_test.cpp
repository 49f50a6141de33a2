/*
 * Checks the walk that finds the ids stored two directory levels below a root. It covers roots
 * with nothing to find, entries that are not ids, and iterators that are copies of one another and
 * so advance together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "storage/repository/pathiditerator.h"
#include "storage/storagepaths.h"
#include "storage/helpers.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using test::TempDir;

// Collects what is left of the walk. The iterator serves as its own range, and since copies share
// their position, the caller's iterator is used up too.
std::vector<UUID> walk(PathIdIterator it) {
    std::vector<UUID> ids;
    for (auto const& id : it) ids.push_back(id);
    return ids;
}

TEST(PathIdIterator, MissingOrEmptyRootIsAnEmptyWalk) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    auto missing = makePathIdIterator(fs, dir / "image");
    // A missing root is no error: the result equals a default iterator, which marks the end.
    EXPECT_TRUE(missing == PathIdIterator());
    std::filesystem::create_directory(dir / "image");
    EXPECT_TRUE(walk(makePathIdIterator(fs, dir / "image")).empty());
}

TEST(PathIdIterator, YieldsIdsTwoLevelsDownAndSkipsStrayEntries) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    StoragePaths paths(dir.path());
    std::vector<UUID> expected;
    for (int i = 0; i < 5; ++i) {
        UUID id = UUID::random();
        std::filesystem::create_directories(paths.image(id));
        expected.push_back(id);
    }
    // An id file (not a directory) counts too; names that are not ids do not.
    UUID fileId = UUID::random();
    // Only the parent directory is made, so that the id itself can be a plain file.
    std::filesystem::create_directories(paths.image(fileId).parent_path());
    test::writeAll(paths.image(fileId), "");
    expected.push_back(fileId);
    auto fan = paths.image(expected[0]).parent_path();
    std::filesystem::create_directory(fan / "refs");
    // The name begins with a valid id, so this shows that the whole name has to be an id and not
    // just its start.
    test::writeAll(fan / (to_string(expected[0]) + ".tmp"), "");
    test::writeAll(fan / "0123", "");
    // An empty fan-out directory, and a stray file at the top that cannot be listed.
    std::filesystem::create_directory(paths.image() / "zz");
    test::writeAll(paths.image() / "stray", "x");

    auto ids = walk(makePathIdIterator(fs, paths.image()));
    // Directory listings come in no fixed order, so both sides are sorted before they are
    // compared.
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}

TEST(PathIdIterator, CopiesShareOneWalk) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    StoragePaths paths(dir.path());
    for (int i = 0; i < 3; ++i) std::filesystem::create_directories(paths.point(UUID::random()));
    auto a = makePathIdIterator(fs, paths.point());
    auto b = a;
    // Copied out, because advancing b also changes what a yields.
    UUID first = *a;
    ++b;
    EXPECT_TRUE(a == b);
    EXPECT_NE(*a, first);
    EXPECT_EQ(a->bytes(), (*b).bytes());
    // Of the three points b has passed one, and these two steps pass the rest. Both iterators are
    // then at the end, although b itself moved only once.
    ++a;
    ++a;
    EXPECT_TRUE(b == end(b));
    EXPECT_TRUE(PathIdIterator() == a);
}

}  // namespace
}  // namespace zorv::storage
