// The local backup's data path on real loop devices through the driver stand-in and the real
// mirrowd as storage agent: how extents become whole image blocks, free space sent as zeros,
// reads that come up short, change runs that never advance, disks that fail, and what the job
// reports (its phases in order, the backup type's diagnostic).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <optional>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include "os/disk_linux.h"
#include "provider/localbackup/localbackupfixture.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::readRange;
using test::run;
using test::writeFile;
using Interval = boost::icl::interval<std::int64_t>;

// One call of the reader into the queue: where, how long, and whether it was padding.
struct Call {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool pad = false;
};

// The real job with probes on its virtual steps: every read and pad is recorded, and a test may
// change a volume's extents or have a read land on a file of its own.
class ProbedJob : public LocalBackupJob {
public:
    using LocalBackupJob::LocalBackupJob;

    // Changes the blocks and exclusions of a volume after the job found them.
    std::function<void(Partition const&, BlockSet&, BlockSet&)> extents;
    // Returns another descriptor for this read of a snapshot, or -1 for the real one.
    std::function<int(Disk::HandleInfo const&, std::int64_t position)> substitute;
    // How long each read waits before it goes: a slow disk, for samples to catch the copy.
    std::chrono::milliseconds readDelay{0};

    void getVolumeExtentMaps(SnapshotSet& set, Partition const& partition, BlockSet& blocks,
                             BlockSet& excluded) override {
        LocalBackupJob::getVolumeExtentMaps(set, partition, blocks, excluded);
        if (extents) extents(partition, blocks, excluded);
    }
    std::int64_t readData(std::int64_t offset, std::int64_t length, Disk::HandleInfo const& handle) override {
        {
            std::lock_guard lock(callMutex);
            calls.push_back({offset, length, false});
        }
        if (readDelay.count() > 0) std::this_thread::sleep_for(readDelay);
        if (substitute && handle.volume) {
            int const fd = substitute(handle, offset - handle.offset);
            if (fd >= 0) {
                Disk::HandleInfo other = handle;
                other.fd = fd;
                return LocalBackupJob::readData(offset, length, other);
            }
        }
        return LocalBackupJob::readData(offset, length, handle);
    }
    std::int64_t padFreeSpace(std::int64_t offset, std::int64_t length, StorageComparison comparison) override {
        {
            std::lock_guard lock(callMutex);
            calls.push_back({offset, length, true});
        }
        return LocalBackupJob::padFreeSpace(offset, length, comparison);
    }

    std::vector<Call> recorded() const {
        std::lock_guard lock(callMutex);
        return calls;
    }

private:
    mutable std::mutex callMutex;
    std::vector<Call> calls;
};

class LocalBackupDataTest : public test::LocalBackupFixture {
protected:
    std::shared_ptr<ProbedJob> probedJob(std::vector<std::string> const& include) {
        proto::backup::StartRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        request.mutable_local();
#pragma GCC diagnostic pop
        *request.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
        *request.mutable_destination() = *destination;
        for (auto const& v : include) request.add_volume_device_names_to_include(v);
        auto job = std::make_shared<ProbedJob>(request, proto::job::UpdateConfig{}, UUID::random());
        job->setSource({machine, "localbackupdata-test"});
        return job;
    }

    std::string imageBytes(UUID const& image, std::int64_t size) {
        StorageCombo combo(*destination);
        std::string out(static_cast<std::size_t>(size), '\0');
        ExtentReader reader(combo.channel(), image, 0, size, combo.nodeID(), 0);
        auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
            std::memcpy(out.data() + extent.offset(), extent.data().data(), extent.data().size());
            return {};
        });
        EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().what());
        return out;
    }

    std::int64_t imageBlockSize(UUID const& image) {
        StorageCombo combo(*destination);
        auto queried = combo.QueryImage(image);
        EXPECT_TRUE(queried.has_value());
        return queried && queried->has_image() ? queried->image().block_size() : 0;
    }

    bool imageExists(UUID const& image) {
        StorageCombo combo(*destination);
        auto queried = combo.QueryImage(image);
        return queried.has_value() && queried->has_image();
    }

    std::size_t pointCount() {
        StorageCombo combo(*destination);
        auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
        EXPECT_TRUE(points.has_value());
        return points ? points->size() : 0;
    }

    static std::vector<UUID> imageIds(Job const& job) {
        std::vector<UUID> out;
        auto const message = job.toMessage();
        for (auto const& image : message.backup().images()) out.emplace_back(image.image_id());
        return out;
    }

    static std::vector<proto::Error> withCode(Job const& job, proto::errc code) {
        std::vector<proto::Error> out;
        for (auto const& d : job.diagnosticsCopy())
            if (d.code() == static_cast<int>(code)) out.push_back(d);
        return out;
    }

    static std::string detail(proto::Error const& e, std::string const& key) {
        auto found = e.details().find(key);
        return found == e.details().end() ? std::string("(none)") : found->second;
    }

    void mount(std::string const& node) {
        std::filesystem::path const mnt = dir.path() / "mnt";
        std::filesystem::create_directories(mnt);
        run({"/usr/bin/mount", node, mnt.string()});
        mounted = mnt.string();
    }

    // The newest kept clones of a backup, by volume size.
    std::map<std::int64_t, std::filesystem::path> newestClones(std::size_t count) {
        auto clones = standin->keptClones();
        std::map<std::int64_t, std::filesystem::path> out;
        EXPECT_GE(clones.size(), count);
        for (std::size_t i = clones.size() >= count ? clones.size() - count : 0; i < clones.size(); ++i)
            out[static_cast<std::int64_t>(std::filesystem::file_size(clones[i].second))] = clones[i].second;
        return out;
    }
};

// The reads as the queue got them: in ascending order without overlap, and each stretch of
// consecutive calls starts and ends on an image block (or the disk's end), so no block is
// sent twice or in part. Returns the stretches.
std::vector<std::pair<std::int64_t, std::int64_t>> checkWholeBlocks(std::vector<Call> const& calls,
                                                                   std::int64_t block, std::int64_t diskSize) {
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
    for (auto const& c : calls) {
        EXPECT_GT(c.length, 0);
        if (!stretches.empty()) {
            EXPECT_GE(c.offset, stretches.back().second)
                << "a read at " << c.offset << " overlaps what was read up to " << stretches.back().second;
        }
        if (!stretches.empty() && c.offset == stretches.back().second)
            stretches.back().second += c.length;
        else
            stretches.emplace_back(c.offset, c.offset + c.length);
    }
    for (auto const& [lo, hi] : stretches) {
        EXPECT_EQ(lo % block, 0) << "a stretch starts inside an image block: " << lo;
        EXPECT_TRUE(hi % block == 0 || hi == diskSize) << "a stretch ends inside an image block: " << hi;
    }
    return stretches;
}

// A partition node's size from sysfs.
std::int64_t partitionSize(std::string const& node) {
    std::ifstream in("/sys/class/block/" + std::filesystem::path(node).filename().string() + "/size");
    std::int64_t sectors = 0;
    in >> sectors;
    return sectors * 512;
}

bool covers(std::vector<std::pair<std::int64_t, std::int64_t>> const& stretches, std::int64_t lo, std::int64_t hi) {
    boost::icl::interval_set<std::int64_t> read;
    for (auto const& [a, b] : stretches) read.add(Interval::right_open(a, b));
    return boost::icl::contains(read, Interval::right_open(lo, hi));
}

// Partitions that end and begin inside one image block (1.5 KiB apart, off any block
// boundary): the full backup reads that block once, and the incremental one after a few small
// writes reads whole blocks around the changed 4 KiB units. Both images equal the snapshot.
TEST_F(LocalBackupDataTest, ExtentsOffTheImageBlocksAreReadAsWholeBlocksOnce) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    std::int64_t const size = 64 << 20;
    auto& disk = standin->makeLoopDisk("odd", size);
    // Sectors: partition 1 [35, 16419), partition 2 [16422, 131039).
    run({"/usr/sbin/sgdisk", "-a", "1", "-n1:35:+8M", "-t1:ef00", "-n2:16422:0", "-t2:8300", disk.device()});
    run({"/usr/sbin/mkfs.vfat", disk.partition(1)});
    run({"/usr/sbin/mkfs.ext4", "-q", "-F", disk.partition(2)});
    std::int64_t const p1 = 35 * 512, p1End = 16419 * 512, p2 = 16422 * 512;
    std::int64_t const p2End = p2 + partitionSize(disk.partition(2));
    ASSERT_EQ(partitionSize(disk.partition(1)), p1End - p1);
    mount(disk.partition(2));
    writeFile(std::filesystem::path(mounted) / "a.bin", 3 << 20, 5);
    run({"/usr/bin/sync"});
    standin->control({"keep-clones", "on"});

    struct Case {
        char const* what;
        proto::job::Backup::Image::Type type;
        std::function<void()> before;
    };
    std::vector<Case> const cases{
        {"full", proto::job::Backup::Image::FULL, [] {}},
        {"incremental after small writes", proto::job::Backup::Image::INCREMENTAL,
         [&] {
             // A few bytes in the middle of the file: one or two 4 KiB units each.
             int fd = ::open((std::filesystem::path(mounted) / "a.bin").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             for (off_t at : {off_t{100000}, off_t{1 << 20} + 7, off_t{(2 << 20) + 4090}})
                 ASSERT_EQ(::pwrite(fd, "changed!", 8, at), 8);
             ::fsync(fd);
             ::close(fd);
             run({"/usr/bin/sync"});
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        if (HasFatalFailure()) return;
        auto job = probedJob({disk.partition(1), disk.partition(2)});
        job->executeInCurrentThread();
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
        auto const message = job->toMessage();
        ASSERT_EQ(message.backup().images_size(), 1);
        EXPECT_EQ(message.backup().images(0).type(), c.type);
        UUID const image(message.backup().images(0).image_id());
        std::int64_t const block = imageBlockSize(image);
        ASSERT_GT(block, 0);
        // The layout only tests something when the gap lies inside one block.
        ASSERT_NE(p1End % block, 0);
        ASSERT_EQ(p1End / block, p2 / block);

        auto const stretches = checkWholeBlocks(job->recorded(), block, size);
        if (c.type == proto::job::Backup::Image::FULL) {
            EXPECT_TRUE(covers(stretches, 0, size)) << "a full backup of this layout reads the whole disk";
        } else {
            std::int64_t total = 0;
            for (auto const& [lo, hi] : stretches) total += hi - lo;
            EXPECT_LT(total, 16 << 20) << "the incremental read far more than the changed units";
        }

        auto const bytes = imageBytes(image, size);
        auto const clones = newestClones(2);
        ASSERT_TRUE(clones.count(p1End - p1) && clones.count(p2End - p2));
        EXPECT_TRUE(bytes.compare(static_cast<std::size_t>(p1), static_cast<std::size_t>(p1End - p1),
                                  readRange(clones.at(p1End - p1), 0, p1End - p1)) == 0)
            << "partition 1 differs from its snapshot";
        EXPECT_TRUE(bytes.compare(static_cast<std::size_t>(p2), static_cast<std::size_t>(p2End - p2),
                                  readRange(clones.at(p2End - p2), 0, p2End - p2)) == 0)
            << "partition 2 differs from its snapshot";
        // The gap between them and the partition table areas come from the disk itself.
        EXPECT_TRUE(bytes.compare(0, static_cast<std::size_t>(p1), readRange(disk.image(), 0, p1)) == 0);
        EXPECT_TRUE(bytes.compare(static_cast<std::size_t>(p1End), static_cast<std::size_t>(p2 - p1End),
                                  readRange(disk.image(), p1End, p2 - p1End)) == 0);
        EXPECT_TRUE(bytes.compare(static_cast<std::size_t>(p2End), static_cast<std::size_t>(size - p2End),
                                  readRange(disk.image(), p2End, size - p2End)) == 0);
    }
}

// Ranges a volume leaves out (free space) are never read from the snapshot: the parts of them
// that share an image block with sent data are padded with zeros, and the image holds zeros
// there although the volume does not.
TEST_F(LocalBackupDataTest, ExcludedRangesAreSentAsZeros) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("free");
    std::int64_t const p2 = 9 << 20, p2Size = partitionSize(disk.partition(2));
    // Non-zero bytes where the exclusions go, written through the partition.
    {
        std::string noise(1 << 20, '\0');
        std::mt19937 random(9);
        for (auto& ch : noise) ch = static_cast<char>(random() | 1);
        int fd = ::open(disk.partition(2).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), 1 << 20), static_cast<ssize_t>(noise.size()));
        ::fsync(fd);
        ::close(fd);
    }
    standin->control({"keep-clones", "on"});

    // In 4 KiB units of the volume, inside the noise: a range off the image blocks on both
    // sides, and a single unit in the middle of a block.
    std::vector<std::pair<std::int64_t, std::int64_t>> const units{{256 + 3, 256 + 40}, {256 + 100, 256 + 101}};
    auto job = probedJob({disk.partition(1), disk.partition(2)});
    job->extents = [&](LocalBackupJob::Partition const& partition, LocalBackupJob::BlockSet&,
                       LocalBackupJob::BlockSet& excluded) {
        if (partition.volume && partition.volume->name == disk.partition(2))
            for (auto const& [lo, hi] : units) excluded.add(Interval::right_open(lo, hi));
    };
    job->executeInCurrentThread();
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
    UUID const image = imageIds(*job).at(0);
    std::int64_t const block = imageBlockSize(image);
    ASSERT_GT(block, 4096) << "the exclusions must lie inside image blocks for this test";

    boost::icl::interval_set<std::int64_t> excludedBytes;
    for (auto const& [lo, hi] : units) excludedBytes.add(Interval::right_open(p2 + lo * 4096, p2 + hi * 4096));
    boost::icl::interval_set<std::int64_t> padded;
    for (auto const& c : job->recorded()) {
        if (!c.pad) {
            EXPECT_TRUE(boost::icl::disjoint(excludedBytes, Interval::right_open(c.offset, c.offset + c.length)))
                << "excluded bytes were read at " << c.offset;
            continue;
        }
        padded.add(Interval::right_open(c.offset, c.offset + c.length));
        EXPECT_TRUE(boost::icl::contains(excludedBytes, Interval::right_open(c.offset, c.offset + c.length)))
            << "padding outside the exclusions at " << c.offset;
    }
    // The blocks around each exclusion were read, so the exclusion's edges in them were padded.
    for (auto const& [lo, hi] : units) {
        std::int64_t const a = p2 + lo * 4096, b = p2 + hi * 4096;
        EXPECT_TRUE(boost::icl::contains(padded, Interval::right_open(a, std::min(b, (a / block + 1) * block))))
            << "the start of the exclusion at " << a << " was not padded";
        EXPECT_TRUE(boost::icl::contains(padded, Interval::right_open(std::max(a, b / block * block), b)))
            << "the end of the exclusion at " << b << " was not padded";
    }

    auto const bytes = imageBytes(image, 64 << 20);
    auto const clone = newestClones(2);
    ASSERT_TRUE(clone.count(p2Size)) << "no clone of partition 2 (" << p2Size << " bytes)";
    std::string const frozen = readRange(clone.at(p2Size), 0, p2Size);
    std::int64_t at = 0;
    for (auto const& range : excludedBytes) {
        std::int64_t const lo = boost::icl::lower(range) - p2, hi = boost::icl::upper(range) - p2;
        EXPECT_NE(frozen.substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)),
                  std::string(static_cast<std::size_t>(hi - lo), '\0'))
            << "the volume holds zeros there already";
        EXPECT_EQ(bytes.substr(static_cast<std::size_t>(p2 + lo), static_cast<std::size_t>(hi - lo)),
                  std::string(static_cast<std::size_t>(hi - lo), '\0'))
            << "the image holds more than zeros in an exclusion at " << p2 + lo;
        EXPECT_TRUE(bytes.compare(static_cast<std::size_t>(p2 + at), static_cast<std::size_t>(lo - at), frozen,
                                  static_cast<std::size_t>(at), static_cast<std::size_t>(lo - at)) == 0)
            << "the image differs from the snapshot before " << p2 + lo;
        at = hi;
    }
    EXPECT_TRUE(bytes.compare(static_cast<std::size_t>(p2 + at), static_cast<std::size_t>(p2Size - at), frozen,
                              static_cast<std::size_t>(at), static_cast<std::size_t>(p2Size - at)) == 0)
        << "the image differs from the snapshot after the exclusions";
}

// A read of a snapshot that comes up short ("read failed" with where and how much) or finds
// its end (UNEXPECTED_EOF_READING_SNAPSHOT) ends that disk: its image is deleted, the other
// disk goes on, and when no disk is left the job fails with NO_DISKS_BACKED_UP and no point.
TEST_F(LocalBackupDataTest, AFailedSnapshotReadEndsItsDiskAndDeletesItsImage) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& a = gptDisk("a");
    auto& b = gptDisk("b");
    struct Case {
        char const* what;
        std::int64_t keep;  // bytes the snapshot still has at the failing read
        std::vector<test::ZorvvsmLoopDisk const*> failing;
    };
    std::vector<Case> const cases{
        {"short reads on both disks", 1, {&a, &b}},
        {"both snapshots end early", 0, {&a, &b}},
        {"a short read on one disk", 4000, {&b}},
    };
    int fileCount = 0;
    std::vector<std::string> lingering;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const pointsBefore = pointCount();
        // The first read of each failing disk's volumes lands on a file that ends `keep` bytes
        // after the position read.
        struct Failed {
            std::string volume;
            std::int64_t position = -1;
            int fd = -1;
        };
        std::map<std::string, Failed> failed;
        std::mutex failedMutex;
        auto job = probedJob({a.partition(1), a.partition(2), b.partition(1), b.partition(2)});
        job->substitute = [&](LocalBackupJob::Disk::HandleInfo const& handle, std::int64_t position) {
            for (auto const* disk : c.failing) {
                if (!disk->ownsNode(handle.volume->name)) continue;
                std::lock_guard lock(failedMutex);
                auto& f = failed[disk->device()];
                if (f.fd < 0) {
                    auto const path = dir.path() / ("short-" + std::to_string(++fileCount));
                    f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                    if (f.fd < 0 || ::ftruncate(f.fd, position + c.keep) != 0) return -1;
                    f.volume = handle.volume->name;
                    f.position = position;
                }
                return f.fd;
            }
            return -1;
        };
        job->executeInCurrentThread();
        for (auto& [name, f] : failed)
            if (f.fd >= 0) ::close(f.fd);
        auto const message = job->toMessage();
        ASSERT_EQ(failed.size(), c.failing.size()) << message.DebugString();

        for (auto const* disk : c.failing) {
            auto const& f = failed.at(disk->device());
            bool seen = false;
            for (auto const& d : job->diagnosticsCopy()) {
                if (detail(d, "disk") != disk->device()) continue;
                seen = true;
                EXPECT_EQ(d.severity(), proto::Error::SEV_ERROR);
                EXPECT_EQ(detail(d, "volume"), f.volume);
                if (c.keep == 0) {
                    EXPECT_EQ(d.code(), static_cast<int>(proto::errc::UNEXPECTED_EOF_READING_SNAPSHOT)) << d.DebugString();
                } else {
                    EXPECT_NE(std::string(d.message()).find("read failed"), std::string::npos) << d.DebugString();
                    EXPECT_EQ(detail(d, "offset"), std::to_string(f.position)) << d.DebugString();
                    std::int64_t length = 0;
                    auto const text = detail(d, "length");
                    std::from_chars(text.data(), text.data() + text.size(), length);
                    EXPECT_GT(length, c.keep) << d.DebugString();
                }
            }
            EXPECT_TRUE(seen) << "no diagnostic names " << disk->device() << "\n" << message.DebugString();
        }

        // No image of a failed disk was finished on the storage side; the other disk's stays.
        auto const ids = imageIds(*job);
        ASSERT_EQ(ids.size(), 2u) << message.DebugString();
        bool otherKept = c.failing.size() == 2;
        for (auto const& id : ids) {
            StorageCombo combo(*destination);
            auto queried = combo.QueryImage(id);
            if (!queried || !queried->has_image()) continue;
            auto const& attributes = queried->image().attributes().attributes();
            std::string const name = attributes.count("part1.name") ? attributes.at("part1.name") : "";
            bool failedDisk = false;
            for (auto const* disk : c.failing) failedDisk |= disk->ownsNode(name);
            // An aborted image may still answer until the node's write stream lets go of it;
            // a finished one would be data kept for nothing.
            if (failedDisk && queried->image().immutable())
                lingering.push_back(std::string(c.what) + ": image " + to_string(id) + " of " + name);
            else
                otherKept = true;
        }
        EXPECT_TRUE(otherKept) << "the disk that did not fail lost its image";
        if (c.failing.size() == 2) {
            EXPECT_EQ(job->state(), Job::FAILED);
            EXPECT_EQ(withCode(*job, proto::errc::NO_DISKS_BACKED_UP).size(), 1u) << message.DebugString();
            EXPECT_EQ(pointCount(), pointsBefore);
        } else {
            EXPECT_EQ(job->state(), Job::SUCCEEDED) << message.DebugString();
            EXPECT_TRUE(withCode(*job, proto::errc::NO_DISKS_BACKED_UP).empty());
            EXPECT_EQ(pointCount(), pointsBefore + 1);
        }
    }
    std::string all;
    for (auto const& l : lingering) all += "\n  " + l;
    EXPECT_TRUE(lingering.empty()) << "a failed disk's image was finished:" << all;
}

// A change run of zero units before the volume's end fails the job during the scan (never a
// loop that spins), naming the volume and the sector; nothing reaches the storage side, and
// the next backup, without the fault, is incremental again.
TEST_F(LocalBackupDataTest, AnEmptyChangeRunFailsTheJobNamingVolumeAndSector) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("run");
    mount(disk.partition(2));
    writeFile(std::filesystem::path(mounted) / "a.bin", 2 << 20, 7);
    run({"/usr/bin/sync"});
    auto first = probedJob({disk.partition(1), disk.partition(2)});
    first->executeInCurrentThread();
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << first->toMessage().DebugString();

    writeFile(std::filesystem::path(mounted) / "b.bin", 1 << 20, 8);
    run({"/usr/bin/sync"});
    standin->control({"fault", "empty-run", "1"});
    auto stalled = probedJob({disk.partition(1), disk.partition(2)});
    stalled->executeInCurrentThread();
    auto const message = stalled->toMessage();
    EXPECT_EQ(stalled->state(), Job::FAILED) << message.DebugString();
    auto const errors = withCode(*stalled, proto::errc::READING_SNAPSHOT_ERROR);
    ASSERT_EQ(errors.size(), 1u) << message.DebugString();
    // Volumes are scanned in disk order: the first request is the ESP's, from its start.
    EXPECT_EQ(detail(errors[0], "sector"), "0") << errors[0].DebugString();
    EXPECT_NE(detail(errors[0], "device"), "(none)") << errors[0].DebugString();
    std::string const volume = detail(errors[0], "volume");
    EXPECT_TRUE(message.backup().images().empty());
    EXPECT_EQ(pointCount(), 1u);
    ASSERT_GT(message.backup().phases_size(), 0);
    EXPECT_EQ(message.backup().phases(message.backup().phases_size() - 1).phase_case(),
              proto::job::Backup::Phase::kScanExtents);

    // The failed run released its snapshots and left tracking as it was.
    standin->control({"fault", "clear"});
    auto next = probedJob({disk.partition(1), disk.partition(2)});
    next->executeInCurrentThread();
    ASSERT_EQ(next->state(), Job::SUCCEEDED) << next->toMessage().DebugString();
    ASSERT_EQ(next->toMessage().backup().images_size(), 1);
    EXPECT_EQ(next->toMessage().backup().images(0).type(), proto::job::Backup::Image::INCREMENTAL);
    EXPECT_EQ(pointCount(), 2u);

    EXPECT_EQ(volume, disk.partition(1)) << "the error names the volume, not only the snapshot device";
}

// What a successful job reports: its phases in order (snapshot, scan, copy, point, cleanup)
// with the scan's and copy's counters, and the one diagnostic of its backup type: full (915),
// incremental (916), and differential after tracking was lost (914, a warning).
TEST_F(LocalBackupDataTest, PhasesInOrderAndTheBackupTypesDiagnostic) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("types");
    mount(disk.partition(2));
    struct Case {
        char const* what;
        std::vector<std::string> control;  // stand-in control before the backup, if any
        proto::job::Backup::Image::Type type;
        proto::errc code;
        proto::Error::Severity severity;
    };
    std::vector<Case> const cases{
        {"first backup", {}, proto::job::Backup::Image::FULL, proto::errc::FULL_BACKUP, proto::Error::SEV_INFO},
        {"tracking kept", {}, proto::job::Backup::Image::INCREMENTAL, proto::errc::INCREMENTAL_BACKUP,
         proto::Error::SEV_INFO},
        {"tracking lost", {"forget"}, proto::job::Backup::Image::DIFFERENTIAL,
         proto::errc::CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL, proto::Error::SEV_WARNING},
    };
    unsigned seed = 20;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(std::filesystem::path(mounted) / ("f" + std::to_string(seed) + ".bin"), 1 << 20, seed);
        ++seed;
        run({"/usr/bin/sync"});
        if (!c.control.empty()) standin->control(c.control);
        auto job = probedJob({disk.partition(1), disk.partition(2)});
        job->executeInCurrentThread();
        auto const message = job->toMessage();
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << message.DebugString();
        ASSERT_EQ(message.backup().images_size(), 1);
        EXPECT_EQ(message.backup().images(0).type(), c.type);

        std::vector<int> typeCodes;
        for (auto const& d : job->diagnosticsCopy())
            if (d.code() == static_cast<int>(proto::errc::FULL_BACKUP) ||
                d.code() == static_cast<int>(proto::errc::INCREMENTAL_BACKUP) ||
                d.code() == static_cast<int>(proto::errc::CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL)) {
                typeCodes.push_back(d.code());
                EXPECT_EQ(d.severity(), c.severity) << d.DebugString();
            }
        EXPECT_EQ(typeCodes, std::vector<int>{static_cast<int>(c.code)}) << message.DebugString();

        using P = proto::job::Backup::Phase;
        std::vector<P::PhaseCase> phases;
        P const* scan = nullptr;
        P const* copy = nullptr;
        for (auto const& p : message.backup().phases()) {
            if (p.phase_case() == P::kStartup || p.phase_case() == P::kPending) continue;
            phases.push_back(p.phase_case());
            if (p.phase_case() == P::kScanExtents) scan = &p;
            if (p.phase_case() == P::kCopy) copy = &p;
        }
        EXPECT_EQ(phases, (std::vector<P::PhaseCase>{P::kCreateSnapshot, P::kScanExtents, P::kCopy,
                                                     P::kCreateRecoveryPoint, P::kCleanup}))
            << message.DebugString();
        ASSERT_TRUE(scan && copy);
        EXPECT_EQ(scan->scan_extents().current_offset(), 64 << 20);
        EXPECT_GT(scan->scan_extents().total_bytes_found(), 0);
        EXPECT_EQ(copy->copy().total_bytes(), scan->scan_extents().total_bytes_found());
        // Whole image blocks are read, so at least what the scan found.
        EXPECT_GE(copy->copy().bytes_processed(), copy->copy().total_bytes());
        std::int64_t read = 0;
        for (auto const& call : job->recorded()) read += call.length;
        EXPECT_EQ(copy->copy().bytes_processed(), read);
    }
}

// While a backup copies, its copy phase carries the rate of the bytes it moves, also within its
// first second (a copy of a few MiB is over before one), and its bytes processed only grow.
TEST_F(LocalBackupDataTest, TheCopyPhaseCarriesItsRateWhileItRuns) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("rate");
    mount(disk.partition(2));
    writeFile(std::filesystem::path(mounted) / "data.bin", 24 << 20, 3);
    run({"/usr/bin/sync"});
    auto job = probedJob({disk.partition(1), disk.partition(2)});
    job->readDelay = 50ms;
    struct Sample {
        std::chrono::steady_clock::time_point at;
        bool copying = false;
        std::int64_t speed = 0, processed = 0;
    };
    std::vector<Sample> samples;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        using P = proto::job::Backup::Phase;
        while (!done) {
            auto const message = job->toMessage();
            auto const& phases = message.backup().phases();
            Sample sample{std::chrono::steady_clock::now()};
            sample.copying = !phases.empty() && phases.rbegin()->phase_case() == P::kCopy;
            for (auto const& p : phases)
                if (p.phase_case() == P::kCopy) {
                    sample.speed = p.copy().throughput();
                    sample.processed = p.copy().bytes_processed();
                    break;
                }
            samples.push_back(sample);
            std::this_thread::sleep_for(10ms);
        }
    });
    job->executeInCurrentThread();
    done = true;
    sampler.join();
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
    // Bytes that moved after the phase was a tenth of a second old come with a rate.
    auto const copy = std::find_if(samples.begin(), samples.end(), [](Sample const& s) { return s.copying; });
    ASSERT_NE(copy, samples.end());
    std::size_t checked = 0;
    std::optional<Sample> settled;
    for (auto it = copy; it != samples.end() && it->copying; ++it) {
        if (it != copy) {
            EXPECT_GE(it->processed, std::prev(it)->processed);
        }
        if (settled && it->processed > settled->processed) {
            EXPECT_GT(it->speed, 0) << it->processed << " bytes, "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(it->at - copy->at).count()
                                    << " ms into the copy";
            ++checked;
        }
        if (!settled && it->at - copy->at >= 100ms) settled = *it;
    }
    EXPECT_GT(checked, 0u) << "no sample caught the copy moving";
}

// The knob of offered cipher suites reaches the image's creation: a list it cannot use fails the
// backup naming the knob, before any image is made or any point changes; a known suite backs up
// (which also shows the refused runs released their snapshots).
TEST_F(LocalBackupDataTest, TheCipherSuiteKnobIsReadWhenTheImageIsCreated) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& disk = gptDisk("cipher");
    struct Case {
        char const* encryptOpts;
        char const* refusal;  // the error's message, or nullptr when the backup succeeds
    };
    std::vector<Case> const cases{
        {"local_backup_cipher_suites=AES-256", "Unknown cipher suite in ENCRYPT_OPTS"},
        {"local_backup_cipher_suites=AES-256-GMAC-V1 ", "Unreadable cipher suite list in ENCRYPT_OPTS"},
        {"local_backup_cipher_suites=AES-256-GMAC-V1", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.encryptOpts);
        std::size_t const pointsBefore = pointCount();
        StartupConfig::instance()->encryptOpts = c.encryptOpts;
        auto job = probedJob({disk.partition(1), disk.partition(2)});
        job->executeInCurrentThread();
        StartupConfig::instance()->encryptOpts.clear();
        auto const message = job->toMessage();
        if (!c.refusal) {
            EXPECT_EQ(job->state(), Job::SUCCEEDED) << message.DebugString();
            EXPECT_EQ(pointCount(), pointsBefore + 1);
            continue;
        }
        EXPECT_EQ(job->state(), Job::FAILED) << message.DebugString();
        auto const refused = withCode(*job, proto::errc::BAD_PARAMETER);
        ASSERT_EQ(refused.size(), 1u) << message.DebugString();
        EXPECT_EQ(refused[0].message(), c.refusal);
        EXPECT_EQ(detail(refused[0], "knob"), "local_backup_cipher_suites");
        EXPECT_TRUE(message.backup().images().empty());
        EXPECT_EQ(pointCount(), pointsBefore);
    }
}

// The disks' device report (lshw) is read beside the change scan; its model and serial still
// reach the image, a full and an incremental one alike, and a report that cannot be read
// leaves them out without failing the backup.
TEST_F(LocalBackupDataTest, TheDeviceReportNamesModelAndSerialOfEachImage) {
    startStorageAgent();
    if (HasFatalFailure()) return;
    auto& reported = gptDisk("report");
    struct stat st {};
    ASSERT_EQ(::stat(reported.device().c_str(), &st), 0);
    auto const report = dir.write("report.json", "[{\"logicalname\":\"" + reported.device() +
                                                     "\",\"product\":\"Model 7\",\"serial\":\" SN-42 \",\"size\":1,"
                                                     "\"dev\":\"" + std::to_string(::major(st.st_rdev)) + ":" +
                                                     std::to_string(::minor(st.st_rdev)) + "\"}]");
    auto const script = dir.write("lshw", "#!/bin/sh\ncat '" + report.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto const saved = disk::detail::sources();
    struct Restore {
        disk::detail::Sources saved;
        ~Restore() { disk::detail::sources() = saved; }
    } restore{saved};
    struct Case {
        std::filesystem::path lshw;
        char const* model;  // nullptr: no model and serial in the image
        char const* type;
    };
    std::vector<Case> const cases{
        {script, "Model 7", "full"},
        {script, "Model 7", "incremental"},
        {dir.path() / "no-lshw", nullptr, "incremental"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lshw.string() + " " + c.type);
        disk::detail::sources().lshwCandidates = {c.lshw};
        disk::detail::sources().lshwDirectories = {};
        disk::detail::sources().lshwAlongPath = false;
        auto job = probedJob({reported.partition(1), reported.partition(2)});
        job->executeInCurrentThread();
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
        auto const listed = points();
        ASSERT_FALSE(listed.empty());
        ASSERT_EQ(listed.front().images_size(), 1);
        auto const& attributes = listed.front().images(0).attributes().attributes();
        EXPECT_EQ(attributes.at("part1.backup_type"), c.type);
        if (c.model) {
            EXPECT_EQ(attributes.at("disk_model"), c.model);
            EXPECT_EQ(attributes.at("disk_serial"), "SN-42");
        } else {
            EXPECT_EQ(attributes.count("disk_model"), 0u);
            EXPECT_EQ(attributes.count("disk_serial"), 0u);
        }
    }
}

}  // namespace
}  // namespace zorv
