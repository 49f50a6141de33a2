// Helpers of all repository file code: storage errors from failed file operations, empty
// marker files, and durable directory entries.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "os/errors/error.h"

namespace vfs {
class FileSystem;
}

namespace zorv::storage::util {

// A storage error over a failed file operation: GCS_FILE_LOST when the cause already is one,
// INSUFFICIENT_SPACE when the device is full (the cause's code or its system code is ENOSPC),
// STORAGE_IO_ERROR otherwise. An empty message keeps the cause's.
Error error(Error const& cause, std::string const& message,
            Error::Severity severity = proto::Error::SEV_ERROR,
            source_location where = source_location::current());
Error error(std::error_code const& code, std::string const& message,
            Error::Severity severity = proto::Error::SEV_ERROR,
            source_location where = source_location::current());

// The out-parameter of the file calls made for each block. A default-constructed Error captures
// the thread's back trace and draws an id, which costs more than reading a block from the page
// cache, so each thread reuses one: the file calls clear it before use and assign a whole Error
// on failure. A nested use on the same thread gets an Error of its own.
class CallError {
public:
    CallError();
    ~CallError();
    CallError(CallError const&) = delete;
    CallError& operator=(CallError const&) = delete;

    Error& get() noexcept { return m_own ? *m_own : *m_shared; }
    // What a failed call reports: the call's error, or a fresh one when the call set none (a
    // reused Error still holds the details of the thread's last failure).
    Error cause() const { return *this ? (m_own ? *m_own : *m_shared) : Error(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_own ? *m_own : *m_shared); }

private:
    Error* m_shared = nullptr;
    std::optional<Error> m_own;
};

// Creates an empty file or empties an existing one; the result is empty on success.
Error truncFile(vfs::FileSystem const& fileSystem, std::filesystem::path const& path);

// Makes the entries of a file's directory (or of the directory itself, when the path ends in
// a separator) durable. A failure is logged as a warning and returned; callers that only need
// best effort ignore it.
Error syncDirectory(vfs::FileSystem const& fileSystem, std::filesystem::path const& path);

// The directories that one commit changed, each synced once when the commit ends, the deepest
// first, so that a child's entries are durable before the entry that names the child. Nothing
// is synced where the file system has no directories to sync.
class DirtyDirectories {
public:
    explicit DirtyDirectories(vfs::FileSystem const& fileSystem);

    // The directory itself; its parent too when the directory may be new.
    void add(std::filesystem::path const& directory, bool created = false);
    // The first failure stops the syncs and is returned (logged as syncDirectory does); the
    // directories not yet synced stay listed.
    Error sync();

private:
    std::shared_ptr<vfs::FileSystem> m_fileSystem;
    std::set<std::filesystem::path> m_directories;
};

}  // namespace zorv::storage::util
