// The storage driver of format 1: no header file, only the id file ".qyre.uuid"; no key slots,
// no properties, and every repository uses the suite XX_HASH_V1.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/crypto/ciphersuite.h"

#include "storage/driver/filedriver.h"
#include "storage/repository/fixedslots.h"

namespace zorv::storage::v1 {

class FileStorageDriver : public fixedslots::Driver {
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

    // The extent map of the image's current delta.
    ex::expected<std::string> saveExtents(Image const& image) const override;
    ex::expected<ImageExtents> extents(encryption::CipherSuitePtr const& suite, ImageInfo const& info) const override;

    // Image records in clear; the parent comes from the references, never from the record.
    using FileStorageDriverBase::image;
    ex::expected<ImageInfo> image(UUID const& imageId, ImageRefs const& refs) const override;
    ex::expected<void> saveImage(ImageInfo const& info) const override;
    // A candidate is valid when its image record reads; the lowest generation wins.
    void resolveParentInner(UUID const& imageId, UUID const& candidate, ResolveParentContext& context) const override;
};

}  // namespace zorv::storage::v1
