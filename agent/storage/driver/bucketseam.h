// Google Cloud Storage buckets named by a redirect are opened through this seam until the
// cloud back end exists; tests map bucket names to file systems of their own.
#pragma once

#include <functional>
#include <string>

#include "vfs/vfs.h"

namespace zorv::storage::bucketseam {

using Opener = std::function<vfs::FileSystem(std::string const& bucket, vfs::FileSystem const& from)>;

// Replaces the opener; an empty one restores the default, which refuses every bucket.
void setOpener(Opener opener);

// Opens a bucket or raises VFS_STORAGE_NOT_SUPPORTED naming it.
vfs::FileSystem open(std::string const& bucket, vfs::FileSystem const& from);

}  // namespace zorv::storage::bucketseam
