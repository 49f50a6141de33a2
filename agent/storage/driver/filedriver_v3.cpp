#include "storage/driver/filedriver_v3.h"

#include <charconv>

#include "common/crypto/ciphersuite.h"
#include "os/log/log.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/hashio.h"
#include "storage/repository/rootguard.h"
#include "storage/util.h"
#include "storagebackend_v2.pb.h"
#include "vfs/google/bucketseam.h"
#include "vfs/local.h"

namespace zorv::storage::v3 {

namespace pb = proto::storagebackend;
using proto::storageencoding::Compression;

namespace {

constexpr std::int64_t kMaxSize = std::int64_t{1} << 30;

Error versionError(pb::StorageHeader const& header) {
    Error error(make_error_code(proto::errc::INCOMPATIBLE_STORAGE_VERSION), "", proto::Error::SEV_ERROR);
    error.details().add("version", static_cast<std::int64_t>(header.version()));
    return error;
}

Error propertyError(std::string const& message, std::string const& key, std::string const& value) {
    Error error(make_error_code(proto::errc::INCOMPATIBLE_STORAGE_VERSION), message, proto::Error::SEV_ERROR);
    error.details().key(key).value(value);
    return error;
}

std::optional<std::int64_t> toInt64(std::string const& text) {
    std::string_view view(text);
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc() || end != view.data() + view.size() || view.empty()) return std::nullopt;
    return value;
}

std::int64_t nextPowerOfTwo(std::int64_t value) {
    if (value <= 1) return 1;
    std::int64_t power = 1;
    while (power < value) power <<= 1;
    return power;
}

}  // namespace

ex::expected<std::optional<Header>> loadV3Header(vfs::FileSystem const& fileSystem, StoragePaths const& paths) {
    auto loaded = fileSystem.isCloud() ? loadFixedHeader(fileSystem, paths.header())
                                       : loadVersionedHeader(fileSystem, paths.root());
    if (!loaded || !*loaded) return loaded;
    auto const& header = (*loaded)->header;
    if (header.version() != pb::StorageHeader::VER_3) return versionError(header);
    auto valid = validateProperties(header);
    if (!valid) return valid.error();
    return loaded;
}

ex::expected<Header> loadExistingV3Header(vfs::FileSystem const& fileSystem, StoragePaths const& paths) {
    auto loaded = loadV3Header(fileSystem, paths);
    if (!loaded) return loaded.error();
    if (!*loaded) {
        Error error(make_error_code(proto::errc::STORAGE_NODE_NOT_FOUND), "", proto::Error::SEV_ERROR);
        error.details().path(paths.root());
        return error;
    }
    return std::move(**loaded);
}

ex::expected<vfs::FileSystem> unpackRedirectProperty(std::string const& target, vfs::FileSystem const& fileSystem) {
    try {
        if (target.starts_with("/")) return vfs::local::filesystem();
        if (target.starts_with("gs://")) return vfs::google::bucketseam::open(target.substr(5), fileSystem);
        return vfs::google::bucketseam::open(target, fileSystem);
    } catch (...) {
        return lippincott();
    }
}

std::string packRedirectProperty(std::string const& target) {
    if (target.starts_with("/") || target.starts_with("gs://")) return target;
    return "gs://" + target;
}

ex::expected<std::string> followRedirect(Header& header, vfs::FileSystem const& fileSystem, StoragePaths const& paths) {
    auto const& properties = header.header.properties();
    auto it = properties.find("redirect");
    if (it == properties.end()) return std::string();
    std::string value = it->second;
    auto target = unpackRedirectProperty(value, fileSystem);
    if (!target) return target.error();
    auto loaded = loadExistingV3Header(*target, paths);
    if (!loaded) return loaded.error();
    header = std::move(*loaded);
    return value;
}

ex::expected<UUID> createRedirectHeader(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                                        std::string const& target) {
    Header header;
    header.header.set_version(pb::StorageHeader::VER_3);
    auto id = UUID::random();
    *header.header.mutable_id() = id;
    header.generation = -1;
    (*header.header.mutable_properties())["redirect"] = packRedirectProperty(target);
    auto saved = saveHeader(header, fileSystem, paths);
    if (!saved) return saved.error();
    return id;
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> openOrCreateHeader(
    Header& header, encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
    Presets presets, vfs::FileSystem const& fileSystem, StoragePaths const& paths, std::string& target) {
    vfs::FileSystem working = fileSystem;
    std::optional<UUID> storageId;
    if (!target.empty()) {
        auto rootHeader = loadV3Header(working, paths);
        if (!rootHeader) return rootHeader.error();
        if (*rootHeader && !(*rootHeader)->header.properties().contains("redirect")) {
            // The root already holds a repository of its own: a redirect asked for now would
            // give it a second header with fresh keys, so the request is ignored.
            target.clear();
        } else {
            auto targetFs = unpackRedirectProperty(target, working);
            if (!targetFs) return targetFs.error();
            if (*rootHeader) {
                auto& existing = **rootHeader;
                if (existing.header.id().value().empty()) {
                    *existing.header.mutable_id() = UUID::random();
                    auto saved = saveHeader(existing, working, paths);
                    if (!saved) return saved.error();
                }
                storageId = UUID(existing.header.id());
            } else {
                auto created = createRedirectHeader(working, paths, target);
                if (!created) return created.error();
                storageId = *created;
            }
            working = *targetFs;
        }
    }
    auto loaded = loadV3Header(working, paths);
    if (!loaded) return loaded.error();
    if (*loaded) {
        header = std::move(**loaded);
        if (target.empty()) {
            storageId = UUID(header.header.id());
            auto followed = followRedirect(header, working, paths);
            if (!followed) return followed.error();
            target = *followed;
        }
        *header.header.mutable_id() = *storageId;
        return openHeader(header.header, credentials);
    }
    header.header.set_version(pb::StorageHeader::VER_3);
    try {
        initPresets(header.header, presets);
        auto utils = initNewHeader(header, credentials, suite);
        if (!utils) return utils.error();
        auto saved = saveHeader(header, working, paths);
        if (!saved) return saved.error();
        // A redirected repository is known by the id of the header that redirects to it, as
        // every later open reports it; the new header keeps its own id on disk.
        if (storageId) *header.header.mutable_id() = *storageId;
        return utils;
    } catch (...) {
        return lippincott();
    }
}

FileStorageDriver::FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root,
                                     std::string redirect)
    : FileStorageDriverBase(fileSystem, root), m_redirect(std::move(redirect)) {}

// Removals handed off by pool threads and queued writes may still call into this driver:
// finish them while it is whole.
FileStorageDriver::~FileStorageDriver() {
    joinRemovals();
    stopPool();
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::provision(
    encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite, Presets presets) {
    // A root that holds repository data without a header never gets a fresh header: that
    // would give existing images new keys or hide a version-1 repository.
    auto guarded = refuseHeaderlessData(m_fs, m_paths);
    if (!guarded) return guarded.error();
    auto dirs = provisionDirs();
    if (!dirs) return dirs.error();
    Header header;
    header.generation = -1;
    std::string redirect = m_redirect;
    auto utils = openOrCreateHeader(header, credentials, suite, presets, m_fs, m_paths, redirect);
    if (!utils) return utils.error();
    auto loaded = loadProperties(header.header);
    if (!loaded) return loaded.error();
    m_redirect = redirect;
    m_cipherUtils = *utils;
    if (m_objectStore && !m_fs.isCloud()) {
        for (int prefix = 0; prefix < 256; ++prefix) {
            auto dir = m_paths.objectDir(static_cast<std::uint8_t>(prefix));
            Error error;
            m_fs.createDirectory(dir, error);
            if (error) {
                Error failure = util::error(error, "Failed to create directory.");
                failure.details().path(dir);
                return failure;
            }
        }
    }
    // The top directories (and the object fan-out) are created once, here; a power loss must
    // not take them from under the first image.
    util::DirtyDirectories dirty(m_fs);
    dirty.add(m_objectStore ? m_paths.object() : m_paths.image(), true);
    if (Error error = dirty.sync()) return util::error(error, "Failed to create directory.");
    return m_cipherUtils;
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::open(
    encryption::AtRestCredentials const& credentials) {
    auto header = loadExistingV3Header(m_fs, m_paths);
    if (!header) return header.error();
    UUID storageId(header->header.id());
    auto followed = followRedirect(*header, m_fs, m_paths);
    if (!followed) return followed.error();
    *header->header.mutable_id() = storageId;
    auto utils = openHeader(header->header, credentials);
    if (!utils) return utils.error();
    auto loaded = loadProperties(header->header);
    if (!loaded) return loaded.error();
    m_redirect = *followed;
    m_cipherUtils = *utils;
    auto dirs = provisionDirs();
    if (!dirs) dirs.error().log(NoPost{}, "Failed to provision storage directories");
    return m_cipherUtils;
}

ex::expected<void> FileStorageDriver::loadProperties(pb::StorageHeader const& header) {
    // Settings are applied only once every property converted, so a bad header leaves the
    // driver as it was.
    std::int32_t blockSize = m_blockSize;
    std::int64_t objectSize = m_objectSize;
    std::int64_t chunkSize = m_chunkSize;
    bool objectStore = m_objectStore;
    bool refFiles = m_refFiles;
    bool asyncDelete = m_asyncDelete;
    Compression compression = m_compression;
    for (auto const& [key, value] : header.properties()) {
        if (key == "block" || key == "object") {
            auto number = toInt64(value);
            if (!number || *number > kMaxSize) return propertyError("Unsupported value for property", key, value);
            auto rounded = nextPowerOfTwo(*number);
            if (key == "block") {
                blockSize = static_cast<std::int32_t>(rounded);
            } else {
                objectSize = rounded;
            }
        } else if (key == "chunk") {
            if (value == "object") {
                objectStore = true;
                chunkSize = 0;
            } else {
                auto number = toInt64(value);
                if (!number) return propertyError("Unsupported value for property", key, value);
                objectStore = false;
                chunkSize = *number == 0 ? INT64_MAX : *number;
            }
        } else if (key == "compression") {
            if (value == "off") {
                compression = proto::storageencoding::COMPRESS_OFF;
            } else if (value == "lz4") {
                compression = proto::storageencoding::COMPRESS_LZ4;
            } else if (value == "zlib") {
                compression = proto::storageencoding::COMPRESS_ZLIB;
            } else if (value == "zstd" || value == "on") {
                compression = defaultCompression();
            } else {
                return propertyError("Unsupported compression type", key, value);
            }
        } else if (key == "refs") {
            if (value == "file" && m_fs.isCloud()) {
                return propertyError("Unsupported property on non-local storage", key, value);
            }
            refFiles = value == "file";
        } else if (key == "async-delete") {
            asyncDelete = value == "on";
        }
    }
    if (objectSize < blockSize || !objectStore) objectSize = blockSize;
    m_blockSize = blockSize;
    m_objectSize = objectSize;
    m_chunkSize = chunkSize;
    m_objectStore = objectStore;
    m_refFiles = refFiles;
    m_asyncDelete = asyncDelete;
    m_compression = compression;
    m_id = UUID(header.id());
    log::impl(6, false, "Loaded storage properties", "id", to_string(m_id), "version",
              static_cast<int>(header.version()), "block_size", m_blockSize, "object_size", m_objectSize,
              "chunk_size", m_chunkSize, "compression", static_cast<int>(m_compression), "object_store",
              m_objectStore ? 1 : 0, "ref_files", m_refFiles ? 1 : 0);
    return {};
}

ex::expected<std::optional<Header>> FileStorageDriver::loadHeader() const {
    auto loaded = loadV3Header(m_fs, m_paths);
    if (!loaded || !*loaded) return loaded;
    auto followed = followRedirect(**loaded, m_fs, m_paths);
    if (!followed) return followed.error();
    return loaded;
}

ex::expected<void> FileStorageDriver::saveHeader(Header const& header) {
    if (m_redirect.empty()) return storage::saveHeader(header, m_fs, m_paths);
    auto target = unpackRedirectProperty(m_redirect, m_fs);
    if (!target) return target.error();
    return storage::saveHeader(header, *target, m_paths);
}

ex::expected<void> FileStorageDriver::setCompression(Compression compression) {
    if (compression == proto::storageencoding::COMPRESS_UNSPECIFIED) return {};
    std::lock_guard lock(m_headerMutex);
    // A load-change-save of the header, like a credential change: another process's change in
    // between would be overwritten.
    auto fileLock = lockHeaderFile();
    if (!fileLock) return fileLock.error();
    auto header = loadExistingV3Header(m_fs, m_paths);
    if (!header) return header.error();
    auto followed = followRedirect(*header, m_fs, m_paths);
    if (!followed) return followed.error();
    std::string text;
    Compression setting = compression;
    switch (compression) {
    case proto::storageencoding::COMPRESS_OFF: text = "off"; break;
    case proto::storageencoding::COMPRESS_LZ4: text = "lz4"; break;
    case proto::storageencoding::COMPRESS_ZLIB: text = "zlib"; break;
    case proto::storageencoding::COMPRESS_ON:
        text = "on";
        setting = defaultCompression();
        break;
    case proto::storageencoding::COMPRESS_ZSTD: text = "zstd"; break;
    default: return {};
    }
    auto& properties = *header->header.mutable_properties();
    auto it = properties.find(Property::compression);
    if (it != properties.end() && it->second == text) return {};
    log::impl(6, false, "Changing default compression", "id", header->header.id().value(), "compression", text);
    properties[Property::compression] = text;
    auto saved = saveHeader(*header);
    if (!saved) return saved;
    m_compression = setting;
    return {};
}

ex::expected<crypt::SymmetricKey> FileStorageDriver::metaKey(UUID const& imageId) {
    pb::v2::Image record;
    vfs::FileSystem fileSystem = m_fs;
    auto loaded = loadImageMeta(record, fileSystem, m_paths.imageMeta(imageId));
    if (!loaded) return loaded.error();
    std::string const& wrapped = record.cipher().meta_key();
    auto key = m_cipherUtils->metaKeyUnwrap(wrapped);
    if (!key) return key.error();
    return crypt::SymmetricKey{std::move(*key), wrapped};
}

std::unique_ptr<HashIO> FileStorageDriver::createHashIO(std::string_view key, std::filesystem::path const& path) {
    int entrySize = m_objectStore ? (m_asyncDelete ? 60 : 52) : 32;
    int smallest = m_objectStore ? 52 : 32;
    auto suite = encryption::CipherSuite::createCipherSuite(m_cipherUtils->suite(), 65536);
    return std::make_unique<HashIO>(HashIO::Version::V3, m_fs, path, entrySize, suite, key, smallest);
}

}  // namespace zorv::storage::v3
