// Local backups through the real mirrowd when things go wrong: the driver dies mid-copy, the
// agent is killed and restarted, the repository's file system fills up, a cancel comes; and
// what they must keep: one instant across two file systems, and byte-identical restores when
// change tracking was lost. After each, the earlier points read back as they were written and
// no snapshot device is left behind.

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "provider/localbackup/localbackupfixture.h"

namespace zorv::test {
namespace {

std::int64_t constexpr kDisk = std::int64_t{64} << 20;

class LocalBackupReliability : public LocalBackupFixture {
protected:
    // The agent's debug lines say how each job ended.
    LocalBackupReliability() { agentEnv["LOG_LEVEL"] = "1"; }

    void TearDown() override {
        thaw();
        agent.reset();
        storageDisk.reset();
        LocalBackupFixture::TearDown();
    }

    // The agent's storage folder on an ext4 of its own (nothing reserved), to freeze or fill.
    void storageOnItsOwnFileSystem(std::int64_t size) {
        storageDisk = std::make_unique<ZorvvsmLoopDisk>(dir.path() / "storage.img", size);
        run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-m", "0", storageDisk->device()});
        std::filesystem::create_directories(dir.path() / "storage");
        run({"/usr/bin/mount", storageDisk->device(), (dir.path() / "storage").string()});
    }
    // Writes to the repository block until thaw: a step of the backup held at a known point.
    void freeze() {
        frozen = ::open((dir.path() / "storage").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(frozen, 0);
        ASSERT_EQ(::ioctl(frozen, FIFREEZE, 0), 0) << std::strerror(errno);
    }
    void thaw() {
        if (frozen < 0) return;
        (void)::ioctl(frozen, FITHAW, 0);
        ::close(frozen);
        frozen = -1;
    }

    // The source disk with its ext4 mounted and a file on it, the agent, and a first good
    // backup whose image is read back and kept for comparison.
    void prepare(std::vector<std::string> const& args = {"--storage", "-g"}) {
        disk = &gptDisk("r");
        mnt = dir.path() / "mnt";
        std::filesystem::create_directories(mnt);
        run({"/usr/bin/mount", disk->partition(2), mnt.string()});
        mounted = mnt.string();
        writeFile(mnt / "a.bin", 4 << 20, 1);
        run({"/usr/bin/sync"});
        startStorageAgent(args);
        if (HasFatalFailure()) return;
        include = {disk->partition(1), disk->partition(2)};
        auto first = backupThroughAgent(include);
        ASSERT_EQ(jobEnding(first.last.id()), "succeeded") << first.last.DebugString() << agent->log();
        auto listed = points();
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_EQ(listed.front().images_size(), 1);
        UUID const image(listed.front().images(0).id());
        earlier[to_string(image)] = imageBytes(image);
        ASSERT_EQ(earlier.begin()->second.size(), static_cast<std::size_t>(kDisk));
    }

    std::string imageBytes(UUID const& image) {
        StorageCombo combo(*destination);
        std::string out(static_cast<std::size_t>(kDisk), '\0');
        ExtentReader reader(combo.channel(), image, 0, kDisk, combo.nodeID(), 0);
        auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
            if (extent.offset() < 0 || extent.offset() + static_cast<std::int64_t>(extent.data().size()) > kDisk)
                return Error(std::errc::invalid_argument, "extent outside the disk");
            std::memcpy(out.data() + extent.offset(), extent.data().data(), extent.data().size());
            return {};
        });
        if (!read) {
            ADD_FAILURE() << "reading image " << to_string(image) << ": " << read.error().what();
            return {};
        }
        return out;
    }

    // Two backups with change tracking lost between them, the second restored and compared.
    void lostTracking();

    // What every test ends with: the earlier points as they were, no snapshot device left.
    void expectEarlierPointsIntact() {
        for (auto const& [id, bytes] : earlier)
            EXPECT_TRUE(imageBytes(UUID(id)) == bytes) << "the earlier image " << id << " reads back changed";
        EXPECT_TRUE(attachedSnapshots().empty()) << ::testing::PrintToString(attachedSnapshots());
    }

    // Images a run created that the storage still knows.
    std::vector<std::string> surviving(ServiceRun const& r) {
        std::vector<std::string> out;
        StorageCombo combo(*destination);
        for (auto const& id : r.images)
            if (combo.QueryImage(UUID(id)).has_value()) out.push_back(id);
        return out;
    }

    // A first good backup onto a repository on its own file system, a change for a second one,
    // and that file system frozen: the second backup's writes wait until thaw.
    void holdSecondBackup() {
        storageOnItsOwnFileSystem(256 << 20);
        prepare();
        if (HasFatalFailure()) return;
        writeFile(mnt / "b.bin", 2 << 20, 2);
        run({"/usr/bin/sync"});
        freeze();
    }

    // A second backup whose writes to the repository are held once its snapshot is taken; the
    // driver is killed then, and the copy let go.
    ServiceRun killDriverDuringHeldCopy() {
        holdSecondBackup();
        if (HasFatalFailure()) return {};
        bool killed = false;
        auto second = backupThroughAgent(include, [&](proto::job::Job const& job) {
            if (!killed && inCopy(job)) {
                standin->kill();
                killed = true;
                thaw();
            }
            return true;
        });
        thaw();
        [&] { ASSERT_TRUE(killed) << second.last.DebugString(); }();
        return second;
    }

    // A second backup held the same way, canceled through the Backup service.
    ServiceRun cancelDuringHeldCopy() {
        holdSecondBackup();
        if (HasFatalFailure()) return {};
        auto stub = backupStub();
        bool canceled = false;
        auto held = backupThroughAgent(include, [&](proto::job::Job const& job) {
            if (canceled || !inCopy(job)) return true;
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            proto::backup::CancelRequest request;
            *request.mutable_id() = job.id();
            proto::backup::CancelResponse answer;
            auto status = stub->Cancel(&context, request, &answer);
            EXPECT_TRUE(status.ok()) << status.error_message();
            canceled = true;
            thaw();
            return true;
        });
        thaw();
        [&] { ASSERT_TRUE(canceled) << held.last.DebugString(); }();
        return held;
    }

    static bool inCopy(proto::job::Job const& job) {
        return job.has_backup() && job.backup().phases_size() > 0 &&
               job.backup().phases(job.backup().phases_size() - 1).has_copy();
    }

    std::unique_ptr<ZorvvsmLoopDisk> storageDisk;
    int frozen = -1;
    ZorvvsmLoopDisk* disk = nullptr;
    std::filesystem::path mnt;
    std::vector<std::string> include;
    std::map<std::string, std::string> earlier;  // image id to its bytes
};

// The driver goes away once the snapshot is taken, while the copy is held: the job fails
// naming the driver; the driver's next start detaches what it left. The stand-in's snapshot
// devices are loop devices over clones, which outlive it: when the copy needs the driver no more
// it completes and its point is made, and the loss fails the job at the restart of change
// tracking after the point; when the copy still asks the driver, it fails and no point is made.
TEST_F(LocalBackupReliability, DriverKilledDuringTheCopy) {
    auto second = killDriverDuringHeldCopy();
    if (HasFatalFailure()) return;
    EXPECT_EQ(jobEnding(second.last.id()), "failed") << second.last.DebugString() << agent->log();
    EXPECT_NE(agent->log().find("zorvvsm.ko is not loaded"), std::string::npos) << agent->log();
    auto const made = points().size();
    EXPECT_TRUE(made == 1 || made == 2) << made << "\n" << agent->log();
    if (made == 2) {
        EXPECT_NE(agent->log().find("Resetting change tracking failed"), std::string::npos) << agent->log();
    }
    standin->start();
    expectEarlierPointsIntact();
}

// mirrowd killed in the middle of a copy, then started again: the driver releases the killed
// run's snapshot as soon as it sees the agent gone, no point comes from the killed run and its
// image is in none, and the next backup meets nothing left over and succeeds.
TEST_F(LocalBackupReliability, AgentKilledDuringABackupAndRestarted) {
    prepare();
    if (HasFatalFailure()) return;
    writeFile(mnt / "b.bin", 2 << 20, 2);
    run({"/usr/bin/sync"});
    auto killed = backupThroughAgent(include, [&](proto::job::Job const& job) {
        if (job.backup().images_size() == 0) return true;
        agent->signal(SIGKILL);
        return false;
    });
    ASSERT_FALSE(killed.images.empty()) << killed.last.DebugString();
    EXPECT_EQ(agent->wait(), 1000 + SIGKILL);
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {
        released = attachedSnapshots().empty();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(released) << ::testing::PrintToString(attachedSnapshots());

    restartStorageAgent({"--storage", "-g"});
    if (HasFatalFailure()) return;
    auto listed = points();
    ASSERT_EQ(listed.size(), 1u);
    for (auto const& image : listed.front().images())
        EXPECT_EQ(killed.images.count(to_string(UUID(image.id()))), 0u) << "the unfinished image is in a point";

    auto next = backupThroughAgent(include);
    EXPECT_EQ(jobEnding(next.last.id()), "succeeded") << next.last.DebugString() << agent->log();
    EXPECT_EQ(points().size(), 2u) << agent->log();
    auto const log = agent->log();
    EXPECT_EQ(log.find("\"system:16\""), std::string::npos) << "EBUSY met on a leftover snapshot\n" << log;
    expectEarlierPointsIntact();
}

// The repository's file system fills up during the copy: a storage error, the run's images
// deleted, and the earlier point still whole once there is room again.
TEST_F(LocalBackupReliability, RepositoryFileSystemFull) {
    storageOnItsOwnFileSystem(96 << 20);
    prepare();
    if (HasFatalFailure()) return;
    // Random data the repository cannot compress, more than the room left.
    writeFile(mnt / "big.bin", 24 << 20, 3);
    run({"/usr/bin/sync"});
    struct statvfs room {};
    ASSERT_EQ(::statvfs((dir.path() / "storage").c_str(), &room), 0);
    auto const free = static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
    auto const filler = dir.path() / "storage" / "filler";
    ASSERT_GT(free, 12 << 20);
    run({"/usr/bin/fallocate", "-l", std::to_string(free - (8 << 20)), filler.string()});

    auto full = backupThroughAgent(include);
    EXPECT_EQ(jobEnding(full.last.id()), "failed") << full.last.DebugString() << agent->log();
    EXPECT_NE(agent->log().find("No space left on device"), std::string::npos) << agent->log();
    EXPECT_EQ(points().size(), 1u);
    EXPECT_TRUE(surviving(full).empty()) << ::testing::PrintToString(surviving(full)) << agent->log();
    std::filesystem::remove(filler);
    expectEarlierPointsIntact();
}

// A cancel through the Backup service while the copy is held: the job ends canceled with no
// point.
TEST_F(LocalBackupReliability, CancelThroughTheBackupService) {
    auto held = cancelDuringHeldCopy();
    if (HasFatalFailure()) return;
    EXPECT_EQ(jobEnding(held.last.id()), "canceled") << held.last.DebugString() << agent->log();
    // Released by the time the run says it ended, not later.
    EXPECT_TRUE(attachedSnapshots().empty()) << ::testing::PrintToString(attachedSnapshots());
    EXPECT_EQ(points().size(), 1u);
    expectEarlierPointsIntact();
}

// The canceled run's image is deleted too.
TEST_F(LocalBackupReliability, CanceledRunLeavesNoImage) {
    auto held = cancelDuringHeldCopy();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(surviving(held).empty()) << ::testing::PrintToString(surviving(held)) << agent->log();
}

// One instant across two file systems: a writer appends numbered records to the ext4s of two
// partitions in turn throughout the backup; restored, both check clean and their last records
// are at most one apart.
TEST_F(LocalBackupReliability, OneInstantAcrossTwoFileSystems) {
    auto& two = gptDisk("two", kDisk, {{"+28M", "8300", "ext4"}, {"0", "8300", "ext4"}});
    std::filesystem::path const a = dir.path() / "a", b = dir.path() / "b";
    for (auto const& [n, folder] : {std::pair{1, a}, std::pair{2, b}}) {
        std::filesystem::create_directories(folder);
        run({"/usr/bin/mount", two.partition(n), folder.string()});
    }
    mounted = a.string();
    startStorageAgent({"--storage", "-g", "-l"});
    if (HasFatalFailure()) return;

    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        int fa = ::open((a / "records").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int fb = ::open((b / "records").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        for (long i = 1; !stop && fa >= 0 && fb >= 0; ++i) {
            std::string const line = std::to_string(i) + "\n";
            auto const n = static_cast<ssize_t>(line.size());
            if (::write(fa, line.data(), line.size()) != n || ::write(fb, line.data(), line.size()) != n) ++failures;
            written = i;
            if (i % 64 == 0) std::this_thread::sleep_for(1ms);
        }
        if (fa < 0 || fb < 0) ++failures;
        if (fa >= 0) ::close(fa);
        if (fb >= 0) ::close(fb);
    });
    while (written < 1000 && failures == 0) std::this_thread::sleep_for(1ms);
    auto backup = backupThroughAgent({two.partition(1), two.partition(2)});
    stop = true;
    writer.join();
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(jobEnding(backup.last.id()), "succeeded") << backup.last.DebugString() << agent->log();
    auto listed = points();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed.front().images_size(), 1);

    ZorvvsmLoopDisk restored(dir.path() / "restored.img", kDisk);
    auto restore = restoreThroughAgent(UUID(listed.front().id()), UUID(listed.front().images(0).id()),
                                       restored.device());
    ASSERT_EQ(jobEnding(restore.last.id()), "succeeded") << restore.last.DebugString() << agent->log();
    std::vector<long> last;
    for (int n : {1, 2}) {
        run({"/usr/sbin/e2fsck", "-fn", restored.partition(n)});
        auto const records = zorvvsm_detail::run({"/usr/sbin/debugfs", "-R", "cat /records", restored.partition(n)});
        long number = 0;
        std::istringstream lines(records);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = std::stol(line);
        last.push_back(number);
    }
    EXPECT_GT(last[0], 0);
    EXPECT_LE(std::abs(last[0] - last[1]), 1) << last[0] << " and " << last[1];
    EXPECT_LT(last[0], written.load());
    EXPECT_TRUE(attachedSnapshots().empty()) << ::testing::PrintToString(attachedSnapshots());
}

// Change tracking lost (as after a reboot) between two backups: the second is differential,
// says so (914), and restores byte for byte as its snapshot froze the partitions.
TEST_F(LocalBackupReliability, LostTrackingGivesADifferentialThatRestoresByteIdentical) { lostTracking(); }

// The same onto a node that enciphers (AES-256-GCM) without compressing: the differential's
// extents reach the node as plain bytes and are sealed there once.
TEST_F(LocalBackupReliability, LostTrackingGivesADifferentialThatRestoresOnAnEncipheringNode) {
    nodeEncoding = R"("encryption": {"cipherSuite": "AES_256_GCM_V1", "creds": {"symmetric": {"password": "@PASSWORD@"}}}, )"
                   R"("compression": "COMPRESS_OFF")";
    nodePassword = "node password";
    lostTracking();
}

void LocalBackupReliability::lostTracking() {
    standin->control({"keep-clones", "on"});
    prepare({"--storage", "-g", "-l"});
    if (HasFatalFailure()) return;
    standin->control({"forget"});
    writeFile(mnt / "b.bin", 2 << 20, 2);
    run({"/usr/bin/sync"});
    auto const keptBefore = standin->keptClones().size();
    auto second = backupThroughAgent(include);
    ASSERT_EQ(jobEnding(second.last.id()), "succeeded") << second.last.DebugString() << agent->log();
    EXPECT_TRUE(second.codes.count(proto::errc::CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL))
        << second.last.DebugString();
    EXPECT_EQ(second.imageTypes, std::set<int>{proto::job::Backup::Image::DIFFERENTIAL}) << second.last.DebugString();
    auto listed = points();
    ASSERT_EQ(listed.size(), 2u);
    auto const& image = listed.front().images(0);
    EXPECT_EQ(image.attributes().attributes().at("part2.backup_type"), "differential");

    std::map<int, std::pair<std::int64_t, std::int64_t>> parts{{1, partitionRange(*disk, 1)},
                                                                {2, partitionRange(*disk, 2)}};
    std::map<int, std::filesystem::path> clones;
    auto const kept = standin->keptClones();
    for (std::size_t i = keptBefore; i < kept.size(); ++i)
        for (auto const& [n, range] : parts)
            if (static_cast<std::int64_t>(std::filesystem::file_size(kept[i].second)) == range.second)
                clones[n] = kept[i].second;
    ASSERT_EQ(clones.size(), 2u);

    ZorvvsmLoopDisk restored(dir.path() / "restored.img", kDisk);
    auto restore = restoreThroughAgent(UUID(listed.front().id()), UUID(image.id()), restored.device());
    ASSERT_EQ(jobEnding(restore.last.id()), "succeeded") << restore.last.DebugString() << agent->log();
    ::sync();
    auto const& device = restored.device();
    auto const end = parts[2].first + parts[2].second;
    EXPECT_EQ(firstDifference(device, 0, parts[1].first, disk->image(), 0), -1) << "the head of the disk";
    EXPECT_EQ(firstDifference(device, parts[1].first, parts[1].second, clones[1]), -1) << "the ESP";
    EXPECT_EQ(firstDifference(device, parts[2].first, parts[2].second, clones[2]), -1) << "the ext4";
    EXPECT_EQ(firstDifference(device, end, kDisk - end, disk->image(), end), -1) << "the tail of the disk";
    expectEarlierPointsIntact();
}

// A newer driver installed between two backups is loaded in place, moving its state: the
// second backup stays incremental.
TEST_F(LocalBackupReliability, LiveUpgradeBetweenBackupsKeepsTheSecondIncremental) {
    prepare();
    if (HasFatalFailure()) return;
    standin->installModule("zorvvsm-1.1.ko");
    standin->installModule("zorvvsm_upgrade.ko", "extra", "zorvvsm_upgrade");
    writeFile(mnt / "b.bin", 2 << 20, 2);
    run({"/usr/bin/sync"});
    auto second = backupThroughAgent(include);
    ASSERT_EQ(jobEnding(second.last.id()), "succeeded") << second.last.DebugString() << agent->log();
    auto const runs = ::testing::PrintToString(standin->fakeLog());
    EXPECT_NE(runs.find("modprobe zorvvsm_upgrade export_addr=0x"), std::string::npos) << runs;
    auto listed = points();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.front().images(0).attributes().attributes().at("part2.backup_type"), "incremental");
    EXPECT_EQ(second.imageTypes, std::set<int>{proto::job::Backup::Image::INCREMENTAL}) << second.last.DebugString();
    expectEarlierPointsIntact();
}

}  // namespace
}  // namespace zorv::test
