/*
 * Opens or creates roots whose header holds the key material, and reads and writes image records
 * and extent maps with the keys that come out of it. Control enters through provision or open:
 * both load the header, unlock it with the credentials and keep the resulting cipher utilities and
 * id, which metaKey, image and createHashIO then rely on. Much of the record handling is done by
 * shared helpers that are given the format-2 message types.
 */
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

// Has three outcomes that callers must keep apart: an error, an empty optional when the root has
// no header, and a version-2 header. A header of another version is an error that carries the
// number found, so it can neither be opened as format 2 nor be mistaken for an empty root and
// written over.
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

// header is filled on both paths: replaced by the stored one when the root has it, otherwise
// completed from what the caller passed in. For an existing root the suite argument is not used,
// since openHeader gets only the stored header and the credentials.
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
        // Only the version is set here; the generation is the caller's, which is -1 when the call
        // comes from provision.
        header.header.set_version(pb::StorageHeader::VER_2);
        auto utils = initNewHeader(header, credentials, suite);
        if (!utils) return utils.error();
        auto saved = saveHeader(header, fileSystem, paths);
        if (!saved) return saved.error();
        return utils;
    } catch (...) {
        // Whatever is thrown while the new header is made or saved becomes a returned error, so
        // callers have just one way of failure to handle for that part.
        return lippincott(NoLog{});
    }
}

FileStorageDriver::FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root)
    : fixedslots::Driver(fileSystem, root, true) {}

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
    // The id is read back from the header rather than made here, so it is right for a root just
    // created and for one that already existed.
    m_id = UUID(header.header.id());
    log::impl(6, false, "Provisioned storage", "id", to_string(m_id), "version",
              static_cast<int>(header.header.version()), "block_size", m_blockSize);
    return m_cipherUtils;
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::open(
    encryption::AtRestCredentials const& credentials) {
    auto loaded = loadV2Header(m_fs, m_paths);
    if (!loaded) return loaded.error();
    // Unlike provision, open does not create a header: a root without one is reported as not
    // found.
    if (!*loaded) {
        Error error(proto::make_error_code(proto::errc::STORAGE_NODE_NOT_FOUND), "", proto::Error::SEV_ERROR);
        error.details().path(m_paths.root());
        return error;
    }
    // The header is unlocked before any member changes, so credentials that do not fit leave the
    // driver's id and cipher utilities as they were.
    auto utils = openHeader((*loaded)->header, credentials);
    if (!utils) return utils.error();
    m_cipherUtils = *utils;
    m_id = UUID((*loaded)->header.id());
    // Also records the root's device for the health check.
    auto dirs = provisionDirs();
    // A failure here is logged and the open still succeeds; in provision the same failure ends the
    // call.
    if (!dirs) dirs.error().log(NoPost{}, "Failed to provision storage directories");
    return m_cipherUtils;
}

ex::expected<std::optional<Header>> FileStorageDriver::loadHeader() const { return loadV2Header(m_fs, m_paths); }

ex::expected<void> FileStorageDriver::saveHeader(Header const& header) {
    // The qualifier is needed: inside the class the plain name finds this one-argument member, not
    // the free function.
    return storage::saveHeader(header, m_fs, m_paths);
}

// Reads the image record on every call and unwraps the key with the root's cipher utilities, so
// the driver must be open. The wrapped form is returned beside the clear key.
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

// The key argument is ignored, and m_cipherUtils must be set before the call.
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
    return saveExtentMap(image, map);
}

ex::expected<ImageExtents> FileStorageDriver::extents(encryption::CipherSuitePtr const& suite,
                                                      ImageInfo const& info) const {
    // Format 2 keeps the data keys in clear inside the enciphered map.
    return loadExtentMap(suite, info, [](std::string const& stored) {
        // There is nothing to unwrap, so the stored bytes serve as both halves: a stored value K
        // gives clear key K and wrapped form K.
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
    // Both wrapped keys are put into info before readInnerRecord is called with it; keep that
    // order when adding fields.
    info.imageKey.wrapped = record.cipher().image_key();
    info.metaKey.wrapped = record.cipher().meta_key();

    // Format 2 keeps the data keys of its extent maps in clear under the image's own key, so
    // an image whose data key does not unwrap cannot be read.
    auto dataKey = m_cipherUtils->dataKeyUnwrap(info.imageKey.wrapped);
    if (!dataKey) return dataKey.error();
    info.imageKey.key = std::move(*dataKey);
    auto read = readInnerRecord(record, info);
    if (!read) return read.error();
    return info;
}

ex::expected<void> FileStorageDriver::saveImage(ImageInfo const& info) const {
    pb::v2::Image record;
    return saveImageRecord(record, info);
}

void FileStorageDriver::resolveParentInner(UUID const& imageId, UUID const& candidate,
                                           ResolveParentContext& context) const {
    // Passes imageId too, because the link between the two images is weighed and not just the
    // candidate's own record, as in format 1.
    offerFinishedCandidate(imageId, candidate, context);
}

}  // namespace zorv::storage::v2
