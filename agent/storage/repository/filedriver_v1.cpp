/*
 * Runs repository roots whose whole identity is one id file and whose data is stored without any
 * cipher. Either provision or open has to succeed first, because they set the id and the cipher
 * utilities that createHashIO depends on. Image records and extent maps are plain protobuf files,
 * read and written with no cipher suite. Calls that would change credentials or the header return
 * an error instead of being ignored.
 */
#include "storage/repository/filedriver_v1.h"

#include "common/crypto/ciphersuite.h"
#include "os/log/log.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/hashio.h"
#include "storagebackend_v1.pb.h"
#include "storage/repository/v1header.h"

namespace zorv::storage::v1 {

namespace pb = proto::storagebackend;
using proto::storageencryption::XX_HASH_V1;

namespace {

Error failure(proto::errc code, std::string const& message = {}) {
    return Error(proto::make_error_code(code), message, proto::Error::SEV_ERROR);
}

// Looks only at whether a credential of some kind is present, not at its content. On a yes,
// provision refuses to make a new root, while open merely logs that the credentials go unused.
bool secret(encryption::AtRestCredentials const& credentials) {
    return credentials.password || credentials.publicKey || credentials.privateKey || credentials.rawKey;
}

}  // namespace

FileStorageDriver::FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root)
    : fixedslots::Driver(fileSystem, root, false) {}

// Removals handed off by pool threads and queued writes may still call into this driver:
// finish them while it is whole.
FileStorageDriver::~FileStorageDriver() {
    joinRemovals();
    stopPool();
}

// Serves first use and later calls alike: once the id file exists the call turns into open, and
// the suite asked for plays no part.
ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::provision(
    encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite, Presets) {
    auto dirs = provisionDirs();
    if (!dirs) return dirs.error();
    Error error;
    bool exists = m_fs.exists(m_paths.HeaderV1(), error);
    if (exists) return open(credentials);
    // exists is also false when the check failed. Going on then could write a new random id over
    // that of an existing repository, so the error ends the call.
    if (error) return error;
    // Version 1 cannot protect anything: a new root asked to be enciphered or guarded by
    // credentials is refused rather than silently made in clear.
    auto requested = encryption::CipherSuite::createCipherSuite(suite, 65536);
    // A suite for which no object is made (requested is null) does not by itself cause the
    // refusal; the credentials are still looked at.
    if ((requested && requested->supportsEncryption()) || secret(credentials)) {
        return failure(proto::errc::ENCRYPTION_NOT_SUPPORTED,
                       "Version-1 repositories support neither encryption nor credentials");
    }
    m_id = UUID::random();
    auto saved = saveV1Header(m_fs, m_paths.HeaderV1(), m_id);
    // Returning before m_cipherUtils is set keeps a root whose id was not stored from passing for
    // a provisioned one.
    if (!saved) return saved.error();
    m_cipherUtils = std::make_shared<encryption::CipherUtils>(XX_HASH_V1);
    return m_cipherUtils;
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::open(
    encryption::AtRestCredentials const& credentials) {
    auto id = loadV1Header(m_fs, m_paths.HeaderV1());
    if (!id) return id.error();
    m_id = *id;
    // A device that cannot be recorded fails the open, whereas credentials that are not needed
    // only leave a log line.
    auto device = recordRootDevice();
    if (!device) return device.error();
    if (secret(credentials)) {
        log::impl(6, false, "Repository is not encrypted; credentials are not used", "id", to_string(m_id), "path",
                  m_paths.root().string());
    }
    m_cipherUtils = std::make_shared<encryption::CipherUtils>(XX_HASH_V1);
    return m_cipherUtils;
}

ex::expected<void> FileStorageDriver::changeCreds(encryption::AtRestCredentials const&,
                                                  encryption::AtRestCredentials const&) {
    return failure(proto::errc::ENCRYPTION_NOT_SUPPORTED);
}

ex::expected<void> FileStorageDriver::addCreds(encryption::AtRestCredentials const&,
                                               encryption::AtRestCredentials const&, std::string const&) {
    return failure(proto::errc::ENCRYPTION_NOT_SUPPORTED);
}

ex::expected<void> FileStorageDriver::deleteCreds(encryption::AtRestCredentials const&) {
    return failure(proto::errc::ENCRYPTION_NOT_SUPPORTED);
}

// Accepts whatever it is given, in line with open, which does not use the credentials either.
ex::expected<void> FileStorageDriver::testCreds(encryption::AtRestCredentials const&) { return {}; }

// Never returns an empty optional: whatever keeps the id from loading comes back as an error. Code
// that probes for a format therefore has to read an error as "no such header", as found() in the
// driver factory does.
ex::expected<std::optional<Header>> FileStorageDriver::loadHeader() const {
    auto id = loadV1Header(m_fs, m_paths.HeaderV1());
    if (!id) return id.error();
    Header header;
    header.header.set_version(pb::StorageHeader::VER_1);
    *header.header.mutable_id() = *id;
    header.generation = -1;
    return header;
}

ex::expected<void> FileStorageDriver::saveHeader(Header const&) {
    return failure(proto::errc::OPERATION_NOT_SUPPORTED, "cannot update v1 header");
}

// The key is ignored. provision or open must have run, since m_cipherUtils is dereferenced here; a
// null suite gives an entry size of 0.
std::unique_ptr<HashIO> FileStorageDriver::createHashIO(std::string_view, std::filesystem::path const& path) {
    auto suite = m_cipherUtils->cipherSuite();
    int entrySize = suite ? suite->hashSize() : 0;
    return std::make_unique<HashIO>(HashIO::Version::V1, m_fs, path, entrySize, nullptr, std::string_view{});
}

ex::expected<std::string> FileStorageDriver::saveExtents(Image const& image) const {
    pb::v1::ExtentMap map;
    // The lookup creates the entry even if the image has no extents, so an empty delta is stored
    // as an entry with an empty list.
    auto& entry = (*map.mutable_extents())[to_string(image.id())];
    for (auto const& [interval, locator] : image.extents()) {
        // Each interval becomes a start and a length: the range from 4096 up to but not including
        // 8192 is stored as offset 4096, length 4096.
        auto* stored = entry.add_extents();
        stored->mutable_extent()->set_offset(boost::icl::first(interval));
        stored->mutable_extent()->set_length(boost::icl::length(interval));
        stored->set_file_delta(locator.fileDelta);
    }
    auto saved = saveProtoToFile(map, m_fs, deltaExtentsPath(image), -1, nullptr, {});
    if (!saved) return saved.error();
    // Format 1 has no extent hash and no delta record.
    return std::string();
}

ex::expected<ImageExtents> FileStorageDriver::extents(encryption::CipherSuitePtr const&, ImageInfo const& info) const {
    pb::v1::ExtentMap map;
    vfs::FileSystem fileSystem = m_fs;
    auto loaded = loadProtoFromFile(map, fileSystem, m_paths.extents(info.id, info.parentId));
    if (!loaded) return loaded.error();
    ImageExtents result;
    auto it = map.extents().find(to_string(info.id));
    // A map that loads but has no entry for this image means no extents, not a failure.
    if (it == map.extents().end()) return result;
    for (auto const& stored : it->second.extents()) {
        ImageExtent extent;
        extent.offset = stored.extent().offset();
        extent.length = stored.extent().length();
        extent.locator.fileDelta = stored.file_delta();
        result.extents.push_back(std::move(extent));
    }
    return result;
}

ex::expected<ImageInfo> FileStorageDriver::image(UUID const& imageId, ImageRefs const& refs) const {
    vfs::FileSystem fileSystem = m_fs;
    pb::v1::Image record;
    auto loaded = loadImageMeta(record, fileSystem, m_paths.imageMeta(imageId));
    if (!loaded) return loaded.error();

    auto made = infoFromRecord(imageId, record, refs);
    if (!made) return made.error();
    ImageInfo info = std::move(*made);
    info.attributes = record.attributes();
    return info;
}

ex::expected<void> FileStorageDriver::saveImage(ImageInfo const& info) const {
    pb::v1::Image record;
    *record.mutable_id() = info.id;
    *record.mutable_volume_id() = info.volumeId;
    record.set_generation(info.generation);
    record.set_size(info.size);
    record.set_block_size(info.blockSize);
    *record.mutable_attributes() = info.attributes;
    // The field stays unset for an image without a foreign volume, so its presence in the record
    // carries the information.
    if (info.foreignVolume) *record.mutable_foreign_volume() = *info.foreignVolume;
    vfs::FileSystem fileSystem = m_fs;
    return saveProtoToFile(record, fileSystem, m_paths.imageMeta(info.id), -1, nullptr, {});
}

void FileStorageDriver::resolveParentInner(UUID const&, UUID const& candidate, ResolveParentContext& context) const {
    vfs::FileSystem fileSystem = m_fs;
    pb::v1::Image record;
    // A candidate whose record does not load is dropped without an error, so one unreadable image
    // does not stop the search among the others.
    if (!loadImageMeta(record, fileSystem, m_paths.imageMeta(candidate))) return;
    context.offer(candidate, record.generation());
}

}  // namespace zorv::storage::v1
