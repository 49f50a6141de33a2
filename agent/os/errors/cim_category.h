#pragma once

// Results of CIM methods, as reported by Windows peers.

#include <array>
#include <system_error>

namespace zorv::win32::mi::cim {

class ErrorCategory : public std::error_category {
public:
    // Texts of the codes 0 to 7.
    static std::array<char const*, 8> const messages;

    char const* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

std::error_category const& cim_category() noexcept;

} // namespace zorv::win32::mi::cim
