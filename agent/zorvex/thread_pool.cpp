#include "zorvex/thread_pool.h"

#include <exception>

namespace zorv::detail {

namespace {
std::unique_ptr<thread_pool> S_pool;
std::once_flag S_once;
}  // namespace

thread_pool_impl::thread_pool_impl(std::uint32_t count)
    : _count(count ? count : 1), _queues(new queue[_count]) {
    _threads.reserve(_count);
    for (std::uint32_t i = 0; i < _count; ++i) _threads.emplace_back([this, i] { _mainloop(i); });
}

thread_pool_impl::~thread_pool_impl() {
    for (std::uint32_t i = 0; i < _count; ++i) {
        {
            std::lock_guard<std::mutex> lock(_queues[i]._mutex);
            _queues[i]._done = true;
        }
        _queues[i]._ready.notify_all();
    }
    for (auto& t : _threads) t.join();
}

void thread_pool_impl::post(std::function<void()> task) {
    std::uint32_t i = _index.fetch_add(1) % _count;
    bool ownerWaiting;
    {
        std::lock_guard<std::mutex> lock(_queues[i]._mutex);
        _queues[i]._tasks.push_back(std::move(task));
        ownerWaiting = _queues[i]._sleeping;
    }
    _queues[i]._ready.notify_one();
    // The owner is busy: an idle worker takes the task rather than leaving it queued behind a
    // long one (a task waiting on it would otherwise block for good).
    if (!ownerWaiting && _sleepers.load() > 0) _nudgeOne(i);
}

void thread_pool_impl::_nudgeOne(std::uint32_t from) {
    for (std::uint32_t j = 1; j < _count; ++j) {
        queue& q = _queues[(from + j) % _count];
        {
            std::lock_guard<std::mutex> lock(q._mutex);
            if (!q._sleeping || q._nudged) continue;
            q._nudged = true;
        }
        q._ready.notify_one();
        return;
    }
}

std::size_t thread_pool_impl::queued(std::uint32_t i) const {
    std::lock_guard<std::mutex> lock(_queues[i % _count]._mutex);
    return _queues[i % _count]._tasks.size();
}

// One pass over every queue, the worker's own first.
std::function<void()> thread_pool_impl::_steal(std::uint32_t i, bool blocking) {
    for (std::uint32_t j = 0; j < _count; ++j) {
        queue& q = _queues[(i + j) % _count];
        std::unique_lock<std::mutex> lock(q._mutex, std::defer_lock);
        if (blocking)
            lock.lock();
        else if (!lock.try_lock())
            continue;
        if (q._tasks.empty()) continue;
        std::function<void()> task = std::move(q._tasks.front());
        q._tasks.pop_front();
        return task;
    }
    return {};
}

void thread_pool_impl::_mainloop(std::uint32_t i) {
    queue& own = _queues[i];
    for (;;) {
        std::function<void()> task = _steal(i, false);
        if (!task) {
            // Announce the wait first, then look once more: a post that missed the
            // announcement left its task where this pass finds it.
            {
                std::lock_guard<std::mutex> lock(own._mutex);
                own._sleeping = true;
            }
            _sleepers.fetch_add(1);
            task = _steal(i, true);
            bool done = false;
            {
                std::unique_lock<std::mutex> lock(own._mutex);
                if (!task) {
                    own._ready.wait(lock, [&] {
                        return !own._tasks.empty() || own._done || own._nudged;
                    });
                    done = own._done;
                    if (!done && !own._tasks.empty()) {
                        task = std::move(own._tasks.front());
                        own._tasks.pop_front();
                    }
                }
                own._sleeping = false;
                own._nudged = false;
            }
            _sleepers.fetch_sub(1);
            if (done) {
                // Stopping: what was queued before still runs, by whichever worker is left.
                task = _steal(i, true);
                if (!task) return;
            }
        }
        if (task) task();
    }
}

thread_pool& thread_pool::instance() {
    std::call_once(S_once, [] {
        S_pool = std::make_unique<thread_pool>(
            std::make_shared<thread_pool_impl>(std::thread::hardware_concurrency()));
    });
    if (!S_pool) std::terminate();  // used after spooky_scary_shutdown
    return *S_pool;
}

void thread_pool::spooky_scary_shutdown() {
    std::call_once(S_once, [] {});  // a pool shut down before first use is never created
    std::unique_ptr<thread_pool> pool = std::move(S_pool);
    pool.reset();
}

}  // namespace zorv::detail
