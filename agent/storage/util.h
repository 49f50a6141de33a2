// Helpers of all repository file code: storage errors from failed file operations, empty
// marker files, and durable directory entries.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "os/errors/error.h"

namespace vfs {
class FileSystem;
}

namespace zorv::storage::util {

// A storage error over a failed file operation: GCS_FILE_LOST when the cause already is one,
// INSUFFICIENT_SPACE when the device is full, STORAGE_IO_ERROR otherwise. An empty message
// keeps the cause's.
Error error(Error const& cause, std::string const& message,
            Error::Severity severity = proto::Error::SEV_ERROR,
            source_location where = source_location::current());
Error error(std::error_code const& code, std::string const& message,
            Error::Severity severity = proto::Error::SEV_ERROR,
            source_location where = source_location::current());

// Creates an empty file or empties an existing one; the result is empty on success.
Error truncFile(vfs::FileSystem const& fileSystem, std::filesystem::path const& path);

// Makes the entries of a file's directory (or of the directory itself, when the path ends in
// a separator) durable. A failure is logged as a warning and returned; callers that only need
// best effort ignore it.
Error syncDirectory(vfs::FileSystem const& fileSystem, std::filesystem::path const& path);

}  // namespace zorv::storage::util
