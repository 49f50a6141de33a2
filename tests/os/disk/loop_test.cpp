// Real block devices: libblkid cannot probe umockdev's fake nodes.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "os/command.h"
#include "os/disk_linux.h"
#include "tempdir.h"

namespace {

namespace disk = zorv::disk;

// A 16 MiB image with one partition, attached as a loop device.
class RootLoopDevice : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
        auto image = dir / "disk.img";
        std::filesystem::resize_file(dir.write("disk.img", ""), 16 << 20);
        auto parted = zorv::runCommand(std::string("/usr/sbin/parted"), "-s", image.string(),
                                       "mklabel", "msdos", "mkpart", "primary", "1MiB", "8MiB");
        if (!parted || parted.value().second != 0) GTEST_SKIP() << "parted failed";
        auto attach = zorv::runCommand(std::string("/usr/sbin/losetup"), "-f", "--show", "-P",
                                       image.string());
        if (!attach || attach.value().second != 0)
            GTEST_SKIP() << "no loop device: " << (attach ? attach.value().first : "");
        loop = attach.value().first;
        while (!loop.empty() && loop.back() == '\n') loop.pop_back();
        part = loop + "p1";
        // Partition scanning of loop devices depends on the kernel; some make no partition node.
        for (int i = 0; i < 50 && !std::filesystem::exists(part); ++i) ::usleep(20000);
        // Without udev the nodes may be missing although the table was read: ask partx.
        if (!std::filesystem::exists(part))
            (void)zorv::runCommand(std::string("/usr/bin/partx"), "-a", loop);
        for (int i = 0; i < 50 && !std::filesystem::exists(part); ++i) ::usleep(20000);
        hasPartition = std::filesystem::exists(part);
    }
    void TearDown() override {
        if (!loop.empty()) (void)zorv::runCommand(std::string("/usr/sbin/losetup"), "-d", loop);
    }

    zorv::test::TempDir dir;
    std::string loop, part;
    bool hasPartition = false;
};

TEST_F(RootLoopDevice, DevicePathFindsTheWholeDisk) {
    EXPECT_EQ(disk::devicePath(loop), loop);
    std::filesystem::create_symlink(loop, dir / "disk-link");
    EXPECT_EQ(disk::devicePath((dir / "disk-link").string()), loop);
    EXPECT_EQ(disk::devicePath("/dev/zorv-absent"), "/dev/zorv-absent");
    EXPECT_EQ(disk::devicePath(""), "");
    if (!hasPartition) GTEST_SKIP() << "this kernel made no partition device for " << loop;
    EXPECT_EQ(disk::devicePath(part), loop);
    std::filesystem::create_symlink(part, dir / "link");
    EXPECT_EQ(disk::devicePath((dir / "link").string()), loop);
}

TEST_F(RootLoopDevice, PartitionPathOfAWholeDiskEndingInADigit) {
    EXPECT_FALSE(disk::partitionPath(loop, 2));
    if (!hasPartition) {
        EXPECT_FALSE(disk::partitionPath(loop, 1));
        GTEST_SKIP() << "this kernel made no partition device for " << loop;
    }
    EXPECT_EQ(disk::partitionPath(loop, 1).value(), part);
}

TEST_F(RootLoopDevice, DeviceNumberFromBlkidWithoutDevText) {
    auto report = dir.write("report.json", "[{\"logicalname\":\"" + loop + "\",\"size\":16777216}]");
    auto script = dir.write("lshw", "#!/bin/sh\ncat '" + report.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto saved = disk::detail::sources();
    disk::detail::sources().lshwCandidates = {script};
    auto disks = disk::enumerateDeviceInfo();
    disk::detail::sources() = saved;
    struct stat st {};
    ASSERT_EQ(::stat(loop.c_str(), &st), 0);
    EXPECT_EQ(disks.value().at(loop).deviceNumber, static_cast<std::uint32_t>(st.st_rdev));
}

}  // namespace
