#include "os/errors/categories.h"

#include <map>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>

namespace zorv {

namespace curl {
char const* ErrorCategory::name() const noexcept { return "curl"; }
std::string ErrorCategory::message(int code) const {
    return curl_easy_strerror(static_cast<CURLcode>(code));
}
std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}
std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}
} // namespace curl

namespace getaddrinfo {
char const* ErrorCategory::name() const noexcept { return "getaddrinfo"; }
std::string ErrorCategory::message(int code) const { return gai_strerror(code); }
std::error_condition ErrorCategory::default_error_condition(int code) const noexcept {
    switch (code) {
    case EAI_MEMORY: return std::errc::not_enough_memory;
    case EAI_AGAIN: return std::errc::resource_unavailable_try_again;
    default: return {code, *this};
    }
}
std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}
std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}
} // namespace getaddrinfo

namespace hresult {
namespace {
// HRESULT values with a generic equivalent; none are mapped in this system.
std::map<int, std::errc> const& GetErrorMap() {
    static std::map<int, std::errc> const table;
    return table;
}
} // namespace
char const* ErrorCategory::name() const noexcept { return "hresult"; }
std::string ErrorCategory::message(int code) const {
    return fmt::format("hresult:0x{:08X}", static_cast<std::uint32_t>(code));
}
std::error_condition ErrorCategory::default_error_condition(int code) const noexcept {
    static std::map<int, std::errc> const table = GetErrorMap();
    auto it = table.find(code);
    if (it != table.end()) return it->second;
    return {code, *this};
}
std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}
std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}
} // namespace hresult

namespace http {
char const* ErrorCategory::name() const noexcept { return "http"; }
std::string ErrorCategory::message(int code) const {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}
std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}
std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}
} // namespace http

namespace iscsi {
namespace {
// iscsiadm's exit statuses, texts as the tool gives them.
char const* const kMessages[] = {
    "command executed successfully.",
    "generic error code.",
    "session could not be found.",
    "could not allocate resource for operation.",
    "connect problem caused operation to fail.",
    "generic iSCSI login failure.",
    "error accessing/managing iSCSI DB.",
    "invalid argument.",
    "connection timer exired while trying to connect.",
    "generic internal iscsid/kernel failure.",
    "iSCSI logout failed.",
    "iSCSI PDU timedout.",
    "iSCSI transport module not loaded in kernel or iscsid.",
    "did not have proper OS permissions to access iscsid or execute iscsiadm command.",
    "transport module did not support operation.",
    "session is logged in.",
    "invalid IPC MGMT request.",
    "iSNS service is not supported.",
    "a read/write to iscsid failed.",
    "fatal iSCSI login error.",
    "could not connect to iscsid.",
    "no records/targets/sessions/portals found to execute operation on.",
    "could not lookup object in sysfs.",
    "could not lookup host.",
    "login failed due to authorization failure.",
    "iSNS query failure.",
    "iSNS registration/deregistration failed.",
};
} // namespace
char const* ErrorCategory::name() const noexcept { return "iscsi"; }
std::string ErrorCategory::message(int code) const {
    if (code < 0 || code >= static_cast<int>(std::size(kMessages))) return "";
    return kMessages[code];
}
std::error_condition ErrorCategory::default_error_condition(int code) const noexcept {
    switch (code) {
    case 3: return std::errc::not_enough_memory;
    case 7: return std::errc::invalid_argument;
    case 13: return std::errc::permission_denied;
    default: return {code, *this};
    }
}
std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}
std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}
} // namespace iscsi

namespace openssl {
char const* ErrorCategory::name() const noexcept { return "openssl"; }
std::string ErrorCategory::message(int code) const {
    char buffer[256];
    ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(code)), buffer,
                       sizeof buffer);
    return buffer;
}
std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}
std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}
} // namespace openssl

namespace win32 {
char const* ErrorCategory::name() const noexcept { return "win32"; }
std::string ErrorCategory::message(int code) const {
    return "Win32 Error: " + std::to_string(code);
}
std::error_category const& errorCategory() noexcept {
    static ErrorCategory const instance;
    return instance;
}
std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), errorCategory()};
}
} // namespace win32

char const* UnknownErrorCategory::name() const noexcept { return "unknown"; }
std::string UnknownErrorCategory::message(int) const { return "UNKNOWN ERROR CATEGORY"; }
std::error_condition UnknownErrorCategory::default_error_condition(int code) const noexcept {
    return {code, *this};
}
std::error_category const& unknownErrorCategory() noexcept {
    static UnknownErrorCategory const instance;
    return instance;
}

} // namespace zorv
