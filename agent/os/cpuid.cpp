#include "os/cpuid.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zorv {

namespace {

CPUID::Registers processor(std::uint32_t leaf, std::uint32_t subleaf) {
    CPUID::Registers r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

std::mutex& sourceMutex() {
    static std::mutex m;
    return m;
}

CPUID::Source& installedSource() {
    static CPUID::Source s;
    return s;
}

CPUID::Source currentSource() {
    std::lock_guard lock(sourceMutex());
    return installedSource() ? installedSource() : CPUID::Source(processor);
}

// The text of a zero-filled buffer up to its first zero byte.
std::string text(char const* buffer, std::size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

CPUID::CPUID() : CPUID(currentSource()) {}

CPUID::CPUID(Source source)
    : m_source(std::move(source)),
      m_leaf1Edx{{0, "fpu"},   {1, "vme"},   {2, "de"},    {3, "pse"},    {4, "tsc"},     {5, "msr"},
                 {6, "pae"},   {7, "mce"},   {8, "cx8"},   {9, "apic"},   {11, "sep"},    {12, "mtrr"},
                 {13, "pge"},  {14, "mca"},  {15, "cmov"}, {16, "pat"},   {17, "pse36"},  {19, "clflush"},
                 {23, "mmx"},  {24, "fxsr"}, {25, "sse"},  {26, "sse2"},  {28, "ht"}},
      m_leaf1Ecx{{0, "pni"},     {1, "pclmul"},  {3, "monitor"}, {9, "ssse3"},  {12, "fma3"},  {13, "cx16"},
                 {19, "sse4_1"}, {20, "sse4_2"}, {22, "movbe"},  {23, "popcnt"}, {25, "aes"},  {26, "xsave"},
                 {27, "oxsave"}, {28, "avx"},    {29, "f16c"},   {30, "rdrand"}},
      m_leaf7Ebx{{0, "fsgsbase"}, {3, "bmi1"},     {5, "avx2"},     {8, "bmi2"},     {9, "erms"},
                 {10, "invpcid"}, {16, "avx512f"}, {18, "rdseed"},  {19, "adx"},     {26, "avx512pf"},
                 {27, "avx512er"}, {28, "avx512cd"}, {29, "sha"}} {}

void CPUID::setSource(Source source) {
    std::lock_guard lock(sourceMutex());
    installedSource() = std::move(source);
}

void CPUID::populateRegisters(Registers& registers, std::uint32_t leaf, std::uint32_t subleaf) const {
    registers = m_source ? m_source(leaf, subleaf) : processor(leaf, subleaf);
}

std::string CPUID::vendorIDString() const {
    Registers r;
    populateRegisters(r, 0, 0);
    char buffer[16] = {};
    std::memcpy(buffer, &r.ebx, 4);
    std::memcpy(buffer + 4, &r.edx, 4);
    std::memcpy(buffer + 8, &r.ecx, 4);
    return text(buffer, sizeof buffer);
}

CPUID::Vendor CPUID::vendorFromVendorID(std::string const& id) {
    static std::pair<char const*, Vendor> const table[] = {
        {"AuthenticAMD", Vendor::Amd},     {"GenuineIntel", Vendor::Intel}, {"KVMKVMKVM", Vendor::Kvm},
        {"VMwareVMware", Vendor::VMware},  {"VBoxVBoxVBox", Vendor::VirtualBox},
        {"Microsoft Hv", Vendor::HyperV},  {"XenVMMXenVMM", Vendor::Xen},   {"prl hyperv", Vendor::Parallels},
        {"bhyve bhyve", Vendor::Bhyve},
    };
    std::string trimmed = id;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    for (auto const& [known, vendor] : table)
        if (trimmed == known) return vendor;
    return Vendor::Unknown;
}

CPUID::Vendor CPUID::vendor() const { return vendorFromVendorID(vendorIDString()); }

std::string CPUID::model() const {
    Registers r;
    populateRegisters(r, 0x80000000u, 0);
    if (static_cast<std::int32_t>(r.eax) >= 0) return "unknown";
    std::uint32_t const highest = r.eax;
    char buffer[64] = {};
    for (std::uint32_t leaf = 0x80000000u; leaf <= highest; ++leaf) {
        Registers part;
        populateRegisters(part, leaf, 0);
        if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
            char* at = buffer + 16 * (leaf - 0x80000002u);
            std::memcpy(at, &part.eax, 4);
            std::memcpy(at + 4, &part.ebx, 4);
            std::memcpy(at + 8, &part.ecx, 4);
            std::memcpy(at + 12, &part.edx, 4);
        }
        if (leaf == 0xffffffffu) break;
    }
    std::string out = text(buffer, sizeof buffer);
    while (!out.empty() && isSpace(out.back())) out.pop_back();
    std::size_t start = 0;
    while (start < out.size() && isSpace(out[start])) ++start;
    return out.substr(start);
}

std::vector<std::string> CPUID::features() const {
    std::vector<std::string> out;
    Registers r;
    populateRegisters(r, 0, 0);
    std::uint32_t const highest = r.eax;
    if (highest == 0) return out;
    Registers leaf1;
    populateRegisters(leaf1, 1, 0);
    auto append = [&](std::vector<Feature> const& group, std::uint32_t value) {
        for (auto const& f : group)
            if ((value >> f.bit) & 1u) out.emplace_back(f.name);
    };
    append(m_leaf1Ecx, leaf1.ecx);
    append(m_leaf1Edx, leaf1.edx);
    if (highest > 6) {
        Registers leaf7;
        populateRegisters(leaf7, 7, 0);
        append(m_leaf7Ebx, leaf7.ebx);
    }
    return out;
}

bool CPUID::hypervisorPresent() const {
    Registers r;
    populateRegisters(r, 1, 0);
    return (r.ecx >> 31) & 1u;
}

std::string CPUID::hypervisorVendorIDString() const {
    if (!hypervisorPresent()) return "invalid";
    Registers r;
    populateRegisters(r, 0x40000000u, 0);
    char buffer[16] = {};
    std::memcpy(buffer, &r.ebx, 4);
    std::memcpy(buffer + 4, &r.ecx, 4);
    std::memcpy(buffer + 8, &r.edx, 4);
    return text(buffer, sizeof buffer);
}

CPUID::Vendor CPUID::hypervisorVendor() const {
    if (!hypervisorPresent()) return Vendor::Invalid;
    return vendorFromVendorID(hypervisorVendorIDString());
}

std::string to_string(CPUID::Vendor vendor) {
    switch (vendor) {
    case CPUID::Vendor::Unknown: return "unknown";
    case CPUID::Vendor::Amd: return "amd";
    case CPUID::Vendor::Intel: return "intel";
    case CPUID::Vendor::UnknownVm: return "unknown_vm";
    case CPUID::Vendor::Kvm: return "kvm";
    case CPUID::Vendor::VMware: return "vmware";
    case CPUID::Vendor::VirtualBox: return "virtualbox";
    case CPUID::Vendor::HyperV: return "hyperv";
    case CPUID::Vendor::Xen: return "xen";
    case CPUID::Vendor::Parallels: return "parallels";
    case CPUID::Vendor::Bhyve: return "bhyve";
    default: return "invalid";
    }
}

} // namespace zorv
