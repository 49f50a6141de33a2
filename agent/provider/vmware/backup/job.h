#pragma once

// The backup of one vSphere virtual machine into one recovery point: change tracking on, a
// quiesced snapshot, every disk read through the VDDK service program and written as one image
// (full, incremental or differential), then the point. Include only where gRPC is used.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "client/storage/streamwriter.h"
#include "client/vmware/vmwareclient.h"
#include "job.pb.h"
#include "provider/backup/backupjob.h"
#include "provider/vmware/virtualdisk.h"
#include "provider/vmware/backup/provider.h"
#include "vddk/client.h"
#include "vmware.pb.h"

class VMwareClient;
class StorageCombo;

namespace zorv::seed {
struct ImageWrapping;
}

namespace zorv {

class VMwareSnapshot;

class VMwareBackupJob : public BackupJob {
public:
    using Source = VMwareBackupProvider::BackupSource;
    // The job's waits (snapshot retakes, disk-size mismatches); replaceable so tests need not sleep.
    using Pause = std::function<void(std::chrono::seconds)>;
    // Also the waits between vSphere task polls of the job's client.
    static void setPause(Pause pause);
    static void pause(std::chrono::seconds duration);

    static constexpr std::int64_t maxIdleSeconds = 60;
    // Chunks (a MiB each) a disk's reader may hold read and not yet written to the image.
    static constexpr std::size_t kReadAhead = 8;

    class VMDK : public VirtualDisk {
    public:
        VMDK(proto::vmware::VMDK disk, VMwareBackupJob* owner);
        VMDK(VMDK&&) noexcept = default;
        VMDK& operator=(VMDK&&) noexcept = default;

        proto::job::Backup::Image::Type backupType() const;
        StorageComparison comparison() const;
        bool findParent(std::vector<UUID> const& recoveryPointIds, StorageCombo& storageCombo);
        std::vector<vddk::Extent> getExtents(std::int32_t snapshotId, std::string const& changeId);
        std::vector<vddk::Extent> getExtentsWithVDDK();
        std::vector<vddk::Extent> getExtentsWithVsphere(std::int32_t snapshotId, std::string const& changeId);
        std::unique_ptr<StreamWriter> createImage(StorageCombo& storageCombo, UUID const& machineId,
                                                  std::string const& machineName,
                                                  std::optional<seed::ImageWrapping> wrapping);
        // For a differential image (after createImage settled its parent): the whole blocks that
        // the parent's chain holds and the copy does not read. A range the image does not write
        // reads from its parent, while the disk reads zeros there (an area the guest released
        // since): these are written as zeros. Without the parent's list, every block not read.
        std::vector<vddk::Extent> releasedAreas(StorageCombo& storageCombo) const;

        std::vector<vddk::Extent> extents;
        // What releasedAreas found for the image being written; the copy writes them as zeros.
        std::vector<vddk::Extent> released;
        proto::job::Backup::Image image;
        std::map<std::string, std::string> attributes;
        std::int64_t allocatedBytes = 0;
        std::int64_t backupBytes = 0;
        proto::vmware::VMDK vmdk;
        VMwareBackupJob* job = nullptr;
        StorageComparison comparisonMode = StorageComparison::None;
    };

    VMwareBackupJob(proto::backup::StartRequest request, proto::job::UpdateConfig const& updateConfig,
                    UUID const& id);
    ~VMwareBackupJob() override;

    void cancel() override;
    void addDetailLocked(proto::job::Job& job) const override;
    ex::expected<void> run() override;
    bool precheck() override;

    ex::expected<std::vector<UUID>> recoveryPointIDs();
    ex::expected<bool> recoveryChainExists();
    std::string vmMachineName();
    std::unique_ptr<vddk::Client> initVDDK();
    void attemptVDDKCleanup(vddk::Connection::Params const& params) noexcept;
    void addTransportMode(vddk::VMDK::Mode mode);
    void addBackupTypeDiagnostic();

    // Snapshots and change tracking.
    std::string backupSnapshotName() const;
    static std::string legacyBackupSnapshotName();
    ex::expected<proto::vmware::DeleteAllSnapshotsResponse> deleteSnapshotByName(std::string const& name);
    void removePreviousSnapshots();
    bool attemptEnableCBT();
    void createAndDeleteTemporarySnapshot();
    std::unique_ptr<VMwareSnapshot> takeSnapshotAndPopulateVMDKs(std::vector<UUID> const& recoveryPointIds);
    void filterIndependentDisks();

    // One disk.
    ex::expected<void> openVmdk(VMDK& disk);
    std::string partTableType(VMDK& disk);
    void scanDisk(VMDK& disk, std::int64_t& total);
    // Reads the disk's chunks on a thread of its own while this thread writes them, in order.
    void copyDisk(VMDK& disk);

    // Made from the job's profile and callbacks, as run makes it; tests call the steps above
    // after it.
    void connectVSphere();
    std::vector<VMDK> const& disks() const { return vmdks; }

    Source source;

private:
    VMwareClient::Callbacks callbacks();
    void cleanup(std::optional<vddk::Connection::Params>& kept) noexcept;
    void replaceWriter(std::unique_ptr<StreamWriter> next);
    // Deletes an image of the run that no point names (finished or not), asking again while the
    // destination is away and while the node still holds its stream open, never past
    // `deadline`; a failure is a warning.
    void deleteRunImage(StorageCombo& combo, UUID const& image, std::chrono::steady_clock::time_point deadline) noexcept;
    // How long the deletes of a run that ends without a point may go on from now (short once
    // the run is cancelled).
    std::chrono::steady_clock::time_point cleanupDeadline() const;

    std::vector<VMDK> vmdks;
    // Guarded by the job mutex: cancel reads it from another thread.
    std::unique_ptr<StreamWriter> writer;
    std::shared_ptr<VMwareClient> vsphereClient;
    std::unique_ptr<vddk::Client> vddkClient;
    // Cancels of the VDDK client under way outside the job mutex (its Shutdown may wait long
    // on a hung program); the client is not destroyed before they are done. Guarded by the
    // job mutex.
    int vddkCancels = 0;
    std::condition_variable vddkCancelsDone;
    std::unique_ptr<VMwareSnapshot> snapshot;
    google::protobuf::Timestamp backupTime;
    std::optional<vddk::Connection::Params> vddkParams;
    // Chosen afresh by each run and sent with each of its Creates: the node keeps every finished
    // image of the run for its point while the run works on.
    UUID writerId;
};

}  // namespace zorv
