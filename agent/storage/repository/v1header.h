// The id file ".qyre.uuid" of a version-1 root: the repository id as 36 characters of text,
// the only mark of such a root.
#pragma once

#include <filesystem>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "vfs/vfs.h"

namespace zorv::storage {

// Reads the first 36 bytes; anything after them is ignored.
ex::expected<UUID> loadV1Header(vfs::FileSystem const& fileSystem, std::filesystem::path const& path);
ex::expected<void> saveV1Header(vfs::FileSystem const& fileSystem, std::filesystem::path const& path,
                                UUID const& id);

}  // namespace zorv::storage
