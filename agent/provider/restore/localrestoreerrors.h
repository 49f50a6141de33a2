#pragma once

// The errors of a local restore: each carries the job's id, and a failed write its device.

#include <string>
#include <system_error>

#include "os/errors/error.h"
#include "os/uuid.h"

namespace zorv::localrestore {

constexpr auto kError = proto::Error::SEV_ERROR;

inline Error jobError(proto::errc code, std::string const& message, UUID const& jobId,
                      source_location where = source_location::current()) {
    Error e(proto::make_error_code(code), message, kError, where);
    e.details().jobId(jobId);
    return e;
}

inline Error writeError(int err, std::string const& message, UUID const& jobId, std::string const& path,
                        source_location where = source_location::current()) {
    Error e(proto::errors::UNABLE_TO_WRITE_TO_DISK_DEVICE, err, std::system_category(), message,
            kError, where);
    e.details().jobId(jobId).path(path);
    return e;
}

} // namespace zorv::localrestore
