#pragma once

// Repeats of one log line from one source, summed up: at most a line a second for each key,
// carrying how many times it happened since the last line.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorv::log {

class Throttle {
public:
    explicit Throttle(std::chrono::milliseconds interval = std::chrono::seconds(1)) : m_interval(interval) {}

    // The count to log with this occurrence (it included), or empty when the line is held back
    // and this occurrence is added to the next one's count.
    std::optional<std::uint64_t> admit(std::string const& key);

private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        std::uint64_t held = 0;
    };
    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

} // namespace zorv::log
