#include "os/log/throttle.h"

namespace zorv::log {

namespace {
// Keys are callers: a flood from many of them must not grow the table without end.
constexpr std::size_t kMaxKeys = 4096;
} // namespace

std::optional<std::uint64_t> Throttle::admit(std::string const& key) {
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        if (m_entries.size() >= kMaxKeys) {
            for (auto i = m_entries.begin(); i != m_entries.end();) {
                if (now - i->second.last >= m_interval) i = m_entries.erase(i);
                else ++i;
            }
            // Every key spoke within the interval: a new one waits its turn like a repeat.
            if (m_entries.size() >= kMaxKeys) return std::nullopt;
        }
        m_entries.emplace(key, Entry{now, 0});
        return 1;
    }
    auto& entry = it->second;
    if (now - entry.last < m_interval) {
        ++entry.held;
        return std::nullopt;
    }
    auto const count = entry.held + 1;
    entry.held = 0;
    entry.last = now;
    return count;
}

} // namespace zorv::log
