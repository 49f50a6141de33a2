#pragma once

// Runs the jobs of one provider on a fixed pool of named worker threads: waiting jobs in the
// order added, at most one job per worker. With PendingUpdates one more thread re-announces
// every waiting job each minute and lets running jobs post their progress.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/uuid.h"

namespace boost::asio {
class thread_pool;
}

namespace zorv {

class Job;

enum JobQueueFlags { JobQueueNoFlags = 0, PendingUpdates = 1 };

class JobQueue {
public:
    using Deadline = std::chrono::system_clock::time_point;

    JobQueue(std::string const& name, int count, JobQueueFlags flags);
    ~JobQueue();
    JobQueue(JobQueue const&) = delete;
    JobQueue& operator=(JobQueue const&) = delete;

    // False when the queue has been stopped: the job is neither queued nor run.
    [[nodiscard]] bool add(std::shared_ptr<Job> job);
    void remove(UUID const& id);
    std::size_t size() const;
    std::vector<std::shared_ptr<Job>> all() const;
    void stop();
    // Marks the queue stopped and drops the waiting jobs; returns the running jobs, which the
    // caller cancels once it has let go of the queue mutex.
    [[nodiscard]] std::vector<std::shared_ptr<Job>> stopLocked();
    // Waits for every thread of the queue to end; false when the deadline passed first.
    bool wait(Deadline const& deadline);

protected:
    virtual std::vector<std::shared_ptr<Job>>::iterator nextJobLocked();

    std::vector<std::shared_ptr<Job>> pending;
    std::map<UUID, std::shared_ptr<Job>> running;

private:
    void runJobs();
    void pendingUpdateLoop(std::chrono::steady_clock::time_point firstPass);
    void operationStarted();
    void operationEnded();

    std::string m_name;
    std::unique_ptr<boost::asio::thread_pool> pool;
    mutable std::mutex mutex;
    std::condition_variable pendingWake;
    bool stopped = false;
    bool pendingUpdates = false;

    // Operations under way on the pool's threads, so that wait can give up at its deadline.
    std::mutex m_busyMutex;
    std::condition_variable m_busyDone;
    int m_busy = 0;
    std::once_flag m_joined;
};

} // namespace zorv
