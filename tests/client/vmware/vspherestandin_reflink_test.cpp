// The vSphere stand-in on an xfs with reflinks, where a snapshot and a change-tracking copy are
// clones of the disk: the changed blocks it reports are still exactly the blocks whose bytes
// differ, though it reads only the blocks the clones no longer share. Needs root (loop device,
// mkfs.xfs, mount).

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vmware/vmwareclient.h"
#include "common/grpcpeer.h"
#include "common/vspherestandin.h"
#include "os/command.h"
#include "tempdir.h"

namespace fs = std::filesystem;
namespace vm = zorv::proto::vmware;
using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace {

constexpr std::int64_t kBlock = 64 * 1024, kMiB = 1024 * 1024, kSize = 32 * kMiB;

bool run(std::vector<std::string> const& args, std::string* out = nullptr) {
    std::vector<zorv::detail::CommandElement> elements{{args.at(0), true}};
    for (std::size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
    auto result = zorv::detail::runCommand(elements);
    if (!result || result->second != 0) return false;
    if (out) *out = result->first.substr(0, result->first.find('\n'));
    return true;
}

void writeAt(fs::path const& file, std::int64_t offset, std::string const& data) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

std::string readAt(fs::path const& file, std::int64_t offset, std::int64_t length) {
    std::string data(static_cast<std::size_t>(length), '\0');
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, data.data(), data.size(), offset), length);
    ::close(fd);
    return data;
}

class VSphereStandinReflinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists("/usr/sbin/mkfs.xfs")) GTEST_SKIP() << "needs root and mkfs.xfs";
        auto image = dir / "xfs.img";
        { std::ofstream(image).flush(); }
        fs::resize_file(image, 512 * kMiB);
        ASSERT_TRUE(run({"/usr/sbin/losetup", "-f", "--show", image.string()}, &device));
        ASSERT_TRUE(run({"/usr/sbin/mkfs.xfs", "-q", "-f", "-m", "reflink=1", device}));
        fs::create_directories(dir / "x");
        ASSERT_EQ(::mount(device.c_str(), (dir / "x").c_str(), "xfs", 0, nullptr), 0) << std::strerror(errno);
        mounted = true;
        // The stand-in's folder, datastore and tracking copies included, is made in TMPDIR.
        char const* old = std::getenv("TMPDIR");
        std::string const saved = old ? old : "";
        ::setenv("TMPDIR", (dir / "x").c_str(), 1);
        standin = std::make_unique<zorv::test::VSphereStandin>();
        if (saved.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", saved.c_str(), 1);

        fs::create_directories(disk().parent_path());
        std::string data(static_cast<std::size_t>(kSize), '\0');
        std::uint32_t x = 12345;
        for (auto& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        { std::ofstream(disk(), std::ios::binary) << data; }
        standin->addMachine({{"vm",
                              {{"name", "vm1"},
                               {"instance_id", {{"value", id}}},
                               {"moid", "vm-17"},
                               {"power_state", "POWERED_ON"},
                               {"disks",
                                {{{"path", "[ds1] vm1/a.vmdk"}, {"device_key", 2000}, {"disk_mode", "PERSISTENT"},
                                  {"capacity", kSize}}}}}},
                             {"tools_status", "STATUS_RUNNING"},
                             {"vmx", ""}});
        profile.set_server("vcenter.test");
        profile.set_user(zorv::test::VSphereStandin::kUser);
        profile.set_password(zorv::test::VSphereStandin::kPassword);
    }
    void TearDown() override {
        standin.reset();
        if (mounted) ::umount2((dir / "x").c_str(), MNT_DETACH);
        if (!device.empty()) run({"/usr/sbin/losetup", "-d", device});
    }

    fs::path disk() const { return standin->datastore() / "ds1" / "vm1" / "a.vmdk"; }

    vm::SnapshotResults snapshot(VMwareClient& c) {
        auto started = c.createSnapshotTask(zorv::UUID(id), "backup", "test", false);
        EXPECT_TRUE(started.has_value());
        auto done = c.waitForTask(started->task());
        EXPECT_TRUE(done.has_value() && done->state() == vm::QueryTaskResponse::TASK_SUCCESS);
        return done ? done->snapshot() : vm::SnapshotResults{};
    }

    zorv::test::ClientIdentity identity;
    zorv::test::TempDir dir;
    std::string device;
    bool mounted = false;
    std::unique_ptr<zorv::test::VSphereStandin> standin;
    std::string const id = to_string(zorv::UUID::random());
    vm::Profile profile;
};

TEST_F(VSphereStandinReflinkTest, ChangedBlocksOfClonesAreExactlyTheRewrittenOnes) {
    VMwareClient c(profile, {}, standin->channel());
    c.setPause([](std::chrono::seconds) {});
    auto tracking = c.setChangeTrackingTask(zorv::UUID(id), true);
    ASSERT_TRUE(tracking.has_value());
    ASSERT_TRUE(c.waitForTask(*tracking).has_value());
    auto const first = snapshot(c);
    ASSERT_EQ(first.vmdks_size(), 1);

    // A few bytes of the first block, a whole block in the middle, the last bytes of the disk,
    // and a block written again with the bytes it held: moved on the device, not changed.
    writeAt(disk(), 10, "changed");
    writeAt(disk(), 7 * kMiB, std::string(kBlock, 'm'));
    writeAt(disk(), kSize - 3, "end");
    writeAt(disk(), 20 * kMiB, readAt(disk(), 20 * kMiB, kBlock));
    auto const second = snapshot(c);
    ASSERT_EQ(second.vmdks_size(), 1);

    Extents got;
    for (auto it = c.listExtents(zorv::UUID(id), second.vmdks(0), first.vmdks(0).change_id(), second.id(), 0);
         it != VMwareExtentsIterator(); ++it)
        got.emplace_back(it->offset(), it->length());
    EXPECT_EQ(got, (Extents{{0, kBlock}, {7 * kMiB, kBlock}, {kSize - kBlock, kBlock}}));
}

}  // namespace
