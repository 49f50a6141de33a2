#pragma once

// An I/O context that runs on a thread of its own exactly as long as the object lives, for
// timers beside a blocking call (stream watchdogs). Destroy the timers before the context;
// handlers still pending at destruction are dropped without running.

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

} // namespace zorv
