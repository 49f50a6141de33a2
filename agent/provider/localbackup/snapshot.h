#pragma once

// The local backup's steps around the snapshot driver: load it, choose the volumes of the set
// and switch their change tracking on, take the snapshot, and after a committed recovery point
// restart each volume's tracking under the ids its new image carries.
//
// The disk records are the job's own (Disk with `partitions`, each Partition with a shared
// `volume` whose `name`, `fsType` and `snapshot` fields are read here); the templates take them
// as they are so that the job's members forward to these unchanged.

#include <string>
#include <utility>
#include <vector>

#include "os/errors/expected.h"
#include "os/log/log.h"
#include "os/uuid.h"
#include "provider/localbackup/snapshotset.h"

namespace zorv::localbackup {

// Exactly the loader's result: NO_SNAPSHOT_DRIVER or SNAPSHOT_DRIVER_BUSY when it fails.
ex::expected<void> loadSnapshotDriver();

// The "cow_device" knob of SNAPSHOT_OPTS, read anew for every volume ("" by default).
std::string copyOnWriteDevice();

// ("application", VSnapApi) when the set is frozen, ("crash", None) when it is not; logs either.
std::pair<std::string, SnapshotSet::Method> snapshotWithFallback(SnapshotSet& set, UUID const& jobId);

template <typename Disk>
void addVolumesToSnapshotSet(std::vector<Disk> const& disks, SnapshotSet& set) {
    for (auto const& disk : disks) {
        for (auto const& partition : disk.partitions) {
            auto const& volume = partition.volume;
            if (!volume || volume->fsType == "swap" || volume->name.empty()) continue;
            // A volume whose tracking cannot start still joins: its backup type decides later.
            (void)set.enableChange(volume->name);
            set.addVolume({volume->name, copyOnWriteDevice()});
        }
    }
}

// Throws the first failing driver call's error (set id, reset, file id); a failed reanimation
// is left to the next backup's type discovery.
template <typename Disk>
void resetDriver(SnapshotSet& set, Disk const& disk, UUID const& jobId) {
    for (auto const& partition : disk.partitions) {
        auto const& volume = partition.volume;
        if (!volume) continue;
        UUID const setId = set.getSnapshotSetId().value();
        auto const& snapshot = volume->snapshot;
        if (snapshot.snapshotSetId != setId) continue;
        if (set.method != SnapshotSet::Method::VSnapApi && set.method != SnapshotSet::Method::VssZorvProvider)
            continue;
        log::impl(7, false, "Volume reset", "job_id", to_string(jobId), "volume", volume->name);
        VSnap::Handle handle(snapshot.name);
        set.resetChange(handle).value();
        if (snapshot.reanimate) {
            std::uint32_t const generation = snapshot.generation + 1;
            log::impl(7, false, "Volume reanimate", "job_id", to_string(jobId), "volume", volume->name,
                      "chain_id", to_string(snapshot.chainId), "file_id", to_string(snapshot.fileId),
                      "generation", generation);
            (void)set.reanimateChange(volume->name, snapshot.chainId, snapshot.fileId, generation);
        } else {
            log::impl(7, false, "Volume set file_id", "job_id", to_string(jobId), "volume", volume->name,
                      "file_id", to_string(snapshot.fileId));
            set.setChangeFileGuid(handle, snapshot.fileId).value();
        }
    }
}

}  // namespace zorv::localbackup
