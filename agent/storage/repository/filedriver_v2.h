// The storage driver of format 2: a header with one key slot set whose data master key also
// serves metadata, no properties, and fixed-slot block storage.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/crypto/ciphersuite.h"

#include "storage/driver/filedriver.h"
#include "storage/repository/fixedslots.h"

namespace zorv::storage::v2 {

ex::expected<std::optional<Header>> loadV2Header(vfs::FileSystem const& fileSystem, StoragePaths const& paths);
// Opens the root's header with the credentials, or creates a version-2 header when the root
// has none.
ex::expected<std::shared_ptr<encryption::CipherUtils>> openOrCreateHeader(
    Header& header, encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
    vfs::FileSystem const& fileSystem, StoragePaths const& paths);

class FileStorageDriver : public fixedslots::Driver {
public:
    FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root);
    ~FileStorageDriver() override;

    ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(
        encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
        Presets presets) override;
    ex::expected<std::shared_ptr<encryption::CipherUtils>> open(
        encryption::AtRestCredentials const& credentials) override;
    ex::expected<std::optional<Header>> loadHeader() const override;
    ex::expected<void> saveHeader(Header const& header) override;
    ex::expected<crypt::SymmetricKey> metaKey(UUID const& imageId) override;
    // Entries hold only the block's hash, as long as the suite's hashes; neither keyed nor
    // enciphered.
    std::unique_ptr<HashIO> createHashIO(std::string_view key, std::filesystem::path const& path) override;

    // The extent map of the image's current delta.
    ex::expected<std::string> saveExtents(Image const& image) const override;
    ex::expected<ImageExtents> extents(encryption::CipherSuitePtr const& suite, ImageInfo const& info) const override;

    // Image records with wrapped keys and an inner record enciphered under the image's
    // metadata key; no object size and no compression.
    using FileStorageDriverBase::image;
    ex::expected<ImageInfo> image(UUID const& imageId, ImageRefs const& refs) const override;
    ex::expected<void> saveImage(ImageInfo const& info) const override;
    // A candidate is valid when the image's delta record on it and its own image record read;
    // the lowest generation wins.
    void resolveParentInner(UUID const& imageId, UUID const& candidate, ResolveParentContext& context) const override;
};

}  // namespace zorv::storage::v2
