/*
 * Builds errors, decides whether the failed operation may be retried, and sends errors to the
 * poster and the log. The constructors delegate to one private constructor that fills the fields;
 * their bodies then add the source location, details and system code where needed. Logging depends
 * on the retry decision: a serious error is posted only if retryable() denies a retry, and since
 * that call is virtual, RegistrationError changes what gets posted as well. The poster is one
 * process-wide function shared through errorPoster().
 */
#include "os/errors/error.h"

#include <cerrno>
#include <string_view>

#include "os/errors/categories.h"
#include "os/log/log.h"

namespace zorv {

namespace {

// The value 0 keeps this from making an Error count as set.
std::error_code notSet() noexcept { return {0, unknownErrorCategory()}; }

// Compares the category's address, so only system-category codes are repeated as the system code;
// a generic-category code such as one made from std::errc yields the "not set" code.
std::error_code mirrored(std::error_code const& code) noexcept {
    return &code.category() == &std::system_category() ? code : notSet();
}

bool is(std::error_code const& code, proto::errc e) noexcept {
    return code == proto::make_error_code(e);
}

bool contains(char const* what, char const* needle) {
    return std::string_view(what).find(needle) != std::string_view::npos;
}

} // namespace

// The system code starts as "not set" and the id is fresh, so a constructor that wants a system
// code must assign it in its body, after this one returns.
Error::Error(Captured, BackTrace trace, std::error_code const& code, std::string const& message,
             Severity severity)
    : std::runtime_error(message),
      m_code(code),
      m_systemCode(notSet()),
      m_backTrace(std::move(trace)),
      m_id(UUID::random()),
      m_severity(severity) {}

Error::Error()
    : Error(Captured{}, BackTrace(0), std::error_code(0, std::system_category()), std::string(),
            proto::Error::SEV_ERROR) {}

Error::Error(std::error_code const& code, std::string const& message, Severity severity,
             source_location where)
    : Error(Captured{}, BackTrace(1), code, message, severity) {
    m_systemCode = mirrored(code);
    setLocation(where);
}

// Chosen when the location comes before the severity: Error(code, text, where) lands here, while
// Error(code, text, severity) takes the overload that mirrors the code.
Error::Error(std::error_code const& code, std::string const& message, source_location where,
             Severity severity)
    : Error(Captured{}, BackTrace(1), code, message, severity) {
    setLocation(where);
    if (!message.empty()) m_details.what(message);
}

Error::Error(std::system_error const& e, Severity severity, source_location where)
    : Error(Captured{}, BackTrace(1), e.code(), e.what(), severity) {
    m_systemCode = mirrored(e.code());
    setLocation(where);
}

Error::Error(std::errc condition, std::string const& message, Severity severity,
             source_location where)
    : Error(Captured{}, BackTrace(1), std::make_error_code(condition), message, severity) {
    setLocation(where);
}

Error::Error(proto::errc code, std::error_code const& systemCode, std::string const& message,
             Severity severity, source_location where)
    : Error(Captured{}, BackTrace(1), make_error_code(code), message, severity) {
    setLocation(where);
    if (!message.empty()) m_details.what(message);
    m_systemCode = systemCode;
}

Error::Error(Error const& inner, proto::errc code, source_location where,
             std::string const& message)
    : Error(Captured{}, inner.m_backTrace, make_error_code(code),
            message.empty() ? std::string(inner.what()) : message, inner.m_severity) {
    // Only the inner primary code moves down a level; the inner error's own system code is not
    // kept in the wrapper.
    m_systemCode = inner.m_code;
    m_details = inner.m_details;
    // Must follow the copy of the details, which would otherwise overwrite the new entry. An inner
    // error holding "source_location_1" gives the wrapper "source_location_2", so the numbers run
    // from the innermost place outwards.
    setLocation(where);
}

Error::Error(std::filesystem::filesystem_error const& e, Severity severity,
             source_location where)
    : Error(Captured{}, BackTrace(1), e.code(), e.what(), severity) {
    setLocation(where);
    if (!std::string_view(e.what()).empty()) m_details.what(e.what());
    auto const& p1 = e.path1().native();
    auto const& p2 = e.path2().native();
    // Two paths are stored as "path1" and "path2"; a lone one goes under "path", whichever
    // position it held in the exception.
    if (!p1.empty() && !p2.empty()) {
        m_details.path1(e.path1());
        m_details.path2(e.path2());
    } else if (!p1.empty()) {
        m_details.path(e.path1());
    } else if (!p2.empty()) {
        m_details.path(e.path2());
    }
}

void Error::clear() noexcept {
    // The category has to change along with the value: a code left in the errors.proto category
    // would still count as set even at 0.
    m_code = std::error_code(0, std::system_category());
    m_systemCode = std::error_code(0, std::system_category());
}

void Error::setLocation(source_location where) {
    if (where.line == 0) return;
    std::string key;
    for (unsigned n = 1;; ++n) {
        key = "source_location_" + std::to_string(n);
        if (!m_details.has(key)) break;
    }
    m_details[key] = std::string(where.file ? where.file : "") + ':' + std::to_string(where.line);
}

bool Error::retryable() const {
    int const v = m_code.value();
    if (v == EAGAIN || v == EINTR || v == ETIMEDOUT) return true;
    if (m_code == getaddrinfo::make_error_code(getaddrinfo::errc(-3))) return true;
    if (m_code == http::make_error_code(http::errc(503))) return true;
    for (auto e : {proto::errc::CONNECTION_LOST_RETRY, proto::errc::GRPC_DEADLINE_EXCEEDED,
                   proto::errc::GRPC_UNAVAILABLE, proto::errc::GRPC_CANCELLED,
                   proto::errc::RETRY_LATER}) {
        if (is(m_code, e)) return true;
    }
    // These two gRPC codes are too broad to retry on their own, so the message text decides. The
    // match is case-sensitive and depends on what() still holding the gRPC wording.
    if (is(m_code, proto::errc::GRPC_UNKNOWN) && contains(what(), "Stream removed"))
        return true;
    if (is(m_code, proto::errc::GRPC_INTERNAL) &&
        (contains(what(), "keepalive watchdog timeout") ||
         contains(what(), "RST_STREAM")))
        return true;
    // Comparing with std::errc asks the code's category for its portable condition, so codes of
    // other categories that map to these conditions also count.
    if (m_code == std::errc::interrupted) return true;
    if (m_code == std::errc::resource_unavailable_try_again) return true;
    return false;
}

// Reverses the base rule: whatever is not listed is retried. Copying a RegistrationError into a
// plain Error loses this override and brings the base rule back.
bool RegistrationError::retryable() const {
    // Errors that no retry can cure: the registration itself was refused or misconfigured.
    for (auto e : {proto::errc::CSR_FAILURE, proto::errc::DIRECTOR_TRUST_ERROR,
                   proto::errc::BAD_PARAMETER, proto::errc::UNKNOWN_SITE_REGISTRATION_ID,
                   proto::errc::SITE_REGISTRATION_REQUIRED, proto::errc::INVALID_UUID_CONVERSION,
                   proto::errc::MISSING_CONFIG_OPTION}) {
        if (is(code(), e)) return false;
    }
    return true;
}

Error lastError(std::string const& message, Error::Severity severity, source_location where) {
    // Read before the Error is built, since allocation and trace capture on the way could
    // overwrite errno.
    int const err = errno;
    return Error(std::error_code(err, std::system_category()), message, severity, where);
}

Error lastError(proto::errc code, std::string const& message, Error::Severity severity,
                source_location where) {
    int const err = errno;
    return Error(code, err, std::system_category(), message, severity, where);
}

std::function<void(Error const&)>& errorPoster() {
    static std::function<void(Error const&)> poster;
    // Returned by reference so that a poster is installed by assigning to the result.
    return poster;
}

Error const& Error::log(std::string const& message) const {
    if (m_severity == proto::Error::SEV_ERROR && !retryable() &&
        !is(m_code, proto::errc::GRPC_UNKNOWN)) {
        // The call runs on a copy, so a poster that replaces the installed function does not
        // destroy the one being executed. An empty function means nobody is listening, and the
        // error is only logged.
        auto poster = errorPoster();
        if (poster) poster(*this);
    }
    return log(NoPost{}, message);
}

Error const& Error::log(NoPost, std::string const& message) const {
    // The level number falls as the severity rises, from 6 for info to 3 for an error; a severity
    // outside the three known ones is still logged, at 7.
    switch (m_severity) {
    case proto::Error::SEV_INFO: log::impl(6, false, message, "info", *this); break;
    case proto::Error::SEV_WARNING: log::impl(4, false, message, "warning", *this); break;
    case proto::Error::SEV_ERROR: log::impl(3, false, message, "error", *this); break;
    default: log::impl(7, false, message, "unknown", *this); break;
    }
    return *this;
}

} // namespace zorv
