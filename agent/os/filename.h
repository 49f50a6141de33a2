#pragma once

// Turns a name from outside into one path component that can be created here and on
// Windows-style file systems: bytes that may not appear in a name are replaced, white space is
// trimmed, one trailing dot dropped, and unusable names (empty, "." and "..", device names
// such as CON or LPT1) are refused with CANNOT_SANITIZE_FILENAME.

#include <string>

#include "os/errors/expected.h"

namespace zorv::filename {

// The replacement is a Boost.Regex format text: "$" and "\" keep their format meaning.
zorv::ex::expected<std::string> sanitize(std::string const& name, std::string const& replacement);

}  // namespace zorv::filename
