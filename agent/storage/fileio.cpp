#include "storage/fileio.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "os/log/log.h"

namespace zorv::storage::detail {

namespace {

constexpr int kRenameAttempts = 16;
constexpr std::chrono::milliseconds kFirstRenamePause{10};

}  // namespace

Error serializeError(std::string const& name, std::filesystem::path const& path) {
    Error e(proto::errors::STORAGE_IO_ERROR, std::error_code(), fmt::format("Failed to serialize {}", name));
    e.details().path(path);
    return e;
}

Error parseError(std::string const& name, std::filesystem::path const& path) {
    Error e(proto::errors::DATA_CORRUPTION, std::error_code(), fmt::format("Failed to parse {}", name));
    e.details().path(path);
    return e;
}

ex::expected<void> writeRecordFile(std::string const& name, vfs::FileSystem const& fileSystem,
                                   std::filesystem::path const& path, std::int64_t openArg,
                                   std::string const& bytes, bool durable) {
    auto fail = [&](Error const& cause, std::string const& message) {
        Error e = util::error(cause, message);
        e.details().path(path);
        return e;
    };
    Error error;
    vfs::File file = fileSystem.open(path, error, vfs::Read | vfs::Write | vfs::Exclusive | vfs::Truncate, openArg);
    if (error) return fail(error, fmt::format("Failed to open {} for write", name));
    int written = file.write(0, vfs::WriteSpan(bytes.data(), bytes.size()), error);
    if (!error && written != static_cast<int>(bytes.size()))
        error = Error(std::errc::io_error, "Short write");
    if (error) {
        Error writeError = error;
        file.close(error);
        return fail(writeError, fmt::format("Failed to write {}", name));
    }
    if (durable) {
        file.sync(error, vfs::Sync::All);
        if (error) {
            Error syncError = error;
            file.close(error);
            return fail(syncError, fmt::format("Failed to write {}", name));
        }
    }
    file.close(error);
    if (error) return fail(error, fmt::format("Failed to close {}", name));
    return {};
}

bool surelyMissing(vfs::FileSystem const& fileSystem, std::filesystem::path const& path) {
    // A cloud store would pay a request for each check.
    if (!fileSystem.isLocal()) return false;
    // A missing path and one under a file (ENOTDIR) both have no type; only the first is missing.
    for (auto at = path;; at = at.parent_path()) {
        Error error;
        auto const type = fileSystem.type(at, error);
        if (error) return false;
        if (type != vfs::FileType::not_found) return at != path && type == vfs::FileType::directory;
        if (!at.has_relative_path()) return false;
    }
}

ex::expected<RecordFile> readRecordFile(std::string const& name, vfs::FileSystem const& fileSystem,
                                        std::filesystem::path const& path) {
    auto openFailed = [&](Error const& cause) {
        Error e = util::error(cause, fmt::format("Failed to open {} for read", name));
        e.details().path(path);
        return e;
    };
    // A record not there yet: a new image's or point's, a first reference.
    if (surelyMissing(fileSystem, path)) {
        Error missing(std::error_code(ENOENT, std::system_category()), "", proto::Error::SEV_ERROR);
        missing.details().path(path);
        return openFailed(missing);
    }
    Error error;
    vfs::File file = fileSystem.open(path, error, vfs::Read, -1);
    if (error) return openFailed(error);
    RecordFile record;
    record.bytes = file.read(error);
    if (error) {
        Error e = util::error(error, fmt::format("Failed to read {}", name));
        e.details().path(path);
        return e;
    }
    record.generation = file.generation();
    return record;
}

void removeQuietly(vfs::FileSystem const& fileSystem, std::filesystem::path const& path) {
    Error ignored;
    fileSystem.remove(path, ignored);
}

namespace {

// What a retry cannot mend: the target is a directory or under a file, the place is not ours
// to write, or the disk is full or read-only. Waiting would only hold the caller for minutes.
bool permanentRenameError(Error const& error) {
    for (auto const& code : {error.code(), error.systemCode()}) {
        if (&code.category() != &std::system_category() && &code.category() != &std::generic_category()) continue;
        switch (code.value()) {
        case EISDIR:
        case ENOTDIR:
        case ENOTEMPTY:
        case EEXIST:
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOSPC:
        case EDQUOT:
        case EXDEV:
        case ENAMETOOLONG:
        case ELOOP:
        case EINVAL:
            return true;
        default:
            break;
        }
    }
    return false;
}

}  // namespace

ex::expected<void> commitRecordFile(vfs::FileSystem const& fileSystem, std::filesystem::path const& temp,
                                    std::filesystem::path const& path) {
    Error error;
    auto pause = kFirstRenamePause;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        fileSystem.rename(temp, path, error);
        if (!error) {
            if (attempt > 1) log::impl(4, false, "Proto rename succeeded after retry", "temp_path", temp, "path", path);
            if (!fileSystem.isLocal()) return {};
            // The rename is the commit: it has to survive a crash like the bytes do.
            Error synced = util::syncDirectory(fileSystem, path);
            if (synced) {
                Error e = util::error(synced, "Proto save error");
                e.details().path(path);
                return e;
            }
            return {};
        }
        if (permanentRenameError(error)) break;
        log::impl(4, false, "Proto rename failed, retrying...", "temp_path", temp, "path", path, "ec", error);
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    log::impl(4, false, "Proto rename failed, no more retries", "temp_path", temp, "path", path, "ec", error);
    Error e = util::error(error, "Proto save error");
    removeQuietly(fileSystem, temp);
    e.details().path(temp);
    return e;
}

ex::expected<std::string> encipher(encryption::CipherSuitePtr const& suite, secure_string const& key,
                                   std::string& bytes) {
    if (!suite || !suite->supportsEncryption()) return std::string();
    auto const* data = reinterpret_cast<gsl::byte const*>(bytes.data());
    auto sealed = suite->encrypt(key, gsl::span<gsl::byte const>(data, bytes.size()));
    if (!sealed) return sealed.error();
    bytes = std::move(sealed->first);
    return std::move(sealed->second);
}

Error imageMetaError(Error const& failure) {
    if (failure.systemCode() == std::errc::no_such_file_or_directory ||
        failure.systemCode() == proto::make_error_code(proto::errors::OBJECT_NOT_FOUND)) {
        return Error(proto::errors::IMAGE_NOT_FOUND, std::error_code(), std::string());
    }
    return failure;
}

}  // namespace zorv::storage::detail
