// The attributes a local backup image carries for its disk and partitions, read back by the
// next backup: keys written, parents recognised from them, and the cold backup types.

#include <gtest/gtest.h>

#include "provider/localbackup/disk.h"

namespace zorv::localbackup {
namespace {

// Each call makes a new Volume with the same name, ids and generation. Partitions 2 and 130 below
// therefore expect equal volume keys, yet a parent set on one volume does not show up on the
// other. The snapshot's parent stays unset here, so a test that wants parent_id must add it.
std::shared_ptr<Volume> volumeWith(std::vector<std::filesystem::path> mounts) {
    auto v = std::make_shared<Volume>();
    v->name = "/dev/sdz2";
    v->uuid = UUID("0f0e0d0c-0b0a-0908-0706-050403020100");
    v->fsType = "ext4";
    v->fsLabel = "root";
    v->logicalSectorSize = 512;
    v->mountPoints = std::move(mounts);
    v->snapshot.snapshotSetId = UUID("11111111-1111-1111-1111-111111111111");
    v->snapshot.chainId = UUID("22222222-2222-2222-2222-222222222222");
    v->snapshot.fileId = UUID("33333333-3333-3333-3333-333333333333");
    v->snapshot.generation = 4;
    return v;
}

TEST(LocalBackupAttributes, DiskPartitionVolumeAndSnapshotKeys) {
    Disk disk("/dev/sdz");
    disk.partitionTable = "gpt";
    // The shifts in this test are computed as int before they are stored. 1 << 30 gives 1073741824
    // and still fits, but 2048 << 20 would overflow, so larger sizes need a 64-bit operand.
    disk.size = 1 << 30;
    disk.allocatedBytes = 1000;
    disk.serial = "S1";
    disk.model = "M1";
    disk.containsBootPartition = true;

    Partition esp;  // no volume: partition keys only
    esp.number = 1;
    esp.offset = 1 << 20;
    esp.size = 8 << 20;
    esp.boot = true;
    esp.typeUuid = GPTPartitionTypeSystem;
    esp.backupType = Partition::BackupType::FullCold;

    Partition root;
    root.number = 2;
    // 9 << 20 is 9437184, exactly where the first partition ends (1 MiB offset plus 8 MiB size).
    root.offset = 9 << 20;
    root.size = 100 << 20;
    root.type = 131;
    root.uuid = UUID("44444444-4444-4444-4444-444444444444");
    root.backupType = Partition::BackupType::Incremental;
    root.volume = volumeWith({"/", "/srv"});

    Partition lv;  // placed without a table entry, no mounts, a known parent
    lv.number = 130;
    lv.offset = 200 << 20;
    lv.size = 4 << 20;
    lv.backupType = Partition::BackupType::Full;
    lv.volume = volumeWith({});
    // Of these four values only the second UUID is expected in the map, as part130.parent_id. The
    // expected cbt_generation stays 4, the snapshot's own, and not the parent's 3.
    lv.volume->snapshot.parent = Snapshot::Parent{UUID::null, UUID("55555555-5555-5555-5555-555555555555"), 3, 0};
    // The list copies the partitions, so a plain field changed on esp, root or lv after this line
    // would not reach the disk.
    disk.partitions = {esp, root, lv};

    for (auto const& p : disk.partitions) {
        // The accessor writes into the disk's own map under a prefix made from the partition
        // number, so the offset of number 130 lands in part130.offset.
        PartitionAttributes access(disk.attributes, p.number);
        p.saveAttributes(access);
    }
    disk.saveAttributes();

    AttributeMap const expected{
        {"pttype", "gpt"},
        {"disk_serial", "S1"},
        {"disk_model", "M1"},
        {"disk_size_bytes", "1073741824"},
        {"disk_allocated_bytes", "1000"},
        {"disk_logical_sector_size_bytes", "512"},
        {"contains_boot_part", "1"},
        {"part1.part_type_id", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
        {"part1.offset", "1048576"},
        {"part1.size_bytes", "8388608"},
        {"part1.backup_type", "full_cold"},
        {"part1.boot", "1"},
        {"part2.part_id", "44444444-4444-4444-4444-444444444444"},
        {"part2.part_type_num", "131"},
        {"part2.offset", "9437184"},
        {"part2.size_bytes", "104857600"},
        {"part2.backup_type", "incremental"},
        {"part2.volume_id", "0f0e0d0c-0b0a-0908-0706-050403020100"},
        {"part2.name", "/dev/sdz2"},
        {"part2.fstype", "ext4"},
        {"part2.fslabel", "root"},
        {"part2.part_fs_free_bytes", "0"},
        {"part2.mountpoints", "/;/srv"},
        {"part2.snapshot_id", "11111111-1111-1111-1111-111111111111"},
        {"part2.chain_id", "22222222-2222-2222-2222-222222222222"},
        {"part2.file_id", "33333333-3333-3333-3333-333333333333"},
        {"part2.cbt_generation", "4"},
        {"part130.offset", "209715200"},
        {"part130.size_bytes", "4194304"},
        {"part130.backup_type", "full"},
        {"part130.volume_id", "0f0e0d0c-0b0a-0908-0706-050403020100"},
        {"part130.name", "/dev/sdz2"},
        {"part130.fstype", "ext4"},
        {"part130.fslabel", "root"},
        {"part130.part_fs_free_bytes", "0"},
        {"part130.mountpoints", ""},
        {"part130.snapshot_id", "11111111-1111-1111-1111-111111111111"},
        {"part130.chain_id", "22222222-2222-2222-2222-222222222222"},
        {"part130.file_id", "33333333-3333-3333-3333-333333333333"},
        {"part130.parent_id", "55555555-5555-5555-5555-555555555555"},
        {"part130.cbt_generation", "4"},
    };
    // Comparing whole maps also catches keys that should be absent: part1 has no volume keys,
    // part2 no parent_id and part130 no part_id. Empty mount points are different, since that key
    // must exist with an empty value. A newly written key has to be added to the list above.
    EXPECT_EQ(disk.attributes, expected);
}

proto::storage::Image parentImage(std::map<std::string, std::string> const& attributes) {
    proto::storage::Image image;
    *image.mutable_id() = UUID("66666666-6666-6666-6666-666666666666");
    // The attributes message is only touched inside the loop, so an empty map leaves it unset on
    // the image.
    for (auto const& [k, v] : attributes) (*image.mutable_attributes()->mutable_attributes())[k] = v;
    return image;
}

TEST(LocalBackupAttributes, ParentsRecognisedFromTheImage) {
    // Partition 1 has file id, chain id, generation and offset but no size, while partition 2 has
    // only offset and size. Each is just what that kind of partition needs to learn its parent.
    std::map<std::string, std::string> const good{
        {"part1.file_id", "33333333-3333-3333-3333-333333333333"},
        {"part1.chain_id", "22222222-2222-2222-2222-222222222222"},
        {"part1.cbt_generation", "7"},
        {"part1.offset", "1048576"},
        {"part2.offset", "9437184"},
        {"part2.size_bytes", "4096"},
    };
    struct Case {
        char const* name;
        std::string key, value;  // changed in the good map ("" value: removed)
        bool volumeParent;       // partition 1 learns its parent
    };
    // At most one key of partition 1 is spoiled per case. "7x" begins with a valid digit, so a
    // parser that stops at the first bad character would wrongly accept it as 7.
    std::vector<Case> const cases{
        {"all keys", "", "", true},
        {"generation not a number", "part1.cbt_generation", "7x", false},
        {"file id missing", "part1.file_id", "", false},
        {"chain id not a UUID", "part1.chain_id", "not-a-uuid", false},
        {"negative offset", "part1.offset", "-5", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto attrs = good;
        if (!c.key.empty()) {
            if (c.value.empty()) attrs.erase(c.key);
            else attrs[c.key] = c.value;
        }
        // A new disk and volume per case keep a parent learned in one case from showing up in the
        // next.
        Disk disk("/dev/sdz");
        Partition withVolume;
        withVolume.number = 1;
        withVolume.volume = std::make_shared<Volume>();
        Partition raw;
        raw.number = 2;
        disk.partitions = {withVolume, raw};
        // The partitions must be in the list before this call, because their parents are filled in
        // there.
        disk.setParent(parentImage(attrs));
        EXPECT_EQ(disk.parentImageId, UUID("66666666-6666-6666-6666-666666666666"));
        // The result is read through the disk's list because that holds copies: parentExtent is
        // set on the copy, not on the local raw.
        auto const& parent = disk.partitions[0].volume->snapshot.parent;
        ASSERT_EQ(parent.has_value(), c.volumeParent);
        if (parent) {
            EXPECT_EQ(parent->generation, 7u);
            EXPECT_EQ(parent->offset, 1048576u);
            EXPECT_EQ(parent->chainId, UUID("22222222-2222-2222-2222-222222222222"));
        }
        // Partition 2 must find its extent in every case, so bad keys of one partition do not cost
        // another its parent.
        ASSERT_TRUE(disk.partitions[1].parentExtent.has_value());
        EXPECT_EQ(*disk.partitions[1].parentExtent, std::make_pair(std::int64_t{9437184}, std::int64_t{4096}));
    }

    // An image without attributes: the id is still taken, no partition learns a parent.
    Disk disk("/dev/sdz");
    Partition p;
    p.number = 1;
    disk.partitions = {p};
    proto::storage::Image bare;
    *bare.mutable_id() = UUID("77777777-7777-7777-7777-777777777777");
    disk.setParent(bare);
    EXPECT_EQ(disk.parentImageId, UUID("77777777-7777-7777-7777-777777777777"));
    EXPECT_FALSE(disk.partitions[0].parentExtent);
}

TEST(LocalBackupAttributes, ColdBackupTypes) {
    struct Case {
        // Offset and size in bytes, in that order, as setParent stores them.
        std::optional<std::pair<std::int64_t, std::int64_t>> parent;
        Partition::BackupType expected;
    };
    std::vector<Case> const cases{
        {std::nullopt, Partition::BackupType::FullCold},
        {std::make_pair(std::int64_t{4096}, std::int64_t{8192}), Partition::BackupType::DifferentialCold},
        {std::make_pair(std::int64_t{4096}, std::int64_t{4096}), Partition::BackupType::FullCold},
        {std::make_pair(std::int64_t{0}, std::int64_t{8192}), Partition::BackupType::FullCold},
    };
    // The backup is differential only when the parent's offset and size both equal the partition's
    // 4096 and 8192. {4096, 4096} fails on size and {0, 8192} on offset, so both fall back to a
    // full cold backup, as does a missing parent.
    for (auto const& c : cases) {
        Partition p;
        p.offset = 4096;
        p.size = 8192;
        p.parentExtent = c.parent;
        p.discoverBackupType();
        EXPECT_EQ(p.backupType, c.expected);
        // This choice knows two names only, so a case expecting a third type needs its own string
        // here.
        EXPECT_EQ(to_string(p.backupType), c.expected == Partition::BackupType::FullCold ? "full_cold" : "differential_cold");
    }
    EXPECT_EQ(to_string(static_cast<Partition::BackupType>(9)), "none");
}

}  // namespace
}  // namespace zorv::localbackup
