#include "os/throughput.h"

#include <algorithm>

namespace zorv {

void Throughput::set(std::int64_t totalBytes, std::int64_t elapsedSeconds) {
    if (totalBytes >= m_accountedBytes + m_pendingBytes && elapsedSeconds >= m_accountedSeconds) {
        add(totalBytes - m_accountedBytes - m_pendingBytes, elapsedSeconds - m_accountedSeconds);
        return;
    }
    m_accountedBytes = 0;
    m_accountedSeconds = 0;
    m_rate = 0;
    add(totalBytes - m_pendingBytes, elapsedSeconds);
}

void Throughput::add(std::int64_t bytes, std::int64_t seconds) {
    m_pendingBytes += bytes;
    if (seconds == 0) return;
    auto const window = std::min(m_accountedSeconds + seconds, m_window);
    double const r = static_cast<double>(m_pendingBytes) / static_cast<double>(seconds);
    if (seconds < window && m_accountedSeconds > 0) {
        double const share = static_cast<double>(seconds) / static_cast<double>(window);
        m_rate = static_cast<std::int64_t>((1.0 - share) * static_cast<double>(m_rate) + r * share);
    } else {
        m_rate = static_cast<std::int64_t>(r);
    }
    m_accountedBytes += m_pendingBytes;
    m_accountedSeconds += seconds;
    m_pendingBytes = 0;
}

void Throughput::setMilliseconds(std::int64_t totalBytes, std::int64_t elapsedMs) {
    if (totalBytes >= m_accountedBytes + m_pendingBytes && elapsedMs >= m_accountedSeconds) {
        addMilliseconds(totalBytes - m_accountedBytes - m_pendingBytes, elapsedMs - m_accountedSeconds);
        return;
    }
    m_accountedBytes = 0;
    m_accountedSeconds = 0;
    m_rate = 0;
    addMilliseconds(totalBytes - m_pendingBytes, elapsedMs);
}

void Throughput::addMilliseconds(std::int64_t bytes, std::int64_t ms) {
    constexpr std::int64_t kStepMs = 100;
    m_pendingBytes += bytes;
    if (ms < kStepMs) return;
    auto const window = std::min(m_accountedSeconds + ms, m_window * 1000);
    double const r = static_cast<double>(m_pendingBytes) * 1000.0 / static_cast<double>(ms);
    if (ms < window && m_accountedSeconds > 0) {
        double const share = static_cast<double>(ms) / static_cast<double>(window);
        m_rate = static_cast<std::int64_t>((1.0 - share) * static_cast<double>(m_rate) + r * share);
    } else {
        m_rate = static_cast<std::int64_t>(r);
    }
    m_accountedBytes += m_pendingBytes;
    m_accountedSeconds += ms;
    m_pendingBytes = 0;
}

} // namespace zorv
