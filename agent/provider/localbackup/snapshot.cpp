/*
 * Connects the local backup job to the snapshot driver: loading it, reading the copy-on-write
 * setting and freezing the set.
 */
#include "provider/localbackup/snapshot.h"

#include "common/config/config.h"
#include "provider/localbackup/vsnap_linux.h"

namespace zorv::localbackup {

ex::expected<void> loadSnapshotDriver() { return reloadZorvvsm(); }

std::string copyOnWriteDevice() {
    auto* config = StartupConfig::instance();
    return config->valueFromConfigKnobKey<std::string>(config->snapshotOpts, "cow_device", std::string(),
                                                       "Copy-on-write device");
}

std::pair<std::string, SnapshotSet::Method> snapshotWithFallback(SnapshotSet& set, UUID const& jobId) {
    auto const method = SnapshotSet::Method::VSnapApi;
    // A failed snapshot is not passed on as an error. It is logged, and the caller learns of it
    // only through the returned pair, so it must look at the method before using snapshot names.
    if (auto taken = set.snap(method, SnapshotSet::SnapParams{}); taken) {
        log::impl(6, false, "Snapshot set succeeded", "job_id", to_string(jobId), "method", to_string(set.method));
        return {"application", method};
    } else {
        log::impl(6, false, "Snapshot set failed", "job_id", to_string(jobId), "method", to_string(method), "error",
                  taken.error());
    }
    return {"crash", SnapshotSet::Method::None};
}

}  // namespace zorv::localbackup
