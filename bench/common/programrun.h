// What the benchmarks that drive outside programs (losetup, dd, qemu-img, restic) share: a
// program run from an argument list and a whole-number knob from the environment.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/command.h"

namespace zorv::bench {

// A whole number from the environment as atoll reads it, `fallback` when unset or empty.
inline std::int64_t envInteger(char const* name, std::int64_t fallback) {
    char const* value = std::getenv(name);
    return value && *value ? std::atoll(value) : fallback;
}

// Runs the program (no shell) and gives its standard output; throws naming `what`, with the
// program's standard error when it fails.
inline std::string runProgram(std::vector<std::string> const& argv, char const* what) {
    std::vector<zorv::detail::CommandElement> elements;
    for (auto const& a : argv) elements.push_back({a, elements.empty()});
    auto result = zorv::detail::runCommandSeparately(elements);
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().what());
    if (result.value().exitCode != 0) throw std::runtime_error(std::string(what) + " failed: " + result.value().err);
    return result.value().out;
}

}  // namespace zorv::bench
