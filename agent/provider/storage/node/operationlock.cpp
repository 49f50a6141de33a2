/*
 * Grants the lock to an actor id rather than to a thread, with a depth count for re-entry and a
 * thread-local override that lets helpers use their lender's id.
 */
#include "provider/storage/node/operationlock.h"

#include <optional>

namespace zorv::provider {

namespace {
thread_local std::optional<std::thread::id> t_actingFor;
}

OperationLock::Actor OperationLock::currentActor() {
    return t_actingFor ? *t_actingFor : std::this_thread::get_id();
}

OperationLock::ActingFor::ActingFor(Actor actor)
    : m_previous(t_actingFor.value_or(Actor{})), m_hadPrevious(t_actingFor.has_value()) {
    t_actingFor = actor;
}

OperationLock::ActingFor::~ActingFor() {
    if (m_hadPrevious) {
        t_actingFor = m_previous;
    } else {
        t_actingFor.reset();
    }
}

void OperationLock::lock() {
    auto const me = currentActor();
    std::unique_lock lock(m_mutex);
    if (m_depth > 0 && m_owner == me) {
        ++m_depth;
        return;
    }
    m_released.wait(lock, [&] { return m_depth == 0; });
    m_owner = me;
    m_depth = 1;
}

bool OperationLock::try_lock() {
    auto const me = currentActor();
    std::lock_guard lock(m_mutex);
    if (m_depth > 0 && m_owner != me) return false;
    // The lock is free or already this actor's, so one path serves both: the depth goes from 0 to
    // 1 or, say, from 2 to 3.
    m_owner = me;
    ++m_depth;
    return true;
}

void OperationLock::unlock() {
    std::lock_guard lock(m_mutex);
    // Two lock() calls need two unlock() calls; only the one that reaches 0 wakes the waiters.
    if (--m_depth == 0) {
        m_owner = Actor{};
        m_released.notify_all();
    }
}

}  // namespace zorv::provider
