// The repository driver over a directory tree on any file system: recovery points under
// "point", chains under "set", with memberships kept as marker files or "refs" records. The
// version classes supply provisioning and the point record.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "storage/repository/repositorydriver.h"
#include "storage/storagepaths.h"
#include "vfs/vfs.h"

namespace zorv::storage {

class FileRepositoryDriverBase : public RepositoryDriver {
public:
    FileRepositoryDriverBase(vfs::FileSystem const& fileSystem, std::filesystem::path const& root);
    virtual ~FileRepositoryDriverBase() = default;

    ex::expected<void> open(std::shared_ptr<encryption::CipherUtils> cipherUtils) override;
    ex::expected<bool> recoveryPointExists(UUID const& pointId) override;
    ex::expected<void> createRecoveryPoint(std::shared_ptr<RecoveryPoint> point) override;
    ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPointMetadata(UUID const& pointId) override;
    ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPoint(UUID const& pointId) override;
    ex::expected<std::set<UUID>> recoveryPointRefs(UUID const& imageId) override;
    ex::expected<void> addRecoveryPointReference(std::set<UUID> const& images, UUID const& pointId) override;
    ex::expected<void> deleteRecoveryPointReference(UUID const& imageId, UUID const& pointId) override;
    ex::expected<void> deleteRecoveryPointFromChain(UUID const& chainId, UUID const& pointId) override;
    ex::expected<void> deleteRecoveryPoint(UUID const& pointId) override;
    ex::expected<UUID> createRecoveryPointLock(UUID const& pointId, UUID const& lockId) override;
    ex::expected<void> removeRecoveryPointLock(UUID const& pointId, UUID const& lockId) override;
    ex::expected<Locks> recoveryPointLocks(UUID const& pointId) override;
    ex::expected<bool> recoveryChainExists(UUID const& chainId) override;
    ex::expected<void> createRecoveryChain(UUID const& chainId) override;
    ex::expected<void> continueRecoveryChain(UUID const& chainId, UUID const& pointId) override;
    ex::expected<void> recoveryChain(UUID const& chainId, std::function<void(UUID const&)> visit) override;
    ex::expected<std::vector<UUID>> allRecoveryChains() override;

    bool refFiles() const { return m_refFiles; }
    StoragePaths const& paths() const { return m_paths; }

protected:
    // The top directories "set", "point" and "image".
    ex::expected<void> provisionDirs();
    // Syncs what a point's references changed, as the last step of committing the point.
    ex::expected<void> syncReferences(std::set<UUID> const& images, UUID const& pointId);

    std::shared_ptr<encryption::CipherUtils> m_cipherUtils;
    bool m_refFiles = true;
    vfs::FileSystem m_fs;
    StoragePaths m_paths;
};

}  // namespace zorv::storage
