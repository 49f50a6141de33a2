/*
 * Wraps a libcurl result or an OpenSSL failure in an Error of the matching category. The curl code
 * is passed in, while the OpenSSL code is taken from the calling thread's queue.
 */
#include "os/errors/library_errors.h"

#include <openssl/err.h>

#include "os/errors/categories.h"

namespace zorv::curl {
Error makeError(CURLcode code, std::string const& message, Error::Severity severity,
                source_location where) {
    return Error(make_error_code(errc(static_cast<int>(code))), message, severity, where);
}
} // namespace zorv::curl

namespace zorv::openssl {
namespace {
// ERR_get_error() removes the entry it returns, so lastError() followed by lastErrorString() does
// not describe the same entry twice.
int takeError() { return static_cast<int>(ERR_get_error()); }
} // namespace

Error lastError(std::string const& message, Error::Severity severity, source_location where) {
    return Error(make_error_code(errc(takeError())), message, severity, where);
}

std::string lastErrorString() { return errorCategory().message(takeError()); }
} // namespace zorv::openssl
