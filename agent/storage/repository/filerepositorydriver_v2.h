// The repository driver of version-2 roots: references as marker files, point records with
// an enciphered inner record.
#pragma once

#include "storage/repository/filerepositorydriver.h"

namespace zorv::storage::v2 {

class FileRepositoryDriver : public FileRepositoryDriverBase {
public:
    FileRepositoryDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root);

    ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(
        encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
        Presets presets) override;
    ex::expected<RecoveryPointInfo> recoveryPointInfo(UUID const& pointId) const override;
    ex::expected<void> saveRecoveryPoint(RecoveryPointInfo const& info) const override;
};

}  // namespace zorv::storage::v2
