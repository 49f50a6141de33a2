#pragma once

// Hands items from the thread that reads the source to a thread of the hand-off's own that
// writes them to the destination, so that the source's next reads overlap the destination's
// stream writes and window waits instead of taking turns with them. At most `depth` items
// wait between the two, and as many more in the batch the writer has taken. The writing thread runs under the reading thread's interruption
// token. An error of the sink stops the writing; the reading thread meets it at its next push
// or at finish.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "os/interruptible.h"

template <typename Item>
class ReplicationHandOff {
public:
    using Sink = std::function<void(Item&)>;
    // Called from the reading thread when the writing is abandoned: must unblock a sink that
    // waits (the stream writer's cancel).
    using Unblock = std::function<void()>;

    ReplicationHandOff(std::size_t depth, Sink sink, Unblock unblock)
        : m_depth(depth == 0 ? 1 : depth), m_sink(std::move(sink)), m_unblock(std::move(unblock)) {
        m_thread = std::thread([this, token = zorv::Interruptible::current()] {
            std::unique_ptr<zorv::Interruptible::Scope> scope;
            if (token) scope = std::make_unique<zorv::Interruptible::Scope>(token);
            drain();
        });
    }

    // Without finish: what waits is dropped and the sink unblocked, then the thread joined.
    ~ReplicationHandOff() { abandon(); }

    ReplicationHandOff(ReplicationHandOff const&) = delete;
    ReplicationHandOff& operator=(ReplicationHandOff const&) = delete;

    // Waits for room, checking for interruption meanwhile; throws the sink's error.
    void push(Item&& item) {
        std::unique_lock lock(m_mutex);
        while (!m_failure && m_queue.size() >= m_depth) {
            m_readerWaiting = true;
            // A cancelled job stops here too, while the sink waits on a silent destination.
            if (m_changed.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout) {
                m_readerWaiting = false;
                lock.unlock();
                zorv::Interruptible::checkpoint();
                lock.lock();
            }
            m_readerWaiting = false;
        }
        if (m_failure) std::rethrow_exception(m_failure);
        m_queue.push_back(std::move(item));
        // Only a waiting writer is woken: a wake-up per block costs more than the block's copy.
        if (m_writerWaiting) m_changed.notify_all();
    }

    // Waits until the sink has taken every item and the thread has ended; throws the sink's
    // error.
    void finish() {
        {
            std::unique_lock lock(m_mutex);
            m_closed = true;
            m_changed.notify_all();
        }
        join();
        if (m_failure) std::rethrow_exception(m_failure);
    }

    // Drops what waits, unblocks the sink and ends the thread.
    void abandon() noexcept {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_abandoned = true;
            m_stop = true;
            m_queue.clear();
            m_changed.notify_all();
        }
        if (m_unblock) {
            try {
                m_unblock();
            } catch (...) {
                // The thread still ends: the sink's next step fails on the cut stream.
            }
        }
        join();
    }

private:
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

    // Takes what waits in one go, so that the reader wakes at most once per batch.
    void drain() {
        std::deque<Item> batch;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                while (m_queue.empty() && !m_closed) {
                    m_writerWaiting = true;
                    m_changed.wait(lock);
                    m_writerWaiting = false;
                }
                if (m_abandoned || m_queue.empty()) return;
                batch.swap(m_queue);
                if (m_readerWaiting) m_changed.notify_all();
            }
            try {
                for (auto& item : batch) {
                    if (m_stop.load()) return;
                    m_sink(item);
                }
            } catch (...) {
                std::lock_guard lock(m_mutex);
                m_failure = std::current_exception();
                m_queue.clear();
                m_changed.notify_all();
                return;
            }
            batch.clear();
        }
    }

    std::size_t const m_depth;
    Sink m_sink;
    Unblock m_unblock;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    bool m_closed = false;
    bool m_abandoned = false;
    bool m_readerWaiting = false;
    bool m_writerWaiting = false;
    // Set with m_abandoned; read by the writer between the items of a batch.
    std::atomic<bool> m_stop{false};
    std::exception_ptr m_failure;
    std::thread m_thread;
};
