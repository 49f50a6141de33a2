#pragma once

// The "proto" category: the system's own error codes, numbered by errors.proto. A code's
// message is its name in the schema.

#include <string>
#include <system_error>

#include "errors.pb.h"

namespace zorv::proto {

using errc = errors::Code;

class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
// The schema's name of the code, or the code in decimal when the schema has none.
std::string zorvErrorMessage(int code);

namespace errors {
// Found by argument-dependent lookup, which searches the enumeration's own namespace.
using ::zorv::proto::make_error_code;
} // namespace errors

} // namespace zorv::proto

template <> struct std::is_error_code_enum<zorv::proto::errc> : std::true_type {};
