#pragma once

// Holding every worker of the process-wide pool, so that a test sees what callers do when no
// worker is free.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zorvex/thread_pool.h"

namespace zorv::storage::test {

// Holds every worker of the process-wide pool until released.
class BusyPool {
public:
    BusyPool() : m_workers(zorv::detail::thread_pool::instance().size()) {
        for (std::uint32_t i = 0; i < m_workers; ++i) {
            zorv::detail::thread_pool::instance().post([this] {
                std::unique_lock lock(m_mutex);
                ++m_holding;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_released; });
                --m_holding;
                m_changed.notify_all();
            });
        }
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_holding == m_workers; });
    }
    ~BusyPool() { release(); }

    void release() {
        std::unique_lock lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_holding == 0; });
    }

private:
    std::uint32_t const m_workers;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint32_t m_holding = 0;
    bool m_released = false;
};

}  // namespace zorv::storage::test
