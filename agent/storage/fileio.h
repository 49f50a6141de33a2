// Persisted protobuf records: every record, extent map and header of a repository is written
// and read through these helpers, which turn file-system failures into storage errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <gsl/span>

#include "common/crypto/ciphersuite.h"
#include "common/proto/innerrecord.h"
#include "os/errors/expected.h"
#include "os/zallocator.h"
#include "storage/util.h"
#include "vfs/vfs.h"

namespace zorv::storage {

namespace detail {

// Writes bytes to the path at offset 0 with the flags read, write, create and truncate. When
// `durable` is set the file is flushed to stable storage before it is closed.
ex::expected<void> writeRecordFile(std::string const& name, vfs::FileSystem const& fileSystem,
                                   std::filesystem::path const& path, std::int64_t openArg,
                                   std::string const& bytes, bool durable);

struct RecordFile {
    std::string bytes;
    std::int64_t generation = 0;
};

// True when the path is not there and its nearest existing ancestor is a directory, so that
// opening or listing it can only fail with ENOENT; told by types on a local disk, where a
// failed open would throw and catch. False on other file systems, and whenever unsure.
bool surelyMissing(vfs::FileSystem const& fileSystem, std::filesystem::path const& path);

// The whole file, with the generation it was read at; a record not there yet fails with the
// error its open would give, without opening it.
ex::expected<RecordFile> readRecordFile(std::string const& name, vfs::FileSystem const& fileSystem,
                                        std::filesystem::path const& path);

Error serializeError(std::string const& name, std::filesystem::path const& path);
Error parseError(std::string const& name, std::filesystem::path const& path);

// Renames the temporary file into place with retries and makes the rename durable; removes
// the temporary file when it gives up. An error no retry can mend (the target a directory,
// no permission, a full or read-only disk) gives up at once.
ex::expected<void> commitRecordFile(vfs::FileSystem const& fileSystem, std::filesystem::path const& temp,
                                    std::filesystem::path const& path);
void removeQuietly(vfs::FileSystem const& fileSystem, std::filesystem::path const& path);

// Enciphers the bytes in place when the suite encrypts; the hash the reader must present,
// empty otherwise.
ex::expected<std::string> encipher(encryption::CipherSuitePtr const& suite, secure_string const& key,
                                   std::string& bytes);

template <typename T>
struct ExpectedValue;
template <typename T, typename E, typename P>
struct ExpectedValue<ex::expected<T, E, P>> {
    using type = T;
};

}  // namespace detail

// The one writer behind every persisted record: serialize, let the transform adjust the
// bytes (its value or error is the result), then write the file in place.
template <typename Message, typename Transform, typename... Args>
auto saveProtoToVfs(std::string const& name, Message const& message, vfs::FileSystem const& fileSystem,
                    std::filesystem::path const& path, std::int64_t openArg, Transform&& transform,
                    Args&&... args) -> std::invoke_result_t<Transform, std::string&, Args...> {
    using Result = std::invoke_result_t<Transform, std::string&, Args...>;
    std::string bytes;
    if (!message.SerializeToString(&bytes)) return Result(detail::serializeError(name, path));
    Result value = std::forward<Transform>(transform)(bytes, std::forward<Args>(args)...);
    if (!value) return value;
    // Local records are flushed, so that nothing committed later refers to a record that is
    // only in the page cache.
    auto written = detail::writeRecordFile(name, fileSystem, path, openArg, bytes, fileSystem.isLocal());
    if (!written) return Result(written.error());
    return value;
}

// Writes a record in place, enciphered when the suite encrypts; yields the hash to keep.
template <typename Message>
ex::expected<std::string> saveEncryptedProtoToVfs(std::string const& name, Message const& message,
                                                  vfs::FileSystem const& fileSystem,
                                                  std::filesystem::path const& path, std::int64_t openArg,
                                                  encryption::CipherSuitePtr const& suite,
                                                  secure_string const& key) {
    return saveProtoToVfs(name, message, fileSystem, path, openArg, [&](std::string& bytes) {
        return detail::encipher(suite, key, bytes);
    });
}

// The atomic writer of every persisted record: "NAME.tmp", renamed into place (flushed, and
// the rename made durable, on local disks); on cloud object stores, which replace objects
// whole, in place.
template <typename Message>
ex::expected<void> saveProtoToFile(Message const& message, vfs::FileSystem const& fileSystem,
                                   std::filesystem::path const& path, std::int64_t openArg,
                                   encryption::CipherSuitePtr const& suite, secure_string const& key) {
    bool cloud = fileSystem.isCloud();
    std::filesystem::path file = cloud ? path : std::filesystem::path(path.native() + ".tmp");
    std::string bytes;
    if (!message.SerializeToString(&bytes)) return detail::serializeError("metadata", file);
    auto hash = detail::encipher(suite, key, bytes);
    if (!hash) return hash.error();
    auto written = detail::writeRecordFile("metadata", fileSystem, file, openArg, bytes, fileSystem.isLocal());
    if (cloud) return written;
    if (!written) {
        detail::removeQuietly(fileSystem, file);
        return written;
    }
    return detail::commitRecordFile(fileSystem, file, path);
}

// Reads a whole record, lets the transform adjust the bytes, and parses them; yields the
// generation the file was read at, which a read-modify-write hands back to its save.
template <typename Message, typename Transform>
ex::expected<std::int64_t> loadProtoFromVfs(std::string const& name, Message& message,
                                            vfs::FileSystem const& fileSystem,
                                            std::filesystem::path const& path, Transform&& transform) {
    auto file = detail::readRecordFile(name, fileSystem, path);
    if (!file) return file.error();
    ex::expected<void> adjusted = std::forward<Transform>(transform)(file->bytes);
    if (!adjusted) return adjusted.error();
    if (!message.ParseFromString(file->bytes)) return detail::parseError(name, path);
    return file->generation;
}

template <typename Message>
ex::expected<std::int64_t> loadProtoFromFile(Message& message, vfs::FileSystem const& fileSystem,
                                             std::filesystem::path const& path) {
    return loadProtoFromVfs("metadata", message, fileSystem, path, [](std::string&) { return ex::expected<void>(); });
}

// Reads a record written by saveEncryptedProtoToVfs. The hash is waited for only when the
// suite encrypts; deciphered bytes carry the suite's padding, so they go through the inner
// record parser.
template <typename Message, typename HashFuture>
ex::expected<std::int64_t> loadEncryptedProtoFromVfs(Message& message, vfs::FileSystem const& fileSystem,
                                                     std::filesystem::path const& path,
                                                     encryption::CipherSuitePtr const& suite,
                                                     secure_string const& key, HashFuture&& hash) {
    auto file = detail::readRecordFile("metadata", fileSystem, path);
    if (!file) return file.error();
    if (!suite || !suite->supportsEncryption()) {
        if (!message.ParseFromString(file->bytes)) return detail::parseError("metadata", path);
        return file->generation;
    }
    try {
        std::string stored;
        if constexpr (std::is_same_v<std::decay_t<decltype(hash.get())>, std::string>) {
            stored = hash.get();
        } else {
            stored = hash.get().value();
        }
        auto const* data = reinterpret_cast<gsl::byte const*>(file->bytes.data());
        auto clear = suite->decrypt(key, gsl::span<gsl::byte const>(data, file->bytes.size()), stored);
        if (!clear) throw clear.error();
        proto::parseInnerRecord(*clear, message);
    } catch (...) {
        return lippincott();
    }
    return file->generation;
}

namespace detail {
// IMAGE_NOT_FOUND for a missing file, the failure itself otherwise.
Error imageMetaError(Error const& failure);
}  // namespace detail

// Loads an image record; a missing file is IMAGE_NOT_FOUND.
template <typename Message>
ex::expected<std::int64_t> loadImageMeta(Message& message, vfs::FileSystem const& fileSystem,
                                         std::filesystem::path const& path) {
    auto loaded = loadProtoFromFile(message, fileSystem, path);
    if (loaded) return loaded;
    return detail::imageMetaError(loaded.error());
}

}  // namespace zorv::storage
