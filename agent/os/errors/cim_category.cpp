/*
 * Turns CIM result codes into text, from a table for the lowest codes and by range above it, and
 * supplies the single category object those codes refer to.
 */
#include "os/errors/cim_category.h"

#include <string>

namespace zorv::win32::mi::cim {

std::array<char const*, 8> const ErrorCategory::messages = {
    "Completed", "Not Supported", "Failed", "Timeout", "Invalid Parameter", "Invalid State",
    "Incompatible Parameters", "jobStarted"};

char const* ErrorCategory::name() const noexcept { return "cim"; }

std::string ErrorCategory::message(int code) const {
    // Negative codes are outside every range the standard defines.
    if (code < 0) return "Undefined";
    // The cast relies on the negative check above. Code 5 gives "Invalid State"; 8 is past the
    // table and goes on to the ranges.
    if (code < static_cast<int>(messages.size())) return messages[static_cast<std::size_t>(code)];
    if (code < 4096) return "DTMF Reserved";
    if (code < 32768) return "Method Reserved";
    if (code < 65536) return "Vendor Specific";
    return "Undefined";
}

std::error_condition ErrorCategory::default_error_condition(int code) const noexcept {
    // The condition stays in this category, so no CIM code maps to a std::errc here.
    return {code, *this};
}

std::error_category const& cim_category() noexcept {
    static ErrorCategory const instance;
    return instance;
}

} // namespace zorv::win32::mi::cim
