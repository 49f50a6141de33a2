#pragma once

// Turns requests of the Consolidate service into consolidation jobs over the backend of one
// recovery set on one of this machine's storage nodes: queued (Start) or run on the calling
// thread with every update streamed (Consolidate). The streamed jobs are kept too, so that the
// shutdown cancels them and waits for them as it does for the queue's.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "consolidate.pb.h"
#include "job.pb.h"
#include "os/errors/expected.h"
#include "provider/maintenance/consolidatejob.h"
#include "provider/jobs/jobprovider.h"

class StorageProvider;

class ConsolidateProvider : public zorv::SimpleJobProvider<zorv::proto::consolidate::Config> {
public:
    using StartRequest = zorv::proto::consolidate::StartRequest;

    // The storage provider outlives this one.
    ConsolidateProvider(StorageProvider& provider, int concurrency);
    ~ConsolidateProvider() override;

    zorv::ex::expected<std::shared_ptr<ConsolidateJob>> makeJob(StartRequest const& request);
    zorv::ex::expected<std::shared_ptr<zorv::Job>> start(StartRequest const& request);
    // Runs the job on this thread; returns its final state once it has ended.
    zorv::ex::expected<zorv::Job::State> run(StartRequest const& request,
                                             std::function<bool(zorv::proto::job::Job&)> progress);

    void stopQueue() override;
    bool wait(Deadline const& deadline) override;
    // Streamed jobs under way; for tests.
    std::size_t streamedCount() const;

private:
    StorageProvider& m_storageProvider;
    mutable std::mutex m_streamedMutex;
    std::condition_variable m_streamedEnded;
    std::list<std::shared_ptr<ConsolidateJob>> m_streamed;
};
