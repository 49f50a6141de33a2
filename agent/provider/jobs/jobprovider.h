#pragma once

// The owner of one kind of job: its configuration, its queue or queues, and the lookups of
// the generic job service. SimpleJobProvider adds exactly one queue.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "provider/jobs/jobqueue.h"

namespace zorv {

template <typename Config>
class JobProvider {
public:
    using Deadline = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    using JobPtr = std::shared_ptr<Job>;

    JobProvider() {
        auto* update = config.mutable_update_config();
        update->set_time(5000);
        update->set_percentage(1.0);
        update->set_min_time(1000);
    }
    virtual ~JobProvider() = default;
    JobProvider(JobProvider const&) = delete;
    JobProvider& operator=(JobProvider const&) = delete;

    virtual void shutdown(Deadline const& deadline) {
        if (stopped.exchange(true)) return;
        stopQueue();
        wait(deadline);
    }
    virtual void stopQueue() = 0;
    virtual bool wait(Deadline const& deadline) = 0;
    virtual void removeFromQueue(UUID const& id) = 0;
    virtual std::vector<JobPtr> jobs() const = 0;

    ex::expected<JobPtr> query(UUID const& id) const {
        for (auto& job : jobs())
            if (job->id() == id) return job;
        return Error(proto::make_error_code(proto::errors::JOB_NOT_FOUND), "",
                     proto::Error::SEV_ERROR);
    }

    ex::expected<JobPtr> cancel(UUID const& id) {
        auto found = query(id);
        if (found.has_value()) {
            found.value()->cancel();
            removeFromQueue(found.value()->id());
        }
        return found;
    }

    bool isShutDown() const noexcept { return stopped.load(); }

    // The update policy a new job copies: the configuration's, or the all-zero one when unset.
    proto::job::UpdateConfig updateConfigForNewJob() const {
        std::lock_guard lock(mutex);
        return config.update_config();
    }

    // Guards config only.
    mutable std::mutex mutex;
    Config config;

protected:
    std::atomic<bool> stopped{false};
};

template <typename Config>
class SimpleJobProvider : public JobProvider<Config> {
public:
    using typename JobProvider<Config>::Deadline;
    using typename JobProvider<Config>::JobPtr;

    SimpleJobProvider(std::string const& queueName, int concurrency, JobQueueFlags flags)
        : queue(queueName, concurrency, flags) {}
    ~SimpleJobProvider() override {
        if (!this->stopped.exchange(true)) {
            queue.stop();
            queue.wait(Deadline::max());
        }
    }

    void stopQueue() override { queue.stop(); }
    bool wait(Deadline const& deadline) override {
        return queue.wait(std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline));
    }
    void removeFromQueue(UUID const& id) override { queue.remove(id); }
    std::vector<JobPtr> jobs() const override { return queue.all(); }

protected:
    // Queues a job for a Start: a queue that has stopped takes nothing, and the Start says so.
    ex::expected<JobPtr> enqueue(JobPtr job) {
        if (this->stopped.load() || !queue.add(job)) {
            return Error(proto::make_error_code(proto::errors::SERVICE_SHUTTING_DOWN), "",
                         proto::Error::SEV_WARNING);
        }
        return job;
    }

    JobQueue queue;
};

} // namespace zorv
