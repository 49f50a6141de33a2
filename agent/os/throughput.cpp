#include "os/throughput.h"

#include <algorithm>

namespace zorv {

void Throughput::set(std::int64_t totalBytes, std::int64_t elapsedSeconds) {
    update(totalBytes, elapsedSeconds, 1, 1);
}

void Throughput::setMilliseconds(std::int64_t totalBytes, std::int64_t elapsedMs) {
    update(totalBytes, elapsedMs, 1000, 100);
}

void Throughput::update(std::int64_t totalBytes, std::int64_t elapsed, std::int64_t perSecond,
                        std::int64_t minStep) {
    if (totalBytes >= m_accountedBytes + m_pendingBytes && elapsed >= m_accountedTime) {
        add(totalBytes - m_accountedBytes - m_pendingBytes, elapsed - m_accountedTime, perSecond, minStep);
        return;
    }
    m_accountedBytes = 0;
    m_accountedTime = 0;
    m_rate = 0;
    add(totalBytes - m_pendingBytes, elapsed, perSecond, minStep);
}

void Throughput::add(std::int64_t bytes, std::int64_t elapsed, std::int64_t perSecond, std::int64_t minStep) {
    m_pendingBytes += bytes;
    if (elapsed < minStep) return;
    auto const window = std::min(m_accountedTime + elapsed, m_window * perSecond);
    double const r = static_cast<double>(m_pendingBytes) * static_cast<double>(perSecond) / static_cast<double>(elapsed);
    if (elapsed < window && m_accountedTime > 0) {
        double const share = static_cast<double>(elapsed) / static_cast<double>(window);
        m_rate = static_cast<std::int64_t>((1.0 - share) * static_cast<double>(m_rate) + r * share);
    } else {
        m_rate = static_cast<std::int64_t>(r);
    }
    m_accountedBytes += m_pendingBytes;
    m_accountedTime += elapsed;
    m_pendingBytes = 0;
}

} // namespace zorv
