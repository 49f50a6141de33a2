#include "storage/backend/writebehind.h"

#include <algorithm>
#include <utility>

#include "os/errors/error.h"
#include "zorvex/thread_pool.h"

namespace zorv::storage {

WriteBehind::WriteBehind(std::size_t blocksAhead) : m_blocksAhead(blocksAhead) {}

WriteBehind::~WriteBehind() = default;

template <typename Done>
void WriteBehind::storeUntil(std::unique_lock<std::mutex>& lock, Done const& done) {
    m_storing = true;
    while (!m_steps.empty() && !m_cancelled && !m_failure && !done()) {
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        std::uint64_t const number = step.number;
        m_blocksWaiting -= step.blocks;
        auto image = m_image.lock();
        lock.unlock();
        // Room for the writer as soon as the step leaves the queue: its encoding runs meanwhile.
        m_changed.notify_all();
        std::exception_ptr failed;
        try {
            if (image) step.store(image);
        } catch (...) {
            failed = std::current_exception();
        }
        // The step's objects go here, unlocked; so may the image, whose write state then
        // abandons what is left (this object stays: its caller holds it).
        step = {};
        image.reset();
        lock.lock();
        m_ended = std::max(m_ended, number);
        if (failed && !m_failure) m_failure = failed;
    }
    m_storing = false;
    if (m_failure || m_cancelled) dropSteps(lock);
    m_changed.notify_all();
}

void WriteBehind::dropSteps(std::unique_lock<std::mutex>& lock) {
    if (m_steps.empty()) return;
    std::deque<Step> dropped;
    dropped.swap(m_steps);
    m_blocksWaiting = 0;
    m_ended = m_pushed;
    lock.unlock();
    // A step's encoding may still run on the pool; its objects go once it has ended.
    dropped.clear();
    lock.lock();
}

void WriteBehind::postStorer(std::unique_lock<std::mutex>& lock) {
    if (m_storing || m_posted || m_steps.empty()) return;
    m_posted = true;
    lock.unlock();
    // Posted unlocked: a stopped pool runs the task here and now.
    zorv::detail::thread_pool::instance().post([self = shared_from_this()] {
        std::unique_lock lock(self->m_mutex);
        self->m_posted = false;
        if (self->m_storing) return;
        self->storeUntil(lock, [] { return false; });
    });
    lock.lock();
}

void WriteBehind::push(std::shared_ptr<Image> const& image, std::size_t blocks, Store store) {
    std::unique_lock lock(m_mutex);
    if (m_cancelled) {
        throw Error(make_error_code(proto::errc::IMAGE_NOT_WRITABLE), "Writes to the image were cancelled",
                    proto::Error::SEV_ERROR);
    }
    if (m_failure) std::rethrow_exception(m_failure);
    m_image = image;
    m_steps.push_back({blocks, std::move(store), ++m_pushed});
    m_blocksWaiting += blocks;
    auto const within = [&] { return m_steps.size() <= 1 || m_blocksWaiting <= m_blocksAhead; };
    while (!within() && !m_failure && !m_cancelled) {
        if (m_storing) {
            m_changed.wait(lock);
        } else {
            // No one stores yet (the pool is busy): the writer stores until there is room.
            storeUntil(lock, within);
        }
    }
    postStorer(lock);
    if (m_failure) std::rethrow_exception(m_failure);
    if (m_cancelled) {
        throw Error(make_error_code(proto::errc::IMAGE_NOT_WRITABLE), "Writes to the image were cancelled",
                    proto::Error::SEV_ERROR);
    }
}

void WriteBehind::drain() {
    if (auto failed = settle()) std::rethrow_exception(failed);
}

std::exception_ptr WriteBehind::settle() noexcept {
    std::unique_lock lock(m_mutex);
    while (m_storing || (!m_steps.empty() && !m_cancelled && !m_failure)) {
        if (m_storing) {
            m_changed.wait(lock);
        } else {
            storeUntil(lock, [] { return false; });
        }
    }
    return m_failure;
}

std::exception_ptr WriteBehind::settleQueued() noexcept {
    std::unique_lock lock(m_mutex);
    std::uint64_t const last = m_pushed;
    auto done = [&] { return m_ended >= last; };
    while (!done() && !m_cancelled && !m_failure) {
        if (m_storing) {
            m_changed.wait(lock);
        } else {
            storeUntil(lock, done);
        }
    }
    return m_failure;
}

std::exception_ptr WriteBehind::failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void WriteBehind::clearFailure() {
    std::lock_guard lock(m_mutex);
    m_failure = nullptr;
}

void WriteBehind::cancel() {
    std::unique_lock lock(m_mutex);
    m_cancelled = true;
    dropSteps(lock);
    m_changed.wait(lock, [&] { return !m_storing; });
}

void WriteBehind::abandon() noexcept {
    std::unique_lock lock(m_mutex);
    m_cancelled = true;
    dropSteps(lock);
}

}  // namespace zorv::storage
