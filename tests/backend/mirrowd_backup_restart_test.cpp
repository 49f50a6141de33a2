// A local backup through a real `mirrowd --storage -g -l` (its Backup service, the driver's
// stand-in, two GPT loop disks) into a second, storage-only mirrowd on another port over a
// plain channel, whose agent is stopped, killed or held at a step of the backup and started
// again at once over the same root and repository. The job rides it out: SUCCEEDED, one point
// naming both disks, each image byte-equal to its snapshot.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "backend/destinationagent.h"
#include "client/storage/relay.h"
#include "provider/localbackup/localbackupfixture.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDisk = std::int64_t{512} << 20;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The destination's step and what befalls its agent there.
struct RestartCase {
    char const* name;
    enum Step {
        // As it logs the first image finished.
        FirstImageFinished,
        // Held (SIGSTOP) as the second image's Create arrives, then ended.
        SecondCreate,
        // In the point step, by the agent's own hook (__ZORV_TEST_POINT_KILL_AT).
        Point,
    } step;
    int signal;
    char const* killAt = nullptr;
};
void PrintTo(RestartCase const& c, std::ostream* out) { *out << c.name; }

// Two filled disks, the backup agent and the destination agent beside it.
class BackupToAnotherAgent : public LocalBackupFixture {
protected:
    // The backup agent's debug lines say how each job ended.
    BackupToAnotherAgent() { agentEnv["LOG_LEVEL"] = "1"; }

    void TearDown() override {
        if (target && target->process) {
            target->process->signal(SIGCONT);
            target->process->signal(SIGTERM);
            target->process->wait(std::chrono::seconds(60));
        }
        for (auto const& m : mounts) run({"/usr/bin/umount", "-l", m});
        LocalBackupFixture::TearDown();
    }

    // A GPT disk with one ext4 partition over it, mounted, holding `files` MiB of files (a
    // multiple of 8).
    ZorvvsmLoopDisk& filledDisk(std::string const& name, int files, unsigned seed) {
        auto& disk = gptDisk(name, kDisk, {{"0", "8300", "ext4"}});
        fs::path const mnt = dir.path() / ("mnt-" + name);
        fs::create_directories(mnt);
        run({"/usr/bin/mount", disk.partition(1), mnt.string()});
        mounts.push_back(mnt.string());
        for (int i = 0; i < files / 8; ++i) writeFile(mnt / ("f" + std::to_string(i)), 8 << 20, seed + i);
        return disk;
    }

    // Compares an image with what it must hold: the partition as its kept clone froze it, and
    // the partition table's areas from the disk itself, which nothing changed. Streamed, so
    // that no image is held whole.
    void expectImageIsSnapshot(StorageCombo& combo, UUID const& image, ZorvvsmLoopDisk const& disk,
                               fs::path const& clone) {
        auto const [offset, length] = partitionRange(disk, 1);
        auto const cloneSize = static_cast<std::int64_t>(fs::file_size(clone));
        std::ifstream fromDisk(disk.image(), std::ios::binary), fromClone(clone, std::ios::binary);
        auto expected = [&](std::int64_t at, std::int64_t n) {
            std::string out(static_cast<std::size_t>(n), '\0');
            for (std::int64_t done = 0; done < n;) {
                std::int64_t const pos = at + done;
                bool const inPartition = pos >= offset && pos < offset + std::min(length, cloneSize);
                std::int64_t const edge = inPartition ? offset + std::min(length, cloneSize)
                                          : pos < offset ? offset
                                                         : kDisk;
                std::int64_t const take = std::min(n - done, edge - pos);
                auto& in = inPartition ? fromClone : fromDisk;
                in.clear();
                in.seekg(inPartition ? pos - offset : pos);
                in.read(out.data() + done, take);
                done += take;
            }
            return out;
        };
        std::int64_t covered = 0;
        std::int64_t mismatchAt = -1;
        auto zeros = [&](std::int64_t from, std::int64_t to) {
            for (std::int64_t at = from; at < to && mismatchAt < 0; at += 4 * kMiB) {
                auto const want = expected(at, std::min(4 * kMiB, to - at));
                if (want.find_first_not_of('\0') != std::string::npos) mismatchAt = at;
            }
        };
        ExtentReader reader(combo.channel(), image, 0, kDisk, combo.nodeID(), 0);
        auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
            auto const at = static_cast<std::int64_t>(extent.offset());
            auto const n = static_cast<std::int64_t>(extent.data().size());
            if (at < covered || at + n > kDisk) return Error(std::errc::invalid_argument, "extent out of order");
            zeros(covered, at);
            if (mismatchAt < 0 && expected(at, n) != extent.data()) mismatchAt = at;
            covered = at + n;
            return {};
        });
        ASSERT_TRUE(read.has_value()) << read.error().what();
        zeros(covered, kDisk);
        EXPECT_EQ(mismatchAt, -1) << "image " << to_string(image) << " of " << disk.device()
                                  << " differs from its snapshot at about " << mismatchAt;
    }

    // The point names one image of each of `disks`, each byte-equal to its disk's latest kept
    // clone.
    void expectPointHolds(proto::repository::RecoveryPoint const& point, std::vector<ZorvvsmLoopDisk*> const& disks) {
        ASSERT_EQ(point.images_size(), static_cast<int>(disks.size())) << point.DebugString() << agent->log();
        // Each disk's image by its partition's name; each kept clone is named after its disk's
        // file, the last one kept being the latest run's.
        std::map<std::string, fs::path> clones;
        for (auto const& [snapshot, path] : standin->keptClones())
            for (auto const* disk : disks)
                if (path.filename().string().rfind(disk->image().filename().string() + ".", 0) == 0)
                    clones[disk->device()] = path;
        StorageCombo combo(*destination);
        std::set<std::string> named, wanted;
        for (auto const* disk : disks) wanted.insert(disk->device());
        for (auto const& image : point.images()) {
            auto const& attributes = image.attributes().attributes();
            ASSERT_EQ(attributes.count("part1.name"), 1u) << image.DebugString();
            std::string const volume = attributes.at("part1.name");
            ZorvvsmLoopDisk* disk = nullptr;
            for (auto* candidate : disks)
                if (volume == candidate->partition(1)) disk = candidate;
            ASSERT_NE(disk, nullptr) << volume;
            named.insert(disk->device());
            ASSERT_EQ(clones.count(disk->device()), 1u) << disk->device() << " has no kept clone";
            expectImageIsSnapshot(combo, UUID(image.id()), *disk, clones.at(disk->device()));
        }
        EXPECT_EQ(named, wanted);
    }

    // The image folders in the destination's repository, and those the points name.
    std::set<std::string> imageFolders() const {
        std::set<std::string> out;
        std::error_code ec;
        for (auto const& prefix : fs::directory_iterator(dir.path() / "destination" / "storage" / "image", ec))
            if (prefix.is_directory())
                for (auto const& entry : fs::directory_iterator(prefix.path(), ec))
                    if (entry.is_directory() && entry.path().filename().string().size() == 36)
                        out.insert(entry.path().filename().string());
        return out;
    }
    std::set<std::string> pointImages() {
        std::set<std::string> out;
        for (auto const& point : points())
            for (auto const& image : point.images()) out.insert(to_string(UUID(image.id())));
        return out;
    }

    // A finished 1 MiB image of another endpoint, written straight to the destination's node.
    void writeOtherImage(unsigned seed) {
        StorageCombo combo(target->description());
        proto::storage::CreateRequest create;
        *create.mutable_endpoint_id() = UUID::random();
        *create.mutable_volume_id() = UUID::random();
        *create.mutable_node_id() = target->nodeId;
        create.set_size(kMiB);
        std::string data(static_cast<std::size_t>(kMiB), '\0');
        std::mt19937 random(seed);
        for (auto& c : data) c = static_cast<char>(random());
        try {
            long resume = 0;
            auto started = combo.StartImage(create, "other", resume, kMiB, std::nullopt, StorageComparison::None);
            ASSERT_TRUE(started.has_value()) << started.error().what();
            started->first->Write(0, data, StorageComparison::None, {});
            started->first->Finish();
        } catch (Error const& error) {
            FAIL() << "another endpoint's image was not written: " << error.what();
        }
    }

    // The disks, the backup agent and the destination (its first start with `env`); `third`:
    // a third disk holding that many MiB, the first two then `files` MiB each.
    void prepare(MirrowdProcess::Env const& env = {}, int files = 120, int third = 0) {
        a = &filledDisk("a", files, 100);
        b = &filledDisk("b", files, 200);
        if (third > 0) c = &filledDisk("c", third, 300);
        run({"/usr/bin/sync"});
        standin->control({"keep-clones", "on"});
        startStorageAgent({"--storage", "-g", "-l"});
        if (HasFatalFailure()) return;
        target = std::make_unique<DestinationAgent>(dir.path() / "destination");
        if (roomMiB > 0) {
            // The node's repository on a file system of its own, that small.
            run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(roomMiB) + "M", "tmpfs",
                 (dir.path() / "destination" / "storage").string()});
            mounts.push_back((dir.path() / "destination" / "storage").string());
        }
        target->start(env);
        destination = target->description();
        target->watch("Image creation complete.");
        target->watch("Creating image");
    }

    std::vector<std::string> mounts;
    ZorvvsmLoopDisk* a = nullptr;
    ZorvvsmLoopDisk* b = nullptr;
    ZorvvsmLoopDisk* c = nullptr;
    // Set before prepare: the destination's repository on a tmpfs of that size.
    int roomMiB = 0;
    std::unique_ptr<DestinationAgent> target;
};

class BackupDestinationRestart : public BackupToAnotherAgent, public ::testing::WithParamInterface<RestartCase> {};

// Whatever step the destination's agent went away in, and however (a stop, a crash, held and
// then stopped or killed), the backup asks again once it serves: the image the restart let go
// of is created and sent again from the snapshot, the next image's Create is asked again, the
// point is asked for again by its id. SUCCEEDED, with one point naming both disks.
TEST_P(BackupDestinationRestart, TheBackupRidesOutTheRestart) {
    auto const& c = GetParam();
    MirrowdProcess::Env firstEnv;
    if (c.killAt) firstEnv["__ZORV_TEST_POINT_KILL_AT"] = c.killAt;
    prepare(firstEnv);
    if (HasFatalFailure()) return;
    auto& a = *this->a;
    auto& b = *this->b;

    // The job is followed on a thread of its own: the agent is started again from this one (a
    // child dies with the thread that forked it).
    std::atomic<bool> done{false};
    ServiceRun backup;
    std::thread caller([&] {
        backup = backupThroughAgent({a.partition(1), b.partition(1)});
        done = true;
    });
    bool seen = false;
    auto const until = std::chrono::steady_clock::now() + 240s;
    while (!done && !seen && std::chrono::steady_clock::now() < until) {
        switch (c.step) {
        case RestartCase::FirstImageFinished: seen = target->count("Image creation complete.") >= 1; break;
        case RestartCase::SecondCreate: seen = target->count("Creating image") >= 2; break;
        case RestartCase::Point: seen = target->process->exited(); break;
        }
        if (!seen) std::this_thread::sleep_for(2ms);
    }
    int stopped = -2;
    std::string logBefore;
    if (seen) {
        if (c.step == RestartCase::SecondCreate) {
            target->process->signal(SIGSTOP);
            std::this_thread::sleep_for(300ms);
        }
        if (c.step != RestartCase::Point) target->process->signal(c.signal);
        if (c.step == RestartCase::SecondCreate) target->process->signal(SIGCONT);
        stopped = target->process->wait(std::chrono::seconds(90));
        logBefore = target->process->log();
        target->start();
    }
    caller.join();
    ASSERT_TRUE(seen) << "the destination was never stopped at its step\n" << agent->log();
    EXPECT_EQ(stopped, c.signal == SIGTERM ? 0 : 1000 + c.signal) << logBefore;
    ASSERT_TRUE(backup.started) << backup.refused;
    ASSERT_EQ(jobEnding(backup.last.id()), "succeeded")
        << backup.last.DebugString() << agent->log() << logBefore << target->process->log();

    auto listed = points();
    ASSERT_EQ(listed.size(), 1u) << agent->log();
    expectPointHolds(listed.front(), {&a, &b});
}

// The destination killed while the second disk is written and back only once the backup gave
// that disk up (its writer's retries spent): that disk ends with its error in the job's
// diagnostics and its image deleted, and the other disk still makes the point.
TEST_F(BackupToAnotherAgent, ADiskItsDestinationGaveUpOnEndsThatDiskOnly) {
    agentEnv["NETWORK_RETRY_COUNT"] = "2";
    prepare();
    if (HasFatalFailure()) return;
    std::atomic<bool> done{false};
    ServiceRun backup;
    std::thread caller([&] {
        backup = backupThroughAgent({a->partition(1), b->partition(1)});
        done = true;
    });
    auto const until = std::chrono::steady_clock::now() + 240s;
    while (!done && target->count("Creating image") < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    bool const second = !done && target->count("Creating image") >= 2;
    if (second) {
        // Into the second disk's stream.
        std::this_thread::sleep_for(300ms);
        target->process->signal(SIGKILL);
        target->process->wait(std::chrono::seconds(60));
        while (!done && agent->log().find("Disk backup failed") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        target->start();
    }
    caller.join();
    ASSERT_TRUE(second) << agent->log();
    ASSERT_TRUE(backup.started) << backup.refused;
    auto const log = agent->log();
    auto const failed = log.find("Disk backup failed");
    ASSERT_NE(failed, std::string::npos) << log;
    auto const line = log.substr(failed, log.find('\n', failed) - failed);
    bool const aFailed = line.find("disk:" + a->device() + ",") != std::string::npos;
    bool const bFailed = line.find("disk:" + b->device() + ",") != std::string::npos;
    ASSERT_TRUE(aFailed || bFailed) << line;
    ASSERT_EQ(jobEnding(backup.last.id()), "succeeded") << log;
    auto listed = points();
    ASSERT_EQ(listed.size(), 1u) << log;
    ASSERT_EQ(listed.front().images_size(), 1) << listed.front().DebugString();
    auto const& attributes = listed.front().images(0).attributes().attributes();
    ASSERT_EQ(attributes.count("part1.name"), 1u);
    EXPECT_EQ(attributes.at("part1.name"), aFailed ? b->partition(1) : a->partition(1));
}

// The destination killed as it finished the first image and not started again: the backup asks
// again within retries enough for hours, and a cancel through the Backup service during a
// retry's wait ends the job at once, CANCELED, with no point.
TEST_F(BackupToAnotherAgent, ACancelWhileTheDestinationIsAwayEndsTheJob) {
    agentEnv["NETWORK_RETRY_COUNT"] = "50";
    prepare();
    if (HasFatalFailure()) return;
    std::atomic<bool> cancelNow{false}, done{false};
    std::optional<std::chrono::steady_clock::time_point> cancelled;
    auto stub = backupStub();
    ServiceRun backup;
    std::thread caller([&] {
        backup = backupThroughAgent({a->partition(1), b->partition(1)}, [&](proto::job::Job const& job) {
            if (!cancelNow || cancelled) return true;
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            proto::backup::CancelRequest request;
            *request.mutable_id() = job.id();
            proto::backup::CancelResponse answer;
            auto status = stub->Cancel(&context, request, &answer);
            EXPECT_TRUE(status.ok()) << status.error_message();
            cancelled = std::chrono::steady_clock::now();
            return true;
        });
        done = true;
    });
    auto const until = std::chrono::steady_clock::now() + 240s;
    while (!done && target->count("Image creation complete.") < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    bool const first = !done && target->count("Image creation complete.") >= 1;
    if (first) {
        target->process->signal(SIGKILL);
        target->process->wait(std::chrono::seconds(60));
        // The next image's Create asked again, or the first one's stream (its finish's answer
        // lost) waiting to reconnect.
        auto const waiting = [&] {
            auto const log = agent->log();
            return log.find("Destination did not answer; asking again once it serves") != std::string::npos ||
                   log.find("Connection lost, retrying.") != std::string::npos;
        };
        while (!done && !waiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        cancelNow = true;
    }
    caller.join();
    ASSERT_TRUE(first) << agent->log();
    ASSERT_TRUE(cancelled) << agent->log();
    EXPECT_EQ(jobEnding(backup.last.id()), "canceled") << agent->log();
    EXPECT_LT(std::chrono::steady_clock::now() - *cancelled, 30s) << agent->log();
    target->start();
    EXPECT_TRUE(points().empty()) << agent->log();
}

// A job that works longer than the destination's grace period (3 s) keeps its first image: its
// writes renew the grace of every image it finished, so the creates of another endpoint's
// images, which collect the images their grace left behind, never take it. SUCCEEDED, one point
// naming both disks, byte-equal.
TEST_F(BackupToAnotherAgent, FinishedImagesWaitForThePointWhileTheJobWorks) {
    prepare({{"STORAGE_OPTS", "kept_image_grace_seconds=3"}});
    if (HasFatalFailure()) return;
    // Paced, so that the second disk takes several grace periods.
    Relay relay(std::stoi(target->address().substr(target->address().rfind(':') + 1)));
    relay.throttleUpload(std::int64_t{8} << 20);
    destination = serverNode(relay.address(), true, {}, target->nodeId);
    std::atomic<bool> done{false};
    ServiceRun backup;
    std::thread caller([&] {
        backup = backupThroughAgent({a->partition(1), b->partition(1)});
        done = true;
    });
    auto const until = std::chrono::steady_clock::now() + 240s;
    while (!done && target->count("Image creation complete.") < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    bool const first = !done && target->count("Image creation complete.") >= 1;
    auto const firstAt = std::chrono::steady_clock::now();
    int others = 0;
    // Another endpoint's image each 4 s while the job works: each Create collects what its grace
    // period left behind.
    while (first && !done && std::chrono::steady_clock::now() < until) {
        if (std::chrono::steady_clock::now() >= firstAt + (others + 1) * 4s) {
            writeOtherImage(static_cast<unsigned>(others));
            ++others;
        }
        std::this_thread::sleep_for(20ms);
    }
    caller.join();
    ASSERT_TRUE(first) << agent->log();
    ASSERT_GE(others, 2) << "the job ended before several grace periods passed\n" << agent->log();
    ASSERT_TRUE(backup.started) << backup.refused;
    ASSERT_EQ(jobEnding(backup.last.id()), "succeeded") << backup.last.DebugString() << agent->log()
                                                        << target->process->log();
    auto listed = points();
    ASSERT_EQ(listed.size(), 1u) << agent->log();
    expectPointHolds(listed.front(), {a, b});
}

// How a run ends without a point.
struct NoPointCase {
    char const* name;
    enum How {
        // Cancelled through the Backup service while the second disk is written.
        Cancelled,
        // The destination killed while the second disk is written and kept down past the
        // writer's and the point's retries; back once the run deletes its images.
        Failed,
    } how;
};
void PrintTo(NoPointCase const& c, std::ostream* out) { *out << c.name; }

class RunWithoutAPoint : public BackupToAnotherAgent, public ::testing::WithParamInterface<NoPointCase> {};

// A run that ends without a point leaves none of its images on the destination, finished or
// not: the job deletes each as it ends, asking again while the destination is away.
TEST_P(RunWithoutAPoint, LeavesNoImageOnTheDestination) {
    auto const& c = GetParam();
    if (c.how == NoPointCase::Failed) agentEnv["NETWORK_RETRY_COUNT"] = "4";
    prepare();
    if (HasFatalFailure()) return;
    std::atomic<bool> cancelNow{false}, done{false};
    bool cancelled = false;
    auto stub = backupStub();
    ServiceRun backup;
    std::thread caller([&] {
        backup = backupThroughAgent({a->partition(1), b->partition(1)}, [&](proto::job::Job const& job) {
            if (!cancelNow || cancelled) return true;
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            proto::backup::CancelRequest request;
            *request.mutable_id() = job.id();
            proto::backup::CancelResponse answer;
            auto status = stub->Cancel(&context, request, &answer);
            EXPECT_TRUE(status.ok()) << status.error_message();
            cancelled = true;
            return true;
        });
        done = true;
    });
    auto const until = std::chrono::steady_clock::now() + 300s;
    while (!done && target->count("Creating image") < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    bool const second = !done && target->count("Creating image") >= 2;
    bool restarted = false;
    if (second) {
        // Into the second disk's stream.
        std::this_thread::sleep_for(300ms);
        if (c.how == NoPointCase::Cancelled) {
            cancelNow = true;
        } else {
            target->process->signal(SIGKILL);
            target->process->wait(std::chrono::seconds(60));
            while (!done && agent->log().find("Run made no point; deleting its images") == std::string::npos &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            if (!done) {
                target->start();
                restarted = true;
            }
        }
    }
    caller.join();
    if (!restarted && c.how == NoPointCase::Failed) target->start();
    ASSERT_TRUE(second) << agent->log();
    ASSERT_TRUE(backup.started) << backup.refused;
    EXPECT_EQ(jobEnding(backup.last.id()), c.how == NoPointCase::Cancelled ? "canceled" : "failed")
        << backup.last.DebugString() << agent->log();
    EXPECT_TRUE(c.how != NoPointCase::Failed || restarted) << "the destination came back only after the job ended\n"
                                                           << agent->log();
    EXPECT_TRUE(points().empty()) << agent->log();
    EXPECT_GE(backup.images.size(), 2u) << backup.last.DebugString();
    auto const left = imageFolders();
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << agent->log() << target->process->log();
    StorageCombo combo(target->description());
    for (auto const& image : backup.images)
        EXPECT_FALSE(combo.QueryImage(UUID(image)).has_value()) << image << " is still on the destination";
}

INSTANTIATE_TEST_SUITE_P(Endings, RunWithoutAPoint,
                         ::testing::Values(NoPointCase{"Cancelled", NoPointCase::Cancelled},
                                           NoPointCase{"Failed", NoPointCase::Failed}),
                         [](auto const& info) { return std::string(info.param.name); });

// A destination without room for one of three disks: that disk ends alone (its error in the
// job's diagnostics, its image deleted) and the job gives its room back to the node before it
// asks for the point, which names the two that fit, byte-equal. With room again, the next run
// makes a point of all three.
TEST_F(BackupToAnotherAgent, ADiskRefusedForWantOfRoomEndsThatDiskOnly) {
    // Images of about 41, 41 and 81 MiB on 130 MiB.
    roomMiB = 130;
    prepare({}, 40, 80);
    if (HasFatalFailure()) return;
    std::vector<std::string> const include{a->partition(1), b->partition(1), c->partition(1)};
    auto first = backupThroughAgent(include);
    ASSERT_TRUE(first.started) << first.refused;
    auto const log = agent->log();
    auto const failed = log.find("Disk backup failed");
    ASSERT_NE(failed, std::string::npos) << log;
    auto const line = log.substr(failed, log.find('\n', failed) - failed);
    EXPECT_EQ(first.codes.count(proto::errc::INSUFFICIENT_SPACE), 1u) << first.last.DebugString();
    ASSERT_EQ(jobEnding(first.last.id()), "succeeded") << first.last.DebugString() << log << target->process->log();
    auto listed = points();
    ASSERT_EQ(listed.size(), 1u) << log;
    std::vector<ZorvvsmLoopDisk*> fit;
    for (auto* disk : {a, b, c})
        if (line.find("disk:" + disk->device() + ",") == std::string::npos) fit.push_back(disk);
    ASSERT_EQ(fit.size(), 2u) << line;
    expectPointHolds(listed.front(), fit);
    // Nothing of the refused disk stays.
    EXPECT_EQ(imageFolders(), pointImages()) << log;

    run({"/usr/bin/mount", "-o", "remount,size=512M", (dir.path() / "destination" / "storage").string()});
    auto next = backupThroughAgent(include);
    ASSERT_TRUE(next.started) << next.refused;
    ASSERT_EQ(jobEnding(next.last.id()), "succeeded") << next.last.DebugString() << agent->log();
    listed = points();
    ASSERT_EQ(listed.size(), 2u) << agent->log();
    expectPointHolds(listed.front(), {a, b, c});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BackupDestinationRestart,
    ::testing::Values(RestartCase{"TermedAsTheFirstImageFinishes", RestartCase::FirstImageFinished, SIGTERM},
                      RestartCase{"KilledAsTheFirstImageFinishes", RestartCase::FirstImageFinished, SIGKILL},
                      RestartCase{"HeldAtTheSecondCreateThenTermed", RestartCase::SecondCreate, SIGTERM},
                      RestartCase{"HeldAtTheSecondCreateThenKilled", RestartCase::SecondCreate, SIGKILL},
                      RestartCase{"KilledAsThePointIsAskedFor", RestartCase::Point, SIGKILL, "create"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::test
