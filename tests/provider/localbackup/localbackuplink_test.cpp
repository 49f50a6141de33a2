// Linking each disk of a local backup to its image in the newest usable recovery point,
// against this system's own Repository, StorageNode and Storage services over a real
// repository (linkstorage.h).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/storage/combofixture.h"
#include "provider/localbackup/linkstorage.h"
#include "provider/localbackup/job.h"

namespace zorv {
namespace {

namespace pr = proto::repository;

class LocalBackupLinkTest : public ::testing::Test {
protected:
    // An image of the disk `volume` whose partition 1 carries a chain's keys.
    UUID imageOf(UUID const& volume, UUID const& fileId, bool finish = true) {
        return storage.image(volume,
                             {{"part1.file_id", to_string(fileId)},
                              {"part1.chain_id", to_string(chain)},
                              {"part1.cbt_generation", "7"},
                              {"part1.offset", "1048576"}},
                             finish);
    }
    pr::RecoveryPoint point(std::vector<UUID> const& images) { return storage.point(images); }
    static pr::RecoveryPoint listed(UUID const& id) {
        pr::RecoveryPoint p;
        *p.mutable_id() = id;
        return p;
    }

    std::shared_ptr<LocalBackupJob> makeJob(bool checkSeed = false) {
        proto::backup::StartRequest request;
        *request.mutable_destination() = storage.destination();
        request.set_check_seed(checkSeed);
        return std::make_shared<LocalBackupJob>(request, proto::job::UpdateConfig{}, UUID::random());
    }
    static LocalBackupJob::Disk disk(std::string const& name, UUID const& volumeId) {
        LocalBackupJob::Disk d(name);
        d.volumeId = volumeId;
        LocalBackupJob::Partition p;
        p.number = 1;
        p.offset = 1 << 20;
        p.size = 8 << 20;
        p.volume = std::make_shared<LocalBackupJob::Volume>();
        d.partitions.push_back(p);
        return d;
    }
    // What the job reported beyond its own progress: warnings and errors.
    static std::vector<proto::Error> reported(Job const& job) {
        std::vector<proto::Error> out;
        for (auto const& d : job.diagnosticsCopy())
            if (d.severity() >= proto::Error::SEV_WARNING) out.push_back(d);
        return out;
    }
    static std::vector<proto::Error> warnings(Job const& job, proto::errc code) {
        std::vector<proto::Error> out;
        for (auto const& d : job.diagnosticsCopy())
            if (d.code() == code) out.push_back(d);
        return out;
    }

    test::LinkStorage storage;
    UUID const chain = UUID::random();
};

// Newest first: a point the node does not have (455), a point with an image entry lacking
// attributes (454, skipped whole), a point whose image of disk B is still being written (passed
// over without a word), and the oldest point. A is linked to the third, B to the oldest.
TEST_F(LocalBackupLinkTest, EachDiskFindsItsImageInTheNewestUsablePoint) {
    UUID const volA = UUID::random(), volB = UUID::random();
    UUID const fileA0 = UUID::random(), fileB0 = UUID::random(), fileA1 = UUID::random(), fileB2 = UUID::random();
    UUID const imageA0 = imageOf(volA, fileA0), imageB0 = imageOf(volB, fileB0);
    auto const oldest = point({imageA0, imageB0});
    UUID const imageA1 = imageOf(volA, fileA1);
    UUID const unfinishedB = imageOf(volB, UUID::random(), false);
    auto const writing = point({imageA1});
    storage.alter(UUID(writing.id()), [=](pr::RecoveryPoint& p) {
        // B's entry comes first, so that A's image is looked at after it.
        proto::storage::Image entry;
        *entry.mutable_id() = unfinishedB;
        *entry.mutable_volume_id() = volB;
        entry.mutable_attributes();
        auto images = p.images();
        p.clear_images();
        *p.add_images() = entry;
        for (auto const& i : images) *p.add_images() = i;
    });
    auto const incomplete = point({imageOf(volA, fileA1), imageOf(volB, fileB2)});
    storage.alter(UUID(incomplete.id()), [](pr::RecoveryPoint& p) { p.mutable_images(1)->clear_attributes(); });
    UUID const missing = UUID::random();

    std::vector<pr::RecoveryPoint> const points{listed(missing), incomplete, writing, oldest};
    std::vector<LocalBackupJob::Disk> disks{disk("/dev/sda", volA), disk("/dev/sdb", volB)};
    auto job = makeJob();
    test::LogCapture log;
    job->linkSnapshots(disks, points, job->id());

    EXPECT_EQ(disks[0].parentImageId, imageA1);
    EXPECT_EQ(disks[1].parentImageId, imageB0);
    // Each partition recognised its parent state from the linked image's keys.
    ASSERT_TRUE(disks[0].partitions[0].volume->snapshot.parent);
    EXPECT_EQ(disks[0].partitions[0].volume->snapshot.parent->fileId, fileA1);
    EXPECT_EQ(disks[0].partitions[0].volume->snapshot.parent->chainId, chain);
    EXPECT_EQ(disks[0].partitions[0].volume->snapshot.parent->generation, 7u);
    EXPECT_EQ(disks[0].partitions[0].volume->snapshot.parent->offset, 1u << 20);
    ASSERT_TRUE(disks[1].partitions[0].volume->snapshot.parent);
    EXPECT_EQ(disks[1].partitions[0].volume->snapshot.parent->fileId, fileB0);

    // One warning per disk that reached each bad point, and nothing for the unfinished image.
    auto const unloadable = warnings(*job, proto::errc::SKIPPING_IMAGE_UNABLE_TO_LOAD_RECOVERY_POINT);
    ASSERT_EQ(unloadable.size(), 2u);
    for (auto const& w : unloadable) {
        EXPECT_EQ(w.severity(), proto::Error::SEV_WARNING);
        EXPECT_EQ(w.details().at("recovery_point_id"), to_string(missing));
        EXPECT_FALSE(w.message().empty());
    }
    auto const corrupt = warnings(*job, proto::errc::SKIPPING_CORRUPT_IMAGE_MISSING_ATTRIBUTES);
    ASSERT_EQ(corrupt.size(), 2u);
    for (auto const& w : corrupt) {
        EXPECT_EQ(w.severity(), proto::Error::SEV_WARNING);
        EXPECT_EQ(w.details().at("recovery_point_id"), to_string(UUID(incomplete.id())));
    }
    EXPECT_EQ(reported(*job).size(), 4u) << job->toMessage().DebugString();
    EXPECT_EQ(log.count("Found parent disk image"), 2);
    EXPECT_NE(log.text().find("image_id:" + to_string(imageA1)), std::string::npos) << log.text();
}

// Without a parent: a plain backup goes on full; a seed-drive machine stops at the first disk
// that has none (483, naming it), after linking the ones before it.
TEST_F(LocalBackupLinkTest, NoParentIsFullUnlessTheMachineIsSeeded) {
    UUID const volA = UUID::random();
    UUID const imageA = imageOf(volA, UUID::random());
    std::vector<pr::RecoveryPoint> const points{point({imageA})};

    struct Case {
        char const* name;
        bool checkSeed;
        std::vector<pr::RecoveryPoint> points;
        bool thrown;
    };
    for (auto const& c : std::vector<Case>{
             {"plain, no points", false, {}, false},
             {"plain, no image of disk B", false, points, false},
             {"seeded, no points", true, {}, true},
             {"seeded, no image of disk B", true, points, true},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<LocalBackupJob::Disk> disks{disk("/dev/sda", volA), disk("/dev/sdb", UUID::random())};
        auto job = makeJob(c.checkSeed);
        std::optional<Error> thrown;
        try {
            job->linkSnapshots(disks, c.points, job->id());
        } catch (Error const& e) {
            thrown = e;
        }
        ASSERT_EQ(thrown.has_value(), c.thrown);
        EXPECT_EQ(disks[0].parentImageId, c.points.empty() ? UUID::null : imageA);
        EXPECT_EQ(disks[1].parentImageId, UUID::null);
        EXPECT_FALSE(disks[1].partitions[0].volume->snapshot.parent);
        EXPECT_TRUE(reported(*job).empty());
        if (!thrown) continue;
        EXPECT_EQ(thrown->code(), proto::make_error_code(proto::errc::INITIAL_IMAGE_ON_SEED_DRIVE_MACHINE));
        EXPECT_EQ(thrown->severity(), proto::Error::SEV_ERROR);
        // The first disk without a parent is the one named.
        EXPECT_EQ(thrown->details().at("name"), c.points.empty() ? "/dev/sda" : "/dev/sdb");
        EXPECT_EQ(thrown->details().at("job_id"), to_string(job->id()));
    }
}

// A parent the storage node refuses outright (a corrupt image) ends the linking with that error;
// older points are not tried.
TEST_F(LocalBackupLinkTest, AParentRefusedAsInvalidEndsTheLinking) {
    UUID const volA = UUID::random();
    auto const older = point({imageOf(volA, UUID::random())});
    UUID const bad = imageOf(volA, UUID::random());
    auto const newest = point({bad});
    storage.markCorrupt(bad);
    std::vector<LocalBackupJob::Disk> disks{disk("/dev/sda", volA)};
    auto job = makeJob();
    try {
        job->linkSnapshots(disks, {newest, older}, job->id());
        ADD_FAILURE() << "linked past an invalid parent";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::INVALID_IMAGE));
        EXPECT_EQ(e.details().at("image_id"), to_string(bad));
        EXPECT_EQ(e.details().at("marked_corrupt"), "1") << e.what();
    }
    EXPECT_EQ(disks[0].parentImageId, UUID::null);
    EXPECT_TRUE(reported(*job).empty());
}

// What each disk matches: a disk without identity matches images without one; image entries
// whose ids are no UUIDs are passed over; a point id that is no UUID ends the linking.
TEST_F(LocalBackupLinkTest, ImagesMatchByVolumeIdAndUnreadableIdsAreSkipped) {
    UUID const volA = UUID::random();
    UUID const imageNull = imageOf(UUID::null, UUID::random());
    UUID const imageA = imageOf(volA, UUID::random());
    auto const p = point({imageNull, imageA});
    storage.alter(UUID(p.id()), [=](pr::RecoveryPoint& answer) {
        // A first entry of disk A whose id cannot be read: never asked for.
        proto::storage::Image broken;
        broken.mutable_id()->set_value("not-a-uuid");
        *broken.mutable_volume_id() = volA;
        broken.mutable_attributes();
        auto images = answer.images();
        answer.clear_images();
        *answer.add_images() = broken;
        for (auto const& i : images) *answer.add_images() = i;
    });
    std::vector<LocalBackupJob::Disk> disks{disk("/dev/sda", volA), disk("/dev/loopx", UUID::null)};
    auto job = makeJob();
    job->linkSnapshots(disks, {p}, job->id());
    EXPECT_EQ(disks[0].parentImageId, imageA);
    EXPECT_EQ(disks[1].parentImageId, imageNull);
    EXPECT_TRUE(reported(*job).empty());

    pr::RecoveryPoint badId;
    badId.mutable_id()->set_value("xyz");
    std::vector<LocalBackupJob::Disk> again{disk("/dev/sda", volA)};
    EXPECT_THROW(job->linkSnapshots(again, {badId, p}, job->id()), Error);
    EXPECT_EQ(again[0].parentImageId, UUID::null);
}

}  // namespace
}  // namespace zorv
