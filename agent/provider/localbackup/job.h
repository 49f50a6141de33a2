#pragma once

// The backup of the machine's own disks: enumerate disks and volumes, freeze the volumes as
// one snapshot set, link each disk to its image in the newest recovery point, find the ranges
// to send, stream each disk as one new image and commit the images as one recovery point.

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "os/disk_linux.h"
#include "os/volumeprovider_linux.h"
#include "provider/backup/backup.h"
#include "provider/backup/backupjob.h"
#include "provider/localbackup/extentqueue.h"
#include "provider/localbackup/disk.h"
#include "repository.pb.h"

class StreamWriter;
class StorageCombo;

namespace zorv::seed {
struct ImageWrapping;
class SeedDrive;
}

namespace zorv {

class LocalBackupJob : public BackupJob {
public:
    using Disk = localbackup::Disk;
    using Partition = localbackup::Partition;
    using Volume = localbackup::Volume;
    using DeviceInfoMap = ex::expected<std::map<std::string, disk::DeviceInfo>>;
    using BlockSet = boost::icl::interval_set<std::int64_t>;

    LocalBackupJob(proto::backup::StartRequest const& request, proto::job::UpdateConfig const& updateConfig,
                   UUID const& id);
    ~LocalBackupJob() override;

    void cancel() override;
    void addDetailLocked(proto::job::Job& out) const override;
    EventLogCodes eventLogCodes() override;
    ex::expected<void> run() override;

    // Blocks of one snapshotted volume to send, and blocks to leave out.
    virtual void getVolumeExtentMaps(SnapshotSet& set, Partition const& partition, BlockSet& blocks,
                                     BlockSet& excluded);
    virtual std::int64_t readData(std::int64_t offset, std::int64_t length, Disk::HandleInfo const& handle);
    virtual std::int64_t padFreeSpace(std::int64_t offset, std::int64_t length, StorageComparison comparison);

    // Enumeration (job_linux.cpp).
    std::vector<Disk> enumerateDisks(std::set<std::string> const& exclude, std::set<std::string> const& include);

    void linkSnapshots(std::vector<Disk>& disks, std::vector<proto::repository::RecoveryPoint> const& points,
                       UUID const& jobId);
    void getVolumeMetadata(SnapshotSet& set, Disk& disk);
    void discoverExtents(SnapshotSet& set, Disk& disk);
    void reportSkipping(std::string const& volume, std::string const& what, std::string const& why);
    static Error& addVolumeInfoToError(Error& error, std::string const& volume,
                                       std::vector<std::filesystem::path> const& mountPoints);
    std::map<std::string, std::string> recoveryPointAttributes(std::string const& consistency);

    std::unique_ptr<StreamWriter> createImage(SnapshotSet& set, Disk& disk, DeviceInfoMap const& deviceInfo,
                                              std::optional<seed::ImageWrapping> wrapping);
    void readDisk(Disk& disk, std::int64_t blockSize);
    void readAllData(Disk const& disk, std::int64_t blockSize);
    void sendData();
    void addImageDetailsFromDisk(Disk const& disk, UUID const& imageId);
    std::future<ex::expected<std::vector<proto::repository::RecoveryPoint>>> listRecoveryPoints();

    void setSource(LocalBackupProvider::BackupSource source_) { source = std::move(source_); }
    // The wait between attempts to delete an image of an unfinished run.
    void setDeleteRetryDelay(std::chrono::milliseconds delay) { deleteRetryDelay = delay; }
    LocalBackupProvider::BackupSource const& backupSource() const noexcept { return source; }

private:
    // One try at a disk's image: created, sent and finished, or why not.
    struct DiskPass {
        enum Outcome { Done, Canceled, Failed, Lost } outcome = Failed;
        UUID image;
        std::optional<Error> failure;
        // The failure is the destination's (the image's stream), not the source disk's.
        bool destination = false;
    };
    // Creates the disk's image and sends the disk into it; `current` names the image from its
    // Create on. Lost: the destination's restart let go of the unfinished image.
    DiskPass sendDisk(SnapshotSet& set, Disk& disk, DeviceInfoMap const& deviceInfo, seed::SeedDrive* seedDrive,
                      std::optional<UUID>& current);
    // The copy phase's bytes so far.
    std::int64_t bytesProcessed();
    // Drops an image that is no longer the run's from the job's details.
    void forgetImageDetails(UUID const& image);
    // The current queue and writer as shared owners, so that cancel never uses a freed one.
    std::shared_ptr<ExtentQueue> currentQueue() const;
    std::shared_ptr<StreamWriter> currentWriter() const;
    bool isCanceling() const;
    // Closes the current image's stream without finishing the image.
    void abandonWriter() noexcept;
    // Deletes an image that no point of the run will name (finished or not), asking again while
    // the destination is away, never past `deadline`; gone already counts as deleted. False
    // when asking later may still delete it: a warning says why (`report`), or the caller asks
    // again at the run's end.
    bool deleteImage(StorageCombo& storage, UUID const& image, std::chrono::steady_clock::time_point deadline,
                     bool report = true) noexcept;
    // The same within the run's clean-up time from now (short once the run is cancelled).
    bool deleteImage(StorageCombo& storage, UUID const& image) noexcept;
    // How long the deletes of a run that ends without a point may go on from now.
    std::chrono::steady_clock::time_point cleanupDeadline() const;
    // A disk refused for want of room: waits (bounded) until the node no longer lists its
    // deleted image, so that the point finds the room it took.
    void awaitRemoval(StorageCombo& storage, UUID const& image);
    // Releases the snapshot set; a failure is a warning.
    void unsnapReporting(SnapshotSet& set) noexcept;

    LocalBackupProvider::BackupSource source;
    std::vector<proto::job::Backup::Image> images;
    std::shared_ptr<StreamWriter> writer;
    std::shared_ptr<ExtentQueue> queue;
    std::shared_ptr<volume::VolumeProvider> volumeProvider;
    // Held by cancel and by the step that starts committing the point, so that a cancel either
    // stops the run before the point or comes after it and is ignored.
    std::mutex commitMutex;
    bool committing = false;
    std::chrono::milliseconds deleteRetryDelay{500};
    // Chosen afresh by each run and sent with each of its Creates: the node keeps every finished
    // image of the run for its point while the run works on.
    UUID writerId;
};

}  // namespace zorv
