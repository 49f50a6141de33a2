#pragma once

// What the machine says about the block devices a local restore writes to (sysfs under
// LocalRestoreJob::sysfsRoot(), the mount and swap tables, libblkid), and whether a disk's
// backup GPT is where it belongs.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os/uuid.h"

namespace zorv::localrestore {

std::optional<dev_t> deviceNumber(std::string const& path);
std::filesystem::path sysfsOf(dev_t dev);
bool isPartition(dev_t dev);
bool hasHolders(std::filesystem::path const& sysDir);
// The device numbers of the disk and of each of its partitions, with their sysfs folders;
// empty when the kernel does not describe the disk (gone since lsblk listed it).
std::vector<std::pair<dev_t, std::filesystem::path>> diskAndPartitions(dev_t disk);
// Every block device that is mounted or in use as swap.
std::set<dev_t> devicesInUse();
// The whole disk under the root file system, when it is on one.
std::optional<dev_t> rootDisk();
// What libblkid finds on the device: a partition table or any signature; empty when nothing.
std::string blkidFinding(std::string const& path, UUID const& jobId);
// Whether the disk's backup GPT (header and partition entries) is intact in its last sectors.
bool gptBackupInPlace(std::string const& device);

} // namespace zorv::localrestore
