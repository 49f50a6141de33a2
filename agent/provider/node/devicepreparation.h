#pragma once

// Local storage disks: whether a disk carries the one GPT partition with an XFS file system,
// both named "ZUVIDOVIDOR", that the agent stores repositories on, and making it so.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "os/errors/expected.h"

namespace zorv::storage::filesystem {

struct Names {
    static constexpr char const* FS = "xfs";
    static constexpr char const* Label = "ZUVIDOVIDOR";
};

// (true, partition 1) when the disk of `path` is prepared, (false, empty) when its partition 1
// carries another file system or label. Fails with "No such partition" for a disk without a
// partition 1, and with BLOCK_DEVICE when libblkid cannot open or probe the disk or partition.
zorv::ex::expected<std::pair<bool, std::filesystem::path>> probeDevice(std::filesystem::path const& path);

// Wipes the whole disk of `path` and makes the partition and file system; returns the
// partition. Never throws; a failed step is logged and returned.
zorv::ex::expected<std::filesystem::path> prepareDevice(std::filesystem::path const& path);

namespace detail {

zorv::ex::expected<bool> probePartitions(std::string const& disk);

// How long preparation waits for the kernel to show the new partition; tests shorten it.
std::chrono::milliseconds& partitionPause();

}  // namespace detail
}  // namespace zorv::storage::filesystem
