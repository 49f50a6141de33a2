#pragma once

// Counters kept inside a JSON document (the monitor document's "start_count" and
// "queue_size"). The caller holds the document's lock.

#include <nlohmann/json_fwd.hpp>

namespace zorv::json {

// Null counts as 0. Integers count in 32 bits and wrap; floating values stay floating; any
// other value is left as it is.
void inc(nlohmann::json& value);
void dec(nlohmann::json& value);

} // namespace zorv::json
