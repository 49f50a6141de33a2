#pragma once

// What the processor says about itself through the CPUID instruction: vendor, brand text,
// features, and whether a hypervisor runs beneath and whose. Nothing is cached; every query
// executes the instruction again. Tests inject the registers through a source function.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zorv {

class CPUID {
public:
    struct Registers {
        std::uint32_t eax = 0;
        std::uint32_t ebx = 0;
        std::uint32_t ecx = 0;
        std::uint32_t edx = 0;
    };

    struct Feature {
        std::int32_t bit;
        char const* name;
    };

    enum class Vendor : std::int32_t {
        Invalid = 0,
        Unknown = 1,
        Amd = 2,
        Intel = 3,
        UnknownVm = 4,
        Kvm = 5,
        VMware = 6,
        VirtualBox = 7,
        HyperV = 8,
        Xen = 9,
        Parallels = 10,
        Bhyve = 11,
    };

    // One execution of the instruction: (leaf, subleaf) to the four registers.
    using Source = std::function<Registers(std::uint32_t leaf, std::uint32_t subleaf)>;

    // Reads the processor (or the source a test installed with setSource).
    CPUID();
    explicit CPUID(Source source);

    void populateRegisters(Registers& registers, std::uint32_t leaf, std::uint32_t subleaf) const;
    std::string vendorIDString() const;
    // Trailing blanks are not part of an ID: hypervisors pad their 12 bytes with them.
    static Vendor vendorFromVendorID(std::string const& id);
    Vendor vendor() const;
    std::string model() const;
    std::vector<std::string> features() const;
    bool hypervisorPresent() const;
    std::string hypervisorVendorIDString() const;
    Vendor hypervisorVendor() const;

    // Test hook: the source of objects made without one; empty restores the processor.
    static void setSource(Source source);

private:
    Source m_source;
    std::vector<Feature> m_leaf1Edx;
    std::vector<Feature> m_leaf1Ecx;
    std::vector<Feature> m_leaf7Ebx;
};

std::string to_string(CPUID::Vendor vendor);

} // namespace zorv
