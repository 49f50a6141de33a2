// A storage engine for reading a repository that another process (the agent) owns: it opens
// the repository with the caller's credentials, never provisions one, and its image cache
// only frees what it releases, so nothing is written or removed through it.
#pragma once

#include <filesystem>
#include <memory>

#include "common/crypto/storageencryption.h"
#include "os/errors/expected.h"
#include "vfs/vfs.h"

namespace zorv::storage {
class Backend;
}

namespace vfs::backend {

// The engine over the repository in `root` of `fileSystem`, opened; on failure the engine is
// stopped and the opener's error returned.
zorv::ex::expected<std::shared_ptr<zorv::storage::Backend>> openForReading(
    FileSystem const& fileSystem, std::filesystem::path const& root, int cacheSize,
    zorv::encryption::AtRestCredentials const& credentials);

}  // namespace vfs::backend
