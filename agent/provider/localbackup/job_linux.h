#pragma once

// The platform side of disk enumeration: where kernel facts are read from (tests point these
// at fixtures), and the climbing helpers from a volume to its whole disk.

#include <cstdint>
#include <filesystem>
#include <string>

#include "os/errors/expected.h"
#include "provider/localbackup/partition.h"

namespace zorv::localbackup {

struct OffsetParent {
    std::int64_t offset = 0;
    std::uint64_t parent = 0;
};

namespace detail {
struct Sources {
    // Empty: "/proc/devices", or the driver stand-in's copy while the stand-in is in use.
    std::filesystem::path procDevices;
    std::filesystem::path sysBlock{"/sys/block"};
    std::filesystem::path pvs{"/usr/sbin/pvs"};
};
Sources& sources();
}  // namespace detail

bool driverHasMajor(char const* driver, int major);
bool isDM(std::uint64_t devno);
bool isLoop(std::uint64_t devno);
std::string devnoToDevName(std::uint64_t devno);
void canonicalizeDevName(std::string& path);
std::string getDiskSerial(std::string const& kernelName);
std::string getDiskModel(std::string const& kernelName);
bool isDiskRemovable(std::string const& kernelName);
ex::expected<OffsetParent> offsetInPV(std::string const& lvPath);
ex::expected<OffsetParent> offsetInParent(std::uint64_t devno, std::string& kernelName, Partition& partition);
// A libblkid identity text as a UUID; texts that are no UUID (MBR "xxxxxxxx-NN", type names)
// give the null UUID.
UUID uuidOrNull(char const* text);

}  // namespace zorv::localbackup
