#include "storage/repository/filedriver_v2.h"

#include "common/crypto/ciphersuite.h"

#include "os/log/log.h"
#include "storage/driver/innerrecords.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/hashio.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage::v2 {

namespace pb = proto::storagebackend;

ex::expected<std::optional<Header>> loadV2Header(vfs::FileSystem const& fileSystem, StoragePaths const& paths) {
    auto loaded = loadVersionedHeader(fileSystem, paths.root());
    if (!loaded || !*loaded) return loaded;
    auto const& header = (*loaded)->header;
    if (header.version() != pb::StorageHeader::VER_2) {
        Error error(proto::make_error_code(proto::errc::INCOMPATIBLE_STORAGE_VERSION), "", proto::Error::SEV_ERROR);
        error.details().add("version", static_cast<std::int64_t>(header.version()));
        return error;
    }
    return loaded;
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> openOrCreateHeader(
    Header& header, encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
    vfs::FileSystem const& fileSystem, StoragePaths const& paths) {
    auto loaded = loadV2Header(fileSystem, paths);
    if (!loaded) return loaded.error();
    if (*loaded) {
        header = std::move(**loaded);
        return openHeader(header.header, credentials);
    }
    try {
        header.header.set_version(pb::StorageHeader::VER_2);
        auto utils = initNewHeader(header, credentials, suite);
        if (!utils) return utils.error();
        auto saved = saveHeader(header, fileSystem, paths);
        if (!saved) return saved.error();
        return utils;
    } catch (...) {
        return lippincott(NoLog{});
    }
}

FileStorageDriver::FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root)
    : FileStorageDriverBase(fileSystem, root) {}

// Removals handed off by pool threads and queued writes may still call into this driver:
// finish them while it is whole.
FileStorageDriver::~FileStorageDriver() {
    joinRemovals();
    stopPool();
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::provision(
    encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite, Presets) {
    auto dirs = provisionDirs();
    if (!dirs) return dirs.error();
    Header header;
    header.generation = -1;
    auto utils = openOrCreateHeader(header, credentials, suite, m_fs, m_paths);
    if (!utils) return utils.error();
    m_cipherUtils = *utils;
    m_id = UUID(header.header.id());
    log::impl(6, false, "Provisioned storage", "id", to_string(m_id), "version",
              static_cast<int>(header.header.version()), "block_size", m_blockSize);
    return m_cipherUtils;
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::open(
    encryption::AtRestCredentials const& credentials) {
    auto loaded = loadV2Header(m_fs, m_paths);
    if (!loaded) return loaded.error();
    if (!*loaded) {
        Error error(proto::make_error_code(proto::errc::STORAGE_NODE_NOT_FOUND), "", proto::Error::SEV_ERROR);
        error.details().path(m_paths.root());
        return error;
    }
    auto utils = openHeader((*loaded)->header, credentials);
    if (!utils) return utils.error();
    m_cipherUtils = *utils;
    m_id = UUID((*loaded)->header.id());
    // Also records the root's device for the health check.
    auto dirs = provisionDirs();
    if (!dirs) dirs.error().log(NoPost{}, "Failed to provision storage directories");
    return m_cipherUtils;
}

ex::expected<std::optional<Header>> FileStorageDriver::loadHeader() const { return loadV2Header(m_fs, m_paths); }

ex::expected<void> FileStorageDriver::saveHeader(Header const& header) {
    return storage::saveHeader(header, m_fs, m_paths);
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

std::unique_ptr<HashIO> FileStorageDriver::createHashIO(std::string_view, std::filesystem::path const& path) {
    auto suite = m_cipherUtils->cipherSuite();
    int entrySize = suite ? suite->hashSize() : 0;
    return std::make_unique<HashIO>(HashIO::Version::V1, m_fs, path, entrySize, nullptr, std::string_view{});
}

ex::expected<std::string> FileStorageDriver::saveExtents(Image const& image) const {
    pb::v2::ExtentMap map;
    // Format 2 keeps the data keys in clear; the map itself is enciphered when the suite
    // enciphers.
    for (auto const& key : image.extentKeys()) map.add_data_encryption_keys(std::string(key.key.begin(), key.key.end()));
    for (auto const& [interval, locator] : image.extents()) {
        map.add_offsets(boost::icl::first(interval));
        map.add_lengths(boost::icl::length(interval));
        map.add_file_deltas(locator.fileDelta);
        map.add_key_indexes(locator.keyIndex.value_or(0));
    }
    auto hash = saveEncryptedProtoToVfs("extents", map, m_fs, deltaExtentsPath(image), -1, image.cipherSuite(),
                                        image.info().metaKey.key);
    if (!hash) return hash.error();
    // Written after the map, so the record never names a hash the map does not have yet.
    pb::v2::ImageDep dep;
    dep.mutable_cipher()->set_extent_hash(*hash);
    auto saved = saveProtoToFile(dep, m_fs, deltaMetaPath(image), -1, nullptr, {});
    if (!saved) return saved.error();
    return *hash;
}

ex::expected<ImageExtents> FileStorageDriver::extents(encryption::CipherSuitePtr const& suite,
                                                      ImageInfo const& info) const {
    // Format 2 keeps the data keys in clear inside the enciphered map.
    return loadExtentMap(suite, info, [](std::string const& stored) {
        return crypt::SymmetricKey{secure_string(stored.begin(), stored.end()), stored};
    });
}

ex::expected<ImageInfo> FileStorageDriver::image(UUID const& imageId, ImageRefs const& refs) const {
    vfs::FileSystem fileSystem = m_fs;
    pb::v2::Image record;
    auto path = m_paths.imageMeta(imageId);
    auto loaded = loadImageMeta(record, fileSystem, path);
    if (!loaded) return loaded.error();

    // Format 2 has no object size of its own: one block per object.
    auto made = infoFromRecord(imageId, record, refs);
    if (!made) return made.error();
    ImageInfo info = std::move(*made);
    info.imageKey.wrapped = record.cipher().image_key();
    info.metaKey.wrapped = record.cipher().meta_key();

    // Format 2 keeps the data keys of its extent maps in clear under the image's own key, so
    // an image whose data key does not unwrap cannot be read.
    auto dataKey = m_cipherUtils->dataKeyUnwrap(info.imageKey.wrapped);
    if (!dataKey) return dataKey.error();
    info.imageKey.key = std::move(*dataKey);
    auto metaKey = m_cipherUtils->metaKeyUnwrap(info.metaKey.wrapped);
    if (!metaKey) return metaKey.error();
    info.metaKey.key = std::move(*metaKey);

    auto deciphered = m_cipherUtils->decryptInner(record, info.metaKey.key);
    if (!deciphered) return deciphered.error();
    auto inner = innerRecord(record);
    if (!inner) {
        Error error = inner.error();
        error.details().path(path).imageId(imageId);
        return error;
    }
    info.attributes = inner->attributes();
    return info;
}

ex::expected<void> FileStorageDriver::saveImage(ImageInfo const& info) const {
    pb::v2::Image record;
    *record.mutable_id() = info.id;
    *record.mutable_volume_id() = info.volumeId;
    record.set_generation(info.generation);
    record.set_size(info.size);
    record.set_block_size(info.blockSize);
    record.mutable_cipher()->set_image_key(info.imageKey.wrapped);
    record.mutable_cipher()->set_meta_key(info.metaKey.wrapped);

    // The attributes field is always set, so the inner record is never empty.
    pb::v2::Image::InnerData inner;
    *inner.mutable_attributes() = info.attributes;
    if (!inner.SerializeToString(record.mutable_inner_data())) {
        Error error(proto::make_error_code(proto::errc::DATA_CORRUPTION), "Failed to serialize image record",
                    proto::Error::SEV_ERROR);
        error.details().imageId(info.id);
        return error;
    }
    auto enciphered = m_cipherUtils->encryptInner(record, info.metaKey.key);
    if (!enciphered) return enciphered.error();
    if (info.foreignVolume) *record.mutable_foreign_volume() = *info.foreignVolume;
    vfs::FileSystem fileSystem = m_fs;
    return saveProtoToFile(record, fileSystem, m_paths.imageMeta(info.id), -1, nullptr, {});
}

void FileStorageDriver::resolveParentInner(UUID const& imageId, UUID const& candidate,
                                           ResolveParentContext& context) const {
    vfs::FileSystem fileSystem = m_fs;
    // Without its delta record the delta on this candidate is unfinished, so the candidate is
    // no parent yet.
    pb::v2::ImageDep dep;
    if (!loadProtoFromFile(dep, fileSystem, m_paths.imageDepMeta(imageId, candidate))) return;
    pb::v2::Image record;
    if (!loadImageMeta(record, fileSystem, m_paths.imageMeta(candidate))) return;
    if (!context.parent || record.generation() < context.generation) {
        context.parent = candidate;
        context.generation = record.generation();
    }
}

fixedslots::Layout FileStorageDriver::layout() const {
    auto suite = m_cipherUtils ? m_cipherUtils->cipherSuite() : nullptr;
    return {m_blockSize, m_chunkSize, suite ? suite->hashSize() : 0};
}

ex::expected<BlockIndirect> FileStorageDriver::saveBlock(Image& image, Object::Block const& block) {
    return fixedslots::saveBlock(image, block, layout(), true);
}

ex::expected<std::int64_t> FileStorageDriver::saveBlockIndirect(Image& image, BlockIndirect const& entry) {
    return fixedslots::saveBlockIndirect(image, entry);
}

ex::expected<BlockIndirect> FileStorageDriver::loadBlockIndirect(Image& image, std::int64_t entry) {
    return fixedslots::loadBlockIndirect(image, entry, layout());
}

ex::expected<void> FileStorageDriver::loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block) {
    return fixedslots::loadBlock(image, entry, block, layout(), true);
}

}  // namespace zorv::storage::v2
