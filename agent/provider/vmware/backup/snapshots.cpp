// The VMware backup job's snapshots and change tracking: earlier backup snapshots removed,
// change tracking switched on, the backup snapshot taken and the disks it holds.

#include "provider/vmware/backup/job.h"

#include <mutex>

#include <google/protobuf/util/time_util.h>

#include "common/config/config.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "provider/jobs/phaselist.h"
#include "provider/vmware/backup/jobhelpers.h"
#include "provider/vmware/vmwaresnapshot.h"

namespace zorv {

namespace vm = proto::vmware;
using namespace vmwarebackup;

namespace {

// Retakes allowed after the first snapshot: with 5, at most six are taken, with five seconds
// between them, and the sixth is kept even if a size still differs.
constexpr int kRetakeBudget = 5;

}  // namespace

// ---- snapshots and change tracking ----

std::string VMwareBackupJob::backupSnapshotName() const { return "qyre-backup-" + to_string(source.instanceId); }

// This name is the same for every machine the node serves; the deletion stays within one machine
// because deleteSnapshotByName() passes the instance id.
std::string VMwareBackupJob::legacyBackupSnapshotName() { return to_string(StartupConfig::instance()->serviceNodeId); }

ex::expected<vm::DeleteAllSnapshotsResponse> VMwareBackupJob::deleteSnapshotByName(std::string const& name) {
    return vsphereClient->deleteAllSnapshots(source.instanceId, name);
}

// A snapshot that cannot be removed costs a warning and the job goes on. Runs before each backup's
// snapshot and again when change tracking refuses to start.
void VMwareBackupJob::removePreviousSnapshots() {
    auto reset = deleteSnapshotByName("qyre-cbt-reset");
    if (!reset.has_value()) {
        addWarning(proto::errc::FAILED_TO_DELETE_EXISTING_SNAPSHOT, "");
        log::impl(4, false, "Failed to delete old CBT reset snapshot", "error", reset.error().what(), "job_id",
                  to_string(id()));
    }
    for (auto const& name : {backupSnapshotName(), legacyBackupSnapshotName()}) {
        Interruptible::checkpoint();
        auto deleted = deleteSnapshotByName(name);
        Interruptible::checkpoint();
        if (!deleted.has_value()) {
            addWarning(proto::errc::FAILED_TO_DELETE_EXISTING_SNAPSHOT, "");
            log::impl(4, false, "Failed to clean up existing snapshot", "error", deleted.error().what(), "job_id",
                      to_string(id()), "snapshot_name", name, "vm_instance_id", to_string(source.instanceId));
        } else if (deleted->snapshots_deleted() > 0) {
            // A count of 0 means nothing was left behind and is reported nowhere.
            addInfo(proto::errc::EXISTING_SNAPSHOT_DELETED, "");
            log::impl(4, false, "Cleaned up existing snapshot", "job_id", to_string(id()), "snapshot_name", name,
                      "vm_instance_id", to_string(source.instanceId));
        }
    }
}

// Returns whether tracking is on. False comes with a warning; a failed query, or a task that could
// not be started, throws instead.
bool VMwareBackupJob::attemptEnableCBT() {
    auto tracking = vsphereClient->queryChangeTracking(source.instanceId);
    if (!tracking.has_value()) throw tracking.error();
    if (tracking->change_tracking_enabled()) {
        log::impl(7, false, "Changed Block Tracking already enabled", "job_id", to_string(id()));
        return true;
    }
    auto setTracking = [this](bool enable) {
        auto task = vsphereClient->setChangeTrackingTask(source.instanceId, enable);
        // Two kinds of failure: a task that never started throws, one that ran and did not succeed
        // gives false, which leads to the second try below.
        if (!task.has_value()) throw task.error();
        return succeeded(vsphereClient->waitForTask(*task));
    };
    if (setTracking(true)) {
        log::impl(6, false, "Enabled Changed Block Tracking", "job_id", to_string(id()));
    } else {
        log::impl(4, false,
                  "Enabling of Changed Block Tracking failed. Removing any lingering Qyre snapshots and trying again...",
                  "job_id", to_string(id()));
        removePreviousSnapshots();
        // Failing to switch off is only logged: switching on is tried all the same, and its result
        // alone decides.
        if (!setTracking(false)) log::impl(4, false, "Toggle off CBT failed", "job_id", to_string(id()));
        if (!setTracking(true)) {
            addWarning(proto::errc::FAILED_TO_ENABLE_CHANGED_BLOCK_TRACKING, "");
            log::impl(4, false, "Could not enable Changed Block Tracking", "job_id", to_string(id()));
            return false;
        }
        log::impl(6, false, "Enabled Changed Block Tracking after toggle", "job_id", to_string(id()));
    }
    // On a running machine, new tracking takes effect only after a stun such as a snapshot causes.
    // Where tracking was on already, the early return skips this.
    createAndDeleteTemporarySnapshot();
    return true;
}

void VMwareBackupJob::createAndDeleteTemporarySnapshot() {
    // Nothing uses the object between its creation and the end of the scope.
    // removePreviousSnapshots() looks for the same name, so one left behind goes with the next
    // run.
    VMwareSnapshot reset(vsphereClient, source.instanceId, id(), "qyre-cbt-reset",
                         [this](proto::Error const& error) { addDiagnostic(error); });
}

std::unique_ptr<VMwareSnapshot> VMwareBackupJob::takeSnapshotAndPopulateVMDKs(std::vector<UUID> const& recoveryPointIds) {
    // Read before the snapshot is taken, so the recorded time is never later than the state it
    // describes.
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    backupTime = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    log::impl(6, false, "Take vmware snapshot", "job_id", to_string(id()));
    phases().newPhase(Phases::CreateSnapshot{});
    removePreviousSnapshots();
    auto combo = storageCombo();
    int budget = kRetakeBudget;
    std::unique_ptr<VMwareSnapshot> taken;
    for (;;) {
        // Without this, the assignment would build the new snapshot while the old one still
        // exists, two under the same name.
        taken.reset();
        taken = std::make_unique<VMwareSnapshot>(vsphereClient, source.instanceId, id(), backupSnapshotName(),
                                                 [this](proto::Error const& error) { addDiagnostic(error); });
        Interruptible::checkpoint();
        {
            std::lock_guard lock(mutex);
            vmdks.clear();
            for (auto const& disk : taken->vmdks) vmdks.emplace_back(disk, this);
        }
        // Takes the same mutex, which is why the block above ends first.
        filterIndependentDisks();
        bool retake = false;
        for (auto& disk : vmdks) {
            // findParent() stands first because it also stores the parent's data, needed even when
            // the budget is 0. Leaving the loop early skips the later disks, which does no harm: a
            // retake rebuilds the list and searches again for each.
            if (disk.findParent(recoveryPointIds, *combo) && disk.vmdk.capacity() != disk.parentSize && budget != 0) {
                retake = true;
                break;
            }
        }
        if (!retake) return taken;
        pause(std::chrono::seconds(5));
        Interruptible::checkpoint();
        --budget;
    }
}

// VMware leaves independent disks out of snapshots, so there is no frozen state to read. Each is
// skipped with a warning that names its path.
void VMwareBackupJob::filterIndependentDisks() {
    std::lock_guard lock(mutex);
    std::vector<VMDK> kept;
    for (auto& disk : vmdks) {
        auto const mode = disk.vmdk.disk_mode();
        if (mode == vm::VMDK::INDEPENDENT_NONPERSISTENT || mode == vm::VMDK::INDEPENDENT_PERSISTENT) {
            Error skipped = codeError(proto::errc::INDEPENDENT_DISK_SKIPPED, "", proto::Error::SEV_WARNING);
            skipped.details().path(disk.vmdk.path());
            // The Locked form, because this function already holds the mutex.
            addDiagnosticLocked(skipped);
            continue;
        }
        kept.push_back(std::move(disk));
    }
    // The elements are moved into a new vector: pointers or references to disks taken before this
    // call no longer hold.
    vmdks = std::move(kept);
}

}  // namespace zorv
