// The whole system on one machine: the real mirrowd serving storage (a local-directory node),
// Backup and Restore, the snapshot driver's stand-in, and a GPT loop disk whose ext4 is mounted
// and written to throughout. A full and an incremental backup go through the Backup service;
// each point comes back through the Restore service onto a fresh disk, byte for byte as its
// snapshot froze the partitions, and the restored file systems check clean.

#include "provider/localbackup/localbackupfixture.h"

namespace zorv::test {
namespace {

// Rewrites files in a folder until stopped: each round a file of the set is written anew under
// a temporary name, flushed and renamed over the old one. Counts what it wrote and what failed.
class FileChurn {
public:
    FileChurn(std::filesystem::path folder, std::size_t fileBytes, std::chrono::milliseconds pause, int files = 16)
        : m_folder(std::move(folder)), m_bytes(fileBytes), m_pause(pause), m_files(files),
          m_thread([this] { loop(); }) {}
    ~FileChurn() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::uint64_t written() const { return m_written; }
    int failures() const { return m_failures; }
    std::uint64_t rounds() const { return m_rounds; }

private:
    void loop() {
        std::string data(m_bytes, '\0');
        for (std::uint64_t round = 0; !m_stop; ++round) {
            std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(round);
            for (auto& c : data) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            auto const name = m_folder / ("churn" + std::to_string(round % static_cast<std::uint64_t>(m_files)));
            auto const tmp = name.string() + ".tmp";
            int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                      ::fsync(fd) == 0;
            if (fd >= 0) ::close(fd);
            ok = ok && ::rename(tmp.c_str(), name.c_str()) == 0;
            if (!ok) ++m_failures;
            m_written += data.size();
            ++m_rounds;
            std::this_thread::sleep_for(m_pause);
        }
    }

    std::filesystem::path m_folder;
    std::size_t m_bytes;
    std::chrono::milliseconds m_pause;
    int m_files;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<int> m_failures{0};
    std::atomic<std::uint64_t> m_rounds{0};
    std::thread m_thread;
};

class LocalBackupEndToEnd : public LocalBackupFixture {
protected:
    // The agent's debug lines say how each job ended.
    LocalBackupEndToEnd() { agentEnv["LOG_LEVEL"] = "1"; }
};

std::int64_t constexpr kDisk = std::int64_t{256} << 20;
std::int64_t constexpr kMiB = std::int64_t{1} << 20;

TEST_F(LocalBackupEndToEnd, FullAndIncrementalComeBackThroughTheRestoreService) {
    if (!std::filesystem::exists("/usr/sbin/fsck.vfat") || !std::filesystem::exists("/usr/sbin/mkswap"))
        GTEST_SKIP() << "dosfstools or mkswap missing";
    auto& disk = gptDisk("e2e", kDisk, {{"+8M", "ef00", "vfat"}, {"+200M", "8300", "ext4"}, {"0", "8200", "swap"}});
    std::filesystem::path const mnt = dir.path() / "mnt";
    std::filesystem::create_directories(mnt);
    run({"/usr/bin/mount", disk.partition(2), mnt.string()});
    mounted = mnt.string();
    writeFile(mnt / "base.bin", 16 << 20, 1);
    run({"/usr/bin/sync"});
    standin->control({"keep-clones", "on"});
    startStorageAgent({"--storage", "-g", "-l"});
    if (HasFatalFailure()) return;
    std::vector<std::string> const include{disk.partition(1), disk.partition(2), disk.partition(3)};
    std::map<int, std::pair<std::int64_t, std::int64_t>> parts;
    for (int n : {1, 2, 3}) parts[n] = partitionRange(disk, n);

    // What one backup left: its point's image, and its kept clones by partition number.
    struct Backup {
        UUID point, image;
        std::string type;
        std::map<int, std::filesystem::path> clones;
        std::int64_t sent = 0;  // the image's bytes as the backup wrote them
        ServiceRun run;
    };
    auto backup = [&](std::size_t pointsAfter) {
        Backup out;
        auto const keptBefore = standin->keptClones().size();
        out.run = backupThroughAgent(include);
        EXPECT_TRUE(out.run.started) << out.run.refused << "\n" << agent->log();
        EXPECT_EQ(jobEnding(out.run.last.id()), "succeeded") << out.run.last.DebugString() << agent->log();
        auto listed = points();
        EXPECT_EQ(listed.size(), pointsAfter) << out.run.last.DebugString() << agent->log();
        if (listed.size() != pointsAfter || listed.front().images_size() != 1) return out;
        auto const& image = listed.front().images(0);
        out.point = UUID(listed.front().id());
        out.image = UUID(image.id());
        out.sent = image.bytes_written();
        auto const& attributes = image.attributes().attributes();
        if (auto found = attributes.find("part2.backup_type"); found != attributes.end()) out.type = found->second;
        auto const kept = standin->keptClones();
        for (std::size_t i = keptBefore; i < kept.size(); ++i) {
            auto const size = static_cast<std::int64_t>(std::filesystem::file_size(kept[i].second));
            for (auto const& [n, range] : parts)
                if (range.second == size) out.clones[n] = kept[i].second;
        }
        return out;
    };

    // Restores a point onto a fresh disk of the same size and checks it against the backup's
    // clones: the partition-table areas as the disk's, the ESP and ext4 as their snapshots,
    // the swap (never sent) as zeros; then both file systems check clean.
    auto restoreAndCheck = [&](Backup const& b, std::string const& name) {
        ZorvvsmLoopDisk restored(dir.path() / (name + ".img"), kDisk);
        auto const restore = restoreThroughAgent(b.point, b.image, restored.device());
        ASSERT_TRUE(restore.started) << restore.refused << "\n" << agent->log();
        ASSERT_EQ(jobEnding(restore.last.id()), "succeeded") << restore.last.DebugString() << agent->log();
        ASSERT_EQ(b.clones.count(1) + b.clones.count(2), 2u) << "kept clones of the ESP and the ext4 missing";
        ::sync();
        auto const& device = restored.device();
        auto const esp = parts[1], ext4 = parts[2], swap = parts[3];
        EXPECT_EQ(firstDifference(device, 0, esp.first, disk.image(), 0), -1) << "the head of the disk";
        EXPECT_EQ(firstDifference(device, esp.first, esp.second, b.clones.at(1)), -1) << "the ESP";
        EXPECT_EQ(firstDifference(device, ext4.first, ext4.second, b.clones.at(2)), -1) << "the ext4";
        // The table's backup copy lies in the disk's last MiB, which the backup reads from the disk.
        std::int64_t const tail = kDisk - kMiB;
        EXPECT_EQ(firstDifference(device, swap.first, tail - swap.first), -1) << "the swap";
        EXPECT_EQ(firstDifference(device, tail, kMiB, disk.image(), tail), -1) << "the tail of the disk";
        run({"/usr/sbin/e2fsck", "-fn", restored.partition(2)});
        run({"/usr/sbin/fsck.vfat", "-n", restored.partition(1)});
    };

    FileChurn churn(mnt, 16 << 10, 10ms);
    auto const full = backup(1);
    EXPECT_EQ(full.type, "full");
    EXPECT_TRUE(full.run.codes.count(proto::errc::FULL_BACKUP)) << full.run.last.DebugString();

    writeFile(mnt / "more.bin", 8 << 20, 2);
    run({"/usr/bin/sync"});
    auto const incremental = backup(2);
    churn.stop();
    EXPECT_EQ(churn.failures(), 0);
    EXPECT_EQ(incremental.type, "incremental");
    EXPECT_EQ(incremental.run.imageTypes, std::set<int>{proto::job::Backup::Image::INCREMENTAL})
        << incremental.run.last.DebugString();
    EXPECT_TRUE(incremental.run.codes.count(proto::errc::INCREMENTAL_BACKUP)) << incremental.run.last.DebugString();
    // Everything the disk saw between the two snapshots at most: the churn over both backups
    // and the file written between them.
    auto const changed = static_cast<std::int64_t>(churn.written()) + (8 << 20);
    EXPECT_LT(incremental.sent, 4 * changed + (8 << 20)) << "changed " << changed << ", full sent " << full.sent;
    EXPECT_GT(incremental.sent, 8 << 20);
    EXPECT_GT(full.sent, 16 << 20);

    if (HasFailure()) return;
    restoreAndCheck(full, "restored-full");
    restoreAndCheck(incremental, "restored-incremental");
    EXPECT_TRUE(attachedSnapshots().empty()) << ::testing::PrintToString(attachedSnapshots());
}

}  // namespace
}  // namespace zorv::test
