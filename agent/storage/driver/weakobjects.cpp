/*
 * Records object numbers per delta in two stages under one mutex: pendingTransfer collects them,
 * and only commitTransfers makes them visible to isTransferred. A reset before the commit
 * therefore discards them, while numbers already committed stay until erase.
 */
#include "storage/driver/weakobjects.h"

namespace zorv::storage {

void WeakObjects::reset() {
    std::lock_guard lock(m_mutex);
    m_pending.clear();
}

void WeakObjects::pendingTransfer(Delta const& delta, std::int64_t object) {
    std::lock_guard lock(m_mutex);
    // Object 7 is stored as [7, 8); adding 8 joins the two into [7, 9), so runs stay compact.
    m_pending[delta].add(boost::icl::interval<std::int64_t>::right_open(object, object + 1));
}

void WeakObjects::commitTransfers() {
    std::lock_guard lock(m_mutex);
    // This is a set union, so committing the same pending numbers again changes nothing.
    for (auto const& [delta, objects] : m_pending) m_transferred[delta] += objects;
}

bool WeakObjects::isTransferred(Delta const& delta, std::int64_t object) const {
    std::lock_guard lock(m_mutex);
    auto it = m_transferred.find(delta);
    return it != m_transferred.end() && boost::icl::contains(it->second, object);
}

void WeakObjects::erase(Delta const& delta) {
    std::lock_guard lock(m_mutex);
    m_transferred.erase(delta);
}

}  // namespace zorv::storage
