#include "common/retry/cloudretrypolicy.h"

#include <chrono>

#include "common/config/config.h"

namespace zorv {

FuzzyBackoff retryPolicy() {
    auto* config = StartupConfig::instance();
    long const maxDelayMs = config->valueFromConfigKnobKey<long>(
        config->storageOpts, "cloud_retry_max_delay_ms", 900000L,
        "Cloud retry: max delay milliseconds");
    int const maxAttempts = config->valueFromConfigKnobKey<int>(
        config->storageOpts, "cloud_retry_max_attempts", 15, "Cloud retry: max attempts");
    return FuzzyBackoff(std::chrono::seconds(30), std::chrono::milliseconds(maxDelayMs),
                        std::chrono::seconds(30), 1.2, maxAttempts);
}

} // namespace zorv
