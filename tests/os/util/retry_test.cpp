#include "os/retry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(RetryInterval, NeverStops) {
    zorv::RetryInterval policy(250ms);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(policy.next(), 250ms);
}

TEST(RetryCount, GivesItsRetriesThenStopsForever) {
    zorv::RetryCount none(0, 500ms);
    EXPECT_FALSE(none.next());

    zorv::RetryCount three(3, 500ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(three.next(), 500ms);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(three.next());
}

TEST(FuzzyBackoff, GrowsByTheFactorUpToTheCap) {
    zorv::FuzzyBackoff policy(1s, 60s, 0ms, 1.2, std::nullopt);
    std::vector<std::int64_t> first;
    for (int k = 1; k <= 22; ++k) first.push_back(policy.next()->count());
    EXPECT_EQ(std::vector<std::int64_t>(first.begin(), first.begin() + 4),
              (std::vector<std::int64_t>{1200, 1440, 1728, 2074}));
    EXPECT_LT(first.back(), 60000);  // 1.2^22 * 1000 = 55206
    for (int k = 23; k < 40; ++k) EXPECT_EQ(policy.next(), 60s) << k;
}

TEST(FuzzyBackoff, JitterStaysInItsBand) {
    zorv::FuzzyBackoff policy(100ms, 1h, 50ms, 2.0, std::nullopt);
    for (int k = 1; k <= 10; ++k) {
        auto d = policy.next()->count();
        double low = std::pow(2.0, k) * 100, high = std::pow(2.0, k) * 150;
        EXPECT_GE(d, std::llround(low)) << k;
        EXPECT_LE(d, std::llround(high)) << k;
    }
}

TEST(FuzzyBackoff, LimitAndReset) {
    zorv::FuzzyBackoff policy(1s, 1min, 0s, 2.0, 2);
    EXPECT_EQ(policy.next(), 2s);
    EXPECT_EQ(policy.next(), 4s);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy.next());
    policy.resetRetries();
    EXPECT_EQ(policy.next(), 2s);
}

TEST(FuzzyBackoff, HugeGrowthGivesTheCap) {
    zorv::FuzzyBackoff policy(1s, 5min, 0s, 1e300, std::nullopt);
    EXPECT_EQ(policy.next(), 5min);
    EXPECT_EQ(policy.next(), 5min);  // inf
}

TEST(FuzzyBackoff, CopiesRepeatTheSequence) {
    zorv::FuzzyBackoff original(10ms, 1h, 1s, 1.5, std::nullopt);
    original.next();
    zorv::FuzzyBackoff copy = original;
    std::unique_ptr<zorv::RetryPolicy> asPolicy = std::make_unique<zorv::FuzzyBackoff>(original);
    for (int i = 0; i < 10; ++i) {
        auto d = original.next();
        EXPECT_EQ(copy.next(), d);
        EXPECT_EQ(asPolicy->next(), d);
    }
}
