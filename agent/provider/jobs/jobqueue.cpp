#include "provider/jobs/jobqueue.h"

#include <sys/prctl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/jobs/job.h"

namespace zorv {

namespace {

void nameThread(std::string const& name) {
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

} // namespace

JobQueue::JobQueue(std::string const& name, int count, JobQueueFlags flags)
    : m_name(name), pendingUpdates(flags & PendingUpdates) {
    int const n = count <= 0 ? 1 : count;
    pool = std::make_unique<boost::asio::thread_pool>(n + (pendingUpdates ? 1 : 0));
    if (pendingUpdates) {
        operationStarted();
        auto const firstPass = JobClock::now() + std::chrono::seconds(60);
        boost::asio::post(*pool, [this, firstPass] { pendingUpdateLoop(firstPass); });
    }

    // Every worker holds one naming operation until all have arrived, so each thread carries
    // its name before the first job can reach it.
    std::mutex barrierMutex;
    std::condition_variable barrier;
    int arrived = 0;
    bool open = false;
    for (int i = 0; i < n; ++i) {
        boost::asio::post(*pool, [&, i] {
            nameThread(m_name + std::to_string(i));
            std::unique_lock lock(barrierMutex);
            ++arrived;
            barrier.notify_all();
            barrier.wait(lock, [&] { return open; });
            --arrived;
            barrier.notify_all();
        });
    }
    std::unique_lock lock(barrierMutex);
    barrier.wait(lock, [&] { return arrived == n; });
    open = true;
    barrier.notify_all();
    barrier.wait(lock, [&] { return arrived == 0; });
}

JobQueue::~JobQueue() {
    stop();
    wait(Deadline::max());
}

void JobQueue::operationStarted() {
    std::lock_guard lock(m_busyMutex);
    ++m_busy;
}

void JobQueue::operationEnded() {
    std::lock_guard lock(m_busyMutex);
    if (--m_busy == 0) m_busyDone.notify_all();
}

bool JobQueue::add(std::shared_ptr<Job> job) {
    {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        pending.push_back(job);
        if (pendingUpdates) job->phaseUpdateNow();
    }
    boost::asio::post(*pool, [this] { runJobs(); });
    return true;
}

void JobQueue::runJobs() {
    // Counted once begun: operations that a stopped pool never starts must not hold wait.
    operationStarted();
    struct Ended {
        JobQueue* q;
        ~Ended() { q->operationEnded(); }
    } ended{this};
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            auto it = nextJobLocked();
            if (it == pending.end()) return;
            job = *it;
            running[job->id()] = job;
            pending.erase(it);
        }
        // Nothing may leave a worker: a failure of the framework itself ends the job FAILED
        // and the worker goes on.
        try {
            job->executeInCurrentThread();
        } catch (...) {
            try {
                auto error = lippincott("Job runner failed", Details().jobId(job->id()));
                job->abandon(error);
            } catch (...) {
                job->abandon(Error(proto::make_error_code(proto::errors::UNKNOWN), "Job runner failed"));
            }
        }
        std::lock_guard lock(mutex);
        running.erase(job->id());
    }
}

void JobQueue::pendingUpdateLoop(JobClock::time_point deadline) {
    struct Ended {
        JobQueue* q;
        ~Ended() { q->operationEnded(); }
    } ended{this};
    nameThread(m_name + "Pend");
    std::unique_lock lock(mutex);
    for (;;) {
        JobClock::waitUntil(pendingWake, lock, deadline, [this] { return stopped; });
        if (stopped) return;
        // The minutes count from construction, unless a pass fell a whole minute behind.
        deadline += std::chrono::seconds(60);
        if (deadline <= JobClock::now()) deadline = JobClock::now() + std::chrono::seconds(60);
        // The pass works on copies, without the queue mutex: an update waits for the job's own
        // mutex and hands events to the sink, and neither may hold up Start, List, Query or
        // Cancel, which all need the queue mutex. Order stays: waiting jobs, then running by id.
        std::vector<std::shared_ptr<Job>> const waiting(pending.begin(), pending.end());
        std::vector<std::pair<UUID, std::shared_ptr<Job>>> const busy(running.begin(), running.end());
        lock.unlock();
        auto const stoppedNow = [&] {
            std::lock_guard again(mutex);
            return stopped;
        };
        // Each job on its own: one that fails to post keeps the others and the loop going. A
        // queue stopped meanwhile posts nothing more for jobs it has let go.
        for (auto const& job : waiting) {
            if (stoppedNow()) break;
            try {
                job->phaseUpdateNow();
            } catch (...) {
                lippincott("Pending job update failed", Details().jobId(job->id()));
            }
        }
        for (auto const& [id, job] : busy) {
            if (stoppedNow()) break;
            try {
                job->phaseUpdate();
            } catch (...) {
                lippincott("Running job update failed", Details().jobId(id));
            }
        }
        lock.lock();
    }
}

std::vector<std::shared_ptr<Job>>::iterator JobQueue::nextJobLocked() {
    return pending.begin();
}

void JobQueue::remove(UUID const& id) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](auto const& job) { return job->id() == id; });
    if (it != pending.end()) pending.erase(it);
}

std::size_t JobQueue::size() const {
    std::lock_guard lock(mutex);
    return pending.size() + running.size();
}

std::vector<std::shared_ptr<Job>> JobQueue::all() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Job>> jobs(pending.begin(), pending.end());
    for (auto const& [id, job] : running) jobs.push_back(job);
    return jobs;
}

void JobQueue::stop() {
    std::vector<std::shared_ptr<Job>> cancel;
    {
        std::lock_guard lock(mutex);
        cancel = stopLocked();
    }
    pendingWake.notify_all();
    // Outside the queue mutex: a job's cancel may wait on an outside program, and Start, List,
    // Query and Cancel of every other job need the mutex meanwhile. A job that ends first
    // ignores its cancel.
    for (auto const& job : cancel) job->cancel();
}

std::vector<std::shared_ptr<Job>> JobQueue::stopLocked() {
    if (stopped) return {};
    stopped = true;
    pool->stop();
    pending.clear();
    std::vector<std::shared_ptr<Job>> jobs;
    for (auto const& [id, job] : running) jobs.push_back(job);
    return jobs;
}

bool JobQueue::wait(Deadline const& deadline) {
    pendingWake.notify_all();
    { std::lock_guard lock(mutex); }
    {
        std::unique_lock lock(m_busyMutex);
        if (deadline == Deadline::max()) {
            m_busyDone.wait(lock, [this] { return m_busy == 0; });
        } else if (!m_busyDone.wait_until(lock, deadline, [this] { return m_busy == 0; })) {
            return false;
        }
    }
    std::call_once(m_joined, [this] { pool->join(); });
    return true;
}

} // namespace zorv
