/*
 * Turns a start request into a consolidation job on the backend of one set, and either queues it
 * or runs it on the caller's thread. Both ways go through makeJob, which looks up the storage
 * node, then the backend, and hands back the first error. A job that run executes is never added
 * to the queue.
 */
#include "provider/consolidate.h"

#include <utility>

#include "os/log/log.h"
#include "os/uuid.h"
#include "provider/storageprovider.h"

ConsolidateProvider::ConsolidateProvider(StorageProvider& provider, int concurrency)
    : SimpleJobProvider("ConsolidateJob", concurrency, zorv::JobQueueNoFlags), m_storageProvider(provider) {}

ConsolidateProvider::~ConsolidateProvider() = default;

zorv::ex::expected<std::shared_ptr<ConsolidateJob>> ConsolidateProvider::makeJob(StartRequest const& request) {
    zorv::UUID const nodeId(request.node_id());
    zorv::UUID const setId(request.endpoint_id());
    auto node = m_storageProvider.storageNode(nodeId);
    if (!node) return node.error();
    auto backend = (*node)->backendBySet(setId);
    if (!backend) return backend.error();
    auto const type = request.dry_run() ? ConsolidateJob::Type::DryRun : ConsolidateJob::Type::Consolidate;
    return std::make_shared<ConsolidateJob>(std::move(*backend), setId, type, updateConfigForNewJob());
}

zorv::ex::expected<std::shared_ptr<zorv::Job>> ConsolidateProvider::start(StartRequest const& request) {
    auto job = makeJob(request);
    if (!job) return job.error();
    // Logged before the job is added: the size leaves this job out, the line appears even if
    // enqueue then refuses it, and the id must be read before the move.
    zorv::log::impl(6, false, "ConsolidateJob queued", "queue_size", queue.size(), "job_id", (*job)->id());
    return enqueue(std::move(*job));
}

// An error comes back only when no job could be made. A job that ran and failed returns the value
// FAILED, so callers must check the state too.
zorv::ex::expected<zorv::Job::State> ConsolidateProvider::run(StartRequest const& request,
                                                              std::function<bool(zorv::proto::job::Job&)> progress) {
    auto made = makeJob(request);
    if (!made) return made.error();
    auto job = std::move(*made);
    job->setJobProgressHandler(std::move(progress));
    job->executeInCurrentThread();
    // The backend stays attached: the node still serves it, and stopping its cache and its
    // background consolidation here would break every later call on it.
    return job->state();
}
