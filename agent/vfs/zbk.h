// Entry points of zbk images: a chain from its files, one image from a path, and disk
// descriptions that place files and chains at offsets of one virtual disk. Also the block-map
// and chunk-map archives that let an image open without scanning its chunks.
#pragma once

#include <filesystem>
#include <vector>

#include "os/zallocator.h"
#include "vfs/dynamic_blockmap.h"
#include "vfs/file.h"
#include "vfs/zbk/image.h"

namespace vfs {

// The object stored in a whole archive file: a gzip member holding a binary archive.
template <typename T>
T load(File const& file);
template <typename T>
T load(std::vector<char> const& bytes);
// Writes NAME.tmp and renames it into place.
template <typename T>
void save(T const& object, std::filesystem::path const& path);

extern template DynamicBlockmap load<DynamicBlockmap>(File const&);
extern template DynamicBlockmap load<DynamicBlockmap>(std::vector<char> const&);
extern template void save<DynamicBlockmap>(DynamicBlockmap const&, std::filesystem::path const&);
extern template zbk::ChunkMap load<zbk::ChunkMap>(File const&);
extern template zbk::ChunkMap load<zbk::ChunkMap>(std::vector<char> const&);
extern template void save<zbk::ChunkMap>(zbk::ChunkMap const&, std::filesystem::path const&);

namespace zbk {

File open(std::vector<File> const& files, zorv::secure_string const& password);
File open(std::filesystem::path const& path, zorv::secure_string const& password);

namespace disk {
File open(std::filesystem::path const& path);
}  // namespace disk

}  // namespace zbk

}  // namespace vfs
