#include "service/heaptrim.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/log/log.h"

namespace zorv::connections {

namespace {

using Clock = std::chrono::steady_clock;

class HeapTrimmer {
public:
    static HeapTrimmer& instance() {
        // Never destroyed: a server thread may accept while the process exits.
        static auto* trimmer = new HeapTrimmer();
        return *trimmer;
    }

    void accepted(std::chrono::milliseconds handshakeTimeout) {
        auto const now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_quiet = handshakeTimeout + std::chrono::seconds(1);
        m_last = now;
        if (m_pending) return;
        m_pending = true;
        m_first = now;
        if (!m_started) {
            m_started = true;
            std::thread([this] { run(); }).detach();
        }
        m_wake.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_pending; });
            // Every handshake begun before the last connection has ended by then, by its
            // completion or by the deadline; a steady stream of connections waits at most twice.
            for (;;) {
                auto const due = std::min(m_last + m_quiet, m_first + 2 * m_quiet);
                if (Clock::now() >= due) break;
                m_wake.wait_until(lock, due);
            }
            // Handshakes of the latest connections may still be under way: one more follows
            // once they have ended.
            auto const start = Clock::now();
            m_pending = start < m_last + m_quiet;
            m_first = start;
            lock.unlock();
            ::malloc_trim(0);
            auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            log::impl(7, false, "Heap pages freed by ended connections handed back", "ms", took.count());
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_started = false;
    bool m_pending = false;
    std::chrono::milliseconds m_quiet{0};
    Clock::time_point m_first{}, m_last{};
};

} // namespace

void trimHeapAfterHandshakes(std::chrono::milliseconds handshakeTimeout) {
    HeapTrimmer::instance().accepted(handshakeTimeout);
}

} // namespace zorv::connections
