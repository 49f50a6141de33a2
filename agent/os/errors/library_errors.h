#pragma once

// Errors from the current libcurl or OpenSSL failure.

#include <curl/curl.h>

#include "os/errors/error.h"

namespace zorv::curl {
Error makeError(CURLcode code, std::string const& message,
                Error::Severity severity = Error::kDefaultSeverity,
                source_location where = source_location::current());
} // namespace zorv::curl

namespace zorv::openssl {
// Takes the earliest code off the calling thread's OpenSSL error queue (0 when it is empty),
// so call it on the failing thread before any other OpenSSL call.
Error lastError(std::string const& message, Error::Severity severity = Error::kDefaultSeverity,
                source_location where = source_location::current());
std::string lastErrorString();
} // namespace zorv::openssl
