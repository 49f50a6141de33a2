// The storage driver of format 3: its header (with properties and redirects) and, through the
// base, everything else a repository on a file system needs.
#pragma once

#include <string>

#include "storage/driver/filedriver.h"

namespace zorv::storage::v3 {

ex::expected<std::optional<Header>> loadV3Header(vfs::FileSystem const& fileSystem, StoragePaths const& paths);
ex::expected<Header> loadExistingV3Header(vfs::FileSystem const& fileSystem, StoragePaths const& paths);
ex::expected<std::string> followRedirect(Header& header, vfs::FileSystem const& fileSystem, StoragePaths const& paths);
ex::expected<vfs::FileSystem> unpackRedirectProperty(std::string const& target, vfs::FileSystem const& fileSystem);
std::string packRedirectProperty(std::string const& target);
ex::expected<UUID> createRedirectHeader(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                                        std::string const& target);
ex::expected<std::shared_ptr<encryption::CipherUtils>> openOrCreateHeader(
    Header& header, encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
    Presets presets, vfs::FileSystem const& fileSystem, StoragePaths const& paths, std::string& target);

class FileStorageDriver : public FileStorageDriverBase {
public:
    FileStorageDriver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root,
                      std::string redirect = {});
    ~FileStorageDriver() override;

    ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(
        encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
        Presets presets) override;
    ex::expected<std::shared_ptr<encryption::CipherUtils>> open(
        encryption::AtRestCredentials const& credentials) override;
    bool supportsCompression() const override { return true; }
    proto::storageencoding::Compression defaultCompression() const { return proto::storageencoding::COMPRESS_ZSTD; }
    ex::expected<void> setCompression(proto::storageencoding::Compression compression) override;
    ex::expected<std::optional<Header>> loadHeader() const override;
    ex::expected<void> saveHeader(Header const& header) override;
    ex::expected<crypt::SymmetricKey> metaKey(UUID const& imageId) override;
    std::unique_ptr<HashIO> createHashIO(std::string_view key, std::filesystem::path const& path) override;
    ex::expected<void> loadProperties(proto::storagebackend::StorageHeader const& header);

    ex::expected<BlockIndirect> loadBlockIndirect(Image& image, std::int64_t entry) override;
    ex::expected<std::int64_t> saveBlockIndirect(Image& image, BlockIndirect const& entry) override;
    ex::expected<void> loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block) override;
    ex::expected<BlockIndirect> saveBlock(Image& image, Object::Block const& block) override;
    ex::expected<ObjectIndirect> loadObjectIndirect(HashIO& hashes, std::int64_t entry) override;
    ex::expected<std::int64_t> saveObjectIndirect(HashIO& hashes, ObjectIndirect const& entry) override;
    ex::expected<void> loadObject(Image& image, ObjectIndirect const& entry, Object& object,
                                  std::uint64_t wanted) override;
    ex::expected<ObjectIndirect> saveObject(Image& image, Object const& object) override;

    using FileStorageDriverBase::image;
    ex::expected<ImageInfo> image(UUID const& imageId, ImageRefs const& refs) const override;
    ex::expected<void> saveImage(ImageInfo const& info) const override;
    ex::expected<ImageExtents> extents(std::shared_ptr<encryption::CipherSuite> const& suite,
                                       ImageInfo const& info) const override;
    ex::expected<std::string> saveExtents(Image const& image) const override;
    void resolveParentInner(UUID const& imageId, UUID const& candidate, ResolveParentContext& context) const override;

    std::string const& redirect() const { return m_redirect; }
    bool asyncDelete() const { return m_asyncDelete; }

private:
    std::string m_redirect;
    bool m_asyncDelete = false;
};

}  // namespace zorv::storage::v3
