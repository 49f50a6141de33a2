#pragma once

// Under which hypervisor, if any, this machine runs, and how that was learned: from the CPU's
// identification, or (VMware) from the SMBIOS manufacturer. Computed afresh on every call.

#include <cstdint>
#include <optional>
#include <string>

#include "hypervisor.pb.h"

namespace zorv::hypervisor {

// Numbered as zorv.proto.HypervisorInfo.Type.
enum class HypervisorType : std::int32_t {
    TYPE_INVALID = 0,
    NONE = 1,
    UNKNOWN = 2,
    KVM = 3,
    VMWARE = 4,
    VIRTUALBOX = 5,
    HYPERV = 6,
    XEN = 7,
    PARALLELS = 8,
    BHYVE = 9,
};

// Numbered as zorv.proto.HypervisorInfo.DetectionMethod.
enum class DetectionMethod : std::int32_t {
    METHOD_INVALID = 0,
    CPUID = 1,
    SMBIOS = 2,
};

struct HypervisorInfo {
    HypervisorType type = HypervisorType::NONE;
    DetectionMethod method = DetectionMethod::METHOD_INVALID;

    // TYPE_INVALID is never sent: it goes as NONE.
    zorv::proto::HypervisorInfo toMessage() const;
};

// The first detector that recognises the machine, in the order KVM, VMware, VirtualBox,
// Hyper-V, Xen, Parallels, bhyve, unknown; NONE when none does.
HypervisorInfo detectHypervisorInfo();

std::optional<HypervisorInfo> detectKVM();
std::optional<HypervisorInfo> detectVMware();
std::optional<HypervisorInfo> detectVirtualBox();
std::optional<HypervisorInfo> detectHyperV();
std::optional<HypervisorInfo> detectXen();
std::optional<HypervisorInfo> detectParallels();
std::optional<HypervisorInfo> detectBhyve();
// A hypervisor is present but its ID is none of the known ones.
std::optional<HypervisorInfo> detectUnknownVM();

} // namespace zorv::hypervisor

namespace zorv {
std::string to_string(hypervisor::HypervisorType type);
}
