#pragma once

// The job provider behind the Replication service. A Start names an endpoint, a source and a
// destination node and a replication type; the provider's replication check finds the points
// to copy, on one background thread per destination node ("RS" and the node id's first eight
// characters), refusing a second check of an endpoint and destination while one is pending,
// and queues one job per point. The streaming Replicate runs the same check and its jobs on the
// calling thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "os/errors/expected.h"
#include "os/interruptible.h"
#include "os/uuid.h"
#include "provider/jobprovider.h"
#include "provider/replicationjob.h"
#include "provider/replicationjobqueue.h"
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

private:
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
};

// True when one of the jobs copies the endpoint from the source node to the destination node.
bool currentlyReplicating(std::vector<std::shared_ptr<zorv::Job>> const& jobs, zorv::UUID const& endpoint,
                          zorv::UUID const& source, zorv::UUID const& destination);
