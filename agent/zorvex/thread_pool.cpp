/*
 * Runs posted tasks on worker threads, or on the posting thread once the pool is stopped.
 * thread_pool guards a handle to thread_pool_impl: post() shares the lock, _stop() takes it alone
 * and gives the handle up, and the implementation's destructor joins the workers. _pending,
 * _sleepers and the gate decide when a worker may sleep; _pending counts queued tasks, not running
 * ones.
 */
#include "zorvex/thread_pool.h"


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
    {
        std::lock_guard<std::mutex> lock(_gateMutex);
        // Set under the gate lock, so a worker can't find the flag false and then sleep through
        // the notify.
        _done = true;
    }
    _gate.notify_all();
    for (auto& t : _threads) t.join();
}

void thread_pool_impl::post(std::function<void()> task) {
    std::uint32_t i = _index.fetch_add(1) % _count;
    {
        std::lock_guard<std::mutex> lock(_queues[i]._mutex);
        _queues[i]._tasks.push_back(std::move(task));
        // Counted under the queue's lock, so _steal can't subtract the task before it is added and
        // wrap the count.
        _pending.fetch_add(1);
    }
    // Pairs with the sleeper's count-then-check: either it sees the task or we see it.
    if (_sleepers.load() > 0) {
        { std::lock_guard<std::mutex> lock(_gateMutex); }
        // Taking and releasing the gate lock first means that a worker which counted itself and
        // found nothing is already waiting when the notify comes.
        _gate.notify_one();
    }
}

std::size_t thread_pool_impl::queued(std::uint32_t i) const {
    std::lock_guard<std::mutex> lock(_queues[i % _count]._mutex);
    return _queues[i % _count]._tasks.size();
}

// One pass over every queue, the worker's own first.
std::function<void()> thread_pool_impl::_steal(std::uint32_t i, bool blocking) {
    for (std::uint32_t j = 0; j < _count; ++j) {
        // With four workers, worker 2 looks at queues 2, 3, 0 and 1.
        queue& q = _queues[(i + j) % _count];
        std::unique_lock<std::mutex> lock(q._mutex, std::defer_lock);
        if (blocking)
            lock.lock();
        else if (!lock.try_lock())
            continue;
        if (q._tasks.empty()) continue;
        std::function<void()> task = std::move(q._tasks.front());
        q._tasks.pop_front();
        _pending.fetch_sub(1);
        return task;
    }
    return {};
}

void thread_pool_impl::_mainloop(std::uint32_t i) {
    for (;;) {
        std::function<void()> task = _steal(i, false);
        // The first pass skips locked queues, so finding nothing does not prove them empty. While
        // tasks are counted, a blocking pass looks again before the worker sleeps.
        if (!task && _pending.load() > 0) task = _steal(i, true);
        if (task) {
            task();
            continue;
        }
        std::unique_lock<std::mutex> lock(_gateMutex);
        _sleepers.fetch_add(1);
        _gate.wait(lock, [&] { return _pending.load() > 0 || _done; });
        _sleepers.fetch_sub(1);
        if (_done) {
            lock.unlock();
            // Stopping: what was queued before still runs, by whichever worker is left.
            while ((task = _steal(i, true))) task();
            return;
        }
    }
}

void thread_pool::post(std::function<void()> task) {
    {
        std::shared_lock<std::shared_mutex> lock(_mutex);
        if (_impl) {
            _impl->post(std::move(task));
            return;
        }
    }
    // Run after the lock is released, since the task may itself post or take long, and _stop()
    // needs the lock alone.
    task();
}

std::uint32_t thread_pool::size() const noexcept {
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _impl ? _impl->size() : 1;
}

void thread_pool::_stop() {
    std::shared_ptr<thread_pool_impl> impl;
    {
        std::unique_lock<std::shared_mutex> lock(_mutex);
        impl = std::move(_impl);
    }
    // Joined outside the lock: running tasks that post meanwhile run their work inline.
    impl.reset();
}

thread_pool& thread_pool::instance() {
    std::call_once(S_once, [] {
        S_pool = std::make_unique<thread_pool>(
            std::make_shared<thread_pool_impl>(std::thread::hardware_concurrency()));
    });
    return *S_pool;
}

void thread_pool::spooky_scary_shutdown() {
    // A pool shut down before first use is never created; later posts run inline.
    std::call_once(S_once, [] { S_pool = std::make_unique<thread_pool>(nullptr); });
    S_pool->_stop();
}

}  // namespace zorv::detail
