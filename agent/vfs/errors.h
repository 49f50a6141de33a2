// Error helpers shared by the file and file-system implementations.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "os/errors/error.h"

#define VFS_LOCATION(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::detail {

// The error of an operation that an implementation lacks: operation_not_supported, empty
// message, nothing logged.
[[noreturn]] void notSupported(zorv::source_location location);

// A generic-condition error of severity error.
zorv::Error makeError(std::errc condition, std::string const& message,
                      zorv::source_location location);

// An error with an errors.proto code (given by number, so that callers need not include the
// generated enumeration), severity error.
zorv::Error makeProtoError(int code, std::string const& message, zorv::source_location location);

// An error from an errno value in the system category, severity error.
zorv::Error systemError(int errnum, std::string const& message, zorv::source_location location);

// An error from the calling thread's errno, severity error.
zorv::Error lastError(std::string const& message, zorv::source_location location);

// Turns the exception in flight into the given error without logging; the cancellation of
// an interrupted operation passes through.
void capture(zorv::Error& error);

// The error out-parameter convention: clear, run, on failure store the error and return the
// failure value.
template <typename R, typename F>
R guard(zorv::Error& error, R failure, F&& f) {
    error.clear();
    try {
        return std::forward<F>(f)();
    } catch (...) {
        capture(error);
        return failure;
    }
}

template <typename F>
void guardVoid(zorv::Error& error, F&& f) {
    error.clear();
    try {
        std::forward<F>(f)();
    } catch (...) {
        capture(error);
    }
}

}  // namespace vfs::detail
