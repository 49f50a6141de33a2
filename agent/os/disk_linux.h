#pragma once

// The machine's block devices: the disks lshw reports, the devices udev knows, the whole disk
// a path belongs to and the path of a disk's partition.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "os/command.h"
#include "os/errors/expected.h"

struct udev_device;

namespace zorv::disk {

struct DeviceInfo {
    // Major << 8 | minor of the whole disk.
    std::uint32_t deviceNumber = 0;
    std::string model;
    std::string serial;
    std::int64_t size = 0;
};

// The udev view of one block device. A disk's devNode is its own node and its partition is
// empty; a partition's devNode is its disk's node and partition its number. fullPath is always
// the device's own node.
struct UDevDeviceInfo {
    std::string devNode;
    std::string action;
    std::string model;
    std::string partition;
    std::string serial;
    std::string fullPath;
    std::string devType;
    std::string bus;
    std::string fsType;

    UDevDeviceInfo() = default;
    explicit UDevDeviceInfo(udev_device* device);
};

struct PropertyFilter {
    std::string name;
    std::string value;
};

// Logical name (e.g. /dev/sda) to disk, from lshw's JSON report.
zorv::ex::expected<std::map<std::string, DeviceInfo>> enumerateDeviceInfo();
// Decodes \xNN escapes and trims white space.
std::string makePretty(std::string const& text);
// "major:minor".
zorv::ex::expected<std::pair<std::uint32_t, std::uint32_t>> parseDeviceNumberString(
    std::string const& text);
// The node of partition `number` of `disk` ("sda" or "/dev/sda"): the disk's name followed by
// the number, with "p" between when the name ends in a digit, and present in the kernel's
// partition list and in sysfs under the disk. Fails with "No such partition"; a failed read of
// the partition list throws.
zorv::ex::expected<std::string> partitionPath(std::string const& disk, int number);
// The whole disk the path belongs to; the (canonical) path itself otherwise.
std::string devicePath(std::string const& path);
// Whole disks' nodes.
zorv::ex::expected<std::vector<std::string>> enumerateDisks(std::vector<PropertyFilter> const& filters);

zorv::ex::expected<std::uint32_t> parseDiskNumber(std::string const& text);
// Both always fail with UNIMPLEMENTED; this one throws.
std::string getDiskNameFromNumber(std::uint32_t number);

namespace detail {

zorv::ex::expected<std::vector<UDevDeviceInfo>> enumerateDiskDevInfos(
    std::vector<PropertyFilter> const& filters);

// Where disk facts are read from; tests point these at fixtures.
struct Sources {
    // The first that exists is run; else the first executable lshw in `lshwDirectories`, then
    // along PATH when `lshwAlongPath`.
    std::vector<std::filesystem::path> lshwCandidates{"/opt/Varnholt/sbin/lshw",
                                                      "/opt/Varnholt/sdk/sbin/lshw"};
    std::vector<std::filesystem::path> lshwDirectories = zorv::systemProgramDirectories();
    bool lshwAlongPath = true;
    std::filesystem::path procPartitions{"/proc/partitions"};
    std::filesystem::path sysClassBlock{"/sys/class/block"};
};
Sources& sources();

}  // namespace detail
}  // namespace zorv::disk
