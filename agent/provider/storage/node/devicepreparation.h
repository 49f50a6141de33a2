#pragma once

// Local storage disks: whether a disk carries the one GPT partition with an XFS file system,
// both named "ZUVIDOVIDOR", that the agent stores repositories on, and making it so.

#include <chrono>
#include <filesystem>
#include <functional>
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

// What a disk holds, as libblkid's safe probe finds it on the disk and on every partition
// (those of its table and those the kernel shows).
struct DiskContents {
    // No partition table and no signature anywhere.
    bool blank = false;
    // A GPT whose one partition is a data partition of ours: named with the storage label and
    // empty or holding XFS with that label (what a preparation that stopped half-way leaves).
    bool onlyOurs = false;
    // What was found, for errors and logs: "nothing", or e.g. "dos partition table;
    // partition 1: ext4; partition 2: ext4 \"home\"".
    std::string found;
};
zorv::ex::expected<DiskContents> inspectDisk(std::string const& disk);

// Wipes the disk `path` and makes the partition and file system; returns the partition.
// `path` must name a whole disk: a partition is never widened to its disk here. The disk is
// opened exclusively and checked for holders and mounts (of it or its partitions) before
// anything is written. What the disk holds is the caller's decision (inspectDisk). Never
// throws; a refusal or failed step is logged and returned.
zorv::ex::expected<std::filesystem::path> prepareDevice(std::filesystem::path const& path);

namespace detail {

zorv::ex::expected<bool> probePartitions(std::string const& disk);

// Called with the disk right before its first write (tests stop there, as a crash would).
std::function<void(std::string const&)>& beforeErase();

// How long preparation waits for the kernel to show the new partition; tests shorten it.
std::chrono::milliseconds& partitionPause();

}  // namespace detail
}  // namespace zorv::storage::filesystem
