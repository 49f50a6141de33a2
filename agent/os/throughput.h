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
    // One meter for both: time counted in units of which `perSecond` make a second; a step of
    // fewer than `minStep` units stays pending.
    void update(std::int64_t totalBytes, std::int64_t elapsed, std::int64_t perSecond, std::int64_t minStep);
    void add(std::int64_t bytes, std::int64_t elapsed, std::int64_t perSecond, std::int64_t minStep);

    std::int64_t m_accountedBytes = 0;
    // In the feeding call's unit: seconds, or milliseconds when fed by setMilliseconds.
    std::int64_t m_accountedTime = 0;
    std::int64_t m_rate = 0;
    std::int64_t m_window = 30;
    std::int64_t m_pendingBytes = 0;
};

} // namespace zorv
