#pragma once

// Error codes of VMware's Virtual Disk Development Kit, as the VDDK service program reports them.

#include <cstdint>
#include <map>
#include <string>
#include <system_error>

namespace vddk {

enum class errc : std::uint64_t {};

// Code to text, filled when the program loads and never changed afterwards.
extern std::map<errc, std::string> const g_errorMap;

class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    // A code missing from the table reads "Unknown VDDK error N"; it never throws, so that
    // any error can always be logged, converted and reported.
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;

} // namespace vddk

template <> struct std::is_error_code_enum<vddk::errc> : std::true_type {};
