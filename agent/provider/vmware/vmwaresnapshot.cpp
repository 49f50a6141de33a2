/*
 * Takes a virtual machine snapshot through the client and removes it again when the object dies.
 * Construction runs createSnapshot, which calls trySnapshot with quiescing and repeats it without
 * when the guest could not be quiesced. A successful attempt fills the public fields, and the
 * destructor later uses snapshotId from there. A canceled job is not an exception: the object is
 * built with canceled set, which also turns the destructor's work off. Problems that do not stop
 * the job go to onWarning.
 */
#include "provider/vmware/vmwaresnapshot.h"

#include "client/vmware/vmwareclient.h"
#include "os/log/log.h"

namespace zorv {

namespace vm = proto::vmware;

namespace {

// Adds the entries the error lacks; its own keep their values.
void addMissing(Error& error, Details const& details) {
    // Used where an error may already carry more specific details from the call that produced it.
    for (auto const& [key, value] : details)
        if (!error.details().has(key)) error.details()[key] = value;
}

bool hasCode(Error const& error, proto::errc code) { return error.code() == proto::make_error_code(code); }

}  // namespace

VMwareSnapshot::VMwareSnapshot(std::shared_ptr<VMwareClient> c, UUID const& instance, UUID const& job,
                               std::string snapshotName, Warning warning)
    : name(std::move(snapshotName)),
      instanceId(instance),
      client(std::move(c)),
      jobId(job),
      onWarning(std::move(warning)) {
    log::impl(7, false, "Creating snapshot", "job_id", to_string(jobId), "instanceId", to_string(instanceId));
    // If this throws, the object was never fully constructed and its destructor does not run. The
    // log line and details() need jobId and instanceId, which are initialized by then.
    createSnapshot();
}

VMwareSnapshot::~VMwareSnapshot() {
    // Set when waiting for the creation task ended with a job cancellation. The result fields were
    // not filled in that case, so there is no reported id to delete.
    if (canceled) return;
    try {
        log::impl(7, false, "Deleting snapshot", "job_id", to_string(jobId), "instanceId", to_string(instanceId),
                  "snapshotId", snapshotId);
        auto task = client->deleteSnapshotTask(instanceId, snapshotId);
        if (!task.has_value()) {
            deleteSnapFailed(task.error(), "Failed to start delete snapshot task");
            return;
        }
        // Starting the task is only half of the deletion; its outcome is known after the wait, so
        // both steps report failures separately.
        auto waited = client->waitForTask(*task);
        if (!waited.has_value()) deleteSnapFailed(waited.error(), "Failed to delete snapshot");
    } catch (...) {
        // A destructor must not let an exception out, as that would end the process. Reporting can
        // throw too, through the log or the onWarning callback, hence the second try with an empty
        // handler.
        try {
            deleteSnapFailed(lippincott(NoLog{}), "Failed to delete snapshot");
        } catch (...) {
        }
    }
}

void VMwareSnapshot::createSnapshot() {
    // Created and Canceled both end here; only NotQuiesced earns a second attempt. Other failures
    // leave trySnapshot as exceptions and are not retried.
    if (trySnapshot(true) != SnapshotOutcome::NotQuiesced) return;
    log::impl(7, false, "Snapshot with quiescing failed.", "job_id", to_string(jobId));
    if (trySnapshot(false) != SnapshotOutcome::NotQuiesced) return;
    // Reached when even the attempt without quiescing came back as NotQuiesced, which would
    // otherwise look like success to the constructor.
    Error error(proto::make_error_code(proto::errc::SNAPSHOT_ERROR), "", proto::Error::SEV_ERROR);
    error.details() += details();
    throw error;
}

VMwareSnapshot::SnapshotOutcome VMwareSnapshot::trySnapshot(bool quiesce) {
    // Reset for each attempt, so a failed one leaves no earlier verdict behind.
    consistency = "unknown";
    auto response = client->createSnapshotTask(instanceId, name, "Created by job: " + to_string(jobId), quiesce);
    if (!response.has_value()) throw response.error();
    auto waited = client->waitForTask(response->has_task() ? response->task() : vm::Task{});
    if (!waited.has_value()) {
        // Cancellation of our own job is an outcome, not an error. A task canceled on the vSphere
        // side arrives as a finished task instead and is thrown further down as
        // VSPHERE_TASK_CANCELED.
        if (hasCode(waited.error(), proto::errc::JOB_CANCELED)) {
            canceled = true;
            return SnapshotOutcome::Canceled;
        }
        throw waited.error();
    }
    auto const& final = *waited;
    if (final.state() != vm::QueryTaskResponse::TASK_ERROR) {
        // The data comes from two places: the configuration text, settings and the machine's disk
        // list from the reply that started the task, the snapshot's ids and disks from the
        // finished task.
        vmx = response->vmx();
        vm::VMSettings const settings = response->has_settings() ? response->settings() : vm::VMSettings{};
        cpuCount = settings.cpu_count();
        memory = settings.memory();
        reservedMemory = settings.reserved_memory();
        nicCount = settings.nic_count();
        bootType = settings.boot_type();
        vm::SnapshotResults const results =
            final.type_case() == vm::QueryTaskResponse::kSnapshot ? final.snapshot() : vm::SnapshotResults{};
        moid = results.moid();
        snapshotId = results.id();
        // snapshotId is assigned before this call because the warning callback puts it into the
        // details.
        vmdks = mergeVMDKList(results.vmdks(), response->vmdks(), [this](std::string const& path) {
            // A disk the machine does not list would otherwise leave the backup unreported.
            Error warning(proto::make_error_code(proto::errc::SNAPSHOT_ERROR),
                          "Snapshot disk matches no disk of the machine", proto::Error::SEV_WARNING);
            warning.details() += details();
            warning.details().path(path);
            log::impl(4, false, "Snapshot disk matches no disk of the machine", "job_id", to_string(jobId), "path",
                      path);
            onWarning(warning);
        });

        std::string detail;
        // The verdict depends on the quiesce request first, then on the power state. A quiesced
        // snapshot of a running machine counts as "application" only with guest tools running; a
        // suspended machine is "crash" because its memory state is not on the disks.
        if (!quiesce) {
            consistency = "crash";
            detail = "no quiescing";
        } else if (results.power_state() == vm::POWERED_ON) {
            bool const tools = results.tool_status() == vm::STATUS_RUNNING;
            consistency = tools ? "application" : "crash";
            detail = tools ? "powered on, with guest tools" : "powered on, without guest tools";
        } else if (results.power_state() == vm::SUSPENDED) {
            consistency = "crash";
            detail = "suspended";
        } else {
            consistency = "application";
            detail = "powered off";
        }
        log::impl(7, false, "Snapshot succeeded.", "job_id", to_string(jobId), "quiesce", quiesce ? 1 : 0,
                  "consistency", consistency, "consistency_detail", detail);
        return SnapshotOutcome::Created;
    }

    if (final.canceled()) {
        Error error(proto::make_error_code(proto::errc::VSPHERE_TASK_CANCELED), "", proto::Error::SEV_ERROR);
        error.details() += details();
        throw error;
    }
    Error error(final.has_error() ? final.error() : proto::Error{});
    error.details() += details();
    // The warning tells the user about the weaker consistency, while the return value lets
    // createSnapshot try again.
    if (hasCode(error, proto::errc::SNAPSHOT_NOT_QUIESCED)) {
        onWarning(error);
        return SnapshotOutcome::NotQuiesced;
    }
    // Reported as a warning and thrown as well, since no snapshot exists to continue with.
    if (hasCode(error, proto::errc::SNAPSHOT_NO_CHANGES)) {
        onWarning(error);
        throw error;
    }
    error.log(NoPost{}, "An unexpected error occurred while creating snapshot.");
    throw error;
}

Details VMwareSnapshot::details() const {
    Details d;
    d.jobId(jobId);
    d["instance_id"] = to_string(instanceId);
    // Still 0 until an attempt has succeeded, so errors raised during creation carry that value.
    d["snapshot_id"] = std::to_string(snapshotId);
    return d;
}

void VMwareSnapshot::deleteSnapFailed(Error error, std::string const& message) const {
    addMissing(error, details());
    // Lowered before logging and reporting: a leftover snapshot does not undo the job's own
    // result.
    error.setSeverity(proto::Error::SEV_WARNING);
    error.log(message);
    onWarning(error);
}

google::protobuf::RepeatedPtrField<vm::VMDK> mergeVMDKList(google::protobuf::RepeatedPtrField<vm::VMDK> snapshotDisks,
                                                          google::protobuf::RepeatedPtrField<vm::VMDK> vmDisks,
                                                          std::function<void(std::string const&)> const& unmatched) {
    google::protobuf::RepeatedPtrField<vm::VMDK> result;
    for (auto const& snap : snapshotDisks) {
        bool matched = false;
        // The search does not stop at the first match, so two machine disks sharing a device key
        // would give two entries. The result follows the order of the snapshot's disks.
        for (auto const& disk : vmDisks) {
            if (disk.device_key() != snap.device_key()) continue;
            auto* merged = result.Add();
            *merged = snap;
            // The copy keeps the snapshot's own path beside the path the machine used before.
            merged->set_original_path(disk.path());
            matched = true;
        }
        if (!matched && unmatched) unmatched(snap.path());
    }
    return result;
}

}  // namespace zorv
