#pragma once

// The process environment. No locking: changing it while another thread reads it (or starts a
// child) is the caller's to avoid.

#include <optional>
#include <string>

namespace zorv {

// No value when unset; an empty string when set to "".
std::optional<std::string> getEnvVar(std::string const& name);
// Sets (overwriting) or, without a value, removes the variable. 0 on success, -1 on failure.
int setEnvVar(std::string const& name, std::optional<std::string> const& value);
// Like setEnvVar, but an existing variable keeps its value (still reported as success).
int trySetEnvVar(std::string const& name, std::optional<std::string> const& value);

} // namespace zorv
