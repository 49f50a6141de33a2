// Snapshot sets: the order of driver calls with their recovery, against a recording driver, and
// real snapshots of loop disks through the driver stand-in.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "provider/localbackup/snapshotset.h"
#include "provider/localbackup/vsnapfixture.h"
#include "provider/localbackup/zorvvsmfixture.h"
#include "tempdir.h"

namespace zorv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::RecordingDriver;
using test::TempDir;
using test::ZorvvsmStandIn;

TEST(SnapshotSetMethods, TextsAndRefusalsOfMethodsOtherThanTheDriver) {
    EXPECT_EQ(to_string(SnapshotSet::Method::None), "none");
    EXPECT_EQ(to_string(SnapshotSet::Method::VSnapApi), "VSNAP API directly");
    EXPECT_EQ(to_string(SnapshotSet::Method::VssZorvProvider), "VSS API by ZORV provider");
    EXPECT_EQ(to_string(SnapshotSet::Method::VssDefaultProvider), "VSS API by default provider");
    EXPECT_EQ(to_string(static_cast<SnapshotSet::Method>(4)), "");
    EXPECT_EQ(to_string(static_cast<SnapshotSet::Method>(77)), "");

    SnapshotSet set;
    set.addVolume({"/dev/null", ""});
    EXPECT_EQ(set.snap(SnapshotSet::Method::None, {}).error().code(), std::errc::invalid_argument);
    for (auto m : {SnapshotSet::Method::VssZorvProvider, SnapshotSet::Method::VssDefaultProvider,
                   static_cast<SnapshotSet::Method>(4)})
        EXPECT_EQ(set.snap(m, {}).error().code(), std::errc::operation_not_supported);
    EXPECT_EQ(set.unsnap().error().code(), std::errc::invalid_argument);
    EXPECT_EQ(set.getSnapshotSetId().error().code(), std::errc::invalid_argument);
    EXPECT_EQ(set.getSnapshotName("/dev/null").error().code(), std::errc::invalid_argument);
    EXPECT_EQ(set.method, SnapshotSet::Method::None);
}

// The driver calls a set makes, answered by a script: request number to the errno of each
// successive call (0 once the list is used up).
class SetCalls : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !std::filesystem::exists("/dev/loop-control")) GTEST_SKIP() << "needs root and loop devices";
        recorder = std::make_unique<RecordingDriver>(dir / "standin");
        ::setenv(vsnap::kStandInVariable, (dir / "standin").c_str(), 1);
        for (int i = 0; i < 3; ++i) disks.push_back(std::make_unique<test::ZorvvsmLoopDisk>(dir / ("d" + std::to_string(i)), 1 << 20));
        recorder->answer([this](std::uint32_t number, Bytes& r) -> std::pair<int, int> {
            if (number == vsnap::request::kGetSnapshotName) std::memcpy(&r[12], "loop99", 6);
            auto& queue = script[number];
            if (queue.empty()) return {0, 0};
            int e = queue.front();
            queue.erase(queue.begin());
            return {0, e};
        });
    }
    void TearDown() override { ::unsetenv(vsnap::kStandInVariable); }

    // The calls as "name device-index" ("add 0", "unsnap-volume 1", "snap", "unsnap-set").
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (auto const& r : recorder->requests()) {
            std::string name;
            switch (r.number) {
            case vsnap::request::kAddVolumeToSet: name = "add"; break;
            case vsnap::request::kUnsnapVolume: name = "unsnap-volume"; break;
            case vsnap::request::kSnapTheSet: name = "snap"; break;
            case vsnap::request::kUnsnapTheSet: name = "unsnap-set"; break;
            case vsnap::request::kGetSnapshotName: name = "name"; break;
            default: name = std::to_string(r.number);
            }
            if (r.number == vsnap::request::kAddVolumeToSet || r.number == vsnap::request::kUnsnapVolume) {
                for (std::size_t i = 0; i < disks.size(); ++i) {
                    struct stat st {};
                    ::stat(disks[i]->device().c_str(), &st);
                    std::uint32_t minor;
                    std::memcpy(&minor, &r.record[4], 4);
                    if (minor == ::minor(st.st_rdev)) name += " " + std::to_string(i);
                }
            }
            out.push_back(name);
        }
        recorder->clear();
        return out;
    }

    void addAll(SnapshotSet& set) {
        for (auto const& d : disks) set.addVolume({d->device(), ""});
    }

    TempDir dir;
    std::unique_ptr<RecordingDriver> recorder;
    std::vector<std::unique_ptr<test::ZorvvsmLoopDisk>> disks;
    std::map<std::uint32_t, std::vector<int>> script;
};

TEST_F(SetCalls, BusyVolumesAreReleasedAndAddedOnceMoreEach) {
    // The first volume busy once, the third busy once: each gets its own retry.
    script[vsnap::request::kAddVolumeToSet] = {EBUSY, 0, 0, EBUSY, 0};
    SnapshotSet set;
    addAll(set);
    ASSERT_TRUE(set.snap(SnapshotSet::Method::VSnapApi, {}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"add 0", "unsnap-volume 0", "add 0", "add 1", "add 2",
                                                 "unsnap-volume 2", "add 2", "snap"}));
    EXPECT_EQ(set.method, SnapshotSet::Method::VSnapApi);
    EXPECT_EQ(set.getSnapshotName(disks[1]->device()).value(), "/dev/loop99");
    // Named differently (a link to the same node), it is not in the set.
    auto link = dir / "link";
    std::filesystem::create_symlink(disks[1]->device(), link);
    EXPECT_EQ(set.getSnapshotName(link.string()).error().code(), std::errc::invalid_argument);
    // Released twice (unsnap, then the destructor): the driver is asked both times.
    recorder->clear();
    EXPECT_TRUE(set.unsnap());
    EXPECT_TRUE(set.getSnapshotSetId());
}

TEST_F(SetCalls, ASecondFailureOrAnotherErrorReleasesTheGroup) {
    struct Case {
        std::string name;
        std::map<std::uint32_t, std::vector<int>> script;
        std::vector<std::string> calls;
        int error;
    };
    std::vector<Case> cases{
        {"busy twice", {{vsnap::request::kAddVolumeToSet, {0, EBUSY, EBUSY}}},
         {"add 0", "add 1", "unsnap-volume 1", "add 1", "unsnap-set"}, EBUSY},
        {"busy, then another error", {{vsnap::request::kAddVolumeToSet, {EBUSY, EINVAL}}},
         {"add 0", "unsnap-volume 0", "add 0", "unsnap-set"}, EINVAL},
        {"not busy: no retry", {{vsnap::request::kAddVolumeToSet, {0, 0, ENOSPC}}},
         {"add 0", "add 1", "add 2", "unsnap-set"}, ENOSPC},
        {"freeze fails", {{vsnap::request::kSnapTheSet, {EIO}}},
         {"add 0", "add 1", "add 2", "snap", "unsnap-set"}, EIO},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script = c.script;
        recorder->clear();
        std::vector<std::string> seen;
        {
            SnapshotSet set;
            addAll(set);
            auto result = set.snap(SnapshotSet::Method::VSnapApi, {});
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), std::error_code(c.error, std::system_category()));
            EXPECT_EQ(set.method, SnapshotSet::Method::None);
            EXPECT_EQ(set.getSnapshotSetId().error().code(), std::errc::invalid_argument);
            seen = calls();
        }
        EXPECT_EQ(seen, c.calls);
        EXPECT_TRUE(calls().empty());  // the destructor of an unsnapped set asks nothing
    }
}

TEST_F(SetCalls, AnEmptySetStillFreezesUnderAFreshId) {
    SnapshotSet set;
    ASSERT_TRUE(set.snap(SnapshotSet::Method::VSnapApi, {}));
    auto first = set.getSnapshotSetId().value();
    EXPECT_NE(first, UUID::null);
    auto requests = recorder->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number, vsnap::request::kSnapTheSet);
    std::uint8_t guid[16];
    vsnap::toDriverGuid(first, guid);
    EXPECT_EQ(requests[0].record, Bytes(guid, guid + 16));
    ASSERT_TRUE(set.snap(SnapshotSet::Method::VSnapApi, {}));
    EXPECT_NE(set.getSnapshotSetId().value(), first);
}

// ---- real snapshots through the stand-in ---------------------------------------------------

std::string readRange(std::string const& path, std::int64_t offset, std::size_t size) {
    std::string out(size, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = ::pread(fd, out.data(), size, offset);
    ::close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

void writeRange(std::string const& path, std::int64_t offset, std::string const& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::fsync(fd);
    ::close(fd);
}

std::string run(std::vector<std::string> const& args) { return test::zorvvsm_detail::run(args); }

class StandInSnapshots : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = ZorvvsmStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
        standin = std::make_unique<ZorvvsmStandIn>(dir.path());
        standin->exportToProcess();
        disk = &standin->makeLoopDisk("disk", 64 << 20);
        // Two partitions: ext4 mounted (p1), raw data (p2).
        run({"/usr/sbin/sgdisk", "-n", "1:2048:+24M", "-n", "2:0:+24M", disk->device()});
        p1 = disk->partition(1);
        p2 = disk->partition(2);
        run({"/usr/sbin/mkfs.ext4", "-q", "-F", p1});
        mnt = dir / "mnt";
        std::filesystem::create_directories(mnt);
        ASSERT_EQ(::mount(p1.c_str(), mnt.c_str(), "ext4", 0, nullptr), 0);
    }
    void TearDown() override {
        if (!mnt.empty()) ::umount2(mnt.c_str(), MNT_DETACH);
    }

    std::vector<VSnap::ChangeRange> allRuns(std::string const& snapshot, std::uint64_t units) {
        VSnap::Handle handle(snapshot);
        std::vector<VSnap::ChangeRange> out;
        std::uint64_t at = 0;
        while (at < units) {
            auto runs = VSnap().changeRanges(handle, at, units).value();
            for (auto const& r : runs) at += r.count;
            out.insert(out.end(), runs.begin(), runs.end());
        }
        return out;
    }
    // Changed units as sorted numbers.
    std::vector<std::uint64_t> changedUnits(std::string const& snapshot, std::uint64_t units) {
        std::vector<std::uint64_t> out;
        std::uint64_t at = 0;
        for (auto const& r : allRuns(snapshot, units)) {
            if (r.changed)
                for (std::uint64_t u = at; u < at + r.count; ++u) out.push_back(u);
            at += r.count;
        }
        return out;
    }

    TempDir dir;
    std::unique_ptr<ZorvvsmStandIn> standin;
    test::ZorvvsmLoopDisk* disk = nullptr;
    std::string p1, p2;
    std::filesystem::path mnt;
};

TEST_F(StandInSnapshots, OneInstantThenOnlyTheChangedUnits) {
    std::ofstream(mnt / "file.txt") << "before the snapshot\n";
    std::string const pattern(3 * 4096, 'A');
    writeRange(p2, 0, pattern);

    SnapshotSet set;
    for (auto const& v : {p1, p2}) {
        ASSERT_TRUE(set.enableChange(v).value());
        set.addVolume({v, ""});
    }
    EXPECT_FALSE(set.enableChange(p1).value());  // tracking runs already
    ASSERT_TRUE(set.snap(SnapshotSet::Method::VSnapApi, {}));
    auto s1 = set.getSnapshotName(p1).value();
    auto s2 = set.getSnapshotName(p2).value();
    EXPECT_EQ(s1.rfind("/dev/loop", 0), 0u);
    EXPECT_NE(s1, s2);

    // Writers go on; the snapshot keeps the instant.
    std::ofstream(mnt / "file.txt", std::ios::app) << "after\n";
    writeRange(p2, 0, std::string(4096, 'B'));
    EXPECT_EQ(readRange(s2, 0, pattern.size()), pattern);
    EXPECT_EQ(readRange(s2, 5 << 20, 4096), readRange(p2, 5 << 20, 4096));
    // The frozen ext4 was consistent at that instant.
    run({"/usr/sbin/e2fsck", "-fn", s1});

    auto info = set.changeInfo(p2).value();
    EXPECT_TRUE(info.active);
    EXPECT_EQ(info.sectorSize, 4096u);
    EXPECT_EQ(info.sectorCount, (24u << 20) / 4096);
    // No baseline yet: everything counts as changed.
    auto first = allRuns(s2, info.sectorCount);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].changed);

    // The backup done: reset through the snapshot, stamp the file id.
    UUID const fileId = UUID::random();
    {
        VSnap::Handle h(s2);
        ASSERT_TRUE(set.resetChange(h));
        ASSERT_TRUE(set.setChangeFileGuid(h, fileId));
    }
    {
        VSnap::Handle h(s1);
        ASSERT_TRUE(set.resetChange(h));
    }
    EXPECT_EQ(set.changeInfo(p2).value().fileId, fileId);
    ASSERT_TRUE(set.unsnap());

    // Units 10 and 11 and 3000 rewritten (unit 0 already was, after the snapshot).
    writeRange(p2, 10 * 4096, std::string(2 * 4096, 'C'));
    writeRange(p2, 3000 * 4096, std::string(100, 'D'));
    SnapshotSet next;
    next.addVolume({p1, ""});
    next.addVolume({p2, ""});
    ASSERT_TRUE(next.snap(SnapshotSet::Method::VSnapApi, {}));
    auto n2 = next.getSnapshotName(p2).value();
    EXPECT_EQ(changedUnits(n2, info.sectorCount), (std::vector<std::uint64_t>{0, 10, 11, 3000}));
    EXPECT_EQ(readRange(n2, 10 * 4096, 4096), std::string(4096, 'C'));
    // The mounted ext4 changed somewhere, but not everywhere.
    auto changed1 = changedUnits(next.getSnapshotName(p1).value(), info.sectorCount);
    EXPECT_FALSE(changed1.empty());
    EXPECT_LT(changed1.size(), info.sectorCount / 2);
}

// The stand-in keeps what it read of its files between requests; a file changed in place
// between two requests, by anyone, is what the next one sees.
TEST_F(StandInSnapshots, FilesEditedBetweenRequestsAreSeenByTheNext) {
    VSnap driver;
    ASSERT_TRUE(driver.enableChange(p2).value());
    auto const modules = standin->directory() / "proc/modules";
    std::string loaded;
    {
        std::ifstream in(modules);
        loaded.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_NE(loaded.find("zorvvsm"), std::string::npos);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(driver.changeInfo(p2).value().active);
        { std::ofstream(modules, std::ios::trunc) << "ext4 1 0 - Live 0x0000000000000000\n"; }
        auto unloaded = driver.changeInfo(p2);
        ASSERT_FALSE(unloaded);
        EXPECT_EQ(unloaded.error().code(), proto::make_error_code(proto::errc::NO_SNAPSHOT_DRIVER));
        { std::ofstream(modules, std::ios::trunc) << loaded; }
    }
    // Tracking dropped by a separate program between two requests.
    standin->control({"forget"});
    EXPECT_FALSE(driver.changeInfo(p2).value().active);
}

// A process that holds a volume and has been seen alive by the stand-in, then dies: the very
// next request, from anyone, finds the volume free again, as the driver frees what a closed
// handle held. Run twice, so that the second owner may reuse what the first left behind.
TEST_F(StandInSnapshots, AVolumeIsFreeAtTheRequestAfterItsOwnerDied) {
    for (int round = 0; round < 2; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t const owner = ::fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) {
            ::close(ready[0]);
            char const held = VSnap().addVolumeToSet(p2, UUID::random(), {}) ? 'y' : 'n';
            (void)!::write(ready[1], &held, 1);
            ::pause();
            ::_exit(0);
        }
        // Never left behind by a failed assertion.
        struct Reap {
            pid_t pid;
            ~Reap() {
                if (pid <= 0) return;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reap{owner};
        ::close(ready[1]);
        char held = 0;
        ASSERT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(held, 'y') << "round " << round;
        // Requests while the owner lives: the volume stays its own.
        VSnap driver;
        ASSERT_TRUE(driver.changeInfo(p2));
        auto busy = driver.addVolumeToSet(p2, UUID::random(), {});
        ASSERT_FALSE(busy) << "round " << round;
        EXPECT_EQ(busy.error().code(), std::error_code(EBUSY, std::system_category()));

        ASSERT_EQ(::kill(owner, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(owner, &status, 0), owner);
        reap.pid = 0;
        UUID const set = UUID::random();
        ASSERT_TRUE(driver.addVolumeToSet(p2, set, {})) << "round " << round;
        ASSERT_TRUE(driver.unsnapTheSet(set));
    }
}

TEST_F(StandInSnapshots, LeftoversFaultsAndRecords) {
    standin->control({"keep-clones", "on"});
    // A run that died holding its set: the next set finds the volume busy and takes it over.
    {
        VSnap driver;
        ASSERT_TRUE(driver.addVolumeToSet(p2, UUID::random(), {p1}));
    }
    // The copy-on-write device reaches the driver (the stand-in records it).
    struct stat st {};
    ASSERT_EQ(::stat(p1.c_str(), &st), 0);
    std::ifstream cow(standin->directory() / "state/cow");
    std::string line;
    std::getline(cow, line);
    EXPECT_EQ(line.substr(line.find(' ') + 1), std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev)));

    std::string snapshot;
    {
        SnapshotSet set;
        set.addVolume({p2, ""});
        ASSERT_TRUE(set.snap(SnapshotSet::Method::VSnapApi, {}));
        snapshot = set.getSnapshotName(p2).value();
        EXPECT_EQ(readRange(snapshot, 0, 1 << 20).size(), std::size_t(1) << 20);
    }  // released by the destructor
    std::string name = snapshot.substr(5);
    EXPECT_GE(standin->bytesRead()[name], std::uint64_t(1) << 20);
    auto kept = standin->keptClones();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, name);
    EXPECT_EQ(std::filesystem::file_size(kept[0].second), 24u << 20);
    EXPECT_EQ(readRange(kept[0].second.string(), 0, 4096), readRange(p2, 0, 4096));

    // A refused request.
    standin->control({"fault", "refuse", "1", std::to_string(ENOMEM), std::to_string(vsnap::request::kSnapTheSet)});
    {
        SnapshotSet set;
        set.addVolume({p2, ""});
        auto r = set.snap(SnapshotSet::Method::VSnapApi, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), std::error_code(ENOMEM, std::system_category()));
    }
    // Lost tracking.
    VSnap driver;
    ASSERT_TRUE(driver.enableChange(p2).value());
    standin->control({"forget"});
    EXPECT_FALSE(driver.changeInfo(p2).value().active);

    // The stand-in dying mid-backup: its snapshot stays until it starts again.
    SnapshotSet set;
    set.addVolume({p2, ""});
    ASSERT_TRUE(set.snap(SnapshotSet::Method::VSnapApi, {}));
    std::string held = set.getSnapshotName(p2).value().substr(5);
    standin->control({"fault", "die", "1"});
    auto died = driver.changeInfo(p2);
    ASSERT_FALSE(died);
    EXPECT_STREQ(died.error().what(), "zorvvsm ioctl failed");
    for (int i = 0; i < 200 && !standin->reap(); ++i) ::usleep(10000);
    auto gone = driver.changeInfo(p2);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), proto::make_error_code(proto::errc::NO_SNAPSHOT_DRIVER));
    EXPECT_TRUE(std::filesystem::exists("/sys/block/" + held + "/loop/backing_file"));
    standin->start();
    // Detached at start; a device some other process has open at that moment goes when it is
    // closed (the kernel's deferred detach).
    auto backing = "/sys/block/" + held + "/loop/backing_file";
    for (int i = 0; i < 500 && std::filesystem::exists(backing); ++i) ::usleep(10000);
    EXPECT_FALSE(std::filesystem::exists(backing));

    // A loop disk whose image lies on a file system that cannot clone is no volume for it.
    struct statfs fsInfo {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &fsInfo), 0);
    if (fsInfo.f_type == 0x58465342 || fsInfo.f_type == 0x9123683E) return;  // the test's own can
    test::ZorvvsmLoopDisk plain(dir / "plain.img", 1 << 20);
    auto refused = driver.addVolumeToSet(plain.device(), UUID::random(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), std::error_code(EOPNOTSUPP, std::system_category()));
}

}  // namespace
}  // namespace zorv
