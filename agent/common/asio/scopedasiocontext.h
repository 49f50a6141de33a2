#pragma once

// An I/O context that runs on a thread of its own exactly as long as the object lives, for
// timers beside a blocking call. Destroy the timers before the context; handlers still pending
// at destruction are dropped without running.
//
// sharedTimerContext(): the one context of the process that serves every stream watchdog's
// timer, on one thread for all of them (a thread per stream cost each stream a thread and,
// with it, a heap arena of its own).

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zorv {

class ScopedAsioContext {
public:
    ScopedAsioContext();
    ~ScopedAsioContext();
    ScopedAsioContext(ScopedAsioContext const&) = delete;
    ScopedAsioContext& operator=(ScopedAsioContext const&) = delete;

    boost::asio::io_context context;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

// Runs until the process ends and is never destroyed: a timer made on it may outlive anything
// but the process. A child of fork() gets a context and thread of its own on its first call.
// Handlers must be short (they share the one thread) and must not throw past a log line.
boost::asio::io_context& sharedTimerContext();

} // namespace zorv
