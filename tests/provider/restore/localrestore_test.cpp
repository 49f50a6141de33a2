// Local restores onto loop devices over files in the test's directory: images from a real
// storage server on loopback, bytes compared with cmp, GPT repair by the real sgdisk; only
// lsblk's listing and the reboot are canned.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "client/storage/combofixture.h"
#include "client/storage/relay.h"
#include "os/log/log.h"
#include "provider/jobs/phaselist.h"
#include "provider/restore/restore.h"
#include "repository/recoverypointlockjournal.h"
#include "storage/backend/backend.h"
#include "restore.grpc.pb.h"
#include "provider/restore/restorefixture.h"
#include "service/jobservice.h"
#include "service/loopback.h"

namespace zorv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets a tunable of the job for one scope.
template <typename T>
class Setting {
public:
    Setting(T& setting, T value) : m_setting(setting), m_saved(setting) { m_setting = value; }
    ~Setting() { m_setting = m_saved; }
    Setting(Setting const&) = delete;
    Setting& operator=(Setting const&) = delete;

private:
    T& m_setting;
    T const m_saved;
};

// A sysfs tree of the test's own, laid out as the kernel's (dev/block/MAJ:MIN linking to the
// device's folder, partitions as subfolders), describing real devices as the test says.
class SysfsTree {
public:
    explicit SysfsTree(fs::path root) : m_root(std::move(root)), m_use(LocalRestoreJob::sysfsRoot(), m_root) {
        fs::create_directories(m_root / "dev" / "block");
    }

    // The disk under its real device number, with these holders; returns its folder.
    fs::path disk(std::string const& device, std::vector<std::string> const& holders = {}) {
        struct stat st {};
        EXPECT_EQ(::stat(device.c_str(), &st), 0) << device;
        return add(m_root / "devices" / "virtual" / "block" / fs::path(device).filename(), st.st_rdev,
                   holders, false);
    }
    fs::path partition(fs::path const& disk, dev_t number, std::vector<std::string> const& holders = {}) {
        return add(disk / (disk.filename().string() + "p1"), number, holders, true);
    }
    // Links another device number (the one under "/", say) to a described folder.
    void alias(dev_t number, fs::path const& folder) { link(number, folder); }

private:
    fs::path add(fs::path const& dir, dev_t number, std::vector<std::string> const& holders, bool partition) {
        fs::create_directories(dir / "holders");
        for (auto const& holder : holders) {
            auto held = m_root / "devices" / "virtual" / "block" / holder;
            fs::create_directories(held);
            fs::create_directory_symlink(held, dir / "holders" / holder);
        }
        std::ofstream(dir / "dev") << major(number) << ':' << minor(number) << '\n';
        if (partition) std::ofstream(dir / "partition") << "1\n";
        link(number, dir);
        return dir;
    }
    void link(dev_t number, fs::path const& dir) {
        auto name = std::to_string(major(number)) + ":" + std::to_string(minor(number));
        fs::create_directory_symlink(fs::relative(dir, m_root / "dev" / "block"), m_root / "dev" / "block" / name);
    }

    fs::path m_root;
    Setting<fs::path> m_use;
};

class LocalRestoreRoot : public RestoreFixture {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for loop devices";
        RestoreFixture::SetUp();
    }

    std::unique_ptr<LoopDevice> disk(std::string const& name, std::uintmax_t size) {
        auto loop = std::make_unique<LoopDevice>(dir / name, size);
        if (!loop->attached()) ADD_FAILURE() << loop->why();
        return loop;
    }

    // A tmpfs of `size` (mount's form, "4m") in the test's folder, unmounted at the end: a disk
    // whose backing file runs out of room, or that cannot punch holes itself.
    struct Tmpfs {
        fs::path path;
        ~Tmpfs() { ::umount2(path.c_str(), MNT_DETACH); }
    };
    std::unique_ptr<Tmpfs> tmpfs(std::string const& name, std::string const& size) {
        auto const path = dir / name;
        fs::create_directories(path);
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            ADD_FAILURE() << "mount tmpfs on " << path << ": " << std::strerror(errno);
            return nullptr;
        }
        // Made in place: a temporary copy would unmount it on its way out.
        return std::unique_ptr<Tmpfs>(new Tmpfs{path});
    }

    std::shared_ptr<LocalRestoreJob> run(proto::restore::StartRequest const& r) {
        auto job = std::make_shared<LocalRestoreJob>(r, proto::job::UpdateConfig());
        job->executeInCurrentThread();
        return job;
    }

    static std::vector<proto::Error> withCode(Job const& job, proto::errc code) {
        std::vector<proto::Error> found;
        for (auto const& d : job.diagnosticsCopy())
            if (d.code() == static_cast<int>(code)) found.push_back(d);
        return found;
    }
    static std::string lastError(Job const& job) {
        auto all = job.diagnosticsCopy();
        return all.empty() ? std::string() : all.back().DebugString();
    }

    // An 8 MiB GPT disk image with one partition full of data.
    std::string gptImage() {
        auto file = dir / "gpt.img";
        { std::ofstream(file, std::ios::binary) << std::string(8 << 20, '\0'); }
        auto made = runCommand(std::string("/usr/sbin/sgdisk"), "-n", "1:2048:+6M", file.string());
        EXPECT_TRUE(made && made.value().second == 0);
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(1 << 20);
        auto data = pattern(6 << 20, 9);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
        f.close();
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::string lastSector(std::string const& device) {
        int fd = ::open(device.c_str(), O_RDONLY);
        std::string sector(512, '\0');
        off_t size = ::lseek(fd, 0, SEEK_END);
        EXPECT_EQ(::pread(fd, sector.data(), 512, size - 512), 512);
        ::close(fd);
        return sector;
    }

    CannedCommands commands;
};

TEST_F(LocalRestoreRoot, NamedAndAutoAssignedDisksGetTheirImagesAndGptIsRepaired) {
    auto gpt = gptImage();
    UUID const first = writeImage("first", static_cast<long>(gpt.size()), {{0, gpt}});
    // Gaps at the start, between the ranges and at the end: never sent by the reader.
    long const size = 4 << 20;
    UUID const second = writeImage("second", size, {{kBlock, pattern(3 * kBlock, 1)},
                                                     {10 * kBlock, pattern(kBlock, 2)},
                                                     {20 * kBlock, pattern(5 * kBlock, 3)}});
    UUID const point = makePoint({first, second});

    auto named = disk("named.img", 16 << 20);      // empty, but named for the first image
    auto used = disk("used.img", 8 << 20);         // carries an MBR: not empty
    auto target = disk("target.img", 8 << 20);     // old bytes everywhere, no signature
    if (!named->attached() || !used->attached() || !target->attached()) return;
    auto mbr = runCommand(std::string("/usr/sbin/parted"), "-s", used->path(), "mklabel", "msdos");
    ASSERT_TRUE(mbr && mbr.value().second == 0);
    fill(target->file(), '\xAB');
    // lsblk may list a disk that has no node here (it reads sysfs): left out, never fatal.
    commands.disks({named->path(), used->path(), (dir / "no-such-disk").string(), target->path()},
                   "part " + named->path() + "p1\nrom /dev/sr0\n");

    auto job = run(request(point, {{to_string(first), named->path()}}));
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
    auto const& disks = job->request().local().disks();
    EXPECT_EQ(disks.at(to_string(first)), named->path());
    EXPECT_EQ(disks.at(to_string(second)), target->path());
    EXPECT_EQ(commands.count("/usr/bin/lsblk"), 1);
    EXPECT_EQ(commands.count("/usr/bin/systemctl"), 0);

    // Every byte of the second image, zeros included, and nothing after it was touched.
    EXPECT_TRUE(same((dir / "second").string(), target->path(), size));
    std::ifstream tail(target->file(), std::ios::binary);
    tail.seekg(size);
    std::string rest(std::istreambuf_iterator<char>(tail), {});
    EXPECT_EQ(rest, std::string((8 << 20) - size, '\xAB'));

    // The partition's data as it was; the backup header now at the end of the larger disk.
    EXPECT_TRUE(same((dir / "first").string(), named->path(), 6 << 20, 1 << 20));
    EXPECT_EQ(lastSector(named->path()).substr(0, 8), "EFI PART");
    auto verify = runCommand(std::string("/usr/sbin/sgdisk"), "-v", named->path());
    ASSERT_TRUE(verify);
    EXPECT_NE(verify.value().first.find("No problems found"), std::string::npos)
        << verify.value().first;

    proto::job::Job message = job->toMessage();
    ASSERT_TRUE(message.has_restore());
    EXPECT_EQ(UUID(message.restore().recovery_point_id()), point);
    std::vector<int> phases;
    for (auto const& p : message.restore().phases()) phases.push_back(p.phase_case());
    EXPECT_EQ(phases, (std::vector<int>{proto::job::Restore::Phase::kCopy,
                                        proto::job::Restore::Phase::kBootRepair,
                                        proto::job::Restore::Phase::kCleanup}));
    auto const& copy = message.restore().phases(0).copy();
    EXPECT_EQ(copy.total_bytes(), static_cast<std::int64_t>(gpt.size()) + size);
    EXPECT_EQ(copy.bytes_processed(), copy.total_bytes());
}

TEST_F(LocalRestoreRoot, RebootOnlyWithPowerOn) {
    UUID const image = writeImage("image", 1 << 20, {{0, pattern(1 << 20, 4)}});
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", 1 << 20);
    if (!loop->attached()) return;
    commands.disks({});
    auto saved = LocalRestoreJob::rebootDelay();
    LocalRestoreJob::rebootDelay() = 200ms;
    for (bool powerOn : {false, true}) {
        SCOPED_TRACE(powerOn);
        auto r = request(point, {{to_string(image), loop->path()}});
        r.set_power_on(powerOn);
        auto job = run(r);
        EXPECT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
        // The job has ended before the reboot runs; dropping it waits for the reboot.
        EXPECT_EQ(commands.count("/usr/bin/systemctl"), 0);
        job.reset();
        EXPECT_EQ(commands.count("/usr/bin/systemctl"), powerOn ? 1 : 0);
    }
    LocalRestoreJob::rebootDelay() = saved;
    auto calls = commands.calls();
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"/usr/bin/systemctl", "reboot"}));
}

TEST_F(LocalRestoreRoot, OnlyDisksThatHoldNothingCountAsEmpty) {
    struct Case {
        char const* name;
        std::vector<std::string> make;   // program and arguments; "@" is the device
        bool empty;
    };
    Case const cases[] = {
        {"zeros", {}, true},
        {"mbr", {"/usr/sbin/parted", "-s", "@", "mklabel", "msdos"}, false},
        {"gpt", {"/usr/sbin/sgdisk", "-o", "@"}, false},
        {"ext4", {"/usr/sbin/mkfs.ext4", "-q", "-F", "@"}, false},
        {"swap", {"/usr/sbin/mkswap", "@"}, false},
    };
    std::vector<std::unique_ptr<LoopDevice>> loops;
    std::vector<std::string> paths, expected;
    for (auto const& c : cases) {
        loops.push_back(disk(std::string(c.name) + ".img", 8 << 20));
        if (!loops.back()->attached()) return;
        if (!c.make.empty()) {
            std::vector<detail::CommandElement> argv;
            for (auto const& a : c.make) argv.push_back({a == "@" ? loops.back()->path() : a, argv.empty()});
            auto made = detail::runCommand(argv);
            ASSERT_TRUE(made && made.value().second == 0) << c.name;
        }
        paths.push_back(loops.back()->path());
        if (c.empty) expected.push_back(loops.back()->path());
    }
    // A disk with a mounted file system is taken by blkid already; one whose partition is
    // mounted is not empty either.
    auto mounted = disk("mounted.img", 16 << 20);
    if (!mounted->attached()) return;
    ASSERT_TRUE(runCommand(std::string("/usr/sbin/sgdisk"), "-n", "1:2048:+8M", mounted->path()));
    mounted->detach();
    mounted = disk("mounted.img", 16 << 20);
    if (!mounted->attached() || !mounted->addPartitions(1)) GTEST_SKIP() << "no partition nodes";
    auto part = mounted->path() + "p1";
    ASSERT_TRUE(runCommand(std::string("/usr/sbin/mkfs.ext4"), "-q", "-F", part));
    std::filesystem::create_directories(dir / "mnt");
    ASSERT_EQ(::mount(part.c_str(), (dir / "mnt").c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    paths.push_back(mounted->path());

    commands.disks(paths);
    LocalRestoreJob job(request(UUID::random()), {});
    auto empty = job.getEmptyBlockDevices();
    ::umount((dir / "mnt").c_str());
    EXPECT_EQ(empty, expected);

    // The job also fails when lsblk does, before anything is written.
    commands.lsblkFails();
    try {
        (void)job.getEmptyBlockDevices();
        ADD_FAILURE() << "a failing lsblk was taken for an answer";
    } catch (Error const& e) {
        EXPECT_NE(std::string(e.what()).find("Unable to run lsblk"), std::string::npos);
    }
}

// What the kernel says of a disk that blkid finds empty: held by device-mapper or RAID (as a
// whole or through a partition), under the root file system, or not described at all; each
// leaves the list, a plain disk beside it stays.
TEST_F(LocalRestoreRoot, HeldDisksAndTheRootDiskAreNotEmpty) {
    auto subject = disk("subject.img", 1 << 20);
    auto plain = disk("plain.img", 1 << 20);
    if (!subject->attached() || !plain->attached()) return;
    struct stat rootStat {};
    ASSERT_EQ(::stat("/", &rootStat), 0);

    enum class Root { Elsewhere, OnDisk, OnPartition };
    struct Case {
        char const* name;
        bool described;
        std::vector<std::string> diskHolders;
        bool partition;
        std::vector<std::string> partitionHolders;
        Root root;
        bool empty;
    };
    Case const cases[] = {
        {"nothing holds it", true, {}, true, {}, Root::Elsewhere, true},
        {"held as a whole (device-mapper)", true, {"dm-0"}, false, {}, Root::Elsewhere, false},
        {"its partition held (RAID member)", true, {}, true, {"md127"}, Root::Elsewhere, false},
        {"holds the root file system", true, {}, false, {}, Root::OnDisk, false},
        {"its partition holds the root file system", true, {}, true, {}, Root::OnPartition, false},
        {"not described by the kernel", false, {}, false, {}, Root::Elsewhere, false},
    };
    commands.disks({subject->path(), plain->path()});
    LocalRestoreJob job(request(UUID::random()), {});
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree sysfs(dir / ("sys-" + std::to_string(n++)));
        sysfs.disk(plain->path());
        if (c.described) {
            auto folder = sysfs.disk(subject->path(), c.diskHolders);
            std::optional<fs::path> part;
            if (c.partition) part = sysfs.partition(folder, makedev(259, 40000 + n), c.partitionHolders);
            if (c.root == Root::OnDisk) sysfs.alias(rootStat.st_dev, folder);
            if (c.root == Root::OnPartition) sysfs.alias(rootStat.st_dev, *part);
        }
        std::vector<std::string> expected;
        if (c.empty) expected.push_back(subject->path());
        expected.push_back(plain->path());
        EXPECT_EQ(job.getEmptyBlockDevices(), expected);
    }
}

// The 64 KiB blocks of a file that hold no data (holes, or blocks the file system keeps as
// unwritten), from its first `length` bytes.
std::vector<bool> holes(fs::path const& file, long length, long block) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    // Cached pages of unwritten blocks would count as data.
    EXPECT_EQ(::fdatasync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    std::vector<bool> found;
    for (long at = 0; at < length; at += block) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        found.push_back(data < 0 ? errno == ENXIO : data >= std::min(length, at + block));
    }
    ::close(fd);
    return found;
}

// Zeros inside the data, over a used disk: whole aligned zero blocks are zeroed by the device
// (on a loop device over an ext4 file they leave no data in the file), shorter or misaligned
// stretches of zeros are written, and the disk is the image byte for byte whatever the
// layout: ragged ends, ranges never sent beside zero blocks, zero runs across the writers'
// chunks and segments. Over tmpfs, which cannot zero a range itself, the same bytes.
TEST_F(LocalRestoreRoot, ZeroBlocksInTheDataLeaveTheImageOnAUsedDisk) {
    auto const z = std::string(kBlock, '\0');
    struct Case {
        char const* name;
        long size;
        std::vector<ImageRange> ranges;
        // Aligned zero blocks inside the ranges (or never sent), which the device zeroes.
        std::vector<long> zeroBlocks;
    };
    auto withZeros = [&](std::string data, std::vector<std::pair<long, long>> const& zeros) {
        for (auto const& [at, length] : zeros) data.replace(static_cast<std::size_t>(at), static_cast<std::size_t>(length), std::string(static_cast<std::size_t>(length), '\0'));
        return data;
    };
    long const mib = 1 << 20;
    std::vector<Case> const cases{
        {"zero blocks among data, ragged end", 9 * mib + 1000,
         {{0, withZeros(pattern(9 * mib + 1000, 21), {{kBlock, kBlock}, {3 * kBlock, 2 * kBlock}, {9 * mib - kBlock, kBlock}})}},
         {1, 3, 4, 9 * 16 - 1}},
        {"a zero run over a chunk's and a segment's edge, zeros up to the ragged end", 9 * mib + 512,
         {{0, withZeros(pattern(9 * mib + 512, 22), {{4 * mib - 2 * kBlock, 4 * kBlock}, {9 * mib - kBlock, kBlock + 512}})}},
         {62, 63, 64, 65, 9 * 16 - 1}},
        {"zeros shorter than a block or off its alignment are data", 8 * mib,
         {{0, withZeros(pattern(8 * mib, 23), {{4096, 4096}, {kBlock + kBlock / 2, kBlock}, {5 * kBlock, kBlock - 512}})}},
         {}},
        {"ranges never sent beside zero blocks", 12 * mib,
         {{kBlock, withZeros(pattern(3 * mib, 24), {{0, kBlock}, {3 * mib - kBlock, kBlock}})},
          {5 * mib, withZeros(pattern(2 * mib, 25), {{kBlock, 2 * kBlock}})},
          {8 * mib, z + z}},
         {1, 16 * 4 - 1 + 1, 5 * 16 + 1, 5 * 16 + 2, 8 * 16, 8 * 16 + 1}},
    };
    auto const ramfs = tmpfs("tmpfs", "64m");
    ASSERT_TRUE(ramfs);
    commands.disks({});
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        UUID const image = writeImage("image" + std::to_string(n), c.size, c.ranges);
        UUID const point = makePoint({image});
        for (bool const onTmpfs : {false, true}) {
            SCOPED_TRACE(onTmpfs ? "over tmpfs" : "over ext4");
            auto const name = std::string(onTmpfs ? "tmpfs/" : "") + "disk" + std::to_string(n) + ".img";
            auto loop = disk(name, static_cast<std::uintmax_t>((c.size + mib) / mib * mib));
            if (!loop->attached()) return;
            fill(loop->file(), '\x77');
            auto job = run(request(point, {{to_string(image), loop->path()}}));
            ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
            EXPECT_TRUE(same((dir / ("image" + std::to_string(n))).string(), loop->path(), c.size));
            if (onTmpfs) continue;
            // The listed blocks zeroed by the device, every block with a byte of data written.
            auto const found = holes(loop->file(), c.size, kBlock);
            for (long block : c.zeroBlocks) EXPECT_TRUE(found.at(static_cast<std::size_t>(block))) << block;
            std::ifstream in(dir / ("image" + std::to_string(n)), std::ios::binary);
            std::string const bytes(std::istreambuf_iterator<char>(in), {});
            for (std::size_t block = 0; block < found.size(); ++block) {
                auto const at = block * kBlock;
                bool const data = bytes.find_first_not_of('\0', at) < std::min(bytes.size(), at + kBlock);
                EXPECT_TRUE(!data || !found[block]) << block;
            }
        }
        ++n;
    }
}

// The disk below runs out of room (the tmpfs under its backing file is full): in the device's
// flush at the end, after every write went out without error; in the middle of the data; or
// while the device zeroes a range the image never sent. Each way the restore fails, the error
// names the device and, for a write, the range that did not reach the disk, and the image does
// not count as restored: nothing after the copy runs.
TEST_F(LocalRestoreRoot, ADiskRunningOutOfRoomFailsTheRestoreAndSaysWhere) {
    struct Case {
        char const* name;
        long size;
        std::vector<ImageRange> ranges;
        char const* room;   // the tmpfs's size, in mount's form
        std::uintmax_t diskSize;
        int streams;
        char const* message;
        // The range named: offset and length; {-1, -1}: any, {0, 0}: none.
        std::pair<long, long> range;
    };
    long const mib = 1 << 20;
    std::vector<Case> const cases{
        // Room for the first 4 MiB (written around the page cache); the last sector goes
        // through the page cache and finds no room when it is flushed.
        {"the final flush", 4 * mib + 512, {{0, pattern(4 * mib + 512, 13)}}, "4m", 4 * mib + 4096, 4,
         "Unable to flush the disk device.", {0, 0}},
        {"a write mid-image", 16 * mib, {{0, pattern(16 * mib, 26)}}, "6m", 16 * mib, 4,
         "Unable to write to the disk device.", {-1, -1}},
        // On one stream the gap after the data is one range; the device writes its zeros
        // into the tmpfs, which cannot zero a range itself.
        {"zeroing a gap", 16 * mib, {{0, pattern(2 * mib, 27)}}, "6m", 16 * mib, 1,
         "Unable to write to the disk device.", {2 * mib, 14 * mib}},
    };
    commands.disks({});
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = "small" + std::to_string(n);
        UUID const image = writeImage("image" + std::to_string(n++), c.size, c.ranges);
        UUID const point = makePoint({image});
        auto const small = tmpfs(folder, c.room);
        ASSERT_TRUE(small);
        auto loop = disk(folder + "/disk.img", c.diskSize);
        if (!loop->attached()) return;
        auto const before = commands.count("/usr/sbin/sgdisk");

        Setting<int> streams(LocalRestoreJob::readStreams(), c.streams);
        auto job = run(request(point, {{to_string(image), loop->path()}}));
        ASSERT_EQ(job->state(), Job::FAILED);
        auto failures = withCode(*job, proto::errors::UNABLE_TO_WRITE_TO_DISK_DEVICE);
        ASSERT_FALSE(failures.empty()) << lastError(*job);
        auto const& failure = failures.back();
        auto const text = failure.DebugString();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find(loop->path()), std::string::npos) << text;
        auto const& details = failure.details();
        if (c.range.first >= 0 && c.range.second > 0) {
            EXPECT_EQ(details.count("offset") ? details.at("offset") : "", std::to_string(c.range.first)) << text;
            EXPECT_EQ(details.count("length") ? details.at("length") : "", std::to_string(c.range.second)) << text;
        } else if (c.range.first < 0) {
            EXPECT_TRUE(details.count("offset") && details.count("length")) << text;
        }
        EXPECT_EQ(commands.count("/usr/sbin/sgdisk") - before, 0);
        auto message = job->toMessage();
        ASSERT_EQ(message.restore().phases_size(), 1);
        EXPECT_TRUE(message.restore().phases(0).has_copy());
    }
}

// A range to be zeroed holds a page of the disk's cache that the kernel cannot drop (written
// by someone else and not yet written back): the device refuses to zero it (EBUSY), and the
// writer writes the zeros instead, in the gaps between the data and in the zero blocks inside
// it. The disk is the image byte for byte, through the device and in its backing file.
TEST_F(LocalRestoreRoot, ZeroingARangeWithADirtyCachedPageWritesTheZeros) {
    long const mib = 1 << 20;
    long const size = 8 * mib;
    auto data = pattern(3 * mib, 28);
    // A zero block inside the data: zeroed by the device like a gap.
    data.replace(static_cast<std::size_t>(mib), static_cast<std::size_t>(kBlock), std::string(kBlock, '\0'));
    UUID const image = writeImage("image", size, {{0, data}, {5 * mib, pattern(mib, 29)}});
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", static_cast<std::uintmax_t>(size));
    if (!loop->attached()) return;
    fill(loop->file(), '\x77');
    commands.disks({});

    // Dirty pages in the device's cache, in the zero block and in the gap [3 MiB, 5 MiB); the
    // descriptor stays open so that closing it does not write them back.
    int fd = ::open(loop->path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string const page(4096, '\x55');
    for (long at : {mib + 8192, 4 * mib})
        ASSERT_EQ(::pwrite(fd, page.data(), page.size(), at), static_cast<ssize_t>(page.size()));

    auto job = run(request(point, {{to_string(image), loop->path()}}));
    ::close(fd);
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
    EXPECT_TRUE(same((dir / "image").string(), loop->path(), size));
    EXPECT_TRUE(same((dir / "image").string(), loop->file().string(), size));
}

// A device with larger sectors than the writer's alignment refuses its direct writes (EINVAL);
// the writer goes on through the page cache and the disk gets every byte.
TEST_F(LocalRestoreRoot, DirectWritesTheDeviceRefusesGoThroughThePageCache) {
    long const size = (1 << 20) + 512;
    UUID const image = writeImage("image", size, {{0, pattern(static_cast<std::size_t>(size), 14)}});
    UUID const point = makePoint({image});
    auto loop = disk("4k.img", 2 << 20);
    if (!loop->attached()) return;
    ASSERT_TRUE(runCommand(std::string("/usr/sbin/losetup"), "--sector-size", "4096", loop->path()));
    int sector = 0;
    {
        int fd = ::open(loop->path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::ioctl(fd, BLKSSZGET, &sector), 0);
        ::close(fd);
    }
    if (sector != 4096) GTEST_SKIP() << "loop devices here keep 512-byte sectors";
    commands.disks({});

    Setting<std::int64_t> align(LocalRestoreJob::directWriteAlignment(), 512);
    auto job = run(request(point, {{to_string(image), loop->path()}}));
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
    EXPECT_TRUE(same((dir / "image").string(), loop->path(), size));
}

// sgdisk failing leaves the restored disk as it is: the failure is logged and reported to the
// crash service with the device, and the job goes on to succeed.
TEST_F(LocalRestoreRoot, AFailedGptRepairIsReportedAndTheRestoreStands) {
    auto gpt = gptImage();
    UUID const image = writeImage("gpt", static_cast<long>(gpt.size()), {{0, gpt}});
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", 16 << 20);
    if (!loop->attached()) return;
    commands.disks({});
    commands.exits("/usr/sbin/sgdisk", 2);

    std::mutex postedMutex;
    std::vector<std::pair<std::string, log::TagMap>> posted;
    auto const savedPoster = log::s_poster;
    log::s_poster = [&](std::string message, log::TagMap const& tags, sentry::StackTrace const&) {
        std::lock_guard lock(postedMutex);
        posted.emplace_back(std::move(message), tags);
    };
    std::shared_ptr<LocalRestoreJob> job;
    std::string logged;
    {
        LogCapture capture;
        job = run(request(point, {{to_string(image), loop->path()}}));
        logged = capture.text();
    }
    log::s_poster = savedPoster;

    ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
    auto calls = commands.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        std::vector<std::string>{"/usr/sbin/sgdisk", "--move-second-header", loop->path()}),
              calls.end());
    auto line = logged.find("Failed to move GPT backup information");
    ASSERT_NE(line, std::string::npos) << logged;
    EXPECT_NE(logged.find("device:" + loop->path(), line), std::string::npos) << logged;
    EXPECT_NE(logged.find("job_id:" + to_string(job->id()), line), std::string::npos) << logged;
    std::lock_guard lock(postedMutex);
    auto report = std::find_if(posted.begin(), posted.end(),
                               [](auto const& p) { return p.first == "Failed to move GPT backup information"; });
    ASSERT_NE(report, posted.end());
    EXPECT_EQ(report->second["device"], loop->path());
    EXPECT_EQ(report->second["job_id"], to_string(job->id()));

    // The image's bytes as they were; the backup header still where the image had it.
    EXPECT_TRUE(same((dir / "gpt").string(), loop->path(), static_cast<long>(gpt.size())));
    EXPECT_NE(lastSector(loop->path()).substr(0, 8), "EFI PART");
}

// sgdisk moves the backup GPT only where there is something to move: a disk as large as its
// image, its backup tables intact, keeps its bytes as they came; a larger disk, or a damaged
// backup header, is handed to sgdisk. Every way the disk ends up with valid tables.
TEST_F(LocalRestoreRoot, TheBackupGptIsMovedOnlyWhenItIsNotInPlace) {
    struct Case {
        char const* name;
        std::uintmax_t diskSize;
        bool damageBackup;
        bool sgdiskRuns;
    };
    for (auto const& c : {Case{"same size, intact", 8 << 20, false, false},
                          Case{"larger disk", 16 << 20, false, true},
                          Case{"same size, damaged backup header", 8 << 20, true, true}}) {
        SCOPED_TRACE(c.name);
        auto gpt = gptImage();
        // The backup header's checksum no longer holds.
        if (c.damageBackup) gpt[gpt.size() - 512 + 40] ^= 0x55;
        std::string const name = std::string("gpt-") + (c.diskSize > gpt.size() ? "large" : "same") +
                                 (c.damageBackup ? "-damaged" : "");
        UUID const image = writeImage(name, static_cast<long>(gpt.size()), {{0, gpt}});
        UUID const point = makePoint({image});
        auto loop = disk(name + ".img", c.diskSize);
        if (!loop->attached()) return;
        commands.disks({});
        auto const before = commands.count("/usr/sbin/sgdisk");

        auto job = run(request(point, {{to_string(image), loop->path()}}));
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
        EXPECT_EQ(commands.count("/usr/sbin/sgdisk") - before, c.sgdiskRuns ? 1 : 0);
        if (!c.sgdiskRuns) {
            EXPECT_TRUE(same((dir / name).string(), loop->path(), static_cast<long>(gpt.size())));
        } else {
            // The partition's data as it was, whatever sgdisk rewrote around it.
            EXPECT_TRUE(same((dir / name).string(), loop->path(), 6 << 20, 1 << 20));
        }
        EXPECT_EQ(lastSector(loop->path()).substr(0, 8), "EFI PART");
        auto verify = runCommand(std::string("/usr/sbin/sgdisk"), "-v", loop->path());
        ASSERT_TRUE(verify);
        EXPECT_NE(verify.value().first.find("No problems found"), std::string::npos) << verify.value().first;
    }
}

// Refusals come before any byte is written: the disks keep their old bytes.
TEST_F(LocalRestoreRoot, TargetsAreCheckedBeforeAnyWrite) {
    UUID const a = writeImage("a", 2 << 20, {{0, pattern(2 << 20, 5)}});
    UUID const b = writeImage("b", 2 << 20, {{0, pattern(2 << 20, 6)}});
    UUID const point = makePoint({a, b});
    auto one = disk("one.img", 4 << 20);
    auto two = disk("two.img", 4 << 20);
    auto small = disk("small.img", 1 << 20);
    auto parted = disk("parted.img", 8 << 20);
    if (!one->attached() || !two->attached() || !small->attached() || !parted->attached()) return;
    ASSERT_TRUE(runCommand(std::string("/usr/sbin/sgdisk"), "-n", "1:2048:+4M", parted->path()));
    parted->detach();
    parted = disk("parted.img", 8 << 20);
    if (!parted->attached() || !parted->addPartitions(1)) GTEST_SKIP() << "no partition nodes";
    auto part = parted->path() + "p1";
    ASSERT_TRUE(runCommand(std::string("/usr/sbin/mkfs.ext4"), "-q", "-F", part));
    std::filesystem::create_directories(dir / "mnt");
    for (auto* loop : {one.get(), two.get(), small.get()}) fill(loop->file(), '\x5A');
    auto notABlockDevice = dir.write("plain-file", std::string(4 << 20, 'z')).string();

    struct Case {
        char const* name;
        std::map<std::string, std::string> disks;
        std::vector<std::string> lsblk;
        proto::errc code;
        std::string path;   // named in the error
    };
    std::string const sa = to_string(a), sb = to_string(b);
    std::vector<Case> const cases = {
        {"no empty disk for the second image", {}, {one->path()}, proto::errors::NO_DISKS, ""},
        {"named device leaves the list", {{sa, one->path()}}, {one->path()}, proto::errors::NO_DISKS, ""},
        {"two images on one device", {{sa, one->path()}, {sb, one->path()}}, {},
         proto::errors::BAD_PARAMETER, one->path()},
        {"device smaller than its image", {{sa, one->path()}, {sb, small->path()}}, {},
         proto::errors::BAD_PARAMETER, small->path()},
        {"a file is no disk", {{sa, one->path()}, {sb, notABlockDevice}}, {},
         proto::errors::BAD_PARAMETER, notABlockDevice},
        {"a partition is no disk", {{sa, one->path()}, {sb, part}}, {},
         proto::errors::BAD_PARAMETER, part},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        commands.disks(c.lsblk);
        auto job = run(request(point, c.disks));
        ASSERT_EQ(job->state(), Job::FAILED);
        auto failures = withCode(*job, c.code);
        ASSERT_FALSE(failures.empty()) << lastError(*job);
        if (!c.path.empty()) {
            EXPECT_NE(failures.back().DebugString().find(c.path), std::string::npos);
        }
        for (auto* loop : {one.get(), two.get()}) {
            std::ifstream in(loop->file(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4 << 20, '\x5A'));
        }
    }

    // A disk whose partition is mounted is claimed: the open fails naming it.
    ASSERT_EQ(::mount(part.c_str(), (dir / "mnt").c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    commands.disks({});
    auto job = run(request(point, {{sa, two->path()}, {sb, parted->path()}}));
    ::umount((dir / "mnt").c_str());
    ASSERT_EQ(job->state(), Job::FAILED);
    auto text = lastError(*job);
    EXPECT_NE(text.find("Unable to open the disk device"), std::string::npos) << text;
    EXPECT_NE(text.find(parted->path()), std::string::npos) << text;
    std::ifstream in(two->file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4 << 20, '\x5A'));
}

TEST_F(LocalRestoreRoot, BadBlocksAreWarnedAboutAndStillWritten) {
    StreamWriter::BadBlocks bad;
    auto* block = bad.Add();
    block->set_offset(2 * kBlock);
    block->set_length(kBlock);
    UUID const image = writeImage("image", 8 * kBlock, {{0, pattern(8 * kBlock, 7)}}, bad);
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", 1 << 20);
    if (!loop->attached()) return;
    commands.disks({});
    auto job = run(request(point, {{to_string(image), loop->path()}}));
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
    auto warnings = withCode(*job, proto::errors::DATA_CORRUPTION);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].severity(), proto::Error::SEV_WARNING);
    auto text = warnings[0].DebugString();
    EXPECT_NE(text.find(to_string(image)), std::string::npos) << text;
    EXPECT_NE(text.find("offset"), std::string::npos) << text;
    EXPECT_TRUE(same((dir / "image").string(), loop->path(), 8 * kBlock));
}

// The segments of an image read on connections of their own, which drop one at a time in the
// middle of the copy: each reader opens its call again where it stopped and the disk is the
// image byte for byte, from a server that cuts a MiB a packet and from an older one that cuts
// 64 KiB. Without a retry left, the first drop fails the restore with the lost connection.
TEST_F(LocalRestoreRoot, SegmentConnectionsDroppedOneAtATimeStillGiveTheImage) {
    long const size = 32 << 20;
    UUID const image = writeImage("image", size, {{0, pattern(13 << 20, 3)},
                                                  {15 << 20, pattern(17 << 20, 4)}});
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", size);
    if (!loop->attached()) return;
    commands.disks({});
    auto const streams = LocalRestoreJob::readStreams();
    auto const retries = StartupConfig::instance()->networkRetryCount;
    LocalRestoreJob::readStreams() = 4;
    for (std::int64_t packet : {std::int64_t{1} << 20, std::int64_t{65536}}) {
        SCOPED_TRACE(packet);
        server->setReadPacketBytes(packet);
        fill(loop->file(), '\x77');
        Relay relay(server->insecurePort());
        // The job's own channel first, uncut; then each segment's connection, cut at its own point.
        relay.cutAfter(-1);
        for (std::int64_t at : {1 << 20, 2 << 20, 3 << 20, 4 << 20}) relay.cutAfter(at);
        auto r = request(point, {{to_string(image), loop->path()}});
        r.mutable_storage_node()->mutable_server()->set_address(relay.address());
        auto job = run(r);
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
        EXPECT_TRUE(same((dir / "image").string(), loop->path(), size));
        EXPECT_EQ(relay.cuts(), 4);
        // Four segment connections and four more after the drops, beside the job's own.
        EXPECT_GE(relay.connections(), 9);
    }
    {
        StartupConfig::instance()->networkRetryCount = 0;
        Relay relay(server->insecurePort());
        relay.cutAfter(-1);
        relay.cutAfter(3 << 20);
        auto r = request(point, {{to_string(image), loop->path()}});
        r.mutable_storage_node()->mutable_server()->set_address(relay.address());
        auto job = run(r);
        StartupConfig::instance()->networkRetryCount = retries;
        EXPECT_EQ(job->state(), Job::FAILED);
        EXPECT_FALSE(withCode(*job, proto::errors::CONNECTION_LOST_FAIL).empty()) << lastError(*job);
    }
    LocalRestoreJob::readStreams() = streams;
    server->setReadPacketBytes(1 << 20);
}

// Broken off halfway and run again: the disk ends up byte for byte the image, with none of
// the old bytes left in the ranges the first run never reached.
TEST_F(LocalRestoreRoot, RestoreBrokenOffMidCopyAndRunAgainGivesTheSameDisk) {
    long const size = 20 << 20;
    UUID const image = writeImage("image", size, {{0, pattern(12 << 20, 8)},
                                                  {16 << 20, pattern(1 << 20, 9)}});
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", size);
    if (!loop->attached()) return;
    fill(loop->file(), '\x77');
    commands.disks({});
    auto r = request(point, {{to_string(image), loop->path()}});

    // One read stream that breaks after ten messages of 1 MiB, and no retry left: the run dies
    // with part of the image on the disk. The second run reads in several streams at once.
    auto const retries = StartupConfig::instance()->networkRetryCount;
    auto const streams = LocalRestoreJob::readStreams();
    StartupConfig::instance()->networkRetryCount = 0;
    LocalRestoreJob::readStreams() = 1;
    server->failStreamsAfter("Storage.Read", 10, 1);
    auto broken = run(r);
    StartupConfig::instance()->networkRetryCount = retries;
    LocalRestoreJob::readStreams() = streams;
    EXPECT_EQ(broken->state(), Job::FAILED);
    EXPECT_FALSE(same((dir / "image").string(), loop->path(), size));
    EXPECT_TRUE(same((dir / "image").string(), loop->path(), 8 << 20));

    auto job = run(r);
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
    EXPECT_TRUE(same((dir / "image").string(), loop->path(), size));
}

// Killed mid-copy (SIGKILL to the process running it) and run again: the same disk.
TEST_F(LocalRestoreRoot, RestoreKilledMidCopyAndRunAgainGivesTheSameDisk) {
    long const size = 32 << 20;
    UUID const image = writeImage("image", size, {{0, pattern(24 << 20, 12)}});
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", size);
    if (!loop->attached()) return;
    fill(loop->file(), '\x77');
    // Every read stream breaks after 2 MiB and the reader waits a second before it goes on, so
    // the copy comes in bursts and the kill lands between them.
    server->failStreamsAfter("Storage.Read", 2, -1);
    std::string const address = server->insecureAddress(), nodeId = to_string(server->defaultNode()),
                      pointId = to_string(point), imageId = to_string(image);
    std::vector<char*> argv{const_cast<char*>(ZORV_RESTORE_ONCE), const_cast<char*>(address.c_str()),
                            const_cast<char*>(nodeId.c_str()), const_cast<char*>(pointId.c_str()),
                            const_cast<char*>(imageId.c_str()), const_cast<char*>(loop->path().c_str()),
                            nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, ZORV_RESTORE_ONCE, nullptr, nullptr, argv.data(), environ), 0);
    auto written = [&] {
        std::ifstream in(loop->file(), std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), 4096);
        return head != std::string(4096, '\x77');
    };
    bool seen = false;
    for (int i = 0; i < 3000 && !(seen = written()); ++i) std::this_thread::sleep_for(2ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(seen) << "the restore never wrote";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(same((dir / "image").string(), loop->path(), size));

    // The dead restore's lock stays on the point until the agent's clean-up releases it from
    // the journal.
    auto locks = [&] {
        auto listed = server->backend()->recoveryPointLocks(point);
        EXPECT_TRUE(listed);
        return listed ? listed->size() : std::size_t{0};
    };
    EXPECT_EQ(locks(), 1u);
    EXPECT_EQ(RecoveryPointLockJournal::cleanupAll(), 0u);
    EXPECT_EQ(locks(), 0u);
    EXPECT_TRUE(fs::is_empty(RecoveryPointLockJournal::directory()));

    server->failStreamsAfter("Storage.Read", 0, 0);
    commands.disks({});
    auto job = run(request(point, {{imageId, loop->path()}}));
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << lastError(*job);
    EXPECT_TRUE(same((dir / "image").string(), loop->path(), size));
    EXPECT_EQ(locks(), 0u);
    EXPECT_TRUE(fs::is_empty(RecoveryPointLockJournal::directory()));
}

// The Restore service over its provider: a Start queues the restore, which runs on the queue's
// thread; a refused target fails the call with its message.
TEST_F(LocalRestoreRoot, RestoreServiceQueuesAndRunsALocalRestore) {
    long const size = 3 << 20;
    UUID const image = writeImage("image", size, {{kBlock, pattern(2 << 20, 11)}});
    UUID const point = makePoint({image});
    auto loop = disk("disk.img", size);
    if (!loop->attached()) return;
    fill(loop->file(), '\x33');
    commands.disks({});

    JobService<RestoreProvider, proto::restore::Restore> service(2);
    {
        std::lock_guard lock(service.provider().mutex);
        service.provider().config.set_local_enabled(true);
    }
    LoopbackServer loopback(&service);
    auto stub = proto::restore::Restore::NewStub(loopback.channel());

    proto::restore::StartResponse started;
    {
        grpc::ClientContext context;
        auto status = stub->Start(&context, request(point, {{to_string(image), loop->path()}}), &started);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    EXPECT_TRUE(started.job().has_restore());
    // The queue lets the job go once it has ended.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        grpc::ClientContext context;
        proto::restore::QueryRequest query;
        *query.mutable_id() = started.job().id();
        proto::restore::QueryResponse answer;
        gone = !stub->Query(&context, query, &answer).ok();
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(gone);
    EXPECT_TRUE(same((dir / "image").string(), loop->path(), size));

    grpc::ClientContext context;
    proto::restore::StartRequest vm;
    vm.mutable_new_vm();
    auto refused = stub->Start(&context, vm, &started);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error_message().find("VMware restore not enabled"), std::string::npos)
        << refused.error_message();
}

} // namespace
} // namespace zorv::test
