#pragma once

// Tells the director, about once a minute, that this node is alive; failed calls back off,
// doubling up to a ceiling, and one success returns to the interval.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "os/uuid.h"

namespace grpc {
class ClientContext;
}

class Heartbeat {
public:
    struct Options {
        // Milliseconds; the defaults come from __ZORV_HEARTBEAT_INTERVAL_MS and
        // __ZORV_HEARTBEAT_CEILING_MS when set, else 60 s and 30 min.
        std::uint32_t interval;
        std::uint32_t ceiling;
        // Told each wait before it starts (tests follow the back-off with it).
        std::function<void(std::uint32_t)> onWait;
        // Told the outcome of every call.
        std::function<void(bool)> onResult;
        Options();
    };

    explicit Heartbeat(zorv::UUID const& nodeId, Options options = Options());
    // Cancels a call in flight and joins the thread at once.
    ~Heartbeat();
    Heartbeat(Heartbeat const&) = delete;
    Heartbeat& operator=(Heartbeat const&) = delete;

private:
    void run();

    zorv::UUID m_nodeId;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::unique_ptr<grpc::ClientContext> m_context;
    std::condition_variable m_cv;
    Options m_options;
    std::thread m_thread;
};
