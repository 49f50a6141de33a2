// A failed gRPC call carries its Error as the status details (a serialised zorv.proto.Error);
// a status without details becomes the GRPC_* code of its status code.

#include "os/errors/grpc_status.h"

#include <array>

#include "os/log/log.h"
#include "os/sockdiag.h"

namespace zorv {

namespace {
// Indexed by the numeric status code, 0 for OK up to 16 for UNAUTHENTICATED, so the entries must
// stay in the order of grpc::StatusCode.
constexpr std::array<char const*, 17> kStatusNames = {
    "OK",           "CANCELLED",          "UNKNOWN",           "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED", "NOT_FOUND",     "ALREADY_EXISTS",    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",    "OUT_OF_RANGE",
    "UNIMPLEMENTED", "INTERNAL",          "UNAVAILABLE",       "DATA_LOSS",
    "UNAUTHENTICATED"};
// A checked connection that was not made fails in gRPC as "ADDRESS: grpc_socket_mutator failed";
// the check knows why (another account's program there, nothing listening).
std::string whyNotConnected(std::string const& message) {
    auto const mark = message.find(": grpc_socket_mutator failed");
    if (mark == std::string::npos) return {};
    // The address nearest before the mark wins: rfind() gives the last place of each scheme, and
    // the larger offset is kept. From "ipv4:A; ipv6:B: grpc_socket_mutator failed" the part passed
    // on is "ipv6:B".
    std::size_t from = std::string::npos;
    for (char const* scheme : {"ipv4:", "ipv6:"}) {
        auto const at = message.rfind(scheme, mark);
        if (at != std::string::npos && (from == std::string::npos || at > from)) from = at;
    }
    if (from == std::string::npos) return {};
    auto const dialled = sockdiag::fromGrpcPeer(message.substr(from, mark - from));
    return dialled ? sockdiag::refusalFor(*dialled) : std::string();
}

// Falls back to gRPC's own text when the message is of another kind, has no readable address or
// the check gives no reason.
std::string shownMessage(std::string const& message) {
    auto why = whyNotConnected(message);
    return why.empty() ? message : why;
}
} // namespace

Error::operator grpc::Status() const {
    // The serialised record carries the whole Error; the status code set below is only a coarse
    // summary of it.
    proto::Error const message = *this;
    int const v = m_code.value();
    grpc::StatusCode status = grpc::StatusCode::UNKNOWN;
    // GRPC_* codes map by their offset from GRPC_OK, so GRPC_OK + 5 becomes NOT_FOUND. Values
    // outside that range, apart from the missing parameter, stay UNKNOWN.
    if (v == proto::errc::INVALID_OR_MISSING_PARAMETER)
        status = grpc::StatusCode::INVALID_ARGUMENT;
    else if (v >= proto::errc::GRPC_OK && v <= proto::errc::GRPC_UNAUTHENTICATED)
        status = static_cast<grpc::StatusCode>(v - proto::errc::GRPC_OK);
    return grpc::Status(status, what(), message.SerializeAsString());
}

Error::Error(grpc::Status const& status, source_location where)
    : Error(Captured{}, BackTrace(1), std::error_code(0, std::system_category()),
            shownMessage(status.error_message()), proto::Error::SEV_ERROR) {
    std::string const& bytes = status.error_details();
    int const statusCode = static_cast<int>(status.error_code());
    if (!bytes.empty()) {
        proto::Error message;
        bool translated = false;
        if (message.ParseFromString(bytes)) {
            // Has to precede translate(), which takes the text of what() from the record.
            if (!status.error_message().empty()) message.set_message(status.error_message());
            translated = translate(message, where);
        }
        if (!translated) {
            untranslatable(bytes);
            // Still a failure: fall back to the status code, as for a status without details.
            if (statusCode > 0 && statusCode < static_cast<int>(kStatusNames.size())) {
                m_code = proto::make_error_code(
                    static_cast<proto::errc>(proto::errc::GRPC_OK + statusCode));
                m_details["grpc_status_code"] = kStatusNames[static_cast<std::size_t>(statusCode)];
            }
        }
    } else {
        char const* name = "grpc::StatusCode name not found";
        if (statusCode >= 0 && statusCode < static_cast<int>(kStatusNames.size())) {
            m_code = proto::make_error_code(static_cast<proto::errc>(proto::errc::GRPC_OK + statusCode));
            setLocation(source_location::current());
            name = kStatusNames[static_cast<std::size_t>(statusCode)];
        }
        m_details["grpc_status_code"] = name;
        setLocation(where);
    }
    // Settled last because it depends on the final code. A retryable failure becomes a warning
    // even if the record said otherwise; a failure that is not retryable keeps the received
    // severity unless that was unspecified.
    if (statusCode == 0)
        m_severity = proto::Error::SEV_INFO;
    else if (Error::retryable())
        m_severity = proto::Error::SEV_WARNING;
    else if (m_severity == proto::Error::SEV_UNSPECIFIED)
        m_severity = proto::Error::SEV_ERROR;
}

Error::Error(grpc::Status const& status, grpc::ClientContext& context, source_location where)
    : Error(status, where) {
    // Added after the delegated constructor, since translate() replaces m_details as a whole and
    // would drop an earlier entry.
    m_details["debug_error_string"] = context.debug_error_string();
}

// The location is evaluated here, so the Error records this constructor and not its caller.
RegistrationError::RegistrationError(grpc::Status const& status)
    : Error(status, source_location::current()) {}

} // namespace zorv
