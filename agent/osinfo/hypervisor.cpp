#include "osinfo/hypervisor.h"

#include <functional>

#include "os/cpuid.h"
#include "osinfo/smbios.h"

namespace zorv::hypervisor {

namespace {

using Vendor = CPUID::Vendor;

std::optional<HypervisorInfo> byCPUID(Vendor wanted, HypervisorType type) {
    if (CPUID().hypervisorVendor() != wanted) return std::nullopt;
    return HypervisorInfo{type, DetectionMethod::CPUID};
}

} // namespace

proto::HypervisorInfo HypervisorInfo::toMessage() const {
    proto::HypervisorInfo message;
    auto const t = static_cast<std::int32_t>(type);
    message.set_type(t >= 2 && t <= 9 ? static_cast<proto::HypervisorInfo::Type>(t) : proto::HypervisorInfo::NONE);
    auto const m = static_cast<std::int32_t>(method);
    message.set_method(m == 1 || m == 2 ? static_cast<proto::HypervisorInfo::DetectionMethod>(m)
                                        : proto::HypervisorInfo::METHOD_INVALID);
    return message;
}

std::optional<HypervisorInfo> detectKVM() { return byCPUID(Vendor::Kvm, HypervisorType::KVM); }

std::optional<HypervisorInfo> detectVMware() {
    if (auto found = byCPUID(Vendor::VMware, HypervisorType::VMWARE)) return found;
    auto maker = smbios::manufacturer();
    if (maker && *maker == "VMware, Inc.") return HypervisorInfo{HypervisorType::VMWARE, DetectionMethod::SMBIOS};
    return std::nullopt;
}

std::optional<HypervisorInfo> detectVirtualBox() { return byCPUID(Vendor::VirtualBox, HypervisorType::VIRTUALBOX); }

// The root partition holds CreatePartitions (bit 0 of EBX of leaf 0x40000003): it is the host,
// not a guest.
std::optional<HypervisorInfo> detectHyperV() {
    CPUID cpu;
    if (cpu.hypervisorVendor() != Vendor::HyperV) return std::nullopt;
    CPUID::Registers r;
    cpu.populateRegisters(r, 0x40000003u, 0);
    if (r.ebx & 1u) return std::nullopt;
    return HypervisorInfo{HypervisorType::HYPERV, DetectionMethod::CPUID};
}

std::optional<HypervisorInfo> detectXen() { return byCPUID(Vendor::Xen, HypervisorType::XEN); }
std::optional<HypervisorInfo> detectParallels() { return byCPUID(Vendor::Parallels, HypervisorType::PARALLELS); }
std::optional<HypervisorInfo> detectBhyve() { return byCPUID(Vendor::Bhyve, HypervisorType::BHYVE); }

// Any present hypervisor whose ID names none of the known ones, so that no guest passes for
// bare metal. The known ones are left to their own detectors (a Hyper-V root partition is the
// host and stays unrecognised).
std::optional<HypervisorInfo> detectUnknownVM() {
    CPUID cpu;
    if (!cpu.hypervisorPresent()) return std::nullopt;
    switch (cpu.hypervisorVendor()) {
    case Vendor::Unknown:
    case Vendor::UnknownVm:
    case Vendor::Amd:
    case Vendor::Intel:
        return HypervisorInfo{HypervisorType::UNKNOWN, DetectionMethod::CPUID};
    default:
        return std::nullopt;
    }
}

HypervisorInfo detectHypervisorInfo() {
    std::function<std::optional<HypervisorInfo>()> const detectors[] = {
        detectKVM, detectVMware, detectVirtualBox, detectHyperV, detectXen, detectParallels, detectBhyve,
        detectUnknownVM,
    };
    for (auto const& detect : detectors)
        if (auto found = detect()) return *found;
    return HypervisorInfo{HypervisorType::NONE, DetectionMethod::METHOD_INVALID};
}

} // namespace zorv::hypervisor

namespace zorv {

std::string to_string(hypervisor::HypervisorType type) {
    using T = hypervisor::HypervisorType;
    switch (type) {
    case T::NONE: return "none";
    case T::UNKNOWN: return "unknown_vm";
    case T::KVM: return "kvm";
    case T::VMWARE: return "vmware";
    case T::VIRTUALBOX: return "virtualbox";
    case T::HYPERV: return "hyper_v";
    case T::XEN: return "xen";
    case T::PARALLELS: return "parallels";
    case T::BHYVE: return "bhyve";
    default: return "invalid";
    }
}

} // namespace zorv
