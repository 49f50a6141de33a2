#pragma once

// The stores of one image being written, run behind its writer: a write call hands on the
// objects it finished and returns, while they are encoded and stored in order on the worker
// pool. What needs the stored state (finishing, resuming, cancelling, reading the image) waits
// for them first. A step that fails stops the stores there: nothing after it is stored (that
// would leave a gap below stored data), and every later call is told its error.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace zorv::storage {

class Image;

class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
public:
    // Stores one step's objects; it may wait for their encoding.
    using Store = std::function<void(std::shared_ptr<Image> const&)>;

    // Blocks waiting behind the step being stored (four batches of small objects, one large
    // object): enough to keep the pool encoding while one is stored, few enough to hold little
    // memory and to leave the pool to other writers.
    static constexpr std::size_t kBlocksAhead = 64;

    // At most `blocksAhead` blocks wait behind the step being stored (or one step, when it is
    // larger): the memory an image's writer holds stays bounded.
    explicit WriteBehind(std::size_t blocksAhead = kBlocksAhead);
    ~WriteBehind();
    WriteBehind(WriteBehind const&) = delete;
    WriteBehind& operator=(WriteBehind const&) = delete;

    // Hands a step on: it is stored after every step handed on before it, by a pool task or by
    // a caller that waits. Returns once it is queued and the steps waiting are within the
    // bound. Throws the failure of an earlier step (the step is dropped), and after cancel().
    void push(std::shared_ptr<Image> const& image, std::size_t blocks, Store store);
    // Returns once every step handed on has been stored or dropped; throws the failure of one.
    void drain();
    // drain() that throws nothing: the failure, or null.
    std::exception_ptr settle() noexcept;
    // Waits only for the steps handed on before the call (a reader of the stored state must
    // not wait for a writer that keeps going); the failure, or null.
    std::exception_ptr settleQueued() noexcept;
    // The failure of a step, or null; does not wait.
    std::exception_ptr failure() const;
    // Forgets a failure, once the writer goes back to what was stored (a resume).
    void clearFailure();
    // Drops the steps not started and waits for the one being stored; later steps are refused.
    void cancel();
    // Drops the steps not started without waiting: the image is going, so no step runs.
    void abandon() noexcept;
    // True once, for the first caller: the Backend that stores through it keeps a note of it.
    bool firstUse() noexcept { return !m_used.exchange(true); }

private:
    struct Step {
        std::size_t blocks = 0;
        Store store;
        // Its place in the order of steps handed on, from 1.
        std::uint64_t number = 0;
    };

    // Runs the loop on this thread when no one else is; returns once `done` holds or the
    // queue is empty. Called with the lock held; the lock is held again on return.
    template <typename Done>
    void storeUntil(std::unique_lock<std::mutex>& lock, Done const& done);
    void postStorer(std::unique_lock<std::mutex>& lock);
    void dropSteps(std::unique_lock<std::mutex>& lock);

    std::size_t const m_blocksAhead;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Step> m_steps;
    std::size_t m_blocksWaiting = 0;
    // Steps handed on, and the number of the last one stored or dropped.
    std::uint64_t m_pushed = 0;
    std::uint64_t m_ended = 0;
    // Someone runs the steps now (a pool task or a waiting caller), one at a time.
    bool m_storing = false;
    // A pool task was posted and has not started.
    bool m_posted = false;
    bool m_cancelled = false;
    std::exception_ptr m_failure;
    // The image the steps store into; steps never keep it alive once it is released.
    std::weak_ptr<Image> m_image;
    std::atomic<bool> m_used{false};
};

}  // namespace zorv::storage
