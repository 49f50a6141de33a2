#pragma once

// A smoothed byte rate from a growing byte total and the whole seconds elapsed since the
// meter started. A total or a time that goes back restarts the average.

#include <cstdint>

namespace zorv {

class Throughput {
public:
    Throughput() = default;

    void set(std::int64_t totalBytes, std::int64_t elapsedSeconds);
    // As set, from the milliseconds elapsed: a meter younger than a second (a short copy) has its
    // rate already. Steps shorter than a tenth of a second stay pending, so that the arrival of
    // one block is never a rate of its own. Feed a meter with one of the two only.
    void setMilliseconds(std::int64_t totalBytes, std::int64_t elapsedMs);
    // Bytes per second.
    std::int64_t rate() const noexcept { return m_rate; }

private:
    void add(std::int64_t bytes, std::int64_t seconds);
    void addMilliseconds(std::int64_t bytes, std::int64_t ms);

    std::int64_t m_accountedBytes = 0;
    // In milliseconds when fed by setMilliseconds.
    std::int64_t m_accountedSeconds = 0;
    std::int64_t m_rate = 0;
    std::int64_t m_window = 30;
    std::int64_t m_pendingBytes = 0;
};

} // namespace zorv
