#include <gtest/gtest.h>

#include "os/cpu/fakecpu.h"
#include "osinfo/hypervisor.h"

namespace hv = zorv::hypervisor;
using zorv::test::FakeCPU;

namespace {

TEST(HypervisorTest, DetectsEachKnownHypervisorAndAnyOtherPresentOne) {
    struct Case {
        std::string id;  // empty: no hypervisor
        bool createPartitions;
        hv::HypervisorType type;
        char const* text;
    };
    for (auto const& c : std::vector<Case>{
             {"", false, hv::HypervisorType::NONE, "none"},
             {"KVMKVMKVM", false, hv::HypervisorType::KVM, "kvm"},
             {"VMwareVMware", false, hv::HypervisorType::VMWARE, "vmware"},
             {"VBoxVBoxVBox", false, hv::HypervisorType::VIRTUALBOX, "virtualbox"},
             {"Microsoft Hv", false, hv::HypervisorType::HYPERV, "hyper_v"},
             {"Microsoft Hv", true, hv::HypervisorType::NONE, "none"},
             {"XenVMMXenVMM", false, hv::HypervisorType::XEN, "xen"},
             {"prl hyperv  ", false, hv::HypervisorType::PARALLELS, "parallels"},
             {"bhyve bhyve ", false, hv::HypervisorType::BHYVE, "bhyve"},
             {"TCGTCGTCGTCG", false, hv::HypervisorType::UNKNOWN, "unknown_vm"},
             {std::string(12, '\0'), false, hv::HypervisorType::UNKNOWN, "unknown_vm"},
         }) {
        SCOPED_TRACE(c.id);
        FakeCPU cpu;
        cpu.vendor("GenuineIntel");
        if (!c.id.empty()) cpu.hypervisor(c.id);
        if (c.createPartitions) cpu.leaves[{0x40000003u, 0}].ebx = 1;
        auto info = hv::detectHypervisorInfo();
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(zorv::to_string(info.type), c.text);
        auto message = info.toMessage();
        EXPECT_EQ(static_cast<int>(message.type()), static_cast<int>(c.type));
        if (c.type == hv::HypervisorType::NONE) {
            EXPECT_EQ(info.method, hv::DetectionMethod::METHOD_INVALID);
            EXPECT_EQ(message.method(), zorv::proto::HypervisorInfo::METHOD_INVALID);
        } else {
            EXPECT_EQ(info.method, hv::DetectionMethod::CPUID);
            EXPECT_EQ(message.method(), zorv::proto::HypervisorInfo::CPUID);
        }
    }
}

// Detection stops at the first detector that recognises the machine.
TEST(HypervisorTest, StopsAtTheFirstMatch) {
    FakeCPU cpu;
    cpu.hypervisor("VMwareVMware");
    int hypervisorLeafReads = 0;
    zorv::CPUID::setSource([&](std::uint32_t leaf, std::uint32_t sub) {
        if (leaf == 0x40000000u) ++hypervisorLeafReads;
        return cpu(leaf, sub);
    });
    EXPECT_EQ(hv::detectHypervisorInfo().type, hv::HypervisorType::VMWARE);
    // KVM's detector, then VMware's: one read each.
    EXPECT_EQ(hypervisorLeafReads, 2);
}

TEST(HypervisorTest, NamesAndMessagesOfOutOfRangeValues) {
    EXPECT_EQ(zorv::to_string(hv::HypervisorType::TYPE_INVALID), "invalid");
    EXPECT_EQ(zorv::to_string(static_cast<hv::HypervisorType>(10)), "invalid");
    hv::HypervisorInfo invalid{hv::HypervisorType::TYPE_INVALID, static_cast<hv::DetectionMethod>(7)};
    EXPECT_EQ(invalid.toMessage().type(), zorv::proto::HypervisorInfo::NONE);
    EXPECT_EQ(invalid.toMessage().method(), zorv::proto::HypervisorInfo::METHOD_INVALID);
}

TEST(HypervisorTest, RealMachineSmoke) {
    auto info = hv::detectHypervisorInfo();
    EXPECT_NE(zorv::to_string(info.type), "invalid");
}

} // namespace
