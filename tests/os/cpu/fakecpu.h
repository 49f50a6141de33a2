#pragma once

// A processor made of scripted CPUID answers: unset leaves answer zeros.

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "os/cpuid.h"

namespace zorv::test {

class FakeCPU {
public:
    using R = CPUID::Registers;

    // Installs itself as the source of every CPUID made without one, until destroyed.
    FakeCPU() {
        CPUID::setSource([this](std::uint32_t leaf, std::uint32_t sub) { return (*this)(leaf, sub); });
    }
    ~FakeCPU() { CPUID::setSource({}); }

    R operator()(std::uint32_t leaf, std::uint32_t sub) const {
        auto it = leaves.find({leaf, sub});
        return it == leaves.end() ? R{} : it->second;
    }

    // Twelve bytes (zero-padded) laid into three registers in the given order.
    static void lay(std::string const& id, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
        char buf[12] = {};
        std::memcpy(buf, id.data(), std::min<std::size_t>(id.size(), 12));
        std::memcpy(&a, buf, 4);
        std::memcpy(&b, buf + 4, 4);
        std::memcpy(&c, buf + 8, 4);
    }
    void vendor(std::string const& id, std::uint32_t highest = 7) {
        auto& r = leaves[{0, 0}];
        r.eax = highest;
        lay(id, r.ebx, r.edx, r.ecx);
    }
    // Sets the present bit and the vendor ID of the hypervisor leaf.
    void hypervisor(std::string const& id) {
        leaves[{1, 0}].ecx |= 1u << 31;
        auto& r = leaves[{0x40000000u, 0}];
        lay(id, r.ebx, r.ecx, r.edx);
    }

    std::map<std::pair<std::uint32_t, std::uint32_t>, R> leaves;
};

} // namespace zorv::test
