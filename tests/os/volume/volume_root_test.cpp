// The volume probes on real loop devices: sgdisk's tables and where ext4 is mounted.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "os/volume.h"
#include "os/volume/loopdevice.h"
#include "tempdir.h"

namespace {

namespace volume = zorv::volume;
using volume::MBRTableType;

TEST(VolumeRootLoop, DevicesProbesAndMountPoints) {
    zorv::test::TempDir dir;
    zorv::test::LoopDevice loop(dir / "disk.img", 32 << 20);
    if (!loop.attached()) GTEST_SKIP() << loop.why();

    {
        volume::Device device(loop.path());
        EXPECT_EQ(device.mbrTableType(false), MBRTableType::NONE);
        EXPECT_FALSE(device.hasGPT(false));
    }
    auto gpt = zorv::runCommand(std::string("/usr/sbin/sgdisk"), "-n", "1:2048:+8M", loop.path());
    ASSERT_TRUE(gpt && gpt.value().second == 0) << (gpt ? gpt.value().first : "");
    {
        volume::Device device(loop.path());
        EXPECT_EQ(device.mbrTableType(false), MBRTableType::GPT);
        EXPECT_TRUE(device.hasGPT(false));   // every query reads the device again
        auto zap = zorv::runCommand(std::string("/usr/sbin/sgdisk"), "--zap-all", loop.path());
        ASSERT_TRUE(zap && zap.value().second == 0);
        EXPECT_FALSE(device.hasGPT(false));
        EXPECT_EQ(device.mbrTableType(false), MBRTableType::NONE);
    }

    EXPECT_TRUE(volume::enumMountPoints(loop.path()).empty());
    auto mkfs = zorv::runCommand(std::string("/usr/sbin/mkfs.ext4"), "-q", "-F", loop.path());
    ASSERT_TRUE(mkfs && mkfs.value().second == 0);
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    ASSERT_EQ(::mount(loop.path().c_str(), (dir / "a").c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount((dir / "a").c_str(), (dir / "b").c_str(), nullptr, MS_BIND, nullptr), 0);
    auto points = volume::enumMountPoints(loop.path());
    ::umount((dir / "b").c_str());
    ::umount((dir / "a").c_str());
    EXPECT_EQ(points, (std::vector<std::filesystem::path>{dir / "a", dir / "b"}));
}

} // namespace
