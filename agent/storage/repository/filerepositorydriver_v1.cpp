#include "storage/repository/filerepositorydriver_v1.h"

#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/repository/pointrecord.h"
#include "storagebackend_v1.pb.h"

namespace zorv::storage::v1 {

FileRepositoryDriver::FileRepositoryDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root)
    : FileRepositoryDriverBase(fileSystem, root) {}

ex::expected<std::shared_ptr<encryption::CipherUtils>> FileRepositoryDriver::provision(
    encryption::AtRestCredentials const&, proto::storageencryption::CipherSuite, Presets) {
    // The id file belongs to the storage driver, which also refuses to make a new version-1
    // root that was asked to be enciphered; here only the directories are laid out.
    auto dirs = provisionDirs();
    if (!dirs) return dirs.error();
    m_cipherUtils = std::make_shared<encryption::CipherUtils>(proto::storageencryption::XX_HASH_V1);
    return m_cipherUtils;
}

ex::expected<void> FileRepositoryDriver::saveRecoveryPoint(RecoveryPointInfo const& info) const {
    proto::storagebackend::v1::RecoveryPoint record;
    *record.mutable_id() = info.id;
    *record.mutable_endpoint_id() = info.endpointId;
    *record.mutable_create_time() = info.createTime;
    if (info.attributes.attributes_size() > 0) *record.mutable_attributes() = info.attributes;
    return saveProtoToFile(record, m_fs, m_paths.pointMeta(info.id), -1, nullptr, {});
}

ex::expected<RecoveryPointInfo> FileRepositoryDriver::recoveryPointInfo(UUID const& pointId) const {
    proto::storagebackend::v1::RecoveryPoint record;
    auto loaded = loadProtoFromFile(record, m_fs, m_paths.pointMeta(pointId));
    if (!loaded) return loaded.error();
    if (auto whole = pointrecord::check(record, pointId, m_paths.pointMeta(pointId)); !whole) return whole.error();
    RecoveryPointInfo info;
    info.id = pointId;
    info.endpointId = UUID(record.endpoint_id());
    info.createTime = record.create_time();
    info.attributes = record.attributes();
    return info;
}

}  // namespace zorv::storage::v1
