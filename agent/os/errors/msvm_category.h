#pragma once

// Results of Hyper-V (Msvm) methods; codes outside their own range read as CIM results.

#include <array>
#include <system_error>

namespace zorv::win32::mi::msvm {

class ErrorCategory : public std::error_category {
public:
    // Texts of the codes 32768 to 32778.
    static std::array<char const*, 11> const messages;

    char const* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

std::error_category const& msvm_category() noexcept;

} // namespace zorv::win32::mi::msvm
