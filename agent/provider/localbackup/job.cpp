#include "provider/localbackup/job.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/host_name.hpp>
#include <google/protobuf/util/time_util.h>

#include "common/config/config.h"
#include "common/config/logutil.h"
#include "client/storage/askagain.h"
#include "client/storage/storagecombo.h"
#include "common/crypto/supportedciphers.h"
#include "common/retry/retryableoperation.h"
#include "os/retry.h"
#include "os/log/log.h"
#include "os/sysinfo.h"
#include "os/volume.h"
#include "provider/localbackup/snapshot.h"
#include "provider/jobs/phaselist.h"
#include "provider/maintenance/retention.h"
#include "provider/backup/seed.h"

namespace zorv {

namespace {

Error codeError(proto::errc code, std::string const& message = {}) {
    return Error(code, message, proto::Error::SEV_ERROR);
}

// The ring between the reader and the sender holds this much, so that a slow read does not
// leave the sender without blocks; one read fills at most kReadSize of it.
constexpr std::int64_t kQueueBytes = std::int64_t{16} << 20;
constexpr std::int64_t kReadSize = std::int64_t{1} << 20;
// The kernel is asked for the ranges the reader reads next, this far ahead of the one it reads:
// scattered changed blocks are then fetched many at a time instead of one after the other, and
// a sequential read finds its pages in the cache instead of waiting on the disk. Page cache
// only: nothing of it is held by the job.
constexpr std::int64_t kReadAhead = std::int64_t{64} << 20;
constexpr std::int64_t kHintSize = std::int64_t{2} << 20;
constexpr std::int64_t kReadStep = std::int64_t{4} << 20;

// Walks the ranges a disk is read in, in the reader's order, and hints each to the kernel
// (POSIX_FADV_WILLNEED) before the reader gets there. Only ranges that will be read are hinted,
// so that a snapshot device is never read beyond what is sent. The hints are given on a thread
// of their own: a hint allocates the pages and starts their reads before it returns, time the
// reader would otherwise spend before each of its reads.
class ReadAhead {
public:
    ReadAhead(LocalBackupJob::Disk const& disk, std::int64_t blockSize)
        : m_disk(disk), m_blockSize(blockSize), m_range(disk.extentSet.begin()) {
        startRange();
        m_thread = std::thread([this] { run(); });
    }

    ~ReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    ReadAhead(ReadAhead const&) = delete;
    ReadAhead& operator=(ReadAhead const&) = delete;

    // The reader has taken `consumed` bytes so far: hint on up to kReadAhead beyond that.
    void advance(std::int64_t consumed) {
        {
            std::lock_guard lock(m_mutex);
            if (consumed <= m_consumed) return;
            m_consumed = consumed;
        }
        m_changed.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        while (!m_stop && m_range != m_disk.extentSet.end()) {
            if (m_hinted >= m_consumed + kReadAhead) {
                m_changed.wait(lock);
                continue;
            }
            lock.unlock();
            hintNext();
            lock.lock();
        }
    }

    // Hints the next piece of at most kHintSize; only this thread walks the ranges.
    void hintNext() {
        if (m_pos >= m_hi) {
            m_previousEnd = m_pos;
            ++m_range;
            startRange();
            return;
        }
        auto found = m_disk.readMap.find(m_pos);
        if (found == m_disk.readMap.end()) {   // the reader reports the gap when it comes to it
            m_range = m_disk.extentSet.end();
            return;
        }
        std::int64_t const n = std::min({m_hi, boost::icl::upper(found->first), m_pos + kHintSize}) - m_pos;
        auto const& handle = found->second;
        // A hint only: a source that cannot take it is read as before.
        if (handle.fd >= 0) (void)::posix_fadvise(handle.fd, m_pos - handle.offset, n, POSIX_FADV_WILLNEED);
        m_pos += n;
        std::lock_guard lock(m_mutex);
        m_hinted += n;
    }

    void startRange() {
        if (m_range == m_disk.extentSet.end()) return;
        m_hi = std::min((boost::icl::upper(*m_range) + m_blockSize - 1) / m_blockSize * m_blockSize, m_disk.size);
        m_pos = std::max(boost::icl::lower(*m_range) / m_blockSize * m_blockSize, m_previousEnd);
    }

    LocalBackupJob::Disk const& m_disk;
    std::int64_t const m_blockSize;
    // The walk, the hint thread's own once it runs.
    LocalBackupJob::Disk::ExtentSet::const_iterator m_range;
    std::int64_t m_pos = 0;
    std::int64_t m_hi = 0;
    std::int64_t m_previousEnd = 0;
    // Guards the three below.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::int64_t m_hinted = 0;
    std::int64_t m_consumed = 0;
    bool m_stop = false;
    std::thread m_thread;
};

std::string joined(std::vector<std::filesystem::path> const& paths, std::string const& separator) {
    std::string out;
    for (auto const& path : paths) {
        if (!out.empty()) out += separator;
        out += path.string();
    }
    return out;
}

// The texts stored as recovery-point attributes.
std::string text(systeminformation::OS v) { return v == systeminformation::Linux ? "linux" : v == systeminformation::Windows ? "windows" : "unknown"; }
std::string text(systeminformation::OSType v) {
    switch (v) {
    case systeminformation::Server: return "server";
    case systeminformation::Workstation: return "workstation";
    case systeminformation::Agnostic: return "agnostic";
    default: return "unknown";
    }
}
std::string text(systeminformation::CPUArchitecture v) {
    switch (v) {
    case systeminformation::Amd64: return "amd64";
    case systeminformation::Arm: return "arm";
    case systeminformation::Arm64: return "arm64";
    case systeminformation::Ia64: return "ia64";
    case systeminformation::X86: return "x86";
    default: return "unknown";
    }
}
std::string text(systeminformation::BootType v) {
    return v == systeminformation::BIOS ? "bios" : v == systeminformation::UEFI ? "uefi" : "unknown";
}

// How long the deletes of a run that ends without a point ask again while the destination is
// away: a failed run within its retries, a cancelled one briefly, so that the cancel still ends
// the job at once.
constexpr std::chrono::seconds kCleanupTime{180};
constexpr std::chrono::seconds kCancelledCleanupTime{10};
// A disk refused for want of room: how long the job waits for the node to let go of the disk's
// deleted image before it asks for the point, and how long it asks for the point again while
// the node still refuses it for want of room (it empties a removed image in the background).
constexpr std::chrono::seconds kRemovalWait{30};
constexpr std::chrono::seconds kRoomWait{60};
constexpr std::chrono::milliseconds kRoomRetryDelay{500};

bool hasCode(Error const& error, proto::errc code) { return storageretry::hasCode(error, code); }

// Runs `f` when the scope ends, however it ends.
template <typename F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

// Closes the run's own descriptors on the snapshot devices, once nothing reads them any more:
// the set is released only after that, so that the run never leaves a device held open behind
// it (the volumes outlive the run, and with them their handles).
void closeSnapshotDevices(std::vector<localbackup::Disk>& disks) noexcept {
    for (auto& disk : disks) {
        disk.readMap.clear();
        for (auto& partition : disk.partitions)
            if (partition.volume) partition.volume->snapshot.handle.reset();
    }
}

}  // namespace

LocalBackupJob::LocalBackupJob(proto::backup::StartRequest const& request_, proto::job::UpdateConfig const& updateConfig,
                               UUID const& id)
    : BackupJob(request_, updateConfig, id) {
    log::impl(7, false, "Local Backup Job", "job_id", to_string(id), "destination",
              logutil::debugString(request.destination()));
}

LocalBackupJob::~LocalBackupJob() = default;

std::shared_ptr<ExtentQueue> LocalBackupJob::currentQueue() const {
    std::lock_guard lock(mutex);
    return queue;
}

std::shared_ptr<StreamWriter> LocalBackupJob::currentWriter() const {
    std::lock_guard lock(mutex);
    return writer;
}

bool LocalBackupJob::isCanceling() const { return state() == CANCELING; }

void LocalBackupJob::cancel() {
    {
        // Once the recovery point is being committed the backup is done: a cancel then would
        // report a run as cancelled whose point exists.
        std::lock_guard gate(commitMutex);
        if (committing) {
            log::impl(6, false, "Cancel ignored: the recovery point is being committed", "job_id", to_string(id()));
            return;
        }
        Job::cancel();
    }
    // Shared owners: run may replace either meanwhile without freeing what is cancelled here.
    if (auto q = currentQueue()) q->cancel();
    if (auto w = currentWriter()) w->cancel();
}

void LocalBackupJob::addDetailLocked(proto::job::Job& out) const {
    auto* backup = out.mutable_backup();
    backup->clear_images();
    for (auto const& image : images) *backup->add_images() = image;
    backup->set_is_seed_backup(request.has_seed_destination());
    phaseList->updateDetailLocked(*backup);
    *backup->mutable_endpoint_id() = source.machineId;
}

Job::EventLogCodes LocalBackupJob::eventLogCodes() {
    return {static_cast<EventLog::Category>(1), static_cast<EventLog::Event>(6), static_cast<EventLog::Event>(7),
            static_cast<EventLog::Event>(8)};
}

std::future<ex::expected<std::vector<proto::repository::RecoveryPoint>>> LocalBackupJob::listRecoveryPoints() {
    // The listing's waits for an agent that is away end with the job's cancel, as the run's own do.
    return std::async(std::launch::async, [this, interruptible = Interruptible::current()]()
                                              -> ex::expected<std::vector<proto::repository::RecoveryPoint>> {
        std::optional<Interruptible::Scope> scope;
        if (interruptible) scope.emplace(interruptible);
        auto storage = storageCombo();
        log::impl(6, false, "Listing points", "job_id", to_string(id()), "machine_id", to_string(source.machineId),
                  "storage_address", storage->address());
        google::protobuf::FieldMask mask;
        auto const* descriptor = proto::repository::RecoveryPoint::descriptor();
        for (int i = 0; i < descriptor->field_count(); ++i) mask.add_paths(descriptor->field(i)->name());
        auto points = storageretry::askAgain(*storage, id(), "list_points", [&] {
            return storage->getRecoveryPoints(source.machineId, mask, RepositoryClient::PointListSort::CreateDescending);
        });
        if (!points) log::impl(6, false, "Failed to list points", "job_id", to_string(id()));
        return points;
    });
}

ex::expected<void> LocalBackupJob::run() {
    writerId = UUID::random();
    details["host"] = boost::asio::ip::host_name();
    details["machine_id"] = to_string(request.source().machine().machine_id());
    details["external_machine_id"] = request.source().machine().external_id();
    details["destination"] = logutil::debugString(request.destination());
    details["eventlog_category"] = "1";
    recordEventLog(static_cast<EventLog::Event>(5), spdlog::level::info);

    if (auto loaded = localbackup::loadSnapshotDriver(); !loaded) throw loaded.error();
    volumeProvider = std::make_shared<volume::VolumeProvider>();

    std::set<std::string> const exclude(request.volume_device_names_to_exclude().begin(),
                                        request.volume_device_names_to_exclude().end());
    std::set<std::string> const include(request.volume_device_names_to_include().begin(),
                                        request.volume_device_names_to_include().end());
    if (!exclude.empty() && !include.empty())
        return codeError(proto::errc::BAD_PARAMETER, "Cannot specify both include and exclude volumes.");

    std::vector<Disk> disks = enumerateDisks(exclude, include);
    for (auto& disk : disks)
        std::sort(disk.partitions.begin(), disk.partitions.end(),
                  [](Partition const& a, Partition const& b) { return a.offset < b.offset; });

    SnapshotSet set;
    localbackup::addVolumesToSnapshotSet(disks, set);
    auto storage = storageCombo();
    std::unique_ptr<seed::SeedDrive> seedDrive;
    if (request.has_seed_destination())
        seedDrive = std::make_unique<seed::SeedDrive>(request.seed_destination(), storage, source.machineId,
                                                      boost::asio::ip::host_name());

    auto listing = listRecoveryPoints();
    // The listing thread uses the job; it must end before run leaves, whatever happens here.
    ScopeExit joinListing{[&] {
        if (listing.valid()) listing.wait();
    }};
    phases().newPhase(Phases::CreateSnapshot{});
    auto [consistency, method] = localbackup::snapshotWithFallback(set, id());
    if (method == SnapshotSet::Method::None) throw codeError(proto::errc::SNAPSHOT_ERROR);
    auto const snapshotTime = std::chrono::system_clock::now();

    auto points = listing.get();
    if (!points) throw points.error();

    linkSnapshots(disks, *points, id());
    for (auto& disk : disks) getVolumeMetadata(set, disk);

    phases().newPhase(Phases::ScanExtents{});
    // The disks' models and serials (lshw) are needed only once the images are created: asked
    // for now, beside the scan, so that an incremental does not wait for both in turn. The
    // future is waited for on every way out of run.
    auto deviceInfoReport = std::async(std::launch::async, [] { return disk::enumerateDeviceInfo(); });
    std::int64_t offsetSum = 0, totalBytes = 0;
    for (auto& disk : disks) {
        discoverExtents(set, disk);
        offsetSum += disk.size;
        totalBytes += disk.bytesToSend;
        std::lock_guard lock(mutex);
        auto& current = phases().phasesLocked().back();
        if (auto* scan = std::get_if<Phases::ScanExtents>(&current)) {
            scan->currentOffset = offsetSum;
            scan->totalBytesFound = totalBytes;
        }
        phases().phaseUpdateLocked();
    }

    storage->setDiagnostic([this](Error const& error) { addAsWarning(error); });

    bool succeeded = false;
    std::vector<UUID> created;
    // The image being written, until it is finished or deleted.
    std::optional<UUID> current;
    // Images of disks that ended without theirs (failed, or sent again) whose delete did not
    // get through: asked again when the run ends.
    std::vector<UUID> leftovers;
    // A disk's image was refused for want of room: the point waits for the node to give it back.
    std::optional<UUID> refusedForRoom;
    auto deleteAtTheEnd = [&](std::vector<UUID> const& images) {
        if (images.empty()) return;
        // After a cancel the clean-up's waits are its own, and short.
        std::optional<storageretry::OwnInterruptible> own;
        if (isCanceling() || Interruptible::interrupted()) own.emplace();
        auto const deadline = cleanupDeadline();
        for (auto const& image : images) deleteImage(*storage, image, deadline);
    };
    ScopeExit guard{[&] {
        seedDrive.reset();
        if (succeeded) return;
        // A failed or cancelled run leaves none of its images (finished or not) and no snapshot
        // behind; what cannot be cleaned up is a warning beside the run's own error, never in
        // its place.
        abandonWriter();
        std::vector<UUID> images = leftovers;
        if (current) images.push_back(*current);
        images.insert(images.end(), created.begin(), created.end());
        if (!images.empty())
            log::impl(6, false, "Run made no point; deleting its images", "job_id", to_string(id()), "images",
                      images.size());
        deleteAtTheEnd(images);
        closeSnapshotDevices(disks);
        unsnapReporting(set);
    }};

    if (seedDrive)
        if (auto room = seedDrive->ensureSpace(totalBytes); !room) throw room.error();
    auto attributes = recoveryPointAttributes(consistency);
    DeviceInfoMap const deviceInfo = deviceInfoReport.get();
    phases().newCopyPhase(totalBytes);

    for (auto& disk : disks) {
        if (disk.partitions.empty()) continue;
        // A destination agent that restarted under the disk's stream let go of its unfinished
        // image: the disk is sent again into a new one, from the snapshot the run still holds,
        // within the retries.
        int passesLeft = StartupConfig::instance()->networkRetryCount;
        std::int64_t const processedBefore = bytesProcessed();
        for (;;) {
            auto const pass = sendDisk(set, disk, deviceInfo, seedDrive.get(), current);
            if (pass.outcome == DiskPass::Done) {
                created.push_back(pass.image);
                current.reset();
                Interruptible::checkpoint();
                break;
            }
            // The stream is closed before the image goes: a node may refuse to delete an image
            // that is still being written.
            abandonWriter();
            if (pass.outcome == DiskPass::Canceled) {
                log::impl(6, false, "Disk backup cancelled", "job_id", to_string(id()), "disk", disk.name, "image_id",
                          to_string(pass.image));
                throw Interruptible::Exception{};
            }
            Error failure = *pass.failure;
            if (pass.outcome == DiskPass::Lost && passesLeft-- > 0) {
                log::impl(4, false, "Destination lost the image with its agent's restart; sending the disk again",
                          "job_id", to_string(id()), "disk", disk.name, "image_id", to_string(pass.image), "error",
                          failure.what());
                // An image the node said it no longer knows is gone already; one it holds no
                // longer writable, or with less than it acknowledged, goes now.
                if (!hasCode(failure, proto::errc::IMAGE_NOT_FOUND) &&
                    !deleteImage(*storage, pass.image, cleanupDeadline(), false))
                    leftovers.push_back(pass.image);
                current.reset();
                forgetImageDetails(pass.image);
                // The new pass counts what it sends afresh.
                phases().setBytesProcessed(processedBefore);
                Interruptible::checkpoint();
                continue;
            }
            log::impl(4, false, "Disk backup failed", "job_id", to_string(id()), "disk", disk.name, "error",
                      failure.what());
            failure.details()["disk"] = disk.name;
            failure.details().jobId(id());
            addDiagnostic(failure);
            if (pass.image == UUID::null) {
                // Refused at its Create: no image was made.
            } else if (!deleteImage(*storage, pass.image, cleanupDeadline(), false)) {
                leftovers.push_back(pass.image);
            } else if (hasCode(failure, proto::errc::INSUFFICIENT_SPACE)) {
                refusedForRoom = pass.image;
            }
            current.reset();
            break;
        }
    }

    if (created.empty()) throw codeError(proto::errc::NO_DISKS_BACKED_UP);
    if (seedDrive) seedDrive->addCloudAttributes(attributes);
    // The room the refused disk's image took is the point's: the node gives it back as it
    // removes the image.
    if (refusedForRoom) awaitRemoval(*storage, *refusedForRoom);

    {
        // The last moment a cancel is honoured; from here on the run commits its point.
        std::lock_guard gate(commitMutex);
        if (isCanceling()) throw Interruptible::Exception{};
        committing = true;
    }
    phases().newPhase(Phases::CreateRecoveryPoint{});
    // The point's id is chosen once, before the first try: a try whose answer was lost (the
    // node's agent made the point as the connection broke, or restarted) is found by that id on
    // the next one, never made twice.
    UUID pointId = UUID::random();
    auto const pointTime = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(snapshotTime.time_since_epoch()).count());
    auto askForThePoint = [&] {
        return storage->CreateRecoveryPointRetried(source.machineId, created, attributes, pointTime, pointId,
                                                   StartupConfig::instance()->networkRetryCount);
    };
    auto point = askForThePoint();
    if (refusedForRoom) {
        // A node empties a removed image in the background: the room comes back a little after
        // the image is gone. Asked again for a while. The refusal is the node's answer that it
        // made no point under that id, and a node may hold the id taken by what the refused try
        // left: each try takes an id of its own.
        auto const until = std::chrono::steady_clock::now() + kRoomWait;
        auto delay = kRoomRetryDelay;
        while (!point && hasCode(point.error(), proto::errc::INSUFFICIENT_SPACE) &&
               std::chrono::steady_clock::now() + delay < until) {
            log::impl(4, false, "Point refused for want of room while the destination gives back a refused disk's; asking again",
                      "job_id", to_string(id()), "recovery_point_id", to_string(pointId), "timeout", delay.count());
            std::this_thread::sleep_for(delay);
            delay = std::min(delay * 2, std::chrono::milliseconds(8000));
            pointId = UUID::random();
            point = askForThePoint();
        }
    }
    if (!point) throw point.error();
    log::impl(6, false, "Created Recovery Point", "recovery_point_id", to_string(point->id()), "machine_id",
              to_string(source.machineId), "node_id", to_string(storage->nodeID()));
    succeeded = true;
    deleteAtTheEnd(leftovers);
    if (seedDrive) seedDrive->finalize(created, UUID(point->id()), totalBytes);
    if (request.destination().target_case() == proto::storage::StorageNode::kZorvCloud)
        retention::postMachineRecoveryPointsRefresh(request.destination(), UUID(point->endpoint_id()));

    // The point stands. A refused tracking restart still fails the job, so the director hears
    // of it (the next backup of that volume is then wider, never wrong); the set is released by
    // its destructor.
    phases().newPhase(Phases::Cleanup{});
    for (auto const& disk : disks) {
        try {
            localbackup::resetDriver(set, disk, id());
        } catch (Error& error) {
            error.details()["disk"] = disk.name;
            log::impl(4, false, "Resetting change tracking failed", "job_id", to_string(id()), "disk", disk.name,
                      "error", error.what());
            throw;
        }
    }
    log::impl(7, false, "Unsnapping after successful backup", "job_id", to_string(id()));
    closeSnapshotDevices(disks);
    unsnapReporting(set);
    return {};
}

LocalBackupJob::DiskPass LocalBackupJob::sendDisk(SnapshotSet& set, Disk& disk, DeviceInfoMap const& deviceInfo,
                                                  seed::SeedDrive* seedDrive, std::optional<UUID>& current) {
    std::optional<seed::ImageWrapping> wrapping;
    if (seedDrive) wrapping = seedDrive->imageWrapping(UUID::null, std::nullopt);
    std::shared_ptr<StreamWriter> newWriter;
    try {
        newWriter = createImage(set, disk, deviceInfo, std::move(wrapping));
    } catch (Error const& error) {
        // A node without room for the disk's image ends that disk only, as a write refused for
        // want of room does.
        if (!hasCode(error, proto::errc::INSUFFICIENT_SPACE)) throw;
        DiskPass refused;
        refused.failure = error;
        refused.destination = true;
        return refused;
    }
    UUID const imageId = newWriter->imageId();
    current = imageId;
    {
        std::lock_guard lock(mutex);
        writer = newWriter;
    }
    // A cancel that came while the image was created did not reach its writer.
    if (isCanceling()) newWriter->cancel();
    std::int64_t const blockSize = newWriter->blockSize();
    log::impl(6, false, "Created image", "job_id", to_string(id()), "image_id", to_string(imageId), "parent_id",
              to_string(disk.parentImageId), "volume_id", to_string(disk.volumeId), "size", disk.size);
    for (auto const& [key, value] : disk.attributes)
        log::impl(7, false, "\tattr", "job_id", to_string(id()), "disk", disk.name, "key", key, "value", value);
    addImageDetailsFromDisk(disk, imageId);
    auto newQueue = std::make_shared<ExtentQueue>(blockSize, std::max<std::int64_t>(20, kQueueBytes / blockSize));
    {
        std::lock_guard lock(mutex);
        queue = newQueue;
    }
    Interruptible::checkpoint();

    DiskPass pass;
    pass.image = imageId;
    auto reader = std::async(std::launch::async, [this, &disk, blockSize, newQueue] {
        ScopeExit end{[&] { newQueue->eof(); }};
        readDisk(disk, blockSize);
    });
    try {
        try {
            sendData();
        } catch (Error const&) {
            newQueue->cancel();
            reader.wait();
            // A reader that failed first is the cause (the sender then stops on what follows).
            reader.get();
            pass.destination = true;
            throw;
        }
        reader.get();
        // Sender and reader stop early on a cancel: what was sent is a partial image, and
        // finishing it would store a truncated disk.
        if (isCanceling()) {
            pass.outcome = DiskPass::Canceled;
            return pass;
        }
        pass.destination = true;
        newWriter->Finish();
        pass.outcome = DiskPass::Done;
    } catch (Error const& error) {
        newQueue->cancel();
        if (reader.valid()) reader.wait();
        // A cancelled writer ends Finish with JOB_CANCELED, a cancelled stream its writes.
        if (isCanceling()) {
            pass.outcome = DiskPass::Canceled;
        } else {
            bool const lost = pass.destination && storageretry::imageLostWithAgent(error, *newWriter);
            pass.outcome = lost ? DiskPass::Lost : DiskPass::Failed;
            pass.failure = error;
        }
    } catch (...) {
        newQueue->cancel();
        if (reader.valid()) reader.wait();
        throw;
    }
    return pass;
}

std::int64_t LocalBackupJob::bytesProcessed() {
    std::lock_guard lock(mutex);
    auto& list = phases().phasesLocked();
    if (list.empty()) return 0;
    auto const* copy = std::get_if<Phases::Copy>(&list.back());
    return copy ? copy->bytesProcessed : 0;
}

void LocalBackupJob::forgetImageDetails(UUID const& image) {
    std::lock_guard lock(mutex);
    images.erase(std::remove_if(images.begin(), images.end(),
                                [&](proto::job::Backup::Image const& listed) {
                                    return listed.has_image_id() && UUID(listed.image_id()) == image;
                                }),
                 images.end());
}

void LocalBackupJob::abandonWriter() noexcept {
    std::shared_ptr<StreamWriter> abandoned;
    {
        std::lock_guard lock(mutex);
        abandoned.swap(writer);
    }
    // cancel may still hold a share for a moment; the stream closes when the last one goes.
    if (abandoned) abandoned->cancel();
}

std::chrono::steady_clock::time_point LocalBackupJob::cleanupDeadline() const {
    return std::chrono::steady_clock::now() + (isCanceling() ? kCancelledCleanupTime : kCleanupTime);
}

bool LocalBackupJob::deleteImage(StorageCombo& storage, UUID const& image) noexcept {
    return deleteImage(storage, image, cleanupDeadline());
}

bool LocalBackupJob::deleteImage(StorageCombo& storage, UUID const& image,
                                 std::chrono::steady_clock::time_point deadline, bool report) noexcept {
    auto warn = [&](Error warning, char const* why) {
        try {
            log::impl(4, false, "Deleting an image of the run failed", "job_id", to_string(id()), "image_id",
                      to_string(image), "error", warning.what(), "asked_again_later", report ? 0 : 1);
            if (!report) return;
            warning.details().imageId(image).jobId(id()).why(why);
            addAsWarning(warning);
        } catch (...) {
        }
    };
    try {
        auto const outcome = storageretry::deleteRunImage(storage, id(), image,
                                                          StartupConfig::instance()->networkRetryCount, deadline,
                                                          deleteRetryDelay, 4);
        if (outcome.done) return true;
        warn(*outcome.failure, outcome.away ? "the destination was away while the run's image was to be deleted"
                                            : "the image of an unfinished run could not be deleted");
        return false;
    } catch (Interruptible::Exception const&) {
        warn(Error(proto::make_error_code(proto::errc::JOB_CANCELED), "Deleting the run's image was cut short by the cancel",
                   proto::Error::SEV_WARNING),
             "the run was cancelled while it deleted its image");
        return false;
    } catch (...) {
        Error warning = lippincott(NoLog{}, "Deleting an image of an unfinished run failed");
        warn(warning, "the image of an unfinished run could not be deleted");
        return false;
    }
}

void LocalBackupJob::awaitRemoval(StorageCombo& storage, UUID const& image) {
    auto const until = std::chrono::steady_clock::now() + kRemovalWait;
    for (;;) {
        auto queried = storage.QueryImage(image);
        if (!queried && hasCode(queried.error(), proto::errc::IMAGE_NOT_FOUND)) return;
        if (std::chrono::steady_clock::now() >= until) {
            log::impl(4, false, "Destination still holds the deleted image of a disk refused for want of room",
                      "job_id", to_string(id()), "image_id", to_string(image));
            return;
        }
        Interruptible::checkpoint();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void LocalBackupJob::unsnapReporting(SnapshotSet& set) noexcept {
    try {
        if (set.method == SnapshotSet::Method::None) return;
        auto released = set.unsnap();
        if (released) return;
        Error warning = released.error();
        if (auto setId = set.getSnapshotSetId()) warning.details()["snapshot_set_id"] = to_string(*setId);
        warning.details().jobId(id());
        log::impl(4, false, "Releasing the snapshot set failed", "job_id", to_string(id()), "error", warning.what());
        addAsWarning(warning);
    } catch (...) {
        lippincott("Releasing the snapshot set failed");
    }
}

void LocalBackupJob::addImageDetailsFromDisk(Disk const& disk, UUID const& imageId) {
    proto::job::Backup::Image image;
    *image.mutable_image_id() = imageId;
    bool differential = false, full = false;
    for (auto const& partition : disk.partitions) {
        differential |= partition.backupType == Partition::BackupType::Differential;
        full |= partition.backupType == Partition::BackupType::Full;
    }
    auto const type = differential ? proto::job::Backup::Image::DIFFERENTIAL
                      : full       ? proto::job::Backup::Image::FULL
                                   : proto::job::Backup::Image::INCREMENTAL;
    image.set_type(type);
    addBackupTypeDiagnosticMessage(type);
    std::lock_guard lock(mutex);
    images.push_back(image);
}

std::map<std::string, std::string> LocalBackupJob::recoveryPointAttributes(std::string const& consistency) {
    namespace si = systeminformation;
    std::map<std::string, std::string> out;
    out["creator"] = "local";
    out["hostname"] = boost::asio::ip::host_name();
    out["external_id"] = to_string(StartupConfig::instance()->serviceNodeId);
    out["machine_name"] = out["hostname"];
    if (auto v = si::os()) out["os"] = text(*v);
    if (auto v = si::osType()) out["os_type"] = text(*v);
    if (auto v = si::cpuArchitecture()) out["cpu_arch"] = text(*v);
    if (auto v = si::cpuCount()) out["cpu_count"] = std::to_string(*v);
    if (auto v = si::physicalMemory()) out["memory"] = std::to_string(*v);
    if (auto v = si::bootType()) out["boot_type"] = text(*v);
    if (auto v = si::nicCount()) out["nic_count"] = std::to_string(*v);
    out["os_version"] = si::osVersion();
    out["consistency"] = consistency;
    out["reserved_memory"] = "0";
    return out;
}

void LocalBackupJob::linkSnapshots(std::vector<Disk>& disks,
                                   std::vector<proto::repository::RecoveryPoint> const& points, UUID const& jobId) {
    auto storage = storageCombo();
    for (auto& disk : disks) {
        bool linked = false;
        for (auto const& listed : points) {
            UUID const pointId = listed.has_id() ? UUID(listed.id()) : UUID::null;
            auto queried = storageretry::askAgain(*storage, jobId, "query_point",
                                                  [&] { return storage->QueryRecoveryPoint(pointId); });
            if (!queried) {
                Error warning(queried.error(), proto::errc::SKIPPING_IMAGE_UNABLE_TO_LOAD_RECOVERY_POINT);
                warning.details()["recovery_point_id"] = to_string(pointId);
                addAsWarning(warning);
                continue;
            }
            auto const& point = queried->point();
            bool complete = true;
            for (auto const& image : point.images()) complete &= image.has_attributes();
            if (!complete) {
                Error warning = codeError(proto::errc::SKIPPING_CORRUPT_IMAGE_MISSING_ATTRIBUTES);
                warning.details()["recovery_point_id"] = to_string(pointId);
                addAsWarning(warning);
                continue;
            }
            for (auto const& image : point.images()) {
                UUID imageId, volumeId;
                try {
                    imageId = UUID(image.id());
                    volumeId = UUID(image.volume_id());
                } catch (Error const&) {
                    continue;
                }
                if (volumeId != disk.volumeId) continue;
                // An agent away is no answer about the parent: asked again, never taken for
                // an image the destination lacks.
                auto parent = storageretry::askAgain(*storage, jobId, "query_parent",
                                                     [&] { return storage->queryForParentImage(imageId); });
                if (parent) {
                    log::impl(6, false, "Found parent disk image", "job_id", to_string(jobId), "image_id",
                              to_string(imageId), "point_id", to_string(pointId));
                    disk.setParent(*parent);
                    linked = true;
                    break;
                }
                if (parent.error().severity() == proto::Error::SEV_INFO) continue;
                if (parent.error().severity() == proto::Error::SEV_WARNING) {
                    addAsWarning(parent.error());
                    continue;
                }
                throw parent.error();
            }
            if (linked) break;
        }
        if (!linked && request.check_seed()) {
            Error error = codeError(proto::errc::INITIAL_IMAGE_ON_SEED_DRIVE_MACHINE);
            error.details().jobId(jobId);
            error.details()["name"] = disk.name;
            throw error;
        }
    }
}

void LocalBackupJob::getVolumeMetadata(SnapshotSet& set, Disk& disk) {
    for (auto& partition : disk.partitions) {
        localbackup::PartitionAttributes access(disk.attributes, partition.number);
        auto const& volume = partition.volume;
        auto cold = [&] {
            partition.discoverBackupType();
            partition.saveAttributes(access);
        };
        if (!volume) {
            cold();
            continue;
        }
        auto snapshotName = set.getSnapshotName(volume->name);
        if (!snapshotName) {
            if (partition.coldBackup) {
                cold();
            } else {
                partition.backupType = Partition::BackupType::None;
                log::impl(7, false, "Skip volume without snapshot", "job_id", to_string(id()), "volume", volume->name);
            }
            continue;
        }
        volume->snapshot.name = *snapshotName;
        volume->snapshot.snapshotSetId = set.getSnapshotSetId().value();
        volume->snapshot.fileId = UUID::random();
        for (int i = 0; i < 8; ++i) {
            std::error_code ec;
            if (std::filesystem::exists(volume->snapshot.name, ec)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        auto info = volumeProvider->info(volume->name);
        if (!info) throw info.error();
        volume->fsType = volume::to_string(info->fsType);
        volume->uuid = info->uuid;
        volume->fsLabel = info->label;
        volume->logicalSectorSize = info->logicalSectorSize;
        volume->mountPoints = volume::enumMountPoints(volume->name);
        volume->snapshot.discoverBackupType(set, disk.parentImageId, partition, id(), volume->name);
        log::impl(6, false, "Gathered disk, partition, and volume metadata", "job_id", to_string(id()),
                  "disk_device_name", disk.name, "disk_model", disk.model, "partition_index", partition.number,
                  "partition_type", partition.type, "volume_name", volume->name, "volume_fs_type", volume->fsType,
                  "volume_mountpoints", joined(volume->mountPoints, ", "), "backup_type",
                  localbackup::to_string(partition.backupType));
        partition.saveAttributes(access);
    }
    disk.saveAttributes();
}

void LocalBackupJob::getVolumeExtentMaps(SnapshotSet& set, Partition const& partition, BlockSet& blocks,
                                         BlockSet& excluded) {
    auto const& snapshot = partition.volume->snapshot;
    VSnap::Handle handle(snapshot.name);
    std::int64_t const blockSize = snapshot.blockSize;
    std::uint64_t const count = blockSize > 0 ? snapshot.size / static_cast<std::uint64_t>(blockSize) : 0;
    if (partition.backupType == Partition::BackupType::Incremental) {
        std::uint64_t start = 0;
        while (start < count) {
            auto runs = set.changeRanges(handle, start, count);
            if (!runs) {
                // The driver names only the snapshot device; the user knows the volume.
                auto error = runs.error();
                addVolumeInfoToError(error, partition.volume->name, partition.volume->mountPoints);
                throw error;
            }
            std::uint64_t const before = start;
            for (auto const& run : *runs) {
                if (run.changed && run.count > 0)
                    blocks.add(boost::icl::interval<std::int64_t>::right_open(
                        static_cast<std::int64_t>(start), static_cast<std::int64_t>(start + run.count)));
                start += run.count;
            }
            // The driver interface refuses zero runs before the end; never spin on an empty answer.
            if (start == before) {
                Error error(proto::errc::READING_SNAPSHOT_ERROR, "zorvvsm returned no change runs",
                            proto::Error::SEV_ERROR);
                error.details()["volume"] = partition.volume->name;
                error.details()["sector"] = std::to_string(start);
                throw error;
            }
        }
    } else {
        blocks.add(boost::icl::interval<std::int64_t>::right_open(0, static_cast<std::int64_t>(count)));
    }
    excluded.clear();
}

void LocalBackupJob::discoverExtents(SnapshotSet& set, Disk& disk) {
    using Interval = boost::icl::interval<std::int64_t>;
    disk.bytesToSend = 0;
    if (disk.partitions.empty()) {
        log::impl(7, false, "No partitions discovered for this disk", "name", disk.name);
        return;
    }
    if (!disk.handle.isValid()) disk.handle = volume::AutoHandle(volume::open(disk.name, {}).value());
    auto replace = [&](std::int64_t lo, std::int64_t hi, Disk::HandleInfo const& info) {
        if (lo >= hi) return;
        disk.readMap.erase(Interval::right_open(lo, hi));
        disk.readMap.insert(std::make_pair(Interval::right_open(lo, hi), info));
    };
    disk.readMap.insert(std::make_pair(Interval::right_open(0, disk.size), Disk::HandleInfo{disk.handle.get(), nullptr, 0, StorageComparison::None}));
    for (auto& partition : disk.partitions) {
        Interruptible::checkpoint();
        if (partition.backupType == Partition::BackupType::None) {
            log::impl(7, false, "Not adding extent for 'none' backupType", "job_id", to_string(id()), "size",
                      partition.size, "offset", partition.offset, "partition_id", to_string(partition.uuid), "type_id",
                      to_string(partition.typeUuid), "type", partition.type);
            continue;
        }
        if (!partition.volume) {
            log::impl(7, false, "Adding extent for partition without volume", "job_id", to_string(id()), "size",
                      partition.size, "offset", partition.offset, "partition_id", to_string(partition.uuid), "type_id",
                      to_string(partition.typeUuid), "type", partition.type);
            replace(partition.offset, partition.offset + partition.size,
                    {disk.handle.get(), nullptr, 0, StorageComparison::Differential});
            disk.extentSet.add(Interval::right_open(partition.offset, partition.offset + partition.size));
            continue;
        }
        bool const differential = partition.backupType == Partition::BackupType::Differential ||
                                  partition.backupType == Partition::BackupType::DifferentialCold;
        auto const comparison = differential ? StorageComparison::Differential : StorageComparison::None;
        if (differential) disk.comparison = StorageComparison::Differential;
        BlockSet blocks, excluded;
        getVolumeExtentMaps(set, partition, blocks, excluded);
        auto& snapshot = partition.volume->snapshot;
        snapshot.handle = std::make_shared<VSnap::Handle>(snapshot.name);
        replace(partition.offset, partition.offset + partition.extentLength,
                {snapshot.handle->fd, partition.volume, partition.offset, comparison});
        std::int64_t const block = snapshot.blockSize;
        auto toBytes = [&](auto const& range, auto&& use) {
            std::int64_t const start = boost::icl::lower(range) * block;
            std::int64_t const end = std::min(boost::icl::upper(range) * block, partition.extentLength);
            if (start < end) use(partition.offset + start, partition.offset + end);
        };
        for (auto const& range : blocks)
            toBytes(range, [&](std::int64_t lo, std::int64_t hi) { disk.extentSet.add(Interval::right_open(lo, hi)); });
        for (auto const& range : excluded)
            toBytes(range, [&](std::int64_t lo, std::int64_t hi) {
                replace(lo, hi, {-1, partition.volume, -1, comparison});
                disk.extentSet.subtract(Interval::right_open(lo, hi));
            });
    }
    auto const& first = disk.partitions.front();
    if (first.offset > 0) disk.extentSet.add(Interval::right_open(0, first.offset));
    if (disk.partitionTable == "gpt") {
        auto const& last = disk.partitions.back();
        std::int64_t const tail = std::max(last.offset + last.extentLength, disk.size - (std::int64_t{1} << 20));
        if (tail < disk.size) disk.extentSet.add(Interval::right_open(tail, disk.size));
    }
    disk.bytesToSend = static_cast<std::int64_t>(boost::icl::length(disk.extentSet));
}

Error& LocalBackupJob::addVolumeInfoToError(Error& error, std::string const& volume,
                                            std::vector<std::filesystem::path> const& mountPoints) {
    error.details()["volume"] = volume;
    if (!mountPoints.empty() && mountPoints.front() != volume) error.details()["mount_points"] = joined(mountPoints, ",");
    return error;
}

void LocalBackupJob::reportSkipping(std::string const& volume, std::string const& what, std::string const& why) {
    Error error(proto::errc::VOLUME_SKIPPED, what, proto::Error::SEV_ERROR);
    error.details().path(volume);
    addVolumeInfoToError(error, volume, volume::enumMountPoints(volume));
    if (!why.empty()) {
        log::impl(6, false, "Skipping volume", "job_id", to_string(id()), "volume", volume, "what", what, "why", why);
        error.details().why(why);
    } else {
        log::impl(6, false, "Skipping volume", "job_id", to_string(id()), "volume", volume, "what", what);
    }
    addDiagnostic(error);
}

std::unique_ptr<StreamWriter> LocalBackupJob::createImage(SnapshotSet& set, Disk& disk, DeviceInfoMap const& deviceInfo,
                                                          std::optional<seed::ImageWrapping> wrapping) {
    auto attributes = disk.attributes;
    if (deviceInfo) {
        // A disk the device information does not list (loop devices, for one) keeps the
        // attributes without model and serial, as when the information could not be read.
        if (auto found = deviceInfo->find(disk.name); found != deviceInfo->end()) {
            attributes["disk_model"] = found->second.model;
            attributes["disk_serial"] = found->second.serial;
        } else {
            attributes.erase("disk_model");
            attributes.erase("disk_serial");
        }
    } else {
        attributes.erase("disk_model");
        attributes.erase("disk_serial");
    }
    auto storage = storageCombo();
    proto::storage::CreateRequest create;
    *create.mutable_parent_id() = disk.parentImageId;
    *create.mutable_volume_id() = disk.volumeId;
    create.set_size(disk.size);
    *create.mutable_endpoint_id() = source.machineId;
    for (auto const& [key, value] : attributes) (*create.mutable_attributes()->mutable_attributes())[key] = value;
    *create.mutable_node_id() = storage->nodeID();
    // The node keeps the run's finished images for its point as long as the run writes.
    *create.mutable_writer_id() = writerId;
    encryption::CipherSuite::addSupportedCiphersWithOverride(create, "local_backup_cipher_suites",
                                                             "Local Backup Job supported cipher suites");
    // The id is chosen once: a Create asked again after a lost answer finds the image the first
    // try made (nothing written yet) instead of leaving it behind unclaimed.
    *create.mutable_image_id() = UUID::random();
    long resumeOffset = 0;
    std::string const machineName = boost::asio::ip::host_name();
    auto started = storageretry::askAgain(*storage, id(), "create", [&] {
        return storage->StartImage(create, machineName, resumeOffset, disk.bytesToSend, wrapping, disk.comparison);
    });
    if (!started) throw started.error();
    auto [newWriter, usedParent] = std::move(*started);
    if (usedParent == disk.parentImageId) return std::move(newWriter);
    log::impl(4, false, "Storage requested different parent", "volume_id", to_string(disk.volumeId),
              "original_parent_id", to_string(disk.parentImageId), "new_parent_id", to_string(usedParent));
    try {
        Interruptible::checkpoint();
        auto parent = storageretry::askAgain(*storage, id(), "query_parent", [&] { return storage->QueryImage(usedParent); });
        if (!parent) throw parent.error();
        // The image keeps what it was created with; the disk's ranges follow the new parent.
        disk.setParent(parent->image());
        getVolumeMetadata(set, disk);
        discoverExtents(set, disk);
    } catch (...) {
        // The started image is nobody's yet: it goes here, or it would outlive the run.
        UUID const image = newWriter->imageId();
        newWriter->cancel();
        newWriter.reset();
        deleteImage(*storage, image);
        throw;
    }
    return std::move(newWriter);
}

void LocalBackupJob::readDisk(Disk& disk, std::int64_t blockSize) {
    if (disk.partitions.empty() || isCanceling()) return;
    readAllData(disk, blockSize);
}

void LocalBackupJob::readAllData(Disk const& disk, std::int64_t blockSize) {
    auto q = currentQueue();
    ReadAhead ahead(disk, blockSize);
    std::int64_t consumed = 0;
    std::int64_t previousEnd = 0;
    for (auto const& range : disk.extentSet) {
        std::int64_t hi = (boost::icl::upper(range) + blockSize - 1) / blockSize * blockSize;
        hi = std::min(hi, disk.size);
        std::int64_t lo = boost::icl::lower(range) / blockSize * blockSize;
        lo = std::max(lo, previousEnd);
        std::int64_t pos = lo;
        while (pos < hi) {
            if (isCanceling() || q->isCanceled()) return;
            auto found = disk.readMap.find(pos);
            if (found == disk.readMap.end()) {
                Error error(proto::errc::BAD_PARAMETER, "No source for disk range", proto::Error::SEV_ERROR);
                error.details()["offset"] = std::to_string(pos);
                throw error;
            }
            // In steps, so that the hints keep ahead of a long range's reads too.
            std::int64_t const length = std::min({hi, boost::icl::upper(found->first), pos + kReadStep}) - pos;
            auto const& handle = found->second;
            ahead.advance(consumed);
            std::int64_t n = 0;
            try {
                n = handle.fd == -1 ? padFreeSpace(pos, length, handle.comparison) : readData(pos, length, handle);
            } catch (Error& error) {
                if (handle.volume) addVolumeInfoToError(error, handle.volume->name, handle.volume->mountPoints);
                throw;
            }
            if (n == 0) return;  // the queue was cancelled
            pos += n;
            consumed += n;
        }
        previousEnd = pos;
    }
}

std::int64_t LocalBackupJob::readData(std::int64_t offset, std::int64_t length, Disk::HandleInfo const& handle) {
    auto q = currentQueue();
    std::int64_t total = 0;
    while (length > 0) {
        auto [n, where] = q->writePrepare(offset, std::min(length, kReadSize));
        if (n == 0) break;
        std::int64_t const position = offset - handle.offset;
        auto const got = static_cast<std::int64_t>(volume::read(handle.fd, where, static_cast<std::uint64_t>(n), position));
        if (got < 0) throw lastError("", proto::Error::SEV_ERROR);
        if (got == 0) throw codeError(proto::errc::UNEXPECTED_EOF_READING_SNAPSHOT);
        if (got < n) {
            Error error(std::make_error_code(std::errc::io_error), "read failed", proto::Error::SEV_ERROR);
            error.details()["offset"] = std::to_string(position);
            error.details()["length"] = std::to_string(n);
            throw error;
        }
        q->writeFinished(handle.comparison, handle.volume);
        phases().addBytesProcessed(n);
        total += n;
        if (isCanceling()) break;
        offset += n;
        length -= n;
    }
    return total;
}

std::int64_t LocalBackupJob::padFreeSpace(std::int64_t offset, std::int64_t length, StorageComparison comparison) {
    auto q = currentQueue();
    std::int64_t total = 0;
    while (length > 0) {
        auto [n, where] = q->writePrepare(offset, length);
        if (n == 0) break;
        std::memset(where, 0, static_cast<std::size_t>(n));
        q->writeFinished(comparison, nullptr);
        phases().addBytesProcessed(n);
        total += n;
        if (isCanceling()) break;
        offset += n;
        length -= n;
    }
    return total;
}

void LocalBackupJob::sendData() {
    auto q = currentQueue();
    auto w = currentWriter();
    for (;;) {
        if (isCanceling()) return;
        ExtentQueue::BlockMeta meta;
        auto span = q->readPrepare(meta);
        if (span.empty()) return;
        try {
            w->Write(meta.offset, span, meta.comparison, {});
        } catch (Error& error) {
            if (meta.volume) addVolumeInfoToError(error, meta.volume->name, meta.volume->mountPoints);
            throw;
        }
        q->readFinished();
    }
}

}  // namespace zorv
