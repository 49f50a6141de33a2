/*
 * Builds errors of one severity from generic conditions, protocol numbers and errno values. The
 * caller passes its own location, so that the error carries the place that failed and not this
 * helper's.
 */
#include "vfs/errors.h"

#include <cerrno>

namespace vfs::detail {

void notSupported(zorv::source_location location) {
    throw zorv::Error(std::errc::operation_not_supported, "", zorv::proto::Error::SEV_ERROR, location);
}

zorv::Error makeError(std::errc condition, std::string const& message, zorv::source_location location) {
    return zorv::Error(condition, message, zorv::proto::Error::SEV_ERROR, location);
}

zorv::Error makeProtoError(int code, std::string const& message, zorv::source_location location) {
    return zorv::Error(zorv::proto::make_error_code(static_cast<zorv::proto::errc>(code)), message,
                       zorv::proto::Error::SEV_ERROR, location);
}

zorv::Error systemError(int errnum, std::string const& message, zorv::source_location location) {
    return zorv::Error(std::error_code(errnum, std::system_category()), message, zorv::proto::Error::SEV_ERROR,
                       location);
}

// Call it before anything else that may overwrite errno.
zorv::Error lastError(std::string const& message, zorv::source_location location) {
    return zorv::lastError(message, zorv::proto::Error::SEV_ERROR, location);
}

// Needs an exception in flight, so call it from a catch block; when the cancellation passes
// through, the assignment never runs.
void capture(zorv::Error& error) { error = zorv::lippincott(zorv::NoLog{}, std::string(), zorv::Details()); }

}  // namespace vfs::detail
