/*
 * Supplies the texts and portable conditions of VDDK codes. Both lookups widen the int of a
 * std::error_code to the errc type that keys their maps, and make_error_code() narrows it on the
 * way in.
 */
#include "os/errors/vddk_category.h"

namespace vddk {

std::map<errc, std::string> const g_errorMap = {
#include "os/errors/vddk_messages.inc"
};

namespace {
// The step through int64_t extends the sign, so -1 becomes the key with all 64 bits set.
errc widen(int code) noexcept {
    return static_cast<errc>(static_cast<std::uint64_t>(static_cast<std::int64_t>(code)));
}
} // namespace

char const* ErrorCategory::name() const noexcept { return "vddk"; }

std::string ErrorCategory::message(int code) const {
    auto it = g_errorMap.find(widen(code));
    if (it == g_errorMap.end()) return "Unknown VDDK error " + std::to_string(code);
    return it->second;
}

std::error_condition ErrorCategory::default_error_condition(int code) const noexcept {
    // Lets callers test for a portable condition: codes 13, 3014 and 3015 all compare equal to
    // permission_denied. A code without an entry keeps its own value and category.
    static std::map<errc, std::errc> const table = {
        {errc(2), std::errc::not_enough_memory},
        {errc(3), std::errc::invalid_argument},
        {errc(4), std::errc::no_such_file_or_directory},
        {errc(5), std::errc::device_or_resource_busy},
        {errc(6), std::errc::function_not_supported},
        {errc(8), std::errc::no_space_on_device},
        {errc(10), std::errc::interrupted},
        {errc(12), std::errc::file_exists},
        {errc(13), std::errc::permission_denied},
        {errc(20), std::errc::operation_not_supported},
        {errc(21), std::errc::file_too_large},
        {errc(24), std::errc::no_buffer_space},
        {errc(1001), std::errc::operation_not_supported},
        {errc(3014), std::errc::permission_denied},
        {errc(3015), std::errc::permission_denied},
        {errc(16011), std::errc::operation_not_supported},
        {errc(16013), std::errc::operation_not_supported},
    };
    auto it = table.find(widen(code));
    if (it != table.end()) return it->second;
    return {code, *this};
}

std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}

std::error_code make_error_code(errc e) noexcept {
    // Only the low 32 bits are kept, so 0x100000002 is stored as 2 and is looked up as 2 from then
    // on.
    return {static_cast<int>(static_cast<std::uint64_t>(e)), errorCategory()};
}

} // namespace vddk
