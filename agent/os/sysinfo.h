#pragma once

// Facts about the host that agents report (operating system, kernel, distribution, threads,
// memory, IPv4 addresses) and the two identifiers a service-node id is derived from: the
// hardware identifier (from the firmware UUID, survives reinstallation) and the installation
// identifier (created once and kept in "system-install.id" under the mutable root).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "os/version.h"

namespace zorv::proto {
class SystemPackageInfo;
}

namespace zorv::systeminformation {

enum OS { Windows = 0, Linux = 1 };
enum OSType { Server = 1, Workstation = 2, Agnostic = 3 };
enum CPUArchitecture { Amd64 = 0, Arm = 1, Arm64 = 2, Ia64 = 3, X86 = 4 };
enum BootType { BIOS = 0, UEFI = 1 };
enum HyperVRoleStatus { Installed = 0, NotInstalled = 1 };

std::optional<OS> os();
std::optional<OSType> osType();
// The running kernel's release; empty when the kernel cannot be asked.
std::optional<zorv::Version> osKernelVersion();
// Distribution id and release from os-release, lower case, e.g. "ubuntu20.04"; else "unknown".
std::string osVersion();
std::optional<CPUArchitecture> cpuArchitecture();
std::optional<std::uint32_t> cpuCount();
std::optional<std::uint64_t> physicalMemory();
std::optional<BootType> bootType();
std::optional<std::size_t> nicCount();
HyperVRoleStatus hyperVRoleStatus();

zorv::ex::expected<zorv::UUID> systemHardwareIdentifier();
// Throws INVALID_UUID_CONVERSION when the file holds anything but the 36-character form.
zorv::ex::expected<zorv::UUID> systemInstallationIdentifier();
// The stored identifier, created first when there is none.
zorv::ex::expected<zorv::UUID> generateSystemInstallationIdentifier();
zorv::ex::expected<std::vector<std::string>> ipAddresses();

namespace detail {

extern const zorv::UUID LinuxUniqueSystemIDNamespace;

// Where the host facts are read from; tests point these at fixture files.
struct Sources {
    std::vector<std::filesystem::path> osRelease{"/etc/os-release", "/usr/lib/os-release"};
    std::filesystem::path dmiDir{"/sys/class/dmi/id"};
};
Sources& sources();

// "system-install.id" under the mutable root (__ZORV_MUTABLE_ROOT, else /var/opt/Varnholt).
std::filesystem::path installationIdentifierPath();

}  // namespace detail
}  // namespace zorv::systeminformation

namespace zorv::super {

// An installed package as the super service describes it.
struct PackageInfo {
    std::string name;
    std::string version;
    // Whole seconds since the Unix epoch; 0 when unknown.
    std::int64_t installTime = 0;

    PackageInfo() = default;
    explicit PackageInfo(zorv::proto::SystemPackageInfo const& message);
    zorv::proto::SystemPackageInfo toProto() const;
};

}  // namespace zorv::super
