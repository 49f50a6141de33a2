// The fixed-slot block store of formats 1 and 2: slot e of a delta's data stream holds the
// block of hash-index entry e at e × block size, and the entry holds only the block's hash.
// With no per-block state on storage, every stored block must be a full data block.
#pragma once

#include <cstdint>

#include "os/errors/expected.h"
#include "storage/driver/filedriver.h"
#include "storage/engine/image.h"

namespace zorv::storage::fixedslots {

struct Layout {
    std::int32_t blockSize = 0;
    std::int64_t chunkSize = 0;
    // Bytes of hash per entry: the suite's hash size.
    std::int32_t entrySize = 0;
};

// zeroHashWhenCorrupt: format 2 records a corrupt block by an all-zero hash.
ex::expected<BlockIndirect> saveBlock(Image& image, Object::Block const& block, Layout const& layout,
                                      bool zeroHashWhenCorrupt);
ex::expected<std::int64_t> saveBlockIndirect(Image& image, BlockIndirect const& entry);
ex::expected<BlockIndirect> loadBlockIndirect(Image& image, std::int64_t entry, Layout const& layout);
// setCipher: format 2 stamps the block with the image's cipher suite.
ex::expected<void> loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block, Layout const& layout,
                             bool setCipher);

// The block storage of the drivers of formats 1 and 2: fixed slots of one block each; only
// full data blocks are stored. Format 2 records a corrupt block by an all-zero hash and stamps
// loaded blocks with the image's cipher suite.
class Driver : public FileStorageDriverBase {
public:
    Driver(vfs::FileSystem const& fileSystem, std::filesystem::path const& root, bool format2)
        : FileStorageDriverBase(fileSystem, root), m_format2(format2) {}

    ex::expected<BlockIndirect> saveBlock(Image& image, Object::Block const& block) override;
    ex::expected<std::int64_t> saveBlockIndirect(Image& image, BlockIndirect const& entry) override;
    ex::expected<BlockIndirect> loadBlockIndirect(Image& image, std::int64_t entry) override;
    ex::expected<void> loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block) override;

private:
    Layout layout() const;
    bool const m_format2;
};

}  // namespace zorv::storage::fixedslots
