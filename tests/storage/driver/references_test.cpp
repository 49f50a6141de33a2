// Parent and child references of images, as marker files and as "refs" records, on a local
// root and on a cloud double whose writes carry generation preconditions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "../helpers.h"
#include "clouddouble.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/fileio.h"
#include "storage/repository/refsrecord.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {
namespace {

namespace pb = proto::storagebackend::v2;

int code(Error const& error) { return error.code().value(); }

using test::GenerationStore;

// Chooses the reference mode directly, without provisioning or opening a repository: true for
// marker files, false for "refs" records.
class Driver : public v3::FileStorageDriver {
public:
    Driver(vfs::FileSystem const& fs, std::filesystem::path const& root, bool refFiles)
        : v3::FileStorageDriver(fs, root) {
        m_refFiles = refFiles;
    }
};

// Random for each test, so the names have no order that a test could rely on.
struct Ids {
    UUID image = UUID::random();
    UUID parent = UUID::random();
    UUID child = UUID::random();
};

// Markers are empty; the information lies in their name and directory.
void touch(std::filesystem::path const& path) {
    std::filesystem::create_directories(path.parent_path());
    test::writeAll(path, "");
}

// Reads through the local file system even when the driver runs on the cloud double, whose objects
// lie as files under the same root.
pb::ImageRefs readRefs(std::filesystem::path const& path) {
    pb::ImageRefs record;
    EXPECT_TRUE(record.ParseFromString(test::readAll(path))) << path;
    return record;
}

// Keeps the stored order and any duplicates, so that comparisons also notice an entry added twice.
std::vector<UUID> children(pb::ImageRefs const& record) {
    std::vector<UUID> ids;
    for (auto const& id : record.child_id()) ids.emplace_back(id);
    return ids;
}

// In this mode the references are derived from the names in the image's directory: deltas give the
// parents, markers left by children give the children. The other entries must be ignored, and
// neither "meta.tmp" nor the refs file may pass for the image record.
TEST(ImageReferences, MarkerFilesSummariseTheImageDirectory) {
    test::TempDir dir;
    Driver d(vfs::local::filesystem(), dir.path(), true);
    Ids ids;
    UUID con1 = UUID::random(), con2 = UUID::random();
    auto const& paths = d.paths();
    // The null parent is a parent like the others and shows up in the set.
    for (auto const& p : {paths.imageParentDep(ids.image, ids.parent), paths.imageParentDep(ids.image, UUID::null)})
        std::filesystem::create_directories(p);
    // The first argument is the child; the marker lies in the directory of the second, its parent.
    touch(paths.parentImageRef(ids.child, ids.image));
    touch(paths.imagePointRef(UUID::random(), ids.image));
    touch(paths.imageRefs(ids.image));
    touch(paths.image(ids.image) / "meta.tmp");
    touch(paths.image(ids.image) / "unrelated");

    auto refs = d.imageRefs(ids.image);
    ASSERT_TRUE(refs) << refs.error().what();
    EXPECT_EQ(refs->parents, (std::set<UUID>{ids.parent, UUID::null}));
    EXPECT_EQ(refs->children, std::set<UUID>{ids.child});
    EXPECT_EQ(refs->consolidating, UUID::null);
    EXPECT_FALSE(refs->hasMeta);

    // With two deltas under construction the one listed last wins.
    std::filesystem::create_directories(paths.imageConsolidating(ids.image, con1));
    std::filesystem::create_directories(paths.imageConsolidating(ids.image, con2));
    touch(paths.imageMeta(ids.image));
    Error error;
    UUID last;
    // A directory listing has no promised order, so the expected id is found by walking the same
    // listing instead of being fixed to con1 or con2.
    for (auto const& entry : vfs::local::filesystem().children(paths.image(ids.image), error)) {
        auto parsed = StoragePaths::parse(entry.name);
        if (parsed && parsed->isConsolidation()) last = parsed->id;
    }
    refs = d.imageRefs(ids.image);
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->consolidating, last);
    EXPECT_TRUE(refs->hasMeta);

    auto missing = d.imageRefs(UUID::random());
    ASSERT_FALSE(missing);
    EXPECT_EQ(code(missing.error()), 262);
    EXPECT_STREQ(missing.error().what(), "Image directory not found");
}

// Adding is repeatable, and both calls accept the null parent, for which no directory was made.
TEST(ImageReferences, MarkerFilesAddAndDeleteChildren) {
    test::TempDir dir;
    Driver d(vfs::local::filesystem(), dir.path(), true);
    Ids ids;
    auto marker = d.paths().parentImageRef(ids.image, ids.parent);
    std::filesystem::create_directories(d.paths().image(ids.parent));
    ASSERT_TRUE(d.addParentRef(ids.image, ids.parent));
    // Contents that should not survive, so that the size check can tell a rewritten marker from
    // one left alone.
    test::writeAll(marker, "x");
    ASSERT_TRUE(d.addParentRef(ids.image, ids.parent));  // an existing marker is emptied again
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
    EXPECT_EQ(d.imageRefs(ids.parent)->children, std::set<UUID>{ids.image});

    ASSERT_TRUE(d.addParentRef(ids.image, UUID::null));
    d.deleteParentRef(ids.image, UUID::null);
    d.deleteParentRef(ids.image, ids.parent);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The parent's directory is not made on the child's behalf.
    auto failed = d.addParentRef(ids.image, UUID::random());
    ASSERT_FALSE(failed);
    EXPECT_STREQ(failed.error().what(), "Failed to create image ref on parent.");
}

// In this mode one record per image holds its parent and its children. The steps build on each
// other: the parent's record has to be started before a child can be added to it.
TEST(ImageReferences, RecordsKeepParentAndChildren) {
    test::TempDir dir;
    Driver d(vfs::local::filesystem(), dir.path(), false);
    Ids ids;
    auto const& paths = d.paths();
    std::filesystem::create_directories(paths.image(ids.parent));
    std::filesystem::create_directories(paths.image(ids.image));

    // Adding to a parent without a record fails; the other writers start an empty one.
    auto noRecord = d.addParentRef(ids.image, ids.parent);
    ASSERT_FALSE(noRecord);
    EXPECT_TRUE(refsrecord::notFound(noRecord.error()));
    auto missing = d.imageRefs(ids.parent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(code(missing.error()), 262);
    EXPECT_STREQ(missing.error().what(), "Image refs proto not found");

    // Nothing is there to delete, but the call leaves an empty record behind, and an empty message
    // takes 0 bytes. This is what lets the next addParentRef succeed.
    d.deleteParentRef(ids.image, ids.parent);
    EXPECT_EQ(readRefs(paths.imageRefs(ids.parent)).ByteSizeLong(), 0u);
    ASSERT_TRUE(d.addParentRef(ids.image, ids.parent));
    // Adding the same child again must not list it twice; the comparison below expects two entries
    // after three calls.
    ASSERT_TRUE(d.addParentRef(ids.image, ids.parent));
    ASSERT_TRUE(d.addParentRef(ids.child, ids.parent));
    EXPECT_EQ(children(readRefs(paths.imageRefs(ids.parent))), (std::vector<UUID>{ids.image, ids.child}));

    auto info = ImageInfo::makeReadable(ids.image, 0, {ids.parent}, UUID::random(), 1 << 20, 65536);
    info.children = {ids.child};
    ASSERT_TRUE(d.saveImageRefsToProto(ids.image, info));
    auto refs = d.imageRefs(ids.image);
    ASSERT_TRUE(refs) << refs.error().what();
    EXPECT_EQ(refs->parents, std::set<UUID>{ids.parent});
    EXPECT_EQ(refs->children, std::set<UUID>{ids.child});
    EXPECT_EQ(refs->consolidating, UUID::null);
    // No image record was written for this id, so hasMeta here does not prove that one exists.
    EXPECT_TRUE(refs->hasMeta);

    // The null parent is stored as a field that is present, which keeps "no parent" apart from
    // "parent not recorded". The children already in the record are kept.
    ASSERT_TRUE(d.setParentInProto(ids.image, UUID::null));
    auto record = readRefs(paths.imageRefs(ids.image));
    EXPECT_TRUE(record.has_parent_id());
    EXPECT_EQ(UUID(record.parent_id()), UUID::null);
    EXPECT_EQ(children(record), std::vector<UUID>{ids.child});

    d.deleteParentRef(ids.image, ids.parent);
    EXPECT_EQ(children(readRefs(paths.imageRefs(ids.parent))), std::vector<UUID>{ids.child});

    // A foreign image has no parent in its record.
    UUID foreign = UUID::random();
    std::filesystem::create_directories(paths.image(foreign));
    auto foreignInfo = ImageInfo::makeForeign(foreign, 0, {});
    // Set on purpose, to show that a foreign image's parent is left out even when the info has
    // one.
    foreignInfo.parentId = ids.parent;
    ASSERT_TRUE(d.saveImageRefsToProto(foreign, foreignInfo));
    EXPECT_FALSE(readRefs(paths.imageRefs(foreign)).has_parent_id());
}

// Here a parent may have one living child at most. Whether a listed child is alive is decided by
// its image record, so an entry left by a child that never got one does not block the chain.
TEST(ImageReferences, ObjectStorageChainsDoNotFork) {
    test::TempDir dir;
    Driver d(vfs::local::filesystem(), dir.path(), false);
    Ids ids;
    auto const& paths = d.paths();
    std::filesystem::create_directories(paths.image(ids.parent));

    // The null parent has no record to update, and the call succeeds without one.
    ASSERT_TRUE(d.setParentRefInProto(ids.child, UUID::null));
    // A listed child that is gone gives way, and its entry goes.
    ASSERT_TRUE(d.setParentRefInProto(ids.child, ids.parent));
    // ids.child is listed but has no image record, so ids.image replaces it and does not join it.
    ASSERT_TRUE(d.setParentRefInProto(ids.image, ids.parent));
    EXPECT_EQ(children(readRefs(paths.imageRefs(ids.parent))), std::vector<UUID>{ids.image});

    // A listed child that exists refuses a second one.
    touch(paths.imageMeta(ids.image));
    auto fork = d.setParentRefInProto(ids.child, ids.parent);
    ASSERT_FALSE(fork);
    EXPECT_EQ(code(fork.error()), 124);
    EXPECT_STREQ(fork.error().what(), "Cannot fork chain in object storage");
    EXPECT_EQ(fork.error().details().at("child_id"), to_string(ids.image));
    // The refused call must leave the list as it was, without the second child.
    EXPECT_EQ(children(readRefs(paths.imageRefs(ids.parent))), std::vector<UUID>{ids.image});
}

// Children and points added from many threads at once, through the storage driver and
// through the repository side's record helper, all land in the one record.
void concurrentUpdates(vfs::FileSystem fs, std::filesystem::path const& root) {
    // One driver serves all threads, while the odd ones go past it to the same record.
    Driver d(fs, root, false);
    UUID parent = UUID::random();
    std::filesystem::create_directories(d.paths().image(parent));
    // Creates the record before the threads start, since addParentRef fails without one.
    ASSERT_TRUE(d.setParentInProto(parent, UUID::null));
    // 48 updates in all: four threads add 24 children and the other four 24 points.
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::thread> threads;
    // Sized in advance and indexed by thread, so each thread grows only its own inner vector and
    // no lock is needed.
    std::vector<std::vector<UUID>> added(kThreads), points(kThreads);
    // Threads count their failures here, and the test checks the total once they have all been
    // joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Even threads update the child list, odd ones the point list. As both lists live
                // in one message, an update written from a stale read would also drop entries of
                // the other kind.
                if (t % 2 == 0) {
                    added[t].push_back(UUID::random());
                    if (!d.addParentRef(added[t].back(), parent)) ++failures;
                } else {
                    points[t].push_back(UUID::random());
                    auto point = points[t].back();
                    if (!refsrecord::change<pb::ImageRefs>(fs, d.paths().imageRefs(parent),
                                                           [&](auto& r) { *r.add_point_id() = point; }))
                        ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    auto record = readRefs(d.paths().imageRefs(parent));
    // Compared as sets, because the order in which the threads' entries land is open.
    std::set<UUID> seenChildren, seenPoints;
    for (auto const& id : record.child_id()) seenChildren.insert(UUID(id));
    for (auto const& id : record.point_id()) seenPoints.insert(UUID(id));
    std::set<UUID> wantChildren, wantPoints;
    for (auto const& list : added) wantChildren.insert(list.begin(), list.end());
    for (auto const& list : points) wantPoints.insert(list.begin(), list.end());
    EXPECT_EQ(seenChildren, wantChildren);
    EXPECT_EQ(seenPoints, wantPoints);
    // The parent was set before the threads began and must survive each rewrite of the record.
    EXPECT_TRUE(record.has_parent_id());
}

TEST(ImageReferences, ConcurrentUpdatesLoseNothingLocally) {
    test::TempDir dir;
    concurrentUpdates(vfs::local::filesystem(), dir.path());
}

// The same load on a store that refuses a write whose generation is out of date, so an update that
// loses the race has to be repeated from a new read.
TEST(ImageReferences, ConcurrentUpdatesLoseNothingOnCloud) {
    test::TempDir dir;
    concurrentUpdates(vfs::FileSystem(std::make_shared<GenerationStore>()), dir.path());
}

TEST(ImageReferences, ChangeByAnotherWriterIsRereadAndKept) {
    // Another process changes the parent's record between this driver's read and its write:
    // the precondition refuses the write, and the retry keeps both changes.
    test::TempDir dir;
    // Held here as well as by the file system, so that the test can set the hook and read the
    // count of refused writes.
    auto store = std::make_shared<GenerationStore>();
    vfs::FileSystem fs(store);
    Driver d(fs, dir.path(), false);
    Ids ids;
    UUID other = UUID::random();
    std::filesystem::create_directories(d.paths().image(ids.parent));
    // Both addParentRef and the interloper's load need an existing record.
    ASSERT_TRUE(d.setParentInProto(ids.parent, UUID::null));
    // The other writer adds its own child to the record the driver has just read, which makes the
    // driver's generation stale.
    store->interloper = [&] {
        pb::ImageRefs theirs;
        ASSERT_TRUE(loadProtoFromFile(theirs, fs, d.paths().imageRefs(ids.parent)));
        *theirs.add_child_id() = other;
        ASSERT_TRUE(saveProtoToFile(theirs, fs, d.paths().imageRefs(ids.parent), -1, nullptr, {}));
    };
    ASSERT_TRUE(d.addParentRef(ids.image, ids.parent));
    EXPECT_EQ(store->refused, 1);
    // The other writer's child comes first: the retry started from the record that already held it
    // and appended ids.image. Repeating the write from the first read would have lost it.
    EXPECT_EQ(children(readRefs(d.paths().imageRefs(ids.parent))), (std::vector<UUID>{other, ids.image}));
}

}  // namespace
}  // namespace zorv::storage
