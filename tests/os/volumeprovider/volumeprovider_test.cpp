// Volume facts through libblkid on real file systems: label, type, derived id, size, sector size.

#include <cstdlib>

#include <gtest/gtest.h>

#include "os/command.h"
#include "os/volumeprovider_linux.h"
#include "os/volume/loopdevice.h"
#include "tempdir.h"

namespace zorv::volume {
namespace {

std::string blkidUuid(std::string const& device) {
    auto out = runCommand(std::string("/usr/sbin/blkid"), "-c", "/dev/null", "-o", "value", "-s", "UUID", device);
    std::string text = out ? out->first : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(VolumeProvider, FileExtentsAreNotAvailableHere) {
    VolumeProvider provider;
    auto r = provider.fileExtents("/dev/does-not-exist", "/no/such/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::UNIMPLEMENTED));
    EXPECT_STREQ(r.error().what(), "");
}

TEST(VolumeProvider, AnUnopenableDeviceRaisesTheOpenError) {
    test::TempDir dir;
    ::setenv("BLKID_FILE", (dir / "blkid.tab").c_str(), 1);
    VolumeProvider provider;
    auto missing = (dir / "missing").string();
    try {
        (void)provider.info(missing);
        ADD_FAILURE();
    } catch (Error const& e) {
        EXPECT_EQ(std::string(e.what()), "open(" + missing + ")");
    }
}

TEST(VolumeProvider, FactsOfRealFileSystems) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root for loop devices";
    test::TempDir dir;
    ::setenv("BLKID_FILE", (dir / "blkid.tab").c_str(), 1);
    struct Case {
        std::string name;
        std::vector<std::string> mkfs;  // the device is appended
        FSType type;
        std::string label;
    };
    std::vector<Case> cases{
        {"vfat", {"/usr/sbin/mkfs.vfat", "-n", "BOOTLBL"}, FSType::VFAT, "BOOTLBL"},
        {"xfs", {"/usr/sbin/mkfs.xfs", "-q", "-L", "xfslabel"}, FSType::XFS, "xfslabel"},
        {"ext4", {"/usr/sbin/mkfs.ext4", "-q", "-L", "rootfs"}, FSType::UNKNOWN, "rootfs"},
        {"none", {}, FSType::UNKNOWN, ""},
        {"none-again", {}, FSType::UNKNOWN, ""},
    };
    VolumeProvider provider;
    std::vector<std::unique_ptr<test::LoopDevice>> devices;
    std::vector<UUID> ids;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.mkfs.empty() && !std::filesystem::exists(c.mkfs[0])) GTEST_SKIP() << c.mkfs[0] << " missing";
        devices.push_back(std::make_unique<test::LoopDevice>(dir / (c.name + ".img"), 320u << 20));
        auto& dev = *devices.back();
        if (!dev.attached()) GTEST_SKIP() << dev.why();
        if (!c.mkfs.empty()) {
            std::vector<detail::CommandElement> args{{c.mkfs[0], true}};
            for (std::size_t i = 1; i < c.mkfs.size(); ++i) args.push_back({c.mkfs[i], false});
            args.push_back({dev.path(), false});
            auto made = detail::runCommand(args);
            ASSERT_TRUE(made && made->second == 0) << (made ? made->first : "");
        }
        int before = openDescriptors();
        auto info = provider.info(dev.path()).value();
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(info.fsType, c.type);
        EXPECT_EQ(info.label, c.label);
        EXPECT_EQ(info.size, std::int64_t(320) << 20);
        EXPECT_EQ(info.logicalSectorSize, 512);
        EXPECT_EQ(info.uuid, UUID::named(BlkidTagNamespace, blkidUuid(dev.path())));
        // The same text gives the same id on every call.
        EXPECT_EQ(provider.info(dev.path()).value().uuid, info.uuid);
        ids.push_back(info.uuid);
    }
    // Volumes without a UUID tag share the id of the empty text; the others differ.
    EXPECT_EQ(ids[3], ids[4]);
    EXPECT_EQ(ids[3], UUID::named(BlkidTagNamespace, ""));
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
}

}  // namespace
}  // namespace zorv::volume
