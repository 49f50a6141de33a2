// Rewrites the header a repository keeps under its local root with one property changed; the
// change takes effect when the repository is opened next.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/driver/header.h"
#include "storage/storagepaths.h"
#include "vfs/local.h"

namespace zorv::storage::test {

inline void setHeaderProperty(std::filesystem::path const& root, std::string const& key, std::string const& value) {
    auto header = loadVersionedHeader(vfs::local::filesystem(), root);
    ASSERT_TRUE(header && *header);
    (*(*header)->header.mutable_properties())[key] = value;
    ASSERT_TRUE(saveHeader(**header, vfs::local::filesystem(), StoragePaths(root)));
}

}  // namespace zorv::storage::test
