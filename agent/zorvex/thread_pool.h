#pragma once

// The process-wide pool of worker threads for short tasks. One queue per worker; posts are
// spread round-robin and idle workers steal from the other queues without blocking.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zorv::detail {

class thread_pool_impl {
public:
    // count 0 (the platform could not tell) still gives one worker.
    explicit thread_pool_impl(std::uint32_t count);
    // Stops the workers and joins them; tasks still queued after they left are dropped unrun.
    ~thread_pool_impl();

    thread_pool_impl(thread_pool_impl const&) = delete;
    thread_pool_impl& operator=(thread_pool_impl const&) = delete;

    void post(std::function<void()> task);

    std::uint32_t size() const noexcept { return _count; }
    // Tasks waiting in worker i's queue.
    std::size_t queued(std::uint32_t i) const;

private:
    struct queue {
        std::deque<std::function<void()>> _tasks;
        mutable std::mutex _mutex;
    };

    void _mainloop(std::uint32_t i);
    std::function<void()> _steal(std::uint32_t i, bool blocking);

    std::uint32_t _count;
    std::unique_ptr<queue[]> _queues;
    std::vector<std::thread> _threads;
    std::atomic<std::uint32_t> _index{0};
    // Tasks queued in any queue. Idle workers sleep on one gate until it is non-zero, so a
    // task queued behind a busy worker always wakes an idle one.
    std::atomic<std::size_t> _pending{0};
    std::atomic<std::uint32_t> _sleepers{0};
    std::mutex _gateMutex;
    std::condition_variable _gate;
    bool _done = false;
};

class thread_pool {
public:
    // Created on first use with one worker per hardware thread; the handle stays for the
    // rest of the process.
    static thread_pool& instance();
    // Stops and joins the workers; must not run on a pool task. From the moment it begins,
    // posts run inline on the posting thread, so that a task still running (and anything
    // posted later) completes instead of ending the process.
    static void spooky_scary_shutdown();

    // A null pool is stopped from the start: every post runs inline.
    explicit thread_pool(std::shared_ptr<thread_pool_impl> impl) : _impl(std::move(impl)) {}

    void post(std::function<void()> task);
    // The workers; 1 once stopped, for the posting thread itself.
    std::uint32_t size() const noexcept;

private:
    void _stop();

    // Posts share it; stopping takes it alone, so no post races the workers' end.
    mutable std::shared_mutex _mutex;
    std::shared_ptr<thread_pool_impl> _impl;
};

}  // namespace zorv::detail
