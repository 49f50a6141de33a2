/*
 * Picks the next replication job to start by sorting the waiting jobs and returning the first
 * whose endpoint and destination pair matches no running job.
 */
#include "provider/replication/replicationjobqueue.h"

#include <algorithm>

#include "provider/replication/replicationjob.h"

ReplicationJobQueue::ReplicationJobQueue(int count) : JobQueue("ReplJob", count, zorv::JobQueueNoFlags) {}

std::vector<std::shared_ptr<zorv::Job>>::iterator ReplicationJobQueue::nextJobLocked() {
    // Every job here is a replication job; what is compared never changes after construction.
    auto const& as = [](std::shared_ptr<zorv::Job> const& job) -> ReplicationJob const& {
        return static_cast<ReplicationJob const&>(*job);
    };
    // Reorders pending itself, so it has to come before the iterator to return is taken.
    std::sort(pending.begin(), pending.end(),
              [&](std::shared_ptr<zorv::Job> const& a, std::shared_ptr<zorv::Job> const& b) { return as(a) < as(b); });
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        auto const& waiting = as(*it);
        bool conflict = false;
        for (auto const& [id, job] : running) {
            auto const& other = as(job);
            if (other.endpointID() == waiting.endpointID() && other.destinationID() == waiting.destinationID()) {
                conflict = true;
                break;
            }
        }
        if (!conflict) return it;
    }
    // Reached when nothing waits or each waiting job conflicts; a blocked job does not hold up
    // those behind it.
    return pending.end();
}
