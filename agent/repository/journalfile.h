#pragma once

// What the journals under the mutable root share: their directories, readable by the agent's
// user only, and the cloud account secrets of the node a journal names, enciphered under the
// local key file while they are on disk.

#include <filesystem>
#include <system_error>

#include "os/errors/expected.h"
#include "storage.pb.h"

namespace zorv::journal {

std::error_code makeDirectory(std::filesystem::path const& dir);
ex::expected<void> protectSecrets(proto::storage::StorageNode& node);
ex::expected<void> restoreSecrets(proto::storage::StorageNode& node);

} // namespace zorv::journal
