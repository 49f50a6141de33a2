// The local backup job on real loop devices: disks and volumes found through libblkid, the
// request's sets, and whole backups (full, then incremental) into the storage test server
// through the driver stand-in, read back byte for byte against the snapshot's kept clone.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "provider/localbackup/job_linux.h"
#include "client/storage/relay.h"
#include "provider/localbackup/localbackupfixture.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::readRange;
using test::run;
using test::writeFile;
using LocalBackupJobTest = test::LocalBackupFixture;

TEST_F(LocalBackupJobTest, EnumeratesLoopDisksWithTheRequestsSets) {
    auto& gpt = gptDisk("gpt");
    // MBR with a disk signature: partition 1 active, partition 2 a BIOS-boot-like one without
    // a file system; both carry libblkid ids that are no UUID texts.
    auto& mbr = standin->makeLoopDisk("mbr", 32 << 20);
    run({"/usr/sbin/parted", "-s", mbr.device(), "mklabel", "msdos", "mkpart", "primary", "ext4", "1MiB", "16MiB",
         "mkpart", "primary", "16MiB", "24MiB", "set", "1", "boot", "on"});
    run({"/usr/sbin/mkfs.ext4", "-q", "-F", mbr.partition(1)});
    // A file system on a whole disk.
    auto& whole = standin->makeLoopDisk("whole", 16 << 20);
    run({"/usr/sbin/mkfs.ext4", "-q", "-F", whole.device()});

    // A symlink to the ESP in the exclusion set excludes it by device number.
    std::filesystem::create_symlink(gpt.partition(1), dir.path() / "esp-link");
    // Only this test's devices: the inclusion set keeps every other device of the machine
    // from being probed at all.
    std::set<std::string> const ours{gpt.partition(1), gpt.partition(2), mbr.partition(1), mbr.partition(2),
                                     whole.device()};
    auto disks = makeJob({})->enumerateDisks({}, ours);
    ASSERT_EQ(disks.size(), 3u);
    std::map<std::string, LocalBackupJob::Disk const*> byName;
    for (auto const& d : disks) byName[d.name] = &d;
    ASSERT_TRUE(byName.count(gpt.device()) && byName.count(mbr.device()) && byName.count(whole.device()));

    auto const& g = *byName[gpt.device()];
    EXPECT_EQ(g.partitionTable, "gpt");
    EXPECT_NE(g.volumeId, UUID::null);
    EXPECT_TRUE(g.containsBootPartition);
    EXPECT_EQ(g.size, 64 << 20);
    ASSERT_EQ(g.partitions.size(), 2u);
    EXPECT_EQ(g.partitions[0].number, 1);
    EXPECT_EQ(g.partitions[0].offset, 2048 * 512);
    EXPECT_EQ(g.partitions[0].size, 8 << 20);
    EXPECT_TRUE(g.partitions[0].boot);
    EXPECT_EQ(g.partitions[0].typeUuid, localbackup::GPTPartitionTypeSystem);
    EXPECT_NE(g.partitions[0].uuid, UUID::null);
    ASSERT_TRUE(g.partitions[0].volume && g.partitions[1].volume);
    EXPECT_EQ(g.partitions[0].volume->fsType, "vfat");
    EXPECT_EQ(g.partitions[1].volume->fsType, "ext4");
    EXPECT_EQ(g.partitions[1].volume->name, gpt.partition(2));

    auto const& m = *byName[mbr.device()];
    EXPECT_EQ(m.partitionTable, "mbr");
    EXPECT_NE(m.volumeId, UUID::null);
    ASSERT_EQ(m.partitions.size(), 2u);
    EXPECT_TRUE(m.partitions[0].boot);
    EXPECT_FALSE(m.partitions[1].boot);
    EXPECT_EQ(m.partitions[0].offset, 1 << 20);
    EXPECT_EQ(m.partitions[0].type, 0x83);
    // "xxxxxxxx-01" is no UUID: null, never the end of the enumeration.
    EXPECT_EQ(m.partitions[0].uuid, UUID::null);
    EXPECT_EQ(m.partitions[0].typeUuid, UUID::null);
    ASSERT_TRUE(m.partitions[1].volume) << "a partition without file system is still a volume";
    EXPECT_EQ(m.partitions[1].volume->fsType, "");

    auto const& w = *byName[whole.device()];
    EXPECT_EQ(w.partitionTable, "");
    EXPECT_EQ(w.volumeId, UUID::null);
    ASSERT_EQ(w.partitions.size(), 1u);
    EXPECT_EQ(w.partitions[0].number, 128);
    EXPECT_EQ(w.partitions[0].offset, 0);
    EXPECT_EQ(w.partitions[0].size, 16 << 20);
    EXPECT_EQ(w.partitions[0].extentLength, 16 << 20);

    // The exclusion, by a symlink's device number: the node libblkid lists is reported as
    // skipped and never probed.
    auto one = makeJob({});
    auto partial = one->enumerateDisks({(dir.path() / "esp-link").string()}, ours);
    bool espSeen = false;
    for (auto const& d : partial)
        for (auto const& p : d.partitions) espSeen |= p.volume && p.volume->name == gpt.partition(1);
    EXPECT_FALSE(espSeen);
    bool reported = false;
    for (auto const& diag : one->diagnosticsCopy())
        if (diag.code() == proto::errc::VOLUME_SKIPPED && diag.details().count("why") &&
            diag.details().at("why") == "excluded by request" && diag.details().at("path") == gpt.partition(1))
            reported = true;
    EXPECT_TRUE(reported);

    // With the real "/proc/devices" loop disks are loop devices and never volumes.
    localbackup::detail::sources().procDevices = "/proc/devices";
    EXPECT_THROW(makeJob({})->enumerateDisks({}, {gpt.partition(2)}), Error);
    localbackup::detail::sources().procDevices.clear();
}

TEST_F(LocalBackupJobTest, FullThenIncrementalReadBackAgainstTheSnapshot) {
    if (!std::filesystem::exists("/usr/sbin/mkfs.xfs")) GTEST_SKIP();
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("d");
    std::filesystem::path const mnt = dir.path() / "mnt";
    std::filesystem::create_directories(mnt);
    run({"/usr/bin/mount", disk.partition(2), mnt.string()});
    mounted = mnt.string();
    writeFile(mnt / "a.bin", 6 << 20, 1);
    run({"/usr/bin/sync"});
    standin->control({"keep-clones", "on"});

    auto backup = [&](proto::job::Backup::Image::Type expectedType) {
        auto job = makeJob({disk.partition(1), disk.partition(2)});
        job->executeInCurrentThread();
        EXPECT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
        auto message = job->toMessage();
        EXPECT_EQ(message.backup().images_size(), 1);
        if (message.backup().images_size() != 1) return UUID::null;
        EXPECT_EQ(message.backup().images(0).type(), expectedType) << message.DebugString();
        return UUID(message.backup().images(0).image_id());
    };
    auto imageBytes = [&](UUID const& image) {
        StorageCombo combo(*destination);
        std::string out(64 << 20, '\0');
        ExtentReader reader(combo.channel(), image, 0, 64 << 20, combo.nodeID(), 0);
        auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
            std::memcpy(out.data() + extent.offset(), extent.data().data(), extent.data().size());
            return {};
        });
        EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().what());
        return out;
    };

    UUID const first = backup(proto::job::Backup::Image::FULL);
    ASSERT_NE(first, UUID::null);
    auto clones = standin->keptClones();
    ASSERT_FALSE(clones.empty());
    std::string const image1 = imageBytes(first);
    // Each volume's kept clone holds the volume as the snapshot froze it.
    auto sameAsClones = [&](std::string const& image, std::size_t count) {
        ASSERT_GE(clones.size(), count);
        for (std::size_t i = clones.size() - count; i < clones.size(); ++i) {
            auto const size = static_cast<std::int64_t>(std::filesystem::file_size(clones[i].second));
            std::int64_t const offset = size == (8 << 20) ? (1 << 20) : (9 << 20);
            EXPECT_TRUE(image.compare(static_cast<std::size_t>(offset), static_cast<std::size_t>(size),
                                      readRange(clones[i].second, 0, size)) == 0)
                << "the image differs from the snapshot of " << clones[i].first;
        }
        // The partition table areas come from the disk itself, which nothing changed.
        EXPECT_TRUE(image.compare(0, 1 << 20, readRange(disk.image(), 0, 1 << 20)) == 0);
        EXPECT_TRUE(image.compare((63 << 20), 1 << 20, readRange(disk.image(), 63 << 20, 1 << 20)) == 0);
    };
    sameAsClones(image1, 2);

    // Points on the server: one, holding the image with the disk's attributes.
    StorageCombo combo(*destination);
    auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
    ASSERT_TRUE(points.has_value());
    ASSERT_EQ(points->size(), 1u);
    EXPECT_EQ(points->front().attributes().attributes().at("creator"), "local");

    // A second file: the incremental sends about what changed, not the partition.
    writeFile(mnt / "b.bin", 1 << 20, 2);
    run({"/usr/bin/sync"});
    std::size_t const readsBefore = standin->snapshotReads().size();
    UUID const second = backup(proto::job::Backup::Image::INCREMENTAL);
    ASSERT_NE(second, UUID::null);
    clones = standin->keptClones();
    std::string const image2 = imageBytes(second);
    sameAsClones(image2, 2);
    // What the incremental read from its own snapshots: about the changes, not the partitions.
    std::uint64_t const read = standin->snapshotBytesReadSince(readsBefore);
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, std::uint64_t{8} << 20) << "the incremental read far more than the changes";
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// Refusals before anything is snapshotted: both sets given, and nothing left to back up.
TEST_F(LocalBackupJobTest, RefusesBothSetsAndEndsWithoutVolumes) {
    auto& disk = gptDisk("r");
    auto both = makeJob({disk.partition(1)}, {disk.partition(2)});
    both->executeInCurrentThread();
    EXPECT_EQ(both->state(), Job::FAILED);
    bool refused = false;
    for (auto const& d : both->diagnosticsCopy())
        refused |= d.code() == proto::errc::BAD_PARAMETER && d.message() == "Cannot specify both include and exclude volumes.";
    EXPECT_TRUE(refused) << both->toMessage().DebugString();

    auto none = makeJob({(dir.path() / "no-such-device").string()});
    none->executeInCurrentThread();
    EXPECT_EQ(none->state(), Job::FAILED);
    auto const ended = codes(*none);
    EXPECT_NE(std::find(ended.begin(), ended.end(), proto::errc::NO_VOLUMES_FOUND), ended.end());
    EXPECT_TRUE(none->toMessage().backup().images().empty());
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// The whole road through the agent: Backup/Start on mirrowd's own Backup service, the job on
// its queue, the images on its own storage node; then an incremental one.
TEST_F(LocalBackupJobTest, BackupServiceOfTheAgentRunsFullThenIncremental) {
    auto& disk = gptDisk("e");
    std::filesystem::path const mnt = dir.path() / "mnt";
    std::filesystem::create_directories(mnt);
    run({"/usr/bin/mount", disk.partition(2), mnt.string()});
    mounted = mnt.string();
    writeFile(mnt / "a.bin", 4 << 20, 3);
    run({"/usr/bin/sync"});
    standin->control({"keep-clones", "on"});
    startStorageAgent({"--storage", "-g"});
    if (HasFatalFailure()) return;
    auto stub = proto::backup::Backup::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

    StorageCombo combo(*destination);
    // Starts a backup and waits for its end: a finished job leaves the provider (Query answers
    // JOB_NOT_FOUND), so the last answer seen while it ran tells how far it got. Returns the
    // newest point's image of the disk.
    auto backup = [&](std::size_t pointsAfter) -> proto::storage::Image {
        proto::backup::StartRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        request.mutable_local();
#pragma GCC diagnostic pop
        *request.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
        *request.mutable_destination() = *destination;
        request.add_volume_device_names_to_include(disk.partition(1));
        request.add_volume_device_names_to_include(disk.partition(2));
        proto::backup::StartResponse started;
        {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            auto status = stub->Start(&context, request, &started);
            EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << agent->log();
            if (!status.ok()) return {};
        }
        proto::job::Job last = started.job();
        for (int i = 0; i < 1200; ++i) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            proto::backup::QueryRequest query;
            *query.mutable_id() = started.job().id();
            proto::backup::QueryResponse answer;
            auto status = stub->Query(&context, query, &answer);
            if (!status.ok()) break;
            last = answer.job();
            std::this_thread::sleep_for(50ms);
        }
        auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
        EXPECT_TRUE(points.has_value());
        if (!points || points->size() != pointsAfter) {
            ADD_FAILURE() << "points: " << (points ? points->size() : 0) << "\n" << last.DebugString() << agent->log();
            return {};
        }
        auto queried = combo.QueryRecoveryPoint(UUID(points->front().id()));
        EXPECT_TRUE(queried.has_value());
        if (!queried || queried->point().images_size() != 1) return {};
        return queried->point().images(0);
    };
    auto typeOf = [](proto::storage::Image const& image) {
        auto const& attributes = image.attributes().attributes();
        auto found = attributes.find("part2.backup_type");
        return found == attributes.end() ? std::string("(none)") : found->second;
    };

    auto first = backup(1);
    EXPECT_EQ(typeOf(first), "full");
    // Loop disks are not in the device information: model and serial are left out, and the
    // disk is backed up all the same.
    EXPECT_FALSE(first.attributes().attributes().count("disk_model"));
    EXPECT_FALSE(first.attributes().attributes().count("disk_serial"));
    EXPECT_EQ(first.attributes().attributes().at("part1.backup_type"), "full");
    EXPECT_EQ(first.attributes().attributes().at("part1.fstype"), "vfat");

    writeFile(mnt / "b.bin", 1 << 20, 4);
    run({"/usr/bin/sync"});
    auto second = backup(2);
    EXPECT_EQ(typeOf(second), "incremental");
    EXPECT_EQ(UUID(second.parent_id()), UUID(first.id()));

    // The incremental image reads back as the second snapshot froze the file system.
    std::string image(64 << 20, '\0');
    ExtentReader reader(combo.channel(), UUID(second.id()), 0, 64 << 20, combo.nodeID(), 0);
    auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
        std::memcpy(image.data() + extent.offset(), extent.data().data(), extent.data().size());
        return {};
    });
    ASSERT_TRUE(read.has_value()) << read.error().what();
    auto clones = standin->keptClones();
    ASSERT_GE(clones.size(), 4u);
    for (std::size_t i = clones.size() - 2; i < clones.size(); ++i) {
        auto const size = static_cast<std::int64_t>(std::filesystem::file_size(clones[i].second));
        std::int64_t const offset = size == (8 << 20) ? (1 << 20) : (9 << 20);
        EXPECT_TRUE(image.compare(static_cast<std::size_t>(offset), static_cast<std::size_t>(size),
                                  readRange(clones[i].second, 0, size)) == 0)
            << "the image differs from the snapshot of " << clones[i].first;
    }
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// A job whose reads of a disk range pass a hook first, so that a test can stop or fail a copy
// at a known place. A range is read in one call, so the hook sees each range's start.
class HookedJob : public LocalBackupJob {
public:
    using LocalBackupJob::LocalBackupJob;
    std::function<void(Disk::HandleInfo const& handle)> beforeRead;
    std::int64_t readData(std::int64_t offset, std::int64_t length, Disk::HandleInfo const& handle) override {
        if (beforeRead) beforeRead(handle);
        return LocalBackupJob::readData(offset, length, handle);
    }
};

// Whether the range is read from the snapshot of this volume.
bool reads(LocalBackupJob::Disk::HandleInfo const& handle, std::string const& volume) {
    return handle.volume && handle.volume->name == volume;
}

// An image of a run that made no point is deleted, or at least aborted: the node drops an
// aborted image once its write stream has let go of it, which may come after the deletion.
bool neverFinished(StorageCombo& combo, std::string const& image) {
    auto queried = combo.QueryImage(UUID(image));
    return !queried || !queried->image().immutable();
}

std::optional<proto::Error> findDiagnostic(Job const& job, std::function<bool(proto::Error const&)> const& match) {
    for (auto const& d : job.diagnosticsCopy())
        if (match(d)) return d;
    return std::nullopt;
}

// The node makes the point and its answer is lost (the relay passes nothing more of the node's
// once the point's request went through, and cuts the connection a second later): the job asks
// again by the id it chose before its first try, finds that point, and succeeds with one point.
TEST_F(LocalBackupJobTest, APointWhoseAnswerIsLostIsTheJobsSuccess) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("lost");
    test::Relay relay(port);
    // Only the point's request carries the machine's memory reservation.
    relay.loseAnswerTo("reserved_memory");
    auto const direct = *destination;
    destination = test::serverNode(relay.address(), true, {}, nodeId);
    auto job = makeJob({disk.partition(1)});
    destination = direct;
    job->executeInCurrentThread();
    EXPECT_EQ(relay.answersLost(), 1);
    auto const message = job->toMessage();
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << message.DebugString();
    ASSERT_EQ(message.backup().images_size(), 1);
    StorageCombo combo(*destination);
    auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
    ASSERT_TRUE(points.has_value()) << points.error().what();
    ASSERT_EQ(points->size(), 1u);
    ASSERT_EQ(points->front().images_size(), 1);
    EXPECT_EQ(UUID(points->front().images(0).id()), UUID(message.backup().images(0).image_id()));
}

// A cancel while the last disk is copied: the partial image is never finished, no point is made
// from the disks before it, and the snapshots are released.
TEST_F(LocalBackupJobTest, CancelDuringTheLastDiskMakesNoPoint) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& a = gptDisk("ca");
    auto& b = gptDisk("cb");
    auto job = makeJob<HookedJob>({a.partition(1), a.partition(2), b.partition(1), b.partition(2)});
    // The reader waits at the start of the second disk's ext4 until the cancel is in.
    std::promise<void> reached, canceled;
    std::shared_future<void> canceledSeen = canceled.get_future().share();
    std::string firstDisk;
    bool stopped = false;
    job->beforeRead = [&](LocalBackupJob::Disk::HandleInfo const& handle) {
        if (!handle.volume || stopped) return;
        std::string const disk = a.ownsNode(handle.volume->name) ? a.device() : b.device();
        if (firstDisk.empty()) firstDisk = disk;
        if (disk == firstDisk || !reads(handle, (disk == a.device() ? a : b).partition(2))) return;
        stopped = true;
        reached.set_value();
        canceledSeen.wait();
    };
    std::thread runner([&] { job->executeInCurrentThread(); });
    auto atStop = reached.get_future();
    while (atStop.wait_for(50ms) != std::future_status::ready && job->state() != Job::SUCCEEDED &&
           job->state() != Job::FAILED) {
    }
    bool const wasStopped = atStop.wait_for(0s) == std::future_status::ready;
    if (wasStopped) job->cancel();
    canceled.set_value();
    runner.join();
    ASSERT_TRUE(wasStopped) << "the copy never reached the second disk\n" << job->toMessage().DebugString();

    EXPECT_EQ(job->state(), Job::CANCELED) << job->toMessage().DebugString();
    StorageCombo combo(*destination);
    auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
    ASSERT_TRUE(points.has_value()) << points.error().what();
    EXPECT_TRUE(points->empty()) << "a cancelled run made a recovery point";
    // Neither disk is reported failed: the run was cancelled, not broken.
    EXPECT_FALSE(findDiagnostic(*job, [](auto const& d) { return d.details().count("disk") > 0; }))
        << job->toMessage().DebugString();
    // The partial image is gone.
    auto const message = job->toMessage();
    ASSERT_EQ(message.backup().images_size(), 2);
    EXPECT_TRUE(neverFinished(combo, to_string(UUID(message.backup().images(1).image_id()))))
        << "the partial image was finished";
    EXPECT_TRUE(standin->attachedSnapshots().empty());
}

// What fails while a run is cleaned up (after its point, or after a failed disk) stands beside
// the run's outcome: the point stays, a refused tracking restart fails the job after its point,
// other cleanup steps are warnings, a failed disk's error stays the run's error, and the
// snapshots are released all the same.
TEST_F(LocalBackupJobTest, CleanupFailuresBesideTheOutcome) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("w");
    auto const command = [](std::uint32_t request) { return std::to_string(static_cast<std::int32_t>(request)); };
    struct Case {
        std::string name;
        std::vector<std::string> fault;  // a stand-in control, or none
        bool failRead;                   // the copy of the ext4 fails
        bool stopStorage;                // the storage agent goes away as the copy fails
        Job::State state;
        std::map<std::string, std::string> warningDetails;  // on one warning diagnostic
    };
    std::string const imageIdPlaceholder = "(the image)";
    std::vector<Case> const cases{
        // The point is made; the refused restart of tracking is the job's error.
        {"tracking reset refused", {"fault", "refuse", "1", "5", "0x4030CCC2"}, false, false, Job::FAILED,
         {{"command", command(0x4030CCC2u)}, {"disk", disk.device()}}},
        {"set release refused", {"fault", "refuse", "1", "5", "0xC010CCB5"}, false, false, Job::SUCCEEDED,
         {{"command", command(0xC010CCB5u)}}},
        {"set release refused after a failed disk", {"fault", "refuse", "1", "5", "0xC010CCB5"}, true, false,
         Job::FAILED, {{"command", command(0xC010CCB5u)}}},
        // Last: the storage agent is gone afterwards. The failed disk's image cannot be deleted.
        {"image deletion fails after a failed disk", {}, true, true, Job::FAILED, {{"image_id", imageIdPlaceholder}}},
    };
    StorageCombo combo(*destination);
    auto pointCount = [&] {
        auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
        EXPECT_TRUE(points.has_value());
        return points ? points->size() : 0;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const before = pointCount();
        standin->control({"fault", "clear"});
        if (!c.fault.empty()) standin->control(c.fault);
        auto job = makeJob<HookedJob>({disk.partition(1), disk.partition(2)});
        job->setDeleteRetryDelay(10ms);
        if (c.failRead)
            job->beforeRead = [&](LocalBackupJob::Disk::HandleInfo const& handle) {
                if (!reads(handle, disk.partition(2))) return;
                if (c.stopStorage) agent.reset();
                throw Error(std::make_error_code(std::errc::io_error), "read failed", proto::Error::SEV_ERROR);
            };
        // The writer's reconnects to a storage agent that is gone are cut short.
        auto const retries = StartupConfig::instance()->networkRetryCount;
        if (c.stopStorage) StartupConfig::instance()->networkRetryCount = 0;
        job->executeInCurrentThread();
        StartupConfig::instance()->networkRetryCount = retries;
        auto const message = job->toMessage();
        EXPECT_EQ(job->state(), c.state) << message.DebugString();
        ASSERT_EQ(message.backup().images_size(), 1);
        std::string const imageId = to_string(UUID(message.backup().images(0).image_id()));

        // What failed after the point was made is the job's own error; other steps are warnings.
        bool const afterThePoint = c.state == Job::FAILED && !c.failRead;
        auto warning = findDiagnostic(*job, [&](proto::Error const& d) {
            if (d.severity() != (afterThePoint ? proto::Error::SEV_ERROR : proto::Error::SEV_WARNING)) return false;
            for (auto const& [key, value] : c.warningDetails) {
                auto found = d.details().find(key);
                if (found == d.details().end() || found->second != (value == imageIdPlaceholder ? imageId : value))
                    return false;
            }
            return true;
        });
        EXPECT_TRUE(warning) << "no warning names the failed step\n" << message.DebugString();
        if (c.failRead) {
            // The run's outcome is its own: the failed disk, then no disk backed up.
            auto const diagnostics = job->diagnosticsCopy();
            ASSERT_FALSE(diagnostics.empty());
            EXPECT_EQ(diagnostics.back().code(), proto::errc::NO_DISKS_BACKED_UP) << message.DebugString();
            EXPECT_TRUE(findDiagnostic(*job, [&](proto::Error const& d) {
                return d.details().count("disk") && d.details().at("disk") == disk.device() &&
                       d.severity() == proto::Error::SEV_ERROR;
            })) << message.DebugString();
        }
        if (!c.stopStorage) {
            EXPECT_EQ(pointCount(), before + (c.failRead ? 0 : 1));
            if (c.failRead) {
                EXPECT_TRUE(neverFinished(combo, imageId)) << "the failed disk's image was finished";
            }
        }
        EXPECT_TRUE(standin->attachedSnapshots().empty());
    }
}

}  // namespace
}  // namespace zorv
