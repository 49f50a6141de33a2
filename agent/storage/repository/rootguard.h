// A root that already holds repository data but no format-3 header must never get a fresh
// header: that would give existing images new keys or hide a version-1 repository.
#pragma once

#include "os/errors/expected.h"
#include "storage/storagepaths.h"
#include "vfs/vfs.h"

namespace zorv::storage::v3 {

// Succeeds when the root has a format-3 header (or one that fails to load, which the caller's
// own load reports), or holds neither ".qyre.uuid" nor anything under "image" or "point".
ex::expected<void> refuseHeaderlessData(vfs::FileSystem const& fileSystem, StoragePaths const& paths);

}  // namespace zorv::storage::v3
