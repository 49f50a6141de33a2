/*
 * Gives the integer codes of seven outside sources a type of their own, so that they can travel as
 * std::error_code. Each source has an errc that converts to std::error_code through
 * make_error_code, and a category that supplies the name and text. The specialisations at the end
 * switch that conversion on. Categories compare by address, so codes must use the object
 * errorCategory() returns; a second instance of the same class would never compare equal.
 */
#pragma once

// Categories of the codes that reach the system from libraries, tools and remote services.
// A category travels between processes by its name alone, so the names are a wire format.

#include <system_error>

namespace zorv {

namespace curl {
// No enumerators are listed: the fixed underlying type lets any int be cast to errc, as in
// http::errc(503), so a code needs no entry here before it can be carried.
enum class errc : int {};
class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
};
std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
} // namespace curl

namespace getaddrinfo {
enum class errc : int {};
class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
    // Decides which portable std::errc a code compares equal to. The last tests of
    // Error::retryable go through this call.
    std::error_condition default_error_condition(int code) const noexcept override;
};
std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
} // namespace getaddrinfo

namespace hresult {
// A failing HRESULT has its top bit set and is therefore negative as an int: 0x80070005 becomes
// -2147024891.
enum class errc : int {};
class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};
std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
} // namespace hresult

namespace http {
enum class errc : int {};
// With no default_error_condition override, a code maps only to itself and does not equal a
// std::errc through this category, so Error::retryable tests for 503 by exact code.
class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
};
std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
} // namespace http

namespace iscsi {
enum class errc : int {};
class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};
std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
} // namespace iscsi

namespace openssl {
enum class errc : int {};
class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
};
std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
} // namespace openssl

namespace win32 {
enum class errc : int {};
class ErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
};
std::error_category const& errorCategory() noexcept;
std::error_code make_error_code(errc e) noexcept;
} // namespace win32

// Marks a code that was never set, and any category name this process does not know.
class UnknownErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};
// Error pairs this category with the value 0 as the initial system code, which keeps "never set"
// distinct from a system code of 0.
std::error_category const& unknownErrorCategory() noexcept;

} // namespace zorv

// Lets std::error_code be built implicitly from the errc; the constructor finds make_error_code by
// the namespace of its argument, so that function must stay beside the enum.
template <> struct std::is_error_code_enum<zorv::curl::errc> : std::true_type {};
template <> struct std::is_error_code_enum<zorv::getaddrinfo::errc> : std::true_type {};
template <> struct std::is_error_code_enum<zorv::hresult::errc> : std::true_type {};
template <> struct std::is_error_code_enum<zorv::http::errc> : std::true_type {};
template <> struct std::is_error_code_enum<zorv::iscsi::errc> : std::true_type {};
template <> struct std::is_error_code_enum<zorv::openssl::errc> : std::true_type {};
template <> struct std::is_error_code_enum<zorv::win32::errc> : std::true_type {};
