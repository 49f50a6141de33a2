// Picks the drivers of a repository root by the header found there, newest format first;
// a root without any header gets format-3 drivers, so new repositories are made in format 3.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage/driver/filedriver.h"
#include "storage/repository/filerepositorydriver.h"

namespace zorv::storage {

using FileDrivers = std::pair<std::shared_ptr<FileStorageDriverBase>, std::shared_ptr<FileRepositoryDriverBase>>;

// Never fails: load errors are dropped here and show again when the drivers open the root.
FileDrivers makeFileDrivers(vfs::FileSystem const& fileSystem, std::filesystem::path const& root,
                            std::string const& redirect);
std::optional<Header> probeHeader(vfs::FileSystem const& fileSystem, std::filesystem::path const& root);

}  // namespace zorv::storage
