#include <gtest/gtest.h>

#include "os/cpuid.h"
#include "os/cpu/fakecpu.h"
#include "osinfo/sysinfonames.h"

using zorv::CPUID;
using zorv::test::FakeCPU;

namespace {

TEST(CPUIDTest, VendorIDsWithAndWithoutPaddingMatch) {
    struct Case {
        std::string id;
        CPUID::Vendor vendor;
    };
    for (auto const& c : std::vector<Case>{
             {"GenuineIntel", CPUID::Vendor::Intel},
             {"AuthenticAMD", CPUID::Vendor::Amd},
             {"KVMKVMKVM", CPUID::Vendor::Kvm},
             {"Microsoft Hv", CPUID::Vendor::HyperV},
             {"prl hyperv  ", CPUID::Vendor::Parallels},
             {"bhyve bhyve ", CPUID::Vendor::Bhyve},
             {"VBoxVBoxVBox", CPUID::Vendor::VirtualBox},
             {"kvmkvmkvm", CPUID::Vendor::Unknown},
             {" KVMKVMKVM", CPUID::Vendor::Unknown},
             {"", CPUID::Vendor::Unknown},
         }) {
        EXPECT_EQ(CPUID::vendorFromVendorID(c.id), c.vendor) << '"' << c.id << '"';
    }
}

TEST(CPUIDTest, VendorAndHypervisorIDsComeFromTheirRegistersInOrder) {
    FakeCPU cpu;
    cpu.vendor("GenuineIntel");
    CPUID id;
    EXPECT_EQ(id.vendorIDString(), "GenuineIntel");
    EXPECT_EQ(id.vendor(), CPUID::Vendor::Intel);
    EXPECT_FALSE(id.hypervisorPresent());
    EXPECT_EQ(id.hypervisorVendorIDString(), "invalid");
    EXPECT_EQ(id.hypervisorVendor(), CPUID::Vendor::Invalid);

    // Zero bytes inside cut the ID.
    cpu.hypervisor(std::string("KVMKVMKVM\0\0\0", 12));
    EXPECT_TRUE(id.hypervisorPresent());
    EXPECT_EQ(id.hypervisorVendorIDString(), "KVMKVMKVM");
    EXPECT_EQ(id.hypervisorVendor(), CPUID::Vendor::Kvm);
}

TEST(CPUIDTest, FeaturesListEcxThenEdxThenLeafSeven) {
    FakeCPU cpu;
    cpu.vendor("GenuineIntel", 7);
    cpu.leaves[{1, 0}].ecx = (1u << 0) | (1u << 28) | (1u << 31);  // pni, avx, hypervisor bit (no name)
    cpu.leaves[{1, 0}].edx = (1u << 0) | (1u << 26) | (1u << 10);  // fpu, sse2, bit 10 has no name
    cpu.leaves[{7, 0}].ebx = (1u << 0) | (1u << 29);               // fsgsbase, sha
    EXPECT_EQ(CPUID().features(), (std::vector<std::string>{"pni", "avx", "fpu", "sse2", "fsgsbase", "sha"}));

    cpu.vendor("GenuineIntel", 6);
    EXPECT_EQ(CPUID().features(), (std::vector<std::string>{"pni", "avx", "fpu", "sse2"}));
    cpu.vendor("GenuineIntel", 0);
    EXPECT_TRUE(CPUID().features().empty());
}

TEST(CPUIDTest, ModelIsTheTrimmedBrandOfTheLeavesThereAre) {
    FakeCPU cpu;
    auto brand = [&](std::uint32_t leaf, std::string const& part) {
        auto& r = cpu.leaves[{leaf, 0}];
        char buf[16] = {};
        std::memcpy(buf, part.data(), std::min<std::size_t>(part.size(), 16));
        std::memcpy(&r.eax, buf, 4);
        std::memcpy(&r.ebx, buf + 4, 4);
        std::memcpy(&r.ecx, buf + 8, 4);
        std::memcpy(&r.edx, buf + 12, 4);
    };
    EXPECT_EQ(CPUID().model(), "unknown");
    brand(0x80000002u, "    Intel(R) Cor");
    brand(0x80000003u, "e(TM) i7 CPU    ");
    brand(0x80000004u, "   @ 2.80GHz  ");
    cpu.leaves[{0x80000000u, 0}].eax = 0x80000004u;
    EXPECT_EQ(CPUID().model(), "Intel(R) Core(TM) i7 CPU       @ 2.80GHz");
    cpu.leaves[{0x80000000u, 0}].eax = 0x80000002u;
    EXPECT_EQ(CPUID().model(), "Intel(R) Cor");
}

TEST(CPUIDTest, Names) {
    EXPECT_EQ(zorv::to_string(CPUID::Vendor::Invalid), "invalid");
    EXPECT_EQ(zorv::to_string(CPUID::Vendor::UnknownVm), "unknown_vm");
    EXPECT_EQ(zorv::to_string(CPUID::Vendor::HyperV), "hyperv");
    EXPECT_EQ(zorv::to_string(static_cast<CPUID::Vendor>(12)), "invalid");
    namespace si = zorv::systeminformation;
    EXPECT_EQ(si::to_string(si::Linux), "linux");
    EXPECT_EQ(si::to_string(static_cast<si::OSType>(0)), "unknown");
    EXPECT_EQ(si::to_string(si::Agnostic), "agnostic");
    EXPECT_EQ(si::to_string(si::Arm64), "arm64");
    EXPECT_EQ(si::to_string(static_cast<si::CPUArchitecture>(9)), "unknown");
    EXPECT_EQ(si::to_string(si::UEFI), "uefi");
}

// The real instruction: whatever this machine is, the answers hang together.
TEST(CPUIDTest, RealProcessorSmoke) {
    CPUID id;
    auto vendor = id.vendorIDString();
    EXPECT_LE(vendor.size(), 12u);
    EXPECT_FALSE(id.model().empty());
    if (!id.hypervisorPresent()) {
        EXPECT_EQ(id.hypervisorVendor(), CPUID::Vendor::Invalid);
    }
}

} // namespace
