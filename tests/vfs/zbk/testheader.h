// The header of a zbk image for tests that write one through the image writer: 512-byte
// sectors, the extension flag, a fixed creation time and chain id, and the file, parent and
// generation the test names.
#pragma once

#include <cstdint>
#include <cstring>

#include "vfs/zbk/image.h"

namespace vfs::zbk::test {

inline detail::Header header(std::uint64_t volume, std::uint8_t fileId, std::uint8_t parentId = 0,
                             std::uint32_t generation = 1) {
    detail::Header h{};
    std::memcpy(h.magic, detail::Magic, 4);
    h.sector_size = 512;
    h.header_sectors = 1;
    h.volume_bytes = volume;
    h.flags = detail::ExtensionFlag;
    h.creation_time = 133000000000000000ull;
    std::memset(static_cast<void*>(&h.file_id), fileId, 16);
    if (parentId) std::memset(static_cast<void*>(&h.parent_id), parentId, 16);
    std::memset(static_cast<void*>(&h.chain_id), 0x22, 16);
    h.generation = generation;
    h.next_generation = generation + 1;
    h.compression_type = 6;
    return h;
}

}  // namespace vfs::zbk::test
