#pragma once

// SIGINT and SIGTERM of an agent program wait until the agent can stop in order: blocked from
// the start of main, before any thread exists (threads inherit the mask), so that an early
// signal is neither lost nor fatal; taken by the agent's signal wait once it is armed, and
// blocked again once the stop has been asked for, so that a further signal cannot cut the
// teardown short.

#include <pthread.h>
#include <signal.h>

#include "os/heap.h"

namespace zorv::backend {

class StopSignals {
public:
    // Also shares the heaps from the first allocation on, which is as early as this.
    StopSignals() {
        zorv::heap::limitArenas();
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        block();
    }

    void block() const { ::pthread_sigmask(SIG_BLOCK, &m_set, nullptr); }
    // Once the signal wait is armed.
    void unblock() const { ::pthread_sigmask(SIG_UNBLOCK, &m_set, nullptr); }

private:
    sigset_t m_set;
};

}  // namespace zorv::backend
