// The local backup's snapshot steps on the driver stand-in, over disk records shaped as the
// job's: which volumes join, the knob's copy-on-write device, the outcome word, and the reset
// of change tracking after a committed point.

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "provider/localbackup/snapshot.h"
#include "provider/localbackup/vsnapfixture.h"
#include "provider/localbackup/zorvvsmfixture.h"
#include "tempdir.h"

namespace zorv {
namespace {

using test::ZorvvsmStandIn;

// The snapshot steps are templates that read these records by member name, so a member can't be
// renamed here without breaking the calls below.
struct Snapshot {
    std::string name;
    UUID snapshotSetId, chainId, fileId;
    std::uint32_t generation = 0;
    // Picks the branch in resetDriver: true restarts tracking with chain, file id and next
    // generation, false stamps the file id alone.
    bool reanimate = false;
};
struct Volume {
    std::string name;
    std::string fsType;
    Snapshot snapshot;
};
struct Partition {
    // Null for a partition that carries no volume; both steps under test must pass over it.
    std::shared_ptr<Volume> volume;
};
struct Disk {
    std::vector<Partition> partitions;
};

class LocalBackupSnapshot : public ::testing::Test {
protected:
    // A skip leaves standin null and volumes empty, yet TearDown still runs, so TearDown must not
    // touch either.
    void SetUp() override {
        if (auto why = ZorvvsmStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
        standin = std::make_unique<ZorvvsmStandIn>(dir.path());
        standin->exportToProcess();
        for (char const* name : {"a", "b", "c"}) volumes.push_back(standin->makeLoopDisk(name, 4 << 20).device());
    }
    // The options live in a process-wide singleton; left set, the copy-on-write device would leak
    // into the next test.
    void TearDown() override { StartupConfig::instance()->snapshotOpts.clear(); }

    test::TempDir dir;
    std::unique_ptr<ZorvvsmStandIn> standin;
    std::vector<std::string> volumes;
};

TEST_F(LocalBackupSnapshot, VolumesJoinWithTrackingAndTheKnobsDevice) {
    auto vol = [](std::string name, std::string type) { return std::make_shared<Volume>(Volume{name, type, {}}); };
    // Six partitions, of which two may join: volumes[0] and volumes[2]. The null volume, both swap
    // entries and the ext4 with an empty name drop out.
    std::vector<Disk> disks{
        {{{vol(volumes[0], "ext4")}, {nullptr}, {vol(volumes[1], "swap")}, {vol("", "ext4")}}},
        {{{vol(volumes[1], "swap")}}},  // only swap: contributes nothing
        {{{vol(volumes[2], "xfs")}}},
    };
    // The swap volume serves as the device because it never joins the set itself.
    StartupConfig::instance()->snapshotOpts = "cow_device=" + volumes[1];
    SnapshotSet set;
    test::VSnapLogCapture log;
    localbackup::addVolumesToSnapshotSet(disks, set);
    ASSERT_EQ(set.volumes().size(), 2u);
    EXPECT_EQ(set.volumes()[0].volume, volumes[0]);
    EXPECT_EQ(set.volumes()[1].volume, volumes[2]);
    for (auto const& v : set.volumes()) EXPECT_EQ(v.cow, volumes[1]);
    EXPECT_EQ(log.count("Add volume volume:"), 2);
    // Joining also turns tracking on; the swap volume, passed over, stays untracked even though it
    // is the copy-on-write device.
    EXPECT_TRUE(set.changeInfo(volumes[0]).value().active);
    EXPECT_FALSE(set.changeInfo(volumes[1]).value().active);

    // Unset, the knob gives no device.
    StartupConfig::instance()->snapshotOpts.clear();
    SnapshotSet plain;
    localbackup::addVolumesToSnapshotSet(disks, plain);
    EXPECT_EQ(plain.volumes()[0].cow, "");
}

TEST_F(LocalBackupSnapshot, OutcomeWordsAndTheirLogLines) {
    UUID const job = UUID::random();
    {
        // The scope ends the first set, whose destructor releases volumes[0] before the second set
        // adds it.
        SnapshotSet set;
        set.addVolume({volumes[0], ""});
        test::VSnapLogCapture log;
        auto [word, method] = localbackup::snapshotWithFallback(set, job);
        EXPECT_EQ(word, "application");
        EXPECT_EQ(method, SnapshotSet::Method::VSnapApi);
        EXPECT_EQ(log.count("Snapshot set succeeded job_id:" + to_string(job) + ", method:VSNAP API directly"), 1);
    }
    // The fault names the freeze request, so adding the volume still works and the error comes
    // from snap.
    standin->control({"fault", "refuse", "1", std::to_string(EIO), std::to_string(vsnap::request::kSnapTheSet)});
    SnapshotSet set;
    set.addVolume({volumes[0], ""});
    test::VSnapLogCapture log;
    auto [word, method] = localbackup::snapshotWithFallback(set, job);
    // A failed snapshot is reported by the word and Method::None, not by an exception, so the
    // caller has to look at the result.
    EXPECT_EQ(word, "crash");
    EXPECT_EQ(method, SnapshotSet::Method::None);
    EXPECT_EQ(log.count("Snapshot set failed"), 1);
    // One line for the direct method shows that it was tried once and not repeated.
    EXPECT_EQ(log.count("method:VSNAP API directly, error:"), 1);
}

TEST_F(LocalBackupSnapshot, ResetRestartsTrackingUnderTheNewImagesIds) {
    SnapshotSet set;
    for (auto const& v : volumes) {
        // True means tracking began with this call; it has to run before the freeze for the later
        // reset to have something to restart.
        ASSERT_TRUE(set.enableChange(v).value());
        set.addVolume({v, ""});
    }
    ASSERT_TRUE(set.snap(SnapshotSet::Method::VSnapApi, {}));
    UUID const setId = set.getSnapshotSetId().value();
    // Call only after snap, since the snapshot's name exists from then on. Chain and file ids are
    // fresh random ones, so finding them in the driver afterwards proves that resetDriver put them
    // there.
    auto make = [&](int i, bool reanimate, UUID inSet) {
        Snapshot s{set.getSnapshotName(volumes[i]).value(), inSet, UUID::random(), UUID::random(), 4, reanimate};
        return std::make_shared<Volume>(Volume{volumes[i], "ext4", s});
    };
    auto reanimated = make(0, true, setId);
    auto continued = make(1, false, setId);
    auto other = make(2, false, UUID::random());  // frozen in another set: left alone
    // Read before the reset, to show afterwards that the volume of the other set kept its id.
    UUID const otherFile = set.changeInfo(volumes[2]).value().fileId;
    Disk disk{{{reanimated}, {nullptr}, {continued}, {other}}};

    test::VSnapLogCapture log;
    localbackup::resetDriver(set, disk, UUID::random());
    auto a = set.changeInfo(volumes[0]).value();
    EXPECT_EQ(a.chainId, reanimated->snapshot.chainId);
    EXPECT_EQ(a.fileId, reanimated->snapshot.fileId);
    // The record's generation 4 plus one: the reset opens the next generation of the chain.
    EXPECT_EQ(a.generation, 5u);
    EXPECT_EQ(set.changeInfo(volumes[1]).value().fileId, continued->snapshot.fileId);
    EXPECT_EQ(set.changeInfo(volumes[2]).value().fileId, otherFile);
    // Reanimated and continued are each reset once, then split between the two lines below; the
    // null partition and the foreign volume add nothing to the counts.
    EXPECT_EQ(log.count("Volume reset"), 2);
    EXPECT_EQ(log.count("Volume reanimate"), 1);
    EXPECT_EQ(log.count("Volume set file_id"), 1);

    // A driver refusing the reset fails the step with its error.
    standin->control({"fault", "refuse", "1", std::to_string(EIO), std::to_string(vsnap::request::kResetChange)});
    // The set still holds its snapshots and the disk still matches it, so the refused request is
    // what throws.
    EXPECT_THROW(localbackup::resetDriver(set, disk, UUID::random()), Error);

    // A set that was never snapped has no id to compare: that error is thrown.
    SnapshotSet unsnapped;
    EXPECT_THROW(localbackup::resetDriver(unsnapped, disk, UUID::random()), Error);
}

}  // namespace
}  // namespace zorv
