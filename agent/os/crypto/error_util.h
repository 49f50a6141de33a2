#pragma once

// Error construction shared by the crypto code: errors.proto codes with details, and errors
// taken from the calling thread's OpenSSL queue.

#include <string>
#include <system_error>

#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/errors/library_errors.h"

namespace zorv::crypt::detail {

inline Error fail(proto::errc code, std::string const& message, Details const& details = {},
                  source_location where = ZORV_HERE) {
    Error error(code, std::error_code(), message, proto::Error::SEV_ERROR, where);
    error.details() += details;
    return error;
}

// Must run on the thread of the failed call, before any other OpenSSL call on it.
inline Error sslError(std::string const& message, source_location where = ZORV_HERE) {
    return ::zorv::openssl::lastError(message, proto::Error::SEV_ERROR, where);
}

}  // namespace zorv::crypt::detail
