// The storage driver of format 1: no header file, only the id file ".qyre.uuid"; no key slots,
// no properties, and every repository uses the suite XX_HASH_V1.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "storage/driver/filedriver.h"

namespace zorv::storage::v1 {

class FileStorageDriver : public FileStorageDriverBase {
public:
    FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root);
    ~FileStorageDriver() override;

    ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(
        encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
        Presets presets) override;
    ex::expected<std::shared_ptr<encryption::CipherUtils>> open(
        encryption::AtRestCredentials const& credentials) override;
    ex::expected<void> changeCreds(encryption::AtRestCredentials const& oldCredentials,
                                   encryption::AtRestCredentials const& newCredentials) override;
    ex::expected<void> addCreds(encryption::AtRestCredentials const& authorising,
                                encryption::AtRestCredentials const& newCredentials,
                                std::string const& label) override;
    ex::expected<void> deleteCreds(encryption::AtRestCredentials const& credentials) override;
    ex::expected<void> testCreds(encryption::AtRestCredentials const& credentials) override;
    // The header made in memory from the id file: version 1, the id, generation -1.
    ex::expected<std::optional<Header>> loadHeader() const override;
    ex::expected<void> saveHeader(Header const& header) override;
    std::unique_ptr<HashIO> createHashIO(std::string_view key, std::filesystem::path const& path) override;
};

}  // namespace zorv::storage::v1
