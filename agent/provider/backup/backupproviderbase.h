#pragma once

// The common part of the backup child providers: the "BackupJob" queue, and the precheck that
// turns a Start request into a job ready to queue. The precheck derives the source, refuses a
// second backup of the same machine, checks a cloud destination's seed drive when asked to,
// and builds the job. It is a template over the child's source type and job type.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup.pb.h"
#include "common/config/logutil.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/log/log.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "provider/jobs/jobprovider.h"
#include "provider/jobs/jobqueue.h"

namespace zorv::backup {
// The refusals of the precheck, shared with the dispatcher.
Error shuttingDown();
Error alreadyRunning(UUID const& machine, UUID const& job);
} // namespace zorv::backup

class BackupProviderBase : public zorv::JobProvider<zorv::proto::backup::Config> {
public:
    using StartRequest = zorv::proto::backup::StartRequest;
    using JobPtr = std::shared_ptr<zorv::Job>;
    // Builds a child's job from the request, the progress policy, the job id and the source.
    template <typename JobT, typename Source>
    using MakeJob = std::function<std::shared_ptr<JobT>(
        StartRequest const&, zorv::proto::job::UpdateConfig const&, zorv::UUID const&, Source const&)>;

    explicit BackupProviderBase(int concurrency);
    ~BackupProviderBase() override;

    void stopQueue() override;
    bool wait(Deadline const& deadline) override;
    void removeFromQueue(zorv::UUID const& id) override;
    std::vector<JobPtr> jobs() const override;

    virtual bool canHandle(StartRequest const& request) const = 0;
    virtual zorv::ex::expected<JobPtr> start(StartRequest const& request) = 0;

    // Defined per source type.
    template <typename Source>
    static zorv::ex::expected<Source> backupSourceFromRequest(StartRequest const& request);

    template <typename Source, typename JobT>
    zorv::ex::expected<std::shared_ptr<JobT>> precheck(StartRequest const& request,
                                                       std::string const& providerName,
                                                       MakeJob<JobT, Source> const& make,
                                                       Source* derived = nullptr);

    // pendingMutex held.
    template <typename JobT>
    zorv::ex::expected<void> checkJobRunningLocked(zorv::UUID const& machineId);

    zorv::ex::expected<void> isCloudBackupReadyToStart(StartRequest const& request,
                                                       zorv::UUID const& machineId,
                                                       std::string const& machineName);

    // Ends the pending start of the machine (the job was queued, or given up).
    void erasePending(zorv::UUID const& machineId);
    // Queues a job the precheck built; false when the queue has stopped.
    bool addToQueue(JobPtr const& job) { return queue.add(job); }
    std::size_t queueSize() const { return queue.size(); }

protected:
    zorv::JobQueue queue;
    std::mutex pendingMutex;
    std::map<zorv::UUID, zorv::UUID> pendingStarts;
    // The machine each job this child built was started for, by job id: the running check
    // reads it for the jobs the queue still holds. Guarded by pendingMutex.
    std::map<zorv::UUID, zorv::UUID> jobMachines;
};

template <typename Source, typename JobT>
zorv::ex::expected<std::shared_ptr<JobT>> BackupProviderBase::precheck(
    StartRequest const& request, std::string const& providerName, MakeJob<JobT, Source> const& make,
    Source* derived) {
    if (isShutDown()) return zorv::backup::shuttingDown();

    auto source = backupSourceFromRequest<Source>(request);
    if (!source.has_value()) {
        // The failure is reported as a job of its own, which is neither queued nor kept.
        auto job = make(request, updateConfigForNewJob(), zorv::UUID::random(), Source{});
        if (job) job->fail(source.error());
        return source.error();
    }

    zorv::UUID const jobId = zorv::UUID::random();
    zorv::log::impl(6, false, providerName + " backup provider start requested", "job_id",
                    to_string(jobId), "source", source->debugString(), "destination",
                    zorv::logutil::debugString(request.destination()));
    {
        std::lock_guard lock(pendingMutex);
        auto running = checkJobRunningLocked<JobT>(source->machineId);
        if (!running.has_value()) return running.error();
        pendingStarts[source->machineId] = jobId;
    }

    zorv::ex::expected<void> ready;
    try {
        ready = isCloudBackupReadyToStart(request, source->machineId, source->machineName());
    } catch (...) {
        // A thrown failure must not leave the machine marked as starting.
        erasePending(source->machineId);
        throw;
    }
    if (!ready.has_value()) {
        erasePending(source->machineId);
        return ready.error();
    }

    std::shared_ptr<JobT> job;
    try {
        job = make(request, updateConfigForNewJob(), jobId, *source);
    } catch (...) {
        erasePending(source->machineId);
        throw;
    }
    std::lock_guard lock(pendingMutex);
    jobMachines[jobId] = source->machineId;
    if (derived) *derived = *source;
    return job;
}

template <typename JobT>
zorv::ex::expected<void> BackupProviderBase::checkJobRunningLocked(zorv::UUID const& machineId) {
    zorv::UUID running;
    if (auto it = pendingStarts.find(machineId); it != pendingStarts.end()) running = it->second;
    if (running == zorv::UUID::null) {
        std::map<zorv::UUID, zorv::UUID> still;
        for (auto const& job : jobs()) {
            auto it = jobMachines.find(job->id());
            if (it == jobMachines.end()) continue;
            still.insert(*it);
            if (running == zorv::UUID::null && it->second == machineId) running = job->id();
        }
        // Jobs the queue released are forgotten; those still being started are kept.
        for (auto const& [machine, id] : pendingStarts)
            if (auto it = jobMachines.find(id); it != jobMachines.end()) still.insert(*it);
        jobMachines.swap(still);
    }
    if (running == zorv::UUID::null) return {};
    return zorv::backup::alreadyRunning(machineId, running);
}
