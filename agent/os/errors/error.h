#pragma once

// The one error object of the system: a message, a primary code, a secondary "system" code
// (the errno, library or remote code beneath the primary one), named details, the back trace
// where it was made, an id for the occurrence and a severity.
//
// An Error is "set" when either code is non-zero, or when its code is an errors.proto code
// (UNKNOWN, 0, included: the code of every captured exception that names no code of its own);
// a default-constructed or cleared Error stands for no error. The gRPC status conversions are declared here but need "os/errors/grpc_status.h".

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "common.pb.h"
#include "os/errors/backtrace.h"
#include "os/errors/details.h"
#include "os/errors/proto_category.h"
#include "os/errors/source_location.h"
#include "os/uuid.h"

namespace grpc {
class Status;
class ClientContext;
} // namespace grpc

namespace zorv {

class Error;

namespace ex {
struct throw_exception_type_policy;
template <typename T, typename E = Error, typename Policy = throw_exception_type_policy>
class expected;
} // namespace ex

// Tags selecting the variants of log and lippincott that do not post, or neither log nor post.
struct NoPost {};
struct NoLog {};

class Error : public std::runtime_error {
public:
    using Severity = proto::Error_Severity;
    static constexpr Severity kDefaultSeverity = proto::Error::SEV_ERROR;

    // Not set: no error.
    Error();
    Error(std::error_code const& code, std::string const& message,
          Severity severity = kDefaultSeverity,
          source_location where = source_location::current());
    // Also records the message as the detail "what"; never mirrors the code.
    Error(std::error_code const& code, std::string const& message, source_location where,
          Severity severity = kDefaultSeverity);
    explicit Error(std::system_error const& e, Severity severity = kDefaultSeverity,
                   source_location where = source_location::current());
    Error(std::errc condition, std::string const& message, Severity severity = kDefaultSeverity,
          source_location where = source_location::current());
    Error(proto::errc code, std::error_code const& systemCode, std::string const& message,
          Severity severity = kDefaultSeverity,
          source_location where = source_location::current());
    template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
    [[gnu::noinline]] Error(proto::errc code, Int systemValue, std::error_category const& systemCategory,
          std::string const& message, Severity severity = kDefaultSeverity,
          source_location where = source_location::current())
        : Error(Captured{}, BackTrace(1), make_error_code(code), message, severity) {
        m_systemCode = std::error_code(static_cast<int>(systemValue), systemCategory);
        setLocation(where);
    }
    // Wraps an inner Error under a new code: the inner code becomes the system code, the
    // inner details, trace and severity carry over, and the wrapper gets an id of its own.
    Error(Error const& inner, proto::errc code, source_location where = source_location::current(),
          std::string const& message = {});
    explicit Error(std::filesystem::filesystem_error const& e,
                   Severity severity = kDefaultSeverity,
                   source_location where = source_location::current());

    // An error record received from another process. A record that cannot be translated (a
    // malformed id or system code) is logged and yields an error holding only its message.
    explicit Error(proto::Error const& message, source_location where = source_location::current());
    explicit Error(grpc::Status const& status, source_location where = source_location::current());
    Error(grpc::Status const& status, grpc::ClientContext& context,
          source_location where = source_location::current());

    Error(Error const&) = default;
    Error& operator=(Error const&) = default;
    ~Error() override = default;

    std::error_code const& code() const noexcept { return m_code; }
    std::error_code const& systemCode() const noexcept { return m_systemCode; }
    Details const& details() const noexcept { return m_details; }
    Details& details() noexcept { return m_details; }
    BackTrace const& backTrace() const noexcept { return m_backTrace; }
    UUID const& id() const noexcept { return m_id; }
    Severity severity() const noexcept { return m_severity; }

    // A failure captured as UNKNOWN (0 in the errors.proto category) must not pass for success.
    explicit operator bool() const noexcept {
        return m_code.value() != 0 || m_systemCode.value() != 0 ||
               &m_code.category() == &proto::errorCategory();
    }

    // Both codes become 0 in the system category; everything else stays.
    void clear() noexcept;
    // Adds "source_location_N" with the smallest free N; a line of 0 adds nothing.
    void setLocation(source_location where);
    void setSeverity(Severity severity) noexcept { m_severity = severity; }

    // Whether the failed operation may be tried again.
    virtual bool retryable() const;

    // Posts a serious, non-retryable error to the error poster, then logs it.
    Error const& log(std::string const& message) const;
    Error const& log(NoPost, std::string const& message) const;

    nlohmann::json to_json() const;
    // A malformed object yields BAD_PARAMETER "Invalid JSON error" with the input as "json".
    static Error from_json(nlohmann::json const& j);

    operator proto::Error() const;
    operator grpc::Status() const;

    // Lets an operation returning a result of any type fail by returning an Error.
    template <typename T, typename E, typename Policy>
    operator ex::expected<T, E, Policy>() const;

private:
    struct Captured {};
    // Every public constructor captures its own trace and hands it in, so that the trace
    // begins at the code that made the Error.
    Error(Captured, BackTrace trace, std::error_code const& code, std::string const& message,
          Severity severity);
    // Takes over a received record; false, with nothing changed, when it cannot be translated.
    bool translate(proto::Error const& message, source_location where);
    // What is left of a record that could not be translated: its message only.
    void untranslatable(std::string const& raw);

    std::error_code m_code;
    std::error_code m_systemCode;
    Details m_details;
    BackTrace m_backTrace;
    UUID m_id;
    Severity m_severity;
};

// Raised by the agent's registration with the director, with a retry rule of its own.
class RegistrationError : public Error {
public:
    explicit RegistrationError(Error const& e) : Error(e) {}
    explicit RegistrationError(grpc::Status const& status);
    bool retryable() const override;
};

// The Error of the calling thread's errno (system category, mirrored into the system code).
Error lastError(std::string const& message, Error::Severity severity = Error::kDefaultSeverity,
                source_location where = source_location::current());
// An errors.proto code over the calling thread's errno as the system code.
Error lastError(proto::errc code, std::string const& message,
                Error::Severity severity = Error::kDefaultSeverity,
                source_location where = source_location::current());

// Receives the errors to report; empty unless the error-handling set-up installs one.
std::function<void(Error const&)>& errorPoster();

// Called inside a catch-all handler: turns the exception in flight into an Error, logs it and,
// when its severity is SEV_ERROR, posts it. Interruptible::Exception passes on unchanged.
Error lippincott(std::string const& message = {}, Details const& details = {});
Error lippincott(NoPost, std::string const& message = {}, Details const& details = {});
Error lippincott(NoLog, std::string const& message = {}, Details const& details = {});
// The capture itself: the Error and the text to log it with.
std::pair<Error, std::string> actualLippincott(std::string const& message,
                                               Details const& details);

// The compact JSON form; invalid UTF-8 is replaced rather than failing.
std::ostream& operator<<(std::ostream& os, Error const& e);

// This process's category for a name received from another; unknown names map to "unknown".
std::error_category const& category_from_string(std::string const& name);

} // namespace zorv
