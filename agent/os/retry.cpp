#include "os/retry.h"

#include <cmath>
#include <limits>
#include <random>

namespace zorv {

std::optional<std::chrono::milliseconds> RetryCount::next() {
    std::int32_t old = m_tries;
    // Counts every call; saturates rather than overflowing on an endless caller.
    if (m_tries < std::numeric_limits<std::int32_t>::max()) {
        ++m_tries;
    }
    if (old < m_maxRetries) {
        return m_interval;
    }
    return std::nullopt;
}

namespace {
constexpr std::uint64_t kModulus = 2147483647;  // 2^31 - 1
}

FuzzyBackoff::FuzzyBackoff(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                           std::chrono::milliseconds jitter, double factor,
                           std::optional<int> maxTries, Tag)
    : m_maxTries(maxTries), m_base(base), m_cap(cap), m_jitter(jitter), m_factor(factor) {
    std::random_device device;
    std::uint64_t seed = static_cast<std::uint32_t>(device()) % kModulus;
    m_state = seed == 0 ? 1 : seed;
}

std::uint64_t FuzzyBackoff::draw() {
    m_state = m_state * 16807 % kModulus;
    return m_state;
}

std::optional<std::chrono::milliseconds> FuzzyBackoff::next() {
    if (m_maxTries && m_tries >= *m_maxTries) {
        return std::nullopt;
    }
    // A uniform double in [0, 1) from two draws, 53 bits.
    double const range = static_cast<double>(kModulus - 1);
    double x1 = static_cast<double>(draw() - 1);
    double x2 = static_cast<double>(draw() - 1);
    double u = (x1 + x2 * range) / (range * range);
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    if (m_tries < std::numeric_limits<std::int32_t>::max()) {
        ++m_tries;
    }
    double v = static_cast<double>(m_base.count()) + u * static_cast<double>(m_jitter.count());
    double product = std::pow(m_factor, m_tries) * v;
    // Out of range (or not a number) counts like a negative delay: the cap.
    if (!(std::fabs(product) < 9.2e18)) {
        return m_cap;
    }
    auto d = static_cast<std::int64_t>(std::llround(product));
    if (d < 0) {
        return m_cap;
    }
    return std::min(std::chrono::milliseconds(d), m_cap);
}

} // namespace zorv
