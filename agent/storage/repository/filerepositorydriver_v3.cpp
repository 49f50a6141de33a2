#include "storage/repository/filerepositorydriver_v3.h"

#include "storage/driver/filedriver_v3.h"
#include "storage/repository/pointrecord.h"
#include "storage/repository/rootguard.h"

namespace zorv::storage::v3 {

namespace {

Error notOpen() {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "Repository driver is not open",
                 proto::Error::SEV_ERROR);
}

}  // namespace

FileRepositoryDriver::FileRepositoryDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root,
                                           std::string redirect)
    : FileRepositoryDriverBase(fileSystem, root), m_redirect(std::move(redirect)) {}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileRepositoryDriver::provision(
    encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
    Presets presets) {
    auto guarded = refuseHeaderlessData(m_fs, m_paths);
    if (!guarded) return guarded.error();
    auto dirs = provisionDirs();
    if (!dirs) return dirs.error();
    Header header;
    header.generation = -1;
    auto utils = openOrCreateHeader(header, credentials, suite, presets, m_fs, m_paths, m_redirect);
    if (!utils) return utils.error();
    m_cipherUtils = *utils;
    auto loaded = loadProperties(header.header);
    if (!loaded) return loaded.error();
    return m_cipherUtils;
}

ex::expected<void> FileRepositoryDriver::open(std::shared_ptr<encryption::CipherUtils> cipherUtils) {
    auto header = loadExistingV3Header(m_fs, m_paths);
    if (!header) return header.error();
    auto followed = followRedirect(*header, m_fs, m_paths);
    if (!followed) return followed.error();
    m_redirect = *followed;
    auto loaded = loadProperties(header->header);
    if (!loaded) return loaded;
    return FileRepositoryDriverBase::open(std::move(cipherUtils));
}

ex::expected<void> FileRepositoryDriver::loadProperties(proto::storagebackend::StorageHeader const& header) {
    for (auto const& [key, value] : header.properties()) {
        if (key != "refs") continue;
        if (value == "file" && m_fs.isCloud()) {
            Error error(proto::make_error_code(proto::errc::INCOMPATIBLE_STORAGE_VERSION),
                        "Unsupported property on non-local storage", proto::Error::SEV_ERROR);
            error.details().key(key).value(value);
            return error;
        }
        m_refFiles = value == "file";
    }
    return {};
}

ex::expected<void> FileRepositoryDriver::saveRecoveryPoint(RecoveryPointInfo const& info) const {
    if (!m_cipherUtils) return notOpen();
    return pointrecord::save(m_fs, m_paths, *m_cipherUtils, info);
}

ex::expected<RecoveryPointInfo> FileRepositoryDriver::recoveryPointInfo(UUID const& pointId) const {
    if (!m_cipherUtils) return notOpen();
    return pointrecord::load(m_fs, m_paths, *m_cipherUtils, pointId);
}

}  // namespace zorv::storage::v3
