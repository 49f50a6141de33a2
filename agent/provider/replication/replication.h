#pragma once

// The job provider behind the Replication service. A Start names an endpoint, a source and a
// destination node and a replication type; the provider's replication check finds the points
// to copy, on one background thread per destination node ("RS" and the node id's first eight
// characters), refusing a second check of an endpoint and destination while one is pending,
// and queues one job per point. The streaming Replicate runs the same check and its jobs on the
// calling thread; the provider keeps those runs too, so that its shutdown cancels them and waits
// for them before the agent's server and its in-process channel go.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "os/errors/expected.h"
#include "os/interruptible.h"
#include "os/uuid.h"
#include "provider/jobs/jobprovider.h"
#include "provider/replication/replicationjob.h"
#include "provider/replication/replicationjobqueue.h"
#include "replication.pb.h"

namespace boost::asio {
class thread_pool;
}

class ReplicationProvider : public zorv::JobProvider<zorv::proto::replication::Config> {
public:
    using JobPtr = std::shared_ptr<zorv::Job>;
    using Writer = std::function<bool(zorv::proto::job::Job const&)>;

    struct PoolInfo {
        zorv::UUID destinationId;
        std::unique_ptr<boost::asio::thread_pool> threadPool;
        std::set<zorv::UUID> endpointIds;
    };

    ReplicationProvider();
    ~ReplicationProvider() override;

    // Accepts a check; the jobs come later, so the vector is always empty.
    zorv::ex::expected<std::vector<JobPtr>> start(zorv::proto::replication::StartRequest const& request);
    // The streaming Replicate: the check, then every job on this thread.
    zorv::ex::expected<void> run(zorv::proto::replication::StartRequest const& request, Writer writer);
    // The check: the jobs in the order their points were selected.
    zorv::ex::expected<std::vector<std::shared_ptr<ReplicationJob>>> makeJobs(
        zorv::proto::replication::StartRequest const& request);

    void stopQueue() override;
    bool wait(Deadline const& deadline) override;
    void removeFromQueue(zorv::UUID const& id) override;
    std::vector<JobPtr> jobs() const override;

    // Null when the endpoint already has a check pending for the destination.
    boost::asio::thread_pool* getThreadPool(zorv::UUID const& destination, zorv::UUID const& endpoint);
    void removeThreadPool(zorv::UUID const& destination, zorv::UUID const& endpoint);
    void updateThreadPoolMonitor(zorv::UUID const& destination, PoolInfo const& info);

    // Checks waiting for or running on the destinations' threads; for tests.
    std::int64_t activeCheckCount() const { return m_activeChecks.load(); }
    // Streamed Replicate calls under way; for tests.
    std::size_t streamedRunCount() const;

private:
    // One streamed Replicate: its check's interruption and the job it runs at the moment.
    struct StreamedRun {
        std::shared_ptr<zorv::Interruptible> interruptible = std::make_shared<zorv::Interruptible>();
        std::shared_ptr<ReplicationJob> job;
    };
    // Cancels the streamed runs: their checks stop at the next checkpoint, their jobs are
    // cancelled, and no further job of theirs starts.
    void cancelStreamedRuns();

    void check(zorv::proto::replication::StartRequest const& request, zorv::UUID const& endpoint,
               zorv::UUID const& destination);

    ReplicationJobQueue m_jobQueue;
    std::atomic<std::int64_t> m_activeChecks{0};
    // Taken to end a check and to wait for the checks, so that no wake-up is missed.
    std::mutex m_checkMutex;
    std::condition_variable m_checkEnded;
    std::shared_ptr<zorv::Interruptible> m_interruptible;
    mutable std::mutex m_poolsMutex;
    std::vector<PoolInfo> m_poolInfos;
    std::condition_variable m_endpointRemoved;
    // Guards m_streamedRuns; m_streamedEnded is notified when a streamed run leaves it.
    mutable std::mutex m_streamedMutex;
    std::condition_variable m_streamedEnded;
    std::list<std::shared_ptr<StreamedRun>> m_streamedRuns;
};

// True when one of the jobs copies the endpoint from the source node to the destination node.
bool currentlyReplicating(std::vector<std::shared_ptr<zorv::Job>> const& jobs, zorv::UUID const& endpoint,
                          zorv::UUID const& source, zorv::UUID const& destination);
