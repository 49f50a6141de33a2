/*
 * Turns the schema's codes into std::error_code values of a single category and takes their texts
 * from the protobuf descriptor.
 */
#include "os/errors/proto_category.h"

#include <google/protobuf/descriptor.h>

namespace zorv::proto {

char const* ErrorCategory::name() const noexcept { return "proto"; }

std::string ErrorCategory::message(int code) const { return zorvErrorMessage(code); }

std::error_condition ErrorCategory::default_error_condition(int code) const noexcept {
    // Makes a BAD_PARAMETER code compare equal to std::errc::invalid_argument; other codes stand
    // only for themselves.
    if (code == errc::BAD_PARAMETER) return std::errc::invalid_argument;
    return {code, *this};
}

std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}

std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}

std::string zorvErrorMessage(int code) {
    // The names come from the schema itself, so the table is never typed twice.
    static google::protobuf::EnumDescriptor const* const descriptor = errors::Code_descriptor();
    // The lookup gives null for a number the schema does not define, which is then shown in
    // decimal.
    if (auto const* value = descriptor->FindValueByNumber(code)) return value->name();
    return std::to_string(code);
}

} // namespace zorv::proto
