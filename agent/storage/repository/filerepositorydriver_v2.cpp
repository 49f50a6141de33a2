#include "storage/repository/filerepositorydriver_v2.h"

#include "storage/repository/filedriver_v2.h"
#include "storage/repository/pointrecord.h"

namespace zorv::storage::v2 {

namespace {

Error notOpen() {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "Repository driver is not open",
                 proto::Error::SEV_ERROR);
}

}  // namespace

FileRepositoryDriver::FileRepositoryDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root)
    : FileRepositoryDriverBase(fileSystem, root) {}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileRepositoryDriver::provision(
    encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite, Presets) {
    auto dirs = provisionDirs();
    if (!dirs) return dirs.error();
    Header header;
    header.generation = -1;
    auto utils = openOrCreateHeader(header, credentials, suite, m_fs, m_paths);
    if (!utils) return utils.error();
    m_cipherUtils = *utils;
    return m_cipherUtils;
}

ex::expected<void> FileRepositoryDriver::saveRecoveryPoint(RecoveryPointInfo const& info) const {
    if (!m_cipherUtils) return notOpen();
    return pointrecord::save(m_fs, m_paths, *m_cipherUtils, info);
}

ex::expected<RecoveryPointInfo> FileRepositoryDriver::recoveryPointInfo(UUID const& pointId) const {
    if (!m_cipherUtils) return notOpen();
    return pointrecord::load(m_fs, m_paths, *m_cipherUtils, pointId);
}

}  // namespace zorv::storage::v2
