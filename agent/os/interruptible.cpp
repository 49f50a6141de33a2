#include "os/interruptible.h"

namespace zorv {

std::map<std::thread::id, std::shared_ptr<Interruptible>> Interruptible::s_active;
std::mutex Interruptible::s_mutex;
alignas(64) std::atomic<std::uint64_t> Interruptible::s_generation{1};

// What this thread last read of its own entry. Only its own thread touches it; it holds a
// reference, so the object stays valid while a checkpoint reads its flag.
struct Interruptible::Cache {
    std::uint64_t generation = 0;
    std::shared_ptr<Interruptible> object;
};

Interruptible::Cache& Interruptible::cache() {
    thread_local Cache c;
    return c;
}

Interruptible* Interruptible::currentRaw() {
    Cache& c = cache();
    std::uint64_t now = s_generation.load(std::memory_order_acquire);
    if (c.generation != now) {
        std::shared_ptr<Interruptible> fresh;
        {
            std::lock_guard lock(s_mutex);
            now = s_generation.load(std::memory_order_relaxed);
            auto it = s_active.find(std::this_thread::get_id());
            if (it != s_active.end()) {
                fresh = it->second;
            }
        }
        // Swap outside the lock: dropping the old reference may destroy the object.
        c.object.swap(fresh);
        c.generation = now;
    }
    return c.object.get();
}

void Interruptible::set(std::shared_ptr<Interruptible> p, std::thread::id thread) {
    std::shared_ptr<Interruptible> old;
    {
        std::lock_guard lock(s_mutex);
        auto& slot = s_active[thread];
        old = std::move(slot);
        slot = std::move(p);
        s_generation.fetch_add(1, std::memory_order_release);
    }
}

void Interruptible::set(std::shared_ptr<Interruptible> p) {
    set(std::move(p), std::this_thread::get_id());
}

void Interruptible::unset(std::thread::id thread) {
    std::shared_ptr<Interruptible> old;
    {
        std::lock_guard lock(s_mutex);
        auto it = s_active.find(thread);
        if (it == s_active.end()) {
            return;
        }
        old = std::move(it->second);
        s_active.erase(it);
        s_generation.fetch_add(1, std::memory_order_release);
    }
}

void Interruptible::unset() {
    unset(std::this_thread::get_id());
}

std::shared_ptr<Interruptible> Interruptible::current() {
    currentRaw();
    return cache().object;
}

bool Interruptible::interrupted() {
    Interruptible* p = currentRaw();
    return p != nullptr && p->m_interrupted.load();
}

void Interruptible::checkpoint() {
    if (interrupted()) {
        throw Exception();
    }
}

void Interruptible::checkpoint(std::int64_t done, std::int64_t total) {
    checkpoint();
    // Hold a reference: the handler may unset this thread's entry.
    std::shared_ptr<Interruptible> p = current();
    if (p && p->m_progressHandler) {
        p->m_progressHandler(done, total);
    }
}

Interruptible::Scope::Scope(std::shared_ptr<Interruptible> p) : m_thread(std::this_thread::get_id()) {
    set(std::move(p), m_thread);
}

Interruptible::Scope::~Scope() {
    unset(m_thread);
}

} // namespace zorv
