#include "storage/repository/filedriver_v1.h"

#include "common/crypto/ciphersuite.h"
#include "os/log/log.h"
#include "storage/engine/cipherutils.h"
#include "storage/hashio.h"
#include "storage/repository/v1header.h"

namespace zorv::storage::v1 {

namespace pb = proto::storagebackend;
using proto::storageencryption::XX_HASH_V1;

namespace {

Error failure(proto::errc code, std::string const& message = {}) {
    return Error(proto::make_error_code(code), message, proto::Error::SEV_ERROR);
}

bool secret(encryption::AtRestCredentials const& credentials) {
    return credentials.password || credentials.publicKey || credentials.privateKey || credentials.rawKey;
}

}  // namespace

FileStorageDriver::FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root)
    : FileStorageDriverBase(fileSystem, root) {}

FileStorageDriver::~FileStorageDriver() = default;

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::provision(
    encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite, Presets) {
    auto dirs = provisionDirs();
    if (!dirs) return dirs.error();
    Error error;
    bool exists = m_fs.exists(m_paths.HeaderV1(), error);
    if (exists) return open(credentials);
    if (error.code()) return error;
    // Version 1 cannot protect anything: a new root asked to be enciphered or guarded by
    // credentials is refused rather than silently made in clear.
    auto requested = encryption::CipherSuite::createCipherSuite(suite, 65536);
    if ((requested && requested->supportsEncryption()) || secret(credentials)) {
        return failure(proto::errc::ENCRYPTION_NOT_SUPPORTED,
                       "Version-1 repositories support neither encryption nor credentials");
    }
    m_id = UUID::random();
    auto saved = saveV1Header(m_fs, m_paths.HeaderV1(), m_id);
    if (!saved) return saved.error();
    m_cipherUtils = std::make_shared<encryption::CipherUtils>(XX_HASH_V1);
    return m_cipherUtils;
}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileStorageDriver::open(
    encryption::AtRestCredentials const& credentials) {
    auto id = loadV1Header(m_fs, m_paths.HeaderV1());
    if (!id) return id.error();
    m_id = *id;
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

ex::expected<void> FileStorageDriver::testCreds(encryption::AtRestCredentials const&) { return {}; }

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

std::unique_ptr<HashIO> FileStorageDriver::createHashIO(std::string_view, std::filesystem::path const& path) {
    auto suite = m_cipherUtils->cipherSuite();
    int entrySize = suite ? suite->hashSize() : 0;
    return std::make_unique<HashIO>(HashIO::Version::V1, m_fs, path, entrySize, nullptr, std::string_view{});
}

}  // namespace zorv::storage::v1
