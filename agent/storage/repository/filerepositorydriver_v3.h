// The repository driver of version-3 roots: it opens the header itself to learn the form of
// references ("refs") and the root's redirect.
#pragma once

#include <string>

#include "storage/repository/filerepositorydriver.h"
#include "storagebackend_header.pb.h"

namespace zorv::storage::v3 {

class FileRepositoryDriver : public FileRepositoryDriverBase {
public:
    FileRepositoryDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root,
                         std::string redirect = {});

    ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(
        encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
        Presets presets) override;
    ex::expected<void> open(std::shared_ptr<encryption::CipherUtils> cipherUtils) override;
    ex::expected<RecoveryPointInfo> recoveryPointInfo(UUID const& pointId) const override;
    ex::expected<void> saveRecoveryPoint(RecoveryPointInfo const& info) const override;

    ex::expected<void> loadProperties(proto::storagebackend::StorageHeader const& header);
    std::string const& redirect() const { return m_redirect; }

private:
    std::string m_redirect;
};

}  // namespace zorv::storage::v3
