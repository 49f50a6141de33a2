// Google Cloud Storage buckets named by a redirect or a target are opened through this seam,
// by default with the Google Cloud Storage back end; tests map bucket names to file systems of
// their own.
#pragma once

#include <functional>
#include <string>

#include "os/zallocator.h"
#include "vfs/vfs.h"

namespace vfs::google::bucketseam {

using Opener = std::function<vfs::FileSystem(std::string const& bucket, vfs::FileSystem const& from)>;

// Replaces the opener; an empty one restores the default, vfs::google::bucket::open.
void setOpener(Opener opener);

// Opens a bucket with the opener in place.
vfs::FileSystem open(std::string const& bucket, vfs::FileSystem const& from);
// The same, where the caller names the service account to authenticate as (its JSON key; an
// empty key: the credentials of `from`, else the process's defaults).
vfs::FileSystem open(std::string const& bucket, vfs::FileSystem const& from, zorv::secure_string const& serviceAccountKey);

}  // namespace vfs::google::bucketseam
