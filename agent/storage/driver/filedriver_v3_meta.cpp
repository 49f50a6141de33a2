// Image records, delta records and extent maps of format 3, and the choice among an image's
// candidate parents.

#include "common/crypto/ciphersuite.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/driver/innerrecords.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {

namespace pb = proto::storagebackend;

namespace {

Error noImageRecords(UUID const& imageId) {
    Error error(make_error_code(proto::errc::UNIMPLEMENTED), "This storage format cannot keep image records",
                proto::Error::SEV_ERROR);
    error.details().imageId(imageId);
    return error;
}

}  // namespace

ex::expected<ImageInfo> FileStorageDriverBase::image(UUID const& imageId, ImageRefs const&) const {
    return noImageRecords(imageId);
}

ex::expected<void> FileStorageDriverBase::saveImage(ImageInfo const& info) const { return noImageRecords(info.id); }

ex::expected<ImageExtents> FileStorageDriverBase::extents(std::shared_ptr<encryption::CipherSuite> const&,
                                                          ImageInfo const& info) const {
    return noImageRecords(info.id);
}

void FileStorageDriverBase::resolveParentInner(UUID const&, UUID const&, ResolveParentContext&) const {}

void FileStorageDriverBase::offerFinishedCandidate(UUID const& imageId, UUID const& candidate,
                                                   ResolveParentContext& context) const {
    vfs::FileSystem fileSystem = m_fs;
    // Without its delta record the delta on this candidate is unfinished (an interrupted
    // consolidation, say), so the candidate is no parent yet.
    pb::v2::ImageDep dep;
    if (!loadProtoFromFile(dep, fileSystem, m_paths.imageDepMeta(imageId, candidate))) return;
    pb::v2::Image record;
    if (!loadImageMeta(record, fileSystem, m_paths.imageMeta(candidate))) return;
    context.offer(candidate, record.generation());
}

ex::expected<void> FileStorageDriverBase::readInnerRecord(pb::v2::Image& record, ImageInfo& info) const {
    auto metaKey = m_cipherUtils->metaKeyUnwrap(info.metaKey.wrapped);
    if (!metaKey) return metaKey.error();
    info.metaKey.key = std::move(*metaKey);

    auto deciphered = m_cipherUtils->decryptInner(record, info.metaKey.key);
    if (!deciphered) return deciphered.error();
    auto inner = innerRecord(record);
    if (!inner) {
        Error error = inner.error();
        error.details().path(m_paths.imageMeta(info.id)).imageId(info.id);
        return error;
    }
    info.attributes = inner->attributes();
    return {};
}

ex::expected<void> FileStorageDriverBase::saveImageRecord(pb::v2::Image& record, ImageInfo const& info) const {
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
        Error error(make_error_code(proto::errc::DATA_CORRUPTION), "Failed to serialize image record", proto::Error::SEV_ERROR);
        error.details().imageId(info.id);
        return error;
    }
    auto enciphered = m_cipherUtils->encryptInner(record, info.metaKey.key);
    if (!enciphered) return enciphered.error();
    if (info.foreignVolume) *record.mutable_foreign_volume() = *info.foreignVolume;
    vfs::FileSystem fileSystem = m_fs;
    return saveProtoToFile(record, fileSystem, m_paths.imageMeta(info.id), -1, nullptr, {});
}

ex::expected<std::string> FileStorageDriverBase::saveExtentMap(Image const& image, pb::v2::ExtentMap& map) const {
    for (auto const& [interval, locator] : image.extents()) {
        map.add_offsets(boost::icl::first(interval));
        map.add_lengths(boost::icl::length(interval));
        map.add_file_deltas(locator.fileDelta);
        map.add_key_indexes(locator.keyIndex.value_or(0));
    }
    vfs::FileSystem fileSystem = m_fs;
    auto hash = saveEncryptedProtoToVfs("extents", map, fileSystem, deltaExtentsPath(image), -1, image.cipherSuite(),
                                        image.info().metaKey.key);
    if (!hash) return hash.error();
    // Written last: a delta directory without its record is unfinished and is never taken
    // for a parent, and the record never names a hash the map does not have yet.
    pb::v2::ImageDep dep;
    dep.mutable_cipher()->set_extent_hash(*hash);
    auto saved = saveProtoToFile(dep, fileSystem, deltaMetaPath(image), -1, nullptr, {});
    if (!saved) return saved.error();
    return *hash;
}

ex::expected<UUID> FileStorageDriverBase::resolveParent(UUID const& imageId, std::set<UUID> const& candidates) const {
    if (candidates.size() == 1) return *candidates.begin();
    if (candidates.contains(UUID::null)) return UUID::null;
    ResolveParentContext context;
    for (auto const& candidate : candidates) resolveParentInner(imageId, candidate, context);
    if (context.parent) return *context.parent;
    Error error(make_error_code(proto::errc::IMAGE_HAS_NO_PARENT), "No potential parents were valid.",
                proto::Error::SEV_ERROR);
    error.details().imageId(imageId);
    return error;
}

}  // namespace zorv::storage

namespace zorv::storage::v3 {

namespace pb = proto::storagebackend;

ex::expected<ImageInfo> FileStorageDriver::image(UUID const& imageId, ImageRefs const& refs) const {
    vfs::FileSystem fileSystem = m_fs;
    pb::v2::Image record;
    auto loaded = loadImageMeta(record, fileSystem, m_paths.imageMeta(imageId));
    if (!loaded) return loaded.error();

    auto made = infoFromRecord(imageId, record, refs);
    if (!made) return made.error();
    ImageInfo info = std::move(*made);
    info.imageKey.wrapped = record.cipher().image_key();
    info.metaKey.wrapped = record.cipher().meta_key();
    info.compression = record.compression();
    info.objectSize = record.object_size() != 0 ? record.object_size() : info.blockSize;

    if (!info.foreignVolume && (info.objectSize == 0 || info.blockSize == 0 || info.objectSize % info.blockSize != 0)) {
        Error error(make_error_code(proto::errc::INVALID_BLOCK_ALIGNMENT), "Object size must be multiple of block size",
                    proto::Error::SEV_ERROR);
        error.details().imageId(imageId);
        error.details().add("block_size", static_cast<std::int64_t>(info.blockSize));
        error.details().add("object_size", info.objectSize);
        return error;
    }

    // An image whose data key no longer unwraps still loads: its metadata stays readable.
    auto dataKey = m_cipherUtils->dataKeyUnwrap(info.imageKey.wrapped);
    if (dataKey) info.imageKey.key = std::move(*dataKey);
    auto read = readInnerRecord(record, info);
    if (!read) return read.error();
    return info;
}

ex::expected<void> FileStorageDriver::saveImage(ImageInfo const& info) const {
    pb::v2::Image record;
    record.set_object_size(static_cast<std::int32_t>(info.objectSize));
    record.set_compression(info.compression);
    return saveImageRecord(record, info);
}

ex::expected<ImageExtents> FileStorageDriver::extents(std::shared_ptr<encryption::CipherSuite> const& suite,
                                                      ImageInfo const& info) const {
    // Keys are stored wrapped; one that does not unwrap keeps its entry, so the key indexes
    // still point right.
    return loadExtentMap(suite, info, [this](std::string const& stored) {
        crypt::SymmetricKey key;
        key.wrapped = stored;
        auto clear = m_cipherUtils->dataKeyUnwrap(stored);
        if (clear) key.key = std::move(*clear);
        return key;
    });
}

ex::expected<std::string> FileStorageDriver::saveExtents(Image const& image) const {
    pb::v2::ExtentMap map;
    for (auto const& key : image.extentKeys()) map.add_data_encryption_keys(key.wrapped);
    return saveExtentMap(image, map);
}

void FileStorageDriver::resolveParentInner(UUID const& imageId, UUID const& candidate,
                                           ResolveParentContext& context) const {
    offerFinishedCandidate(imageId, candidate, context);
}

}  // namespace zorv::storage::v3
