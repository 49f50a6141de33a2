// Restore dispatch: the target of a Start decides the job; the enabled flags gate local and
// VMware restores.

#include "provider/restore/restore.h"

#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/restore/azurerestorejob.h"
#include "provider/restore/localrestorejob.h"
#include "provider/restore/vmwarerestorejob.h"

using namespace zorv;

namespace {

// Builds the error as a value. start returns it through its expected result, so a refused request
// reaches the caller without an exception and without a job being made.
Error refusal(proto::errc code, std::string const& message) {
    return Error(proto::make_error_code(code), message, proto::Error::SEV_ERROR);
}

} // namespace

RestoreProvider::RestoreProvider(int concurrency)
    : SimpleJobProvider("RestoreJob", concurrency, PendingUpdates) {}

ex::expected<std::shared_ptr<Job>> RestoreProvider::start(
    proto::restore::StartRequest const& request) {
    // Checked before anything is built, so a provider that has been stopped creates no job.
    if (this->stopped.load()) return refusal(proto::errors::SERVICE_SHUTTING_DOWN, "");
    proto::restore::Config config;
    {
        // Copies the configuration under the lock and works from the copy. The enabled flag and
        // the update settings of one Start therefore come from the same configuration, and the
        // mutex is not held while the job is built.
        std::lock_guard lock(this->mutex);
        config = this->config;
    }

    using Target = proto::restore::StartRequest;
    std::shared_ptr<Job> job;
    char const* queued = nullptr;
    // A request that names no target falls to the default case as well and is refused.
    switch (request.target_case()) {
    case Target::kLocal:
        if (!config.local_enabled())
            return refusal(proto::errors::UNIMPLEMENTED, "Local restore not enabled");
        job = std::make_shared<LocalRestoreJob>(request, config.update_config());
        queued = "LocalRestoreJob queued";
        break;
    case Target::kNewVm:
        if (!config.vmware_enabled())
            return refusal(proto::errors::UNIMPLEMENTED, "VMware restore not enabled");
        job = std::make_shared<VMwareRestoreJob>(request, config.update_config());
        queued = "VMwareRestoreJob queued";
        break;
    case Target::kAzure:
        // No enabled flag gates Azure restores.
        job = std::make_shared<AzureRestoreJob>(request, config.update_config());
        queued = "AzureRestoreJob queued";
        break;
    default:
        return refusal(proto::errors::UNIMPLEMENTED, "unrecognized restore target case");
    }

    // The size is read before enqueue, so it does not count this job: the first job in an empty
    // queue logs 0.
    log::impl(6, false, queued, "queue_size", static_cast<std::int64_t>(queue.size()), "job_id",
              job->id());
    return enqueue(job);
}

void RestoreProvider::update(proto::restore::UpdateRequest const& request) {
    auto found = query(UUID(request.id()));
    if (!found) return;
    // Only VMware restores take progress reports; no other job here does.
    if (auto vmware = std::dynamic_pointer_cast<VMwareRestoreJob>(*found))
        vmware->update(request.update());
}
