#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/retry/cloudretrypolicy.h"
#include "tempdir.h"

namespace {

using namespace std::chrono_literals;

class CloudRetryPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("__ZORV_MUTABLE_ROOT", m_root.path().c_str(), 1); }
    void TearDown() override { zorv::StartupConfig::instance()->storageOpts.clear(); }
    zorv::test::TempDir m_root;
};

TEST_F(CloudRetryPolicyTest, DefaultsGrowFromThirtySixSecondsAndStopAfterFifteen) {
    auto policy = zorv::retryPolicy();
    double factor = 1.0;
    for (int retry = 1; retry <= 15; ++retry) {
        SCOPED_TRACE(retry);
        factor *= 1.2;
        auto const delay = policy.next();
        ASSERT_TRUE(delay);
        auto const shortest = std::chrono::milliseconds(static_cast<long>(factor * 30000) - 1);
        auto const longest = std::min(std::chrono::milliseconds(static_cast<long>(factor * 60000) + 1),
                                      std::chrono::milliseconds(900000));
        EXPECT_GE(*delay, std::min(shortest, longest));
        EXPECT_LE(*delay, longest);
    }
    EXPECT_FALSE(policy.next());
}

TEST_F(CloudRetryPolicyTest, KnobsCapTheWaitAndCountTheRetries) {
    zorv::StartupConfig::instance()->storageOpts =
        "cloud_retry_max_delay_ms=1000;cloud_retry_max_attempts=3";
    auto policy = zorv::retryPolicy();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(policy.next(), std::chrono::milliseconds(1000));
    EXPECT_FALSE(policy.next());

    // Zero attempts: the listing runs once and is never retried.
    zorv::StartupConfig::instance()->storageOpts = "cloud_retry_max_attempts=0";
    EXPECT_FALSE(zorv::retryPolicy().next());
}

} // namespace
