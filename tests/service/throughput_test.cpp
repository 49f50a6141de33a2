// The smoothed byte rate of copy phases against worked sequences of totals.

#include <gtest/gtest.h>

#include <vector>

#include "os/throughput.h"

namespace zorv {
namespace {

TEST(ThroughputMeter, Sequences) {
    struct Step {
        std::int64_t bytes, seconds, rate;
    };
    std::vector<std::vector<Step>> const sequences = {
        {{100, 1, 100}, {300, 3, 100}},
        // No time passed: the bytes wait for the next interval.
        {{1000, 1, 1000}, {3000, 1, 1000}, {3000, 2, 1500}},
        // Once the window is full one second weighs 1/30; a whole window replaces the rate.
        {{0, 30, 0}, {3000, 31, 100}, {3000, 61, 0}},
        // Totals that go back start over.
        {{5000, 5, 1000}, {0, 0, 0}, {700, 1, 700}},
        {{5000, 5, 1000}, {100, 2, 50}},
    };
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        Throughput meter;
        for (auto const& step : sequences[i]) {
            meter.set(step.bytes, step.seconds);
            EXPECT_EQ(meter.rate(), step.rate) << "sequence " << i << " at " << step.bytes << "/" << step.seconds;
        }
    }
    Throughput steady;
    for (int s = 1; s <= 30; ++s) steady.set(3000LL * s, s);
    EXPECT_EQ(steady.rate(), 2999);
}

// Fed in milliseconds, a meter has its rate within its first second, in bytes per second;
// bytes of less than a tenth of a second wait for the next step.
TEST(ThroughputMeter, MillisecondSequences) {
    struct Step {
        std::int64_t bytes, ms, rate;
    };
    std::vector<std::vector<Step>> const sequences = {
        {{1 << 20, 40, 0}, {25 << 20, 250, 104857600}},
        {{100, 1000, 100}, {300, 3000, 100}},
        {{5000, 5000, 1000}, {100, 2000, 50}},
    };
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        Throughput meter;
        for (auto const& step : sequences[i]) {
            meter.setMilliseconds(step.bytes, step.ms);
            EXPECT_EQ(meter.rate(), step.rate) << "sequence " << i << " at " << step.bytes << "/" << step.ms;
        }
    }
}

} // namespace
} // namespace zorv
