/*
 * Carries one result from a producer to one consumer through a shared state that both hold. The
 * producer claims the state, stores a value or an exception, then finishes it, which wakes a
 * blocked get() and runs the registered continuations on the producer's thread. packaged_task ties
 * a function to a promise, async posts such a task to the pool, and when_all_iter counts
 * completions through continuations instead of blocking a thread. The result has to be stored
 * before the finish, because the ready flag tells readers that it may be read.
 */
#pragma once

// Futures of the system's own: results of work run on the worker pool (zorv::async) and
// waiting for many at once (when_all_iter). A future's value is taken once with get().

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvex/thread_pool.h"

namespace zorv {

template <typename T>
class future;
template <typename T>
class promise;

namespace detail {

// Ends the process: a second get() is a programming error.
[[noreturn]] void double_get_terminate();

// The part that does not depend on the value's type. _satisfied means a producer has claimed the
// state, _ready that it is finished, _consumed that get() was called. Ready but not satisfied is a
// broken promise.
class shared_state_base_common {
public:
    virtual ~shared_state_base_common() = default;

    // Marks the state finished and runs the continuations added so far, once, on this thread.
    void finish() {
        // Swapped out under the lock and run after its release, so a continuation may use this
        // state again without a deadlock. A later finish(), such as the one from the promise's
        // destructor, finds the list empty and runs nothing twice.
        std::vector<std::function<void()>> continuations;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _ready = true;
            continuations.swap(_continuations);
        }
        _cv.notify_all();
        for (auto& c : continuations) c();
    }

    // Runs c now when the state is finished, else when it finishes.
    void then(std::function<void()> c) {
        {
            // finish() sets the flag and takes the list under this same mutex, so c is either in
            // that list or runs below; it can't be lost or run twice.
            std::unique_lock<std::mutex> lock(_mutex);
            if (!_ready) {
                _continuations.push_back(std::move(c));
                return;
            }
        }
        c();
    }

    bool ready() const noexcept { return _ready; }

    void set_exception(std::exception_ptr e) {
        claim();
        _exception = std::move(e);
        finish();
    }

protected:
    void claim() {
        bool expected = false;
        if (!_satisfied.compare_exchange_strong(expected, true))
            throw std::future_error(std::future_errc::promise_already_satisfied);
    }

    // Blocks until finished; rethrows a stored exception.
    void wait_for_get() {
        bool expected = false;
        // Claimed before the wait, so a second caller ends the process even while the first is
        // still blocked.
        if (!_consumed.compare_exchange_strong(expected, true)) double_get_terminate();
        // A finished state is read without the lock: the result was written before _ready was set.
        // The broken-promise test inside covers a caller that had to wait; a state already
        // finished without a result is caught by the _value test in get().
        if (!_ready) {
            std::unique_lock<std::mutex> lock(_mutex);
            _cv.wait(lock, [&] { return _ready.load(); });
            if (!_satisfied) throw std::future_error(std::future_errc::broken_promise);
        }
        if (_exception) std::rethrow_exception(_exception);
    }

    std::atomic<bool> _satisfied{false};
    std::atomic<bool> _ready{false};
    std::atomic<bool> _consumed{false};
    std::exception_ptr _exception;
    std::mutex _mutex;
    std::vector<std::function<void()>> _continuations;
    std::condition_variable _cv;
};

template <typename T>
class shared_state_base : public shared_state_base_common {
public:
    void set_value(T value) {
        claim();
        _value.emplace(std::move(value));
        finish();
    }

    T get() {
        wait_for_get();
        if (!_value) throw std::future_error(std::future_errc::broken_promise);
        return std::move(*_value);
    }

protected:
    std::optional<T> _value;
};

template <>
class shared_state_base<void> : public shared_state_base_common {
public:
    void set_value() {
        claim();
        _value = true;
        finish();
    }

    void get() {
        wait_for_get();
        if (!_value) throw std::future_error(std::future_errc::broken_promise);
    }

protected:
    // With no value to store, records that set_value() ran, so get() can tell success from a
    // broken promise.
    bool _value = false;
};

template <typename T>
class shared_state final : public shared_state_base<T> {};

template <typename T>
class promise_base {
public:
    promise_base() : _state(std::make_shared<shared_state<T>>()) {}
    // The source is left with a null state, so its destructor finishes nothing. The retrieved flag
    // moves along, so get_future() works once per state, not once per promise object.
    promise_base(promise_base&& other) noexcept
        : _retrieved(other._retrieved.load()), _state(std::move(other._state)) {}
    promise_base& operator=(promise_base&& other) noexcept {
        if (this != &other) {
            // The state given up is finished first, or a future waiting on it would block for
            // good.
            release();
            _retrieved = other._retrieved.load();
            _state = std::move(other._state);
        }
        return *this;
    }
    promise_base(promise_base const&) = delete;
    promise_base& operator=(promise_base const&) = delete;
    // A promise that goes away unsatisfied leaves its future ready without a value.
    ~promise_base() { release(); }

    future<T> get_future() {
        if (!_state) throw std::future_error(std::future_errc::no_state);
        bool expected = false;
        if (!_retrieved.compare_exchange_strong(expected, true))
            throw std::future_error(std::future_errc::future_already_retrieved);
        return future<T>(_state);
    }

    void set_exception(std::exception_ptr e) {
        if (!_state) throw std::future_error(std::future_errc::no_state);
        _state->set_exception(std::move(e));
    }

protected:
    void release() {
        if (_state) _state->finish();
    }

    std::atomic<bool> _retrieved{false};
    std::shared_ptr<shared_state<T>> _state;
};

struct when_all_helper;

}  // namespace detail

template <typename T>
class promise : public detail::promise_base<T> {
public:
    void set_value(T value) {
        if (!this->_state) throw std::future_error(std::future_errc::no_state);
        this->_state->set_value(std::move(value));
    }
};

template <>
class promise<void> : public detail::promise_base<void> {
public:
    void set_value() {
        if (!_state) throw std::future_error(std::future_errc::no_state);
        _state->set_value();
    }
};

template <typename T>
class future {
public:
    future() = default;
    future(future&&) noexcept = default;
    future& operator=(future&&) noexcept = default;
    future(future const&) = delete;
    future& operator=(future const&) = delete;

    bool valid() const noexcept { return static_cast<bool>(_state); }
    bool ready() const noexcept { return _state && _state->ready(); }

    // Waits for the result and takes it; rethrows the task's exception. Once only.
    T get() {
        if (!_state) throw std::future_error(std::future_errc::no_state);
        return _state->get();
    }

private:
    friend class detail::promise_base<T>;
    friend struct detail::when_all_helper;
    explicit future(std::shared_ptr<detail::shared_state<T>> state) : _state(std::move(state)) {}

    std::shared_ptr<detail::shared_state<T>> _state;
};

template <typename Signature>
class packaged_task;

template <typename R>
class packaged_task<R()> {
public:
    explicit packaged_task(std::function<R()> fn) : _fn(std::move(fn)) {}

    future<R> get_future() { return _promise.get_future(); }

    void operator()() {
        // An exception from _fn ends up in the future instead of leaving the call and reaching the
        // pool's worker.
        try {
            if constexpr (std::is_void_v<R>) {
                _fn();
                _promise.set_value();
            } else {
                _promise.set_value(_fn());
            }
        } catch (...) {
            _promise.set_exception(std::current_exception());
        }
    }

private:
    promise<R> _promise;
    std::function<R()> _fn;
};

// Runs f(args...) on the worker pool.
template <typename F, typename... Args>
auto async(F&& f, Args&&... args) -> future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    // Shared, because std::function needs a copyable callable and packaged_task holds a promise
    // that can't be copied. The arguments are stored as decayed copies, since the task may run
    // after the caller's originals are gone.
    auto task = std::make_shared<packaged_task<R()>>(
        [fn = std::forward<F>(f), tup = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
            return std::apply(fn, tup);
        });
    future<R> result = task->get_future();
    // With the pool stopped, post() runs the task right here and the returned future is already
    // ready.
    detail::thread_pool::instance().post([task] { (*task)(); });
    return result;
}

namespace detail {

struct when_all_helper {
    // Ready when every future of the range is ready; its value is the futures themselves.
    template <typename It>
    static future<std::vector<future<void>>> when_all_iter(It first, It last) {
        using Result = std::vector<future<void>>;
        auto result = std::make_shared<promise<Result>>();
        future<Result> out = result->get_future();
        auto futures = std::make_shared<Result>();
        for (; first != last; ++first) futures->push_back(std::move(*first));
        // Nothing to wait for: ready at once with an empty list.
        if (futures->empty()) {
            result->set_value({});
            return out;
        }
        auto remaining = std::make_shared<std::atomic<std::size_t>>(futures->size());
        // Taken first: the last completion moves the futures into the result.
        std::vector<std::shared_ptr<shared_state<void>>> states;
        for (auto& f : *futures) {
            // Checked for the whole list before a continuation is registered, so this throw leaves
            // none behind.
            if (!f._state) throw std::future_error(std::future_errc::no_state);
            states.push_back(f._state);
        }
        for (auto& state : states) {
            // then() may run its continuation at once on this thread. fetch_sub returns the count
            // before the decrement: with three futures the continuations see 3, 2 and 1, and the
            // one that sees 1 delivers. A failed future counts too and keeps its exception for its
            // own get().
            state->then([result, futures, remaining] {
                if (remaining->fetch_sub(1) == 1) result->set_value(std::move(*futures));
            });
        }
        return out;
    }
};

}  // namespace detail
}  // namespace zorv
