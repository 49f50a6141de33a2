#pragma once

// Spreading the per-block work of one object, and reading the next object ahead, over the
// process-wide worker pool. The calling thread always takes part: a pool that is busy with other
// work, or a caller that is itself a pool task, only slows the work down and never leaves it
// waiting for a worker that does not come.

#include <cstddef>
#include <functional>
#include <memory>

namespace zorv::storage {

// Runs work(0) .. work(count - 1), each once, on the calling thread and at most as many pool
// workers as make up the pool's size together with it; returns when every call has ended. An
// exception of one call does not stop the others; once all have ended, the one of the lowest
// index is thrown. With one piece of work, or a pool of one worker, all runs here in order.
// With perThread above 1, a worker is asked in only for every so many pieces beyond the
// caller's first: callers that run many such calls side by side keep the pool busy without
// waking every worker for each.
void runBlocks(std::size_t count, std::function<void(std::size_t)> const& work, std::size_t perThread = 1);

// One job handed to the pool: a worker runs it, or wait() runs it on the caller when no worker
// has started it yet (and otherwise helps with the blocks it spreads over the pool). The
// destructor drops a job no one started and waits for a running one, so whatever the job
// refers to may go once the PooledJob has gone.
class PooledJob {
public:
    explicit PooledJob(std::function<void()> job);
    ~PooledJob();
    PooledJob(PooledJob const&) = delete;
    PooledJob& operator=(PooledJob const&) = delete;

    // Returns once the job has ended; throws what it threw. While a worker runs the job, the
    // waiter takes part in the runBlocks call the job makes.
    void wait();

    // The job's state, shared with the pool task and with the job's own runBlocks calls.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace zorv::storage
