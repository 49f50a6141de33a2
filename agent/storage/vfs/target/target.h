// Opens target descriptions as one readable file: a Target (one source), a Volume (targets
// placed at offsets of one device), or a target file holding either, binary or JSON.
#pragma once

#include <filesystem>

#include "vfs.pb.h"
#include "vfs/file.h"
#include "vfs/vfs.h"

namespace vfs::target {

// Target files above this size are not target files; they are refused before being read.
constexpr int64_t MaxTargetFileSize = int64_t{16} << 20;

File open(zorv::proto::vfs::Target const& target);
File open(zorv::proto::vfs::Volume const& volume);
File open(std::filesystem::path const& path, FileSystem const& fileSystem);

// The page cache, in objects, of an engine opened on a bucket: the setting gcsMaxCacheSize,
// clamped to [1, 2^30], 1024 when it cannot be read (a failure is logged, never thrown).
int gcsCacheSize();

// Hands the storage engine this opener for the volumes of foreign images.
void installForeignVolumeOpener();

}  // namespace vfs::target
