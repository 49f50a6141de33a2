#pragma once

// What the VMware backup tests do around a job: make one for the machine "web" and read its
// results back from the storage server.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/storage/comboimages.h"
#include "client/storage/storagecombo.h"
#include "os/errors/error.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "provider/vmware/backup/job.h"

namespace zorv::test {

// A backup job of the machine to `destination`, not started yet.
inline std::shared_ptr<VMwareBackupJob> makeVMwareBackupJob(proto::storage::StorageNode const& destination,
                                                            UUID const& machine, UUID const& instance,
                                                            proto::vmware::Profile const& profile,
                                                            std::string const& moid = "vm-42",
                                                            std::string const& name = "web",
                                                            proto::backup::StartRequest request = {}) {
    *request.mutable_destination() = destination;
    auto job = std::make_shared<VMwareBackupJob>(request, proto::job::UpdateConfig{}, UUID::random());
    job->source.machineId = machine;
    job->source.instanceId = instance;
    job->source.moid = moid;
    job->source.name = name;
    job->source.profile = profile;
    return job;
}

// The first `capacity` bytes of an image as the storage server gives them back.
inline std::string imageBytes(proto::storage::StorageNode const& destination, UUID const& image,
                              std::int64_t capacity) {
    StorageCombo combo(destination);
    return imageBytes(combo, image, capacity);
}

// The machine's newest recovery point.
inline proto::repository::RecoveryPoint newestPoint(proto::storage::StorageNode const& destination,
                                                    UUID const& machine) {
    StorageCombo combo(destination);
    auto ids = combo.getRecoveryPointIDs(machine, RepositoryClient::PointListSort(1));
    EXPECT_TRUE(ids.has_value() && !ids->empty());
    if (!ids.has_value() || ids->empty()) return {};
    auto point = combo.QueryRecoveryPoint(ids->front());
    EXPECT_TRUE(point.has_value());
    return point.has_value() ? point->point() : proto::repository::RecoveryPoint{};
}

// The job's diagnostics of one code.
inline std::vector<proto::Error> diagnosticsOf(Job const& job, proto::errc code) {
    std::vector<proto::Error> out;
    for (auto const& d : job.diagnosticsCopy())
        if (Error(d).code() == proto::make_error_code(code)) out.push_back(d);
    return out;
}
inline bool hasDiagnostic(Job const& job, proto::errc code) { return !diagnosticsOf(job, code).empty(); }
// The job's last diagnostic as text, for the message of a failed check.
inline std::string lastDiagnostic(Job const& job) {
    auto all = job.diagnosticsCopy();
    return all.empty() ? std::string() : all.back().ShortDebugString();
}

} // namespace zorv::test
