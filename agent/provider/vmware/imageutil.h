#pragma once

// Readers of the attributes a backup recorded on an image. They never fail: a missing or
// malformed value falls back to a fixed one.

#include <cstdint>
#include <string>

#include "storage.pb.h"

namespace zorv::provider::util {

// The changed-block-tracking change id ("hypervisor_change_id" or "vmware.change_id", the
// first non-empty one), or "*" for all allocated areas.
std::string getHypervisorChangeID(proto::storage::Image const& image);

// "disk_logical_sector_size_bytes" as an unsigned 32-bit decimal prefix, or 512.
std::uint32_t getLogicalSectorSize(proto::storage::Image const& image);

}  // namespace zorv::provider::util
