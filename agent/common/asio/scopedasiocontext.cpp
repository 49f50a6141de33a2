#include "common/asio/scopedasiocontext.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "os/errors/error.h"

namespace zorv {

namespace {

// A handler that throws must not end the process through this thread; it is logged and the
// context goes on serving its other timers until it is stopped.
void serve(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            lippincott("Handler of a scoped I/O context failed");
        }
    }
}

struct SharedContext {
    SharedContext() : work(boost::asio::make_work_guard(context)), thread([this] { serve(context); }) {
        thread.detach();
    }
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

} // namespace

ScopedAsioContext::ScopedAsioContext()
    : m_work(boost::asio::make_work_guard(context)), m_thread([this] { serve(context); }) {}

ScopedAsioContext::~ScopedAsioContext() {
    context.stop();
    m_thread.join();
    m_work.reset();
}

boost::asio::io_context& sharedTimerContext() {
    // Never freed: its detached thread serves it until the process exits. A forked child has no
    // such thread, so it makes its own (the parent's object is left as it is).
    static std::mutex mutex;
    static std::atomic<SharedContext*> shared{nullptr};
    static std::atomic<pid_t> owner{0};
    pid_t const self = ::getpid();
    if (auto* current = shared.load(); current && owner.load() == self) return current->context;
    std::lock_guard lock(mutex);
    if (!shared.load() || owner.load() != self) {
        shared = new SharedContext;
        owner = self;
    }
    return shared.load()->context;
}

} // namespace zorv
