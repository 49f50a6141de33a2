/*
 * Finds the node and then the backend that serves the requested set, builds a job over it and runs
 * it in one of two ways. start puts the job on the base class's queue, while run executes it on
 * the caller's thread and keeps it in m_streamed until it ends. Shutdown covers both: stopQueue
 * cancels the listed jobs, and wait and the destructor also wait for the list to empty.
 */
#include "provider/maintenance/consolidate.h"

#include <chrono>
#include <utility>
#include <vector>

#include "os/log/log.h"
#include "os/uuid.h"
#include "provider/storage/storageprovider.h"

ConsolidateProvider::ConsolidateProvider(StorageProvider& provider, int concurrency)
    : SimpleJobProvider("ConsolidateJob", concurrency, zorv::JobQueueNoFlags), m_storageProvider(provider) {}

ConsolidateProvider::~ConsolidateProvider() {
    // Skipped when stopped was set earlier. The base class's wait is called by name because the
    // streamed jobs are awaited separately below, without a deadline.
    if (!stopped.exchange(true)) {
        stopQueue();
        (void)SimpleJobProvider::wait(Deadline::max());
    }
    // A streamed job refers to this provider's node; it ends first.
    std::unique_lock lock(m_streamedMutex);
    m_streamedEnded.wait(lock, [this] { return m_streamed.empty(); });
}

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
    zorv::log::impl(6, false, "ConsolidateJob queued", "queue_size", queue.size(), "job_id", (*job)->id());
    return enqueue(std::move(*job));
}

zorv::ex::expected<zorv::Job::State> ConsolidateProvider::run(StartRequest const& request,
                                                              std::function<bool(zorv::proto::job::Job&)> progress) {
    auto made = makeJob(request);
    if (!made) return made.error();
    auto job = std::move(*made);
    job->setJobProgressHandler(std::move(progress));
    {
        std::lock_guard lock(m_streamedMutex);
        // Tested under the mutex that stopQueue takes to copy the list: once stopped is set before
        // that copy, a job is either in the copy and gets cancelled, or is refused here.
        if (stopped.load()) {
            return zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::SERVICE_SHUTTING_DOWN), "",
                               zorv::proto::Error::SEV_WARNING);
        }
        m_streamed.push_back(job);
    }
    // Takes the job off the list on every way out, exceptions included. Declared after job, so it
    // is destroyed first and its reference stays valid.
    struct Leave {
        ConsolidateProvider& self;
        std::shared_ptr<ConsolidateJob> const& job;
        ~Leave() {
            std::lock_guard lock(self.m_streamedMutex);
            self.m_streamed.remove(job);
            self.m_streamedEnded.notify_all();
        }
    } leave{*this, job};
    job->executeInCurrentThread();
    // The backend stays attached: the node still serves it, and stopping its cache and its
    // background consolidation here would break every later call on it.
    return job->state();
}

void ConsolidateProvider::stopQueue() {
    SimpleJobProvider::stopQueue();
    std::vector<std::shared_ptr<ConsolidateJob>> running;
    {
        std::lock_guard lock(m_streamedMutex);
        running.assign(m_streamed.begin(), m_streamed.end());
    }
    // Outside the mutex: a cancel publishes the job to its stream.
    for (auto const& job : running) job->cancel();
}

bool ConsolidateProvider::wait(Deadline const& deadline) {
    // A queue that misses the deadline gives false at once; otherwise the streamed jobs get what
    // is left of the same deadline.
    if (!SimpleJobProvider::wait(deadline)) return false;
    auto const until = std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline);
    std::unique_lock lock(m_streamedMutex);
    return m_streamedEnded.wait_until(lock, until, [this] { return m_streamed.empty(); });
}

std::size_t ConsolidateProvider::streamedCount() const {
    std::lock_guard lock(m_streamedMutex);
    return m_streamed.size();
}
