#pragma once

// Retry policies: after each failed attempt, how long to wait before the next, or whether to
// stop. Policies are values; a copy continues the same sequence.

#include <chrono>
#include <cstdint>
#include <optional>

namespace zorv {

class RetryPolicy {
public:
    virtual ~RetryPolicy() = default;
    // The delay before the next attempt, or empty to stop retrying.
    virtual std::optional<std::chrono::milliseconds> next() = 0;
};

// The same delay forever.
class RetryInterval : public RetryPolicy {
public:
    explicit RetryInterval(std::chrono::milliseconds interval) : m_interval(interval) {}
    std::optional<std::chrono::milliseconds> next() override { return m_interval; }

protected:
    std::chrono::milliseconds m_interval;
};

// maxRetries delays of interval, then empty forever.
class RetryCount : public RetryInterval {
public:
    RetryCount(int maxRetries, std::chrono::milliseconds interval)
        : RetryInterval(interval), m_maxRetries(maxRetries) {}
    std::optional<std::chrono::milliseconds> next() override;

private:
    std::int32_t m_tries = 0;
    std::int32_t m_maxRetries;
};

// Jittered exponential back-off: the k-th delay lies in
// [factor^k * base, factor^k * (base + jitter)), capped at cap.
class FuzzyBackoff : public RetryPolicy {
public:
    template <typename R1, typename P1, typename R2, typename P2, typename R3, typename P3>
    FuzzyBackoff(std::chrono::duration<R1, P1> base, std::chrono::duration<R2, P2> cap,
                 std::chrono::duration<R3, P3> jitter, double factor,
                 std::optional<int> maxTries = std::nullopt)
        : FuzzyBackoff(std::chrono::duration_cast<std::chrono::milliseconds>(base),
                       std::chrono::duration_cast<std::chrono::milliseconds>(cap),
                       std::chrono::duration_cast<std::chrono::milliseconds>(jitter), factor,
                       maxTries, Tag{}) {}

    std::optional<std::chrono::milliseconds> next() override;
    // Growth starts again at factor^1; the random sequence continues.
    void resetRetries() { m_tries = 0; }

private:
    struct Tag {};
    FuzzyBackoff(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                 std::chrono::milliseconds jitter, double factor, std::optional<int> maxTries,
                 Tag);

    // Park and Miller's minimal standard generator.
    std::uint64_t draw();

    std::optional<std::int32_t> m_maxTries;
    std::int32_t m_tries = 0;
    std::chrono::milliseconds m_base;
    std::chrono::milliseconds m_cap;
    std::chrono::milliseconds m_jitter;
    double m_factor;
    std::uint64_t m_state;
};

} // namespace zorv
