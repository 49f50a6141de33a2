/*
 * Gives eleven method results their own texts and hands other codes to the CIM category, for the
 * text as well as for the condition.
 */
#include "os/errors/msvm_category.h"

#include <string>

#include "os/errors/cim_category.h"

namespace zorv::win32::mi::msvm {

namespace {
constexpr int kFirst = 32768;
// Accepts 32768 to 32778, which keeps the index in message() between 0 and 10. The 11 must match
// the size of the messages array.
bool own(int code) { return code >= kFirst && code < kFirst + 11; }
} // namespace

std::array<char const*, 11> const ErrorCategory::messages = {
    "Method Failed", "Access Denied",  "Not Supported",       "Status Unknown",
    "Timeout",       "Invalid Parameter", "System In Use",    "Invalid State",
    "Incorrect Data Type", "System Not Available", "Out Of Memory"};

char const* ErrorCategory::name() const noexcept { return "msvm"; }

std::string ErrorCategory::message(int code) const {
    if (own(code)) return messages[static_cast<std::size_t>(code - kFirst)];
    return cim::cim_category().message(code);
}

std::error_condition ErrorCategory::default_error_condition(int code) const noexcept {
    if (own(code)) return {code, *this};
    return cim::cim_category().default_error_condition(code);
}

std::error_category const& msvm_category() noexcept {
    static ErrorCategory const instance;
    return instance;
}

} // namespace zorv::win32::mi::msvm
