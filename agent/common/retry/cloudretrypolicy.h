#pragma once

// The back-off of listings against cloud storage: about 36 s before the first retry, growing by
// 1.2 each time, capped and counted by STORAGE_OPTS knobs that are read on every call.

#include "os/retry.h"

namespace zorv {

// cloud_retry_max_delay_ms (default 900000) caps each wait; cloud_retry_max_attempts (default
// 15) counts the retries.
FuzzyBackoff retryPolicy();

} // namespace zorv
