#pragma once

// A smoothed byte rate from a growing byte total and the whole seconds elapsed since the
// meter started. A total or a time that goes back restarts the average.

#include <cstdint>

namespace zorv {

class Throughput {
public:
    Throughput() = default;

    void set(std::int64_t totalBytes, std::int64_t elapsedSeconds);
    // Bytes per second.
    std::int64_t rate() const noexcept { return m_rate; }

private:
    void add(std::int64_t bytes, std::int64_t seconds);

    std::int64_t m_accountedBytes = 0;
    std::int64_t m_accountedSeconds = 0;
    std::int64_t m_rate = 0;
    std::int64_t m_window = 30;
    std::int64_t m_pendingBytes = 0;
};

} // namespace zorv
