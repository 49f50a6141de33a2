#include "storage/backend/blockpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "zorvex/thread_pool.h"

namespace zorv::storage {

namespace {

// The work of one runBlocks call, shared with the pool tasks: a task that starts after every
// index was taken touches nothing but this.
struct Blocks {
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;
    // Only called for an index taken, and the caller waits for every taken index to end.
    std::function<void(std::size_t)> const* work = nullptr;
    std::vector<std::exception_ptr> errors;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t finished = 0;

    void drain() {
        std::size_t ran = 0;
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1), ++ran) {
            try {
                (*work)(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
        if (ran == 0) return;
        std::lock_guard lock(mutex);
        finished += ran;
        if (finished == count) ended.notify_all();
    }
};

}  // namespace

struct PooledJob::State {
    enum class Phase { Queued, Running, Done, Dropped };

    std::mutex mutex;
    std::condition_variable ended;
    Phase phase = Phase::Queued;
    std::function<void()> job;
    std::exception_ptr error;
    // The blocks the running job spreads over the pool now: a waiter takes part in them rather
    // than wait idle behind pool tasks that reach them later.
    std::shared_ptr<Blocks> spreading;

    // Whether this thread is the one to run the job.
    bool claim() {
        std::lock_guard lock(mutex);
        if (phase != Phase::Queued) return false;
        phase = Phase::Running;
        return true;
    }

    void run();

    void waitEnded() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return phase == Phase::Done; });
    }

    // Takes part in the job's blocks until none is left to take, then waits for its end.
    void helpAndWait() {
        for (;;) {
            std::shared_ptr<Blocks> blocks;
            {
                std::unique_lock lock(mutex);
                if (phase == Phase::Done) return;
                if (!spreading) {
                    ended.wait(lock, [&] { return phase == Phase::Done || spreading != nullptr; });
                    continue;
                }
                blocks = spreading;
            }
            blocks->drain();
            std::unique_lock lock(mutex);
            // Drained: wait for the job to move on to other blocks, or to end.
            ended.wait(lock, [&] { return phase == Phase::Done || spreading != blocks; });
        }
    }
};

namespace {

// The job this thread runs, while it runs it.
thread_local PooledJob::State* t_runningJob = nullptr;

}  // namespace

void PooledJob::State::run() {
    // A job may run another inline, as its waiter.
    PooledJob::State* const outer = std::exchange(t_runningJob, this);
    try {
        job();
    } catch (...) {
        error = std::current_exception();
    }
    t_runningJob = outer;
    // What the job holds goes before anyone sees it ended.
    job = nullptr;
    std::lock_guard lock(mutex);
    phase = Phase::Done;
    ended.notify_all();
}

void runBlocks(std::size_t count, std::function<void(std::size_t)> const& work, std::size_t perThread) {
    if (count == 0) return;
    if (count == 1) {
        work(0);
        return;
    }
    auto& pool = zorv::detail::thread_pool::instance();
    // With the caller, never more threads at this than the pool has workers.
    std::size_t const wanted = (count - 1) / std::max<std::size_t>(perThread, 1);
    std::size_t const helpers = std::min<std::size_t>(wanted, pool.size() > 1 ? pool.size() - 1 : 0);
    if (helpers == 0) {
        std::exception_ptr first;
        for (std::size_t i = 0; i < count; ++i) {
            try {
                work(i);
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
        return;
    }

    auto blocks = std::make_shared<Blocks>();
    blocks->count = count;
    blocks->work = &work;
    blocks->errors.resize(count);
    for (std::size_t k = 0; k < helpers; ++k) pool.post([blocks] { blocks->drain(); });
    PooledJob::State* const job = t_runningJob;
    std::shared_ptr<Blocks> outer;
    if (job) {
        std::lock_guard lock(job->mutex);
        outer = std::exchange(job->spreading, blocks);
        job->ended.notify_all();
    }
    blocks->drain();
    {
        std::unique_lock lock(blocks->mutex);
        blocks->ended.wait(lock, [&] { return blocks->finished == count; });
    }
    if (job) {
        std::lock_guard lock(job->mutex);
        job->spreading = std::move(outer);
        job->ended.notify_all();
    }
    std::exception_ptr first;
    for (auto const& error : blocks->errors) {
        if (error && !first) first = error;
    }
    // A pool task may hold the last reference to the work: the exceptions go here, on the
    // thread that saw every call end, and not wherever that task ends.
    blocks->errors.clear();
    if (first) std::rethrow_exception(first);
}

PooledJob::PooledJob(std::function<void()> job) : m_state(std::make_shared<State>()) {
    m_state->job = std::move(job);
    zorv::detail::thread_pool::instance().post([state = m_state] {
        if (state->claim()) state->run();
    });
}

PooledJob::~PooledJob() {
    std::function<void()> dropped;
    bool started = true;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->phase == State::Phase::Queued) {
            m_state->phase = State::Phase::Dropped;
            dropped = std::move(m_state->job);
            started = false;
        }
    }
    if (started) m_state->waitEnded();
}

void PooledJob::wait() {
    if (m_state->claim()) {
        m_state->run();
    } else {
        m_state->helpAndWait();
    }
    if (m_state->error) std::rethrow_exception(m_state->error);
}

}  // namespace zorv::storage
