// The local restore: images of a recovery point written raw onto this machine's whole disks.

#include "provider/restore/localrestorejob.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "common/recoverypointlock.h"
#include "repository/recoverypointlockjournal.h"
#include "os/errors/error.h"
#include "os/heap.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/volume.h"
#include "provider/jobs/phaselist.h"
#include "provider/restore/diskwriter.h"
#include "provider/restore/localdisks.h"
#include "provider/restore/localrestoreerrors.h"

namespace zorv {

using namespace localrestore;

// One image and the disk it goes to, claimed before anything is written.
struct LocalRestoreJob::Target {
    proto::storage::Image image;
    std::string path;
    // Empty until checkTargets opens the device. From then on it holds the exclusive claim, which
    // restoreImage gives up when it closes the finished disk.
    volume::AutoHandle fd;
};

LocalRestoreJob::LocalRestoreJob(proto::restore::StartRequest const& request,
                                 proto::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), m_pointId(request.recovery_point_id()),
      m_request(request) {}

LocalRestoreJob::~LocalRestoreJob() {
    // The reboot task calls cmd() and id() on this job, so the job must outlive both the delay and
    // the systemctl call. The future is valid only when run() has scheduled a reboot.
    if (m_reboot.valid()) m_reboot.wait();
}

LocalRestoreJob::CommandRunner& LocalRestoreJob::commandRunner() {
    // One runner for the whole process, returned by reference: assigning to it changes how lsblk,
    // sgdisk and systemctl are started for every job.
    static CommandRunner runner = &LocalRestoreJob::runProgram;
    return runner;
}

ex::expected<detail::CommandOutput> LocalRestoreJob::runProgram(
    std::vector<std::string> const& argv) {
    std::vector<detail::CommandElement> elements;
    for (auto const& a : argv) elements.push_back({a, false});
    // Only the program itself is marked as a path; the arguments after it are passed on unmarked.
    if (!elements.empty()) elements.front().isPath = true;
    return detail::runCommandSeparately(std::move(elements));
}

// The upper limit on segments read at once for one image. restoreImage treats a value below 1 as
// 1.
int& LocalRestoreJob::readStreams() {
    static int streams = 4;
    return streams;
}

std::chrono::milliseconds& LocalRestoreJob::rebootDelay() {
    static std::chrono::milliseconds delay{5000};
    return delay;
}

// sysfsOf() builds its paths from this root, so changing it redirects the partition, holder and
// root disk lookups. The mount and swap tables are still read from /proc.
std::filesystem::path& LocalRestoreJob::sysfsRoot() {
    static std::filesystem::path root = "/sys";
    return root;
}

std::int64_t& LocalRestoreJob::directWriteAlignment() {
    static std::int64_t alignment = kDirectAlign;
    return alignment;
}

void LocalRestoreJob::cancel() {
    Job::cancel();
    // restoreImage fills the list under this mutex and then asks whether the job is interrupted. A
    // cancel that arrives before the list is filled is thus noticed there, and a later one finds
    // the new readers here.
    std::lock_guard lock(m_readerMutex);
    for (auto& reader : m_readers) reader->cancel();
}

void LocalRestoreJob::addDetailLocked(proto::job::Job& message) const {
    auto* restore = message.mutable_restore();
    *restore->mutable_recovery_point_id() = m_pointId;
    phaseList->updateDetailLocked(*restore);
}

// Returns the program's exit code, or -1 when it could not be run at all. Callers that compare
// with 0 treat both kinds of failure alike.
int LocalRestoreJob::cmd(std::vector<std::string> const& argv) {
    auto result = commandRunner()(argv);
    if (!result) {
        result.error().log("Unable to run " + (argv.empty() ? std::string() : argv.front()));
        return -1;
    }
    return result.value().exitCode;
}

// The total given to the copy phase, against which the writers report their bytes. It needs
// m_point, so it is 0 until run() has loaded the recovery point.
std::int64_t LocalRestoreJob::recoveryPointSize() const {
    std::int64_t total = 0;
    for (auto const& image : m_point.images()) total += image.size();
    return total;
}

// Looks the image up under the same UUID text that assignDisks uses as its key. After assignDisks
// each image of the point has an entry; before that, the result may be empty.
std::string LocalRestoreJob::deviceName(UUID const& image) const {
    auto const& disks = m_request.local().disks();
    auto found = disks.find(to_string(image));
    return found == disks.end() ? std::string() : found->second;
}

// Starts from lsblk's whole devices and drops a disk at the first sign of use: an MBR, a libblkid
// finding, no block node, no sysfs entry, the root file system, a holder, a mount or swap. The
// survivors keep lsblk's order, and that is the order in which assignDisks hands them out.
std::vector<std::string> LocalRestoreJob::getEmptyBlockDevices() {
    log::impl(6, false, "Reading from lsblk", "job_id", id());
    auto listed = commandRunner()({"/usr/bin/lsblk", "-l", "-n", "-d", "-p", "-o", "TYPE,NAME"});
    if (!listed || listed.value().exitCode != 0) {
        Error e = jobError(proto::errors::UNKNOWN, "Unable to run lsblk", id());
        if (!listed) e.details()["cause"] = listed.error().what();
        throw e;
    }
    std::vector<std::string> lines;
    std::istringstream out(listed.value().out);
    for (std::string line; std::getline(out, line);) {
        if (line.empty()) break;
        log::impl(6, false, "lsblk output", "job_id", id(), "line", line);
        lines.push_back(line);
    }

    // Both are read once, ahead of the loop, so all disks are judged against the same view of the
    // machine.
    auto const inUse = devicesInUse();
    auto const root = rootDisk();
    std::vector<std::string> empty;
    for (auto const& line : lines) {
        std::istringstream words(line);
        std::string type, disk;
        // A row reads like "disk /dev/sda". Rows of another type, such as "rom /dev/sr0", and rows
        // without a name are passed over.
        if (!(words >> type >> disk) || type != "disk") continue;
        log::impl(6, false, "Checking disk for mbr", "job_id", id(), "disk", disk);
        // lsblk reads sysfs: a listed disk may have no node here, or refuse reads. It cannot be
        // a target then, and must not end a restore that may not need it.
        try {
            volume::Device device(disk);
            if (device.mbrTableType(false) != volume::MBRTableType::NONE) {
                log::impl(6, false, "Disk with mbr found", "job_id", id(), "disk", disk);
                continue;
            }
        } catch (Error& e) {
            e.details().jobId(id()).path(disk);
            e.log("Unreadable disk left out of the empty disks");
            continue;
        }
        // A disk without an MBR may still carry a bare GPT, a file system, an LVM or RAID
        // member or swap: any of these means it is someone's.
        auto finding = blkidFinding(disk, id());
        // The finding is also non-empty when libblkid reports conflicting signatures, so a disk it
        // cannot identify clearly counts as used.
        if (!finding.empty()) {
            log::impl(6, false, "Disk in use found", "job_id", id(), "disk", disk, "found", finding);
            continue;
        }
        auto dev = deviceNumber(disk);
        if (!dev) {
            log::impl(6, false, "Not a block device", "job_id", id(), "disk", disk);
            continue;
        }
        std::string busy;
        auto const parts = diskAndPartitions(*dev);
        // The list holds at least the disk itself when sysfs knows it. An empty list therefore
        // means its state cannot be checked, and the disk is left out rather than taken as free.
        if (parts.empty()) busy = "not described by the kernel";
        else if (root && *root == *dev) busy = "root file system";
        // The partitions are checked along with the disk because a mount of /dev/sda1 does not
        // show on /dev/sda. The first reason found is the one logged.
        for (auto const& [part, sysDir] : parts) {
            if (!busy.empty()) break;
            if (hasHolders(sysDir)) busy = "held by " + sysDir.filename().string();
            else if (inUse.count(part)) busy = "mounted " + sysDir.filename().string();
        }
        if (!busy.empty()) {
            log::impl(6, false, "Disk in use found", "job_id", id(), "disk", disk, "found", busy);
            continue;
        }
        empty.push_back(disk);
    }
    return empty;
}

// Gives each image without a device the next empty disk and records it in m_request, where
// deviceName finds it later. For example, with images A and B, a request that names /dev/sdb for
// A, and sdb and sdc both empty, sdb is struck from the list and B gets sdc. Nothing has been
// written when this throws.
void LocalRestoreJob::assignDisks() {
    auto* local = m_request.mutable_local();
    auto* disks = local->mutable_disks();
    auto empty = getEmptyBlockDevices();

    // A device the request names is spoken for, whatever else the list would say.
    auto same = [](std::string const& a, std::string const& b) {
        // Device numbers are compared because one disk can have several names, such as /dev/sdb
        // and a link under /dev/disk/by-id. The text decides only when either name does not lead
        // to a block device.
        auto da = deviceNumber(a), db = deviceNumber(b);
        return (da && db) ? *da == *db : a == b;
    };
    for (auto const& [image, device] : *disks)
        std::erase_if(empty, [&](std::string const& d) { return same(d, device); });

    std::vector<std::pair<std::string, std::string>> assigned;   // device, image
    for (auto const& image : m_point.images()) {
        auto key = to_string(UUID(image.id()));
        auto found = disks->find(key);
        if (found == disks->end()) {
            if (empty.empty())
                throw jobError(proto::errors::NO_DISKS,
                               "We did not find any empty block devices to write to", id());
            found = disks->insert({key, empty.front()}).first;
            empty.erase(empty.begin());
        }
        // Catches a request that names one disk for two images, even under different names. An
        // image id that occurs twice in the point fails here too, since its second turn finds the
        // same device.
        for (auto const& [device, other] : assigned) {
            if (!same(device, found->second)) continue;
            Error e = jobError(proto::errors::BAD_PARAMETER,
                               "Two images cannot be restored onto one disk device", id());
            e.details().path(found->second).imageId(UUID(image.id()));
            e.details()["other_image_id"] = other;
            throw e;
        }
        assigned.emplace_back(found->second, key);
    }
}

// Opens and checks all the disks before the first byte is written, so an unsuitable second disk
// ends the job while the first still has its old contents.
void LocalRestoreJob::checkTargets(std::vector<Target>& targets) {
    for (auto& target : targets) {
        auto const& path = target.path;
        int fd;
        do {
            // Without O_CREAT, O_EXCL on a block device asks Linux for an exclusive claim. It
            // fails with EBUSY if the device is mounted or claimed, and keeps others from mounting
            // it while this descriptor is open.
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_EXCL);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // EBUSY: mounted, or claimed by another holder.
            Error e(std::error_code(errno, std::system_category()),
                    "Unable to open the disk device", kError);
            e.details().jobId(id()).path(path);
            throw e;
        }
        // Ownership passes to the target before the checks, so a refusal below also closes the
        // descriptor.
        target.fd = volume::AutoHandle(fd);
        struct stat st {};
        std::uint64_t size = 0;
        auto refuse = [&](std::string const& message) {
            Error e = jobError(proto::errors::BAD_PARAMETER, message, id());
            e.details().path(path).imageId(UUID(target.image.id())).size(target.image.size());
            return e;
        };
        // The checks use the open descriptor rather than the path, so they describe the very
        // device that will be written, even if the name comes to point elsewhere.
        if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
            throw refuse("The restore target is not a block device");
        if (isPartition(st.st_rdev)) throw refuse("The restore target is a partition, not a disk");
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
            throw refuse("Unable to read the size of the disk device");
        // A larger disk is accepted; bootRepair then deals with the GPT backup that is no longer
        // at the end. A negative image size turns into a huge unsigned number here and is refused.
        if (size < static_cast<std::uint64_t>(target.image.size())) {
            Error e = refuse("The disk device is smaller than its image");
            e.details().add("device_size", static_cast<std::int64_t>(size));
            throw e;
        }
    }
}

// Cuts the image into segments, each with its own reader, descriptors and thread, and writes them
// at the same offsets on the disk. The first segment to fail cancels all the readers. The threads
// are joined before an error is chosen, and the device is closed last, since a flush can still
// fail then.
void LocalRestoreJob::restoreImage(proto::storage::Image const& image, Target& target,
                                   std::shared_ptr<::StorageCombo> const& combo) {
    UUID const imageId(image.id());
    auto const path = target.path;
    std::int64_t const size = image.size();

    // Writers of their own on the claimed device: the claim stays with target.fd.
    auto reopen = [&](int flags) {
        // Opening the /proc/self/fd entry gives a new open file with its own flags on the same
        // device. O_EXCL is left out because target.fd already holds the claim.
        auto self = "/proc/self/fd/" + std::to_string(target.fd.get());
        int fd;
        do {
            fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC | flags);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };

    // One stream for each full kSegmentAlign in the image, but at least one and no more than
    // readStreams().
    int streams = static_cast<int>(std::clamp<std::int64_t>(
        size / kSegmentAlign, 1, std::max(1, readStreams())));
    // Rounded up so that each segment starts on a multiple of kSegmentAlign. An image of 10 such
    // units with 4 streams gives a step of 3 and the segments 0-3, 3-6, 6-9 and 9-10. With 9 units
    // the step is also 3, and three segments cover everything.
    std::int64_t const step = (size / streams + kSegmentAlign - 1) / kSegmentAlign * kSegmentAlign;
    struct Segment {
        // A half-open byte range of the image: end belongs to the next segment.
        std::int64_t start, end;
        Descriptor direct, buffered;
        ex::expected<void> result;
    };
    std::vector<Segment> segments;
    // The second condition gives an empty image one segment, from 0 to 0, so that the code below
    // always has a segment 0.
    for (std::int64_t start = 0; start < size || segments.empty(); start += step) {
        Segment segment{start, std::min(size, start + step), Descriptor(reopen(O_DIRECT)),
                        Descriptor(reopen(0)), {}};
        // Only the buffered descriptor is required. A failed O_DIRECT open does not stop the
        // restore here; the writer is handed that descriptor as it is.
        if (!segment.buffered.isValid()) {
            Error e(std::error_code(errno, std::system_category()),
                    "Unable to open the disk device", kError);
            e.details().jobId(id()).path(path);
            throw e;
        }
        segments.push_back(std::move(segment));
        if (start + step >= size) break;
    }
    {
        std::lock_guard lock(m_readerMutex);
        m_readers.clear();
        // Each segment on a connection of its own: on one, the streams would share its socket
        // and the thread that reads it.
        for (auto const& segment : segments)
            m_readers.push_back(std::make_unique<ExtentReader>(
                segments.size() > 1 ? combo->ownConnection(kReceiveWindow) : combo->channel(), imageId, static_cast<long>(segment.start),
                static_cast<long>(segment.end - segment.start), combo->nodeID(), 0));
        // A cancel that ran before the list was filled could not reach these readers, so it is
        // passed on to them here, still under the mutex.
        if (Interruptible::interrupted())
            for (auto& reader : m_readers) reader->cancel();
    }

    std::unique_ptr<BackingFlush> behind;
    {
        struct stat st {};
        // May stay null, so each use below tests it first.
        if (::fstat(target.fd.get(), &st) == 0) behind = BackingFlush::of(target.fd.get(), st.st_rdev);
    }
    auto flushError = [&](int err) {
        Error e = writeError(err, "Unable to flush the disk device.", id(), path);
        if (behind) e.details()["backing_file"] = behind->file();
        return e;
    };

    std::mutex zeroing;
    // Takes m_readerMutex itself, so it must not be called with that mutex held. It cancels the
    // caller's own reader too, which has already finished by then.
    auto cancelOthers = [this] {
        std::lock_guard lock(m_readerMutex);
        for (auto& reader : m_readers) reader->cancel();
    };
    // Taken on the job's thread and handed to the workers' scopes, so that their checkpoints
    // answer to this job's cancellation.
    auto const interruptible = Interruptible::current();
    // Runs one segment from start to finish and leaves the outcome in segment.result. No exception
    // may leave it, because one escaping a std::thread ends the process. Each thread touches only
    // its own element of segments, and the results are read after the join.
    auto readSegment = [&](std::size_t index) {
        auto& segment = segments[index];
        // The job's thread has its scope already; ending a second one would remove it.
        std::optional<Interruptible::Scope> scope;
        if (index != 0) scope.emplace(interruptible);
        try {
            DiskWriter writer(segment.direct.get(), segment.buffered.get(), path, id(),
                              segment.start, segment.end, zeroing,
                              [this, &behind](std::int64_t n) {
                                  phases().addBytesProcessed(n);
                                  if (behind) behind->written(n);
                              });
            ExtentReader* reader;
            {
                std::lock_guard lock(m_readerMutex);
                // The raw pointer stays valid without the lock because the list is not cleared
                // until all the threads of this image have been joined.
                reader = m_readers[index].get();
            }
            // The extents' data go to the disk's buffers from where gRPC received them.
            segment.result = reader->readViews([&](storage::ReadReply::Extent const& extent)
                                                   -> ex::expected<void> {
                // Bad blocks become a warning on the job, and the extent's data is still written.
                if (extent.fields.bad_blocks_size() > 0) {
                    Error warning(proto::make_error_code(proto::errors::DATA_CORRUPTION), "", kError);
                    warning.details()
                        .imageId(imageId)
                        .jobId(id())
                        .offset(extent.offset())
                        .length(extent.size);
                    addAsWarning(warning);
                }
                // The pieces of an extent follow one another on the disk. For an extent at 4096
                // with pieces of 1000 and 3096 bytes, the writes go to 4096 and 5096.
                std::int64_t at = extent.offset();
                for (auto const piece : extent.data) {
                    auto written = writer.write(at, piece);
                    if (!written) return written;
                    at += static_cast<std::int64_t>(piece.size());
                }
                // Asked after each extent, so a failed flush ends the segment early instead of
                // after the whole image has been read.
                if (int err = behind ? behind->failed() : 0) return flushError(err);
                Interruptible::checkpoint();
                return {};
            });
            // The writer is finished only after a complete read, and an error from finish()
            // becomes the segment's result.
            if (segment.result) segment.result = writer.finish();
        } catch (Interruptible::Exception const&) {
            // A cancellation gets its own code so that the choice of the error to report can tell
            // it from a real failure.
            segment.result = Error(proto::make_error_code(proto::errors::JOB_CANCELED), "", kError);
        } catch (...) {
            segment.result = lippincott(NoLog{});
        }
        if (!segment.result) cancelOthers();
    };
    {
        std::vector<std::thread> threads;
        // Segment 0 runs on the job's own thread, so an image with a single segment starts no
        // thread.
        for (std::size_t i = 1; i < segments.size(); ++i) threads.emplace_back(readSegment, i);
        readSegment(0);
        for (auto& t : threads) t.join();
    }
    // The first real failure wins over the cancellations it caused in the other segments.
    std::optional<Error> failure;
    // Stopped only after the join, since the writers' callbacks use it until then. Its error comes
    // before those of the segments.
    if (int err = behind ? behind->stop() : 0) failure = flushError(err);
    auto const canceled = proto::make_error_code(proto::errors::JOB_CANCELED);
    for (auto& segment : segments) {
        if (segment.result) continue;
        // If segment 0 was canceled because segment 1 could not write, the cancellation is taken
        // first and then replaced by the write error. Between two real errors the lower segment
        // wins.
        if (!failure || (failure->code() == canceled && segment.result.error().code() != canceled))
            failure = segment.result.error();
    }
    if (failure) {
        // When the job itself was canceled, this throws the interruption, so the cancellation is
        // not reported as a disk error.
        Interruptible::checkpoint();
        throw *failure;
    }
    // The segments' descriptors go first, which leaves the claim as the last one this job holds on
    // the device when it is closed below.
    segments.clear();

    // The image counts as restored only once the device has it.
    int fd = target.fd.release();
    try {
        volume::close(fd);
    } catch (Error const& e) {
        throw writeError(e.systemCode().value(), "Unable to flush the disk device.", id(), path);
    }
}

// The order matters: the recovery point is locked before it is read, and all disks are assigned
// and claimed before the first is overwritten. Boot repair follows the last image, when the claims
// have been given up. The lock is a local object and lasts until this method returns or throws.
ex::expected<void> LocalRestoreJob::run() {
    Interruptible::checkpoint();
    auto combo = std::make_shared<::StorageCombo>(m_request.storage_node());
    combo->setDiagnostic([this](Error const& e) { addAsWarning(e); });
    Interruptible::checkpoint();

    log::impl(6, false, "Getting recovery point information from repository", "job_id", id());
    RecoveryPointLock lock(combo, m_pointId, id(),
                           std::make_unique<RecoveryPointLockJournal>(m_request.storage_node()));
    m_point = combo->StartRestore(m_pointId).value();
    Interruptible::checkpoint();

    assignDisks();
    std::vector<Target> targets;
    for (auto const& image : m_point.images())
        targets.push_back({image, deviceName(UUID(image.id())), volume::AutoHandle()});
    checkTargets(targets);
    phases().newCopyPhase(recoveryPointSize());

    for (auto& target : targets) {
        Interruptible::checkpoint();
        restoreImage(target.image, target, combo);
    }
    {
        // cancel() may walk the list from another thread, so it is emptied under the mutex.
        std::lock_guard guard(m_readerMutex);
        m_readers.clear();
    }

    Interruptible::checkpoint();
    phases().newPhase(Phases::BootRepair{});
    bootRepair();
    Interruptible::checkpoint();
    phases().newPhase(Phases::Cleanup{});

    if (m_request.power_on()) {
        auto delay = rebootDelay();
        // The task lets run() return at once, so the job can end while the machine is still up.
        // The future is kept in a member because the destructor of one from std::async waits for
        // its task, and a discarded one would hold run() here for the whole delay.
        m_reboot = std::async(std::launch::async, [this, delay] {
            std::this_thread::sleep_for(delay);   // resumes by itself when a signal comes
            if (cmd({"/usr/bin/systemctl", "reboot"}) != 0)
                log::impl(4, false, "systemctl reboot failed", "job_id", id());
        });
    }
    return {};
}

// Works on the restored disks by name. A problem with a disk is logged and does not fail the
// restore, as the images are already written.
void LocalRestoreJob::bootRepair() {
    proto::restore::BootRepairOptions options;
    if (m_request.has_local() && m_request.local().has_boot_repair())
        options = m_request.local().boot_repair();
    else
        options.set_fix_all(true);
    if (!options.fix_all() && !options.fix_partition_table()) return;

    for (auto const& image : m_point.images()) {
        auto device = deviceName(UUID(image.id()));
        log::impl(6, false, "Fixing partition table", "job_id", id(), "device", device);
        try {
            volume::Device disk(device);
            if (disk.hasGPT(false)) {
                log::impl(6, false, "Found GPT disk", "job_id", id(), "device", device);
                // An image of 100 GiB on a 200 GiB disk with 512-byte sectors has a primary header
                // that puts the backup at sector 209715199, while the disk ends at 419430399. The
                // check then fails and fixGpt moves the backup.
                if (gptBackupInPlace(device)) {
                    // The disk is as large as its image: rewriting the same tables would only
                    // cost sgdisk's sync of every file system and its pause. The kernel is told
                    // of the restored partitions, as sgdisk would have told it.
                    log::impl(6, false, "GPT backup already at the end of the disk", "job_id", id(), "device",
                              device);
                    rereadPartitions(device);
                } else {
                    fixGpt(device);
                }
            }
        } catch (Error& e) {
            // Caught inside the loop, so the remaining disks still get their turn.
            e.details().jobId(id());
            e.details()["device"] = device;
            e.log("Failed to open device");
        }
    }
}

// BLKRRPART makes the kernel read the partition table again. It needs no write access, and a
// refusal is only logged because the table on the disk is already right.
void LocalRestoreJob::rereadPartitions(std::string const& device) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    // A disk whose partitions are in use keeps the kernel's old view, as it would after sgdisk.
    if (fd < 0 || ::ioctl(fd, BLKRRPART) != 0)
        log::impl(6, false, "The kernel did not reread the partition table", "job_id", id(), "device", device,
                  "errno", errno);
    if (fd >= 0) ::close(fd);
}

// sgdisk puts the backup header and entries at the end of the disk and corrects the primary header
// to match. A failure is logged and the job goes on.
void LocalRestoreJob::fixGpt(std::string const& device) {
    if (cmd({"/usr/sbin/sgdisk", "--move-second-header", device}) != 0)
        log::impl(3, true, "Failed to move GPT backup information", "job_id", id(), "device",
                  device);
}

} // namespace zorv
