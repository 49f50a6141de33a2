// What the single-thread benchmarks share: the process pinned to one core, and the peers they
// compare with found on PATH and run on that same core, so that both figures are of one core.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/command.h"

namespace zorv::bench {

// The first executable `name` on PATH.
inline std::optional<std::filesystem::path> findProgram(std::string const& name) {
    char const* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Pins the process to the last core it may run on; that core, or -1 where it cannot.
inline int pinToOneCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    int cpu = -1;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &set)) {
            cpu = c;
            break;
        }
    if (cpu < 0) return -1;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) cpu = -1;
    std::printf("pinned to cpu %d\n", cpu);
    std::fflush(stdout);
    return cpu;
}

// The command that runs `program` with `args` on core `cpu` (through taskset where there is
// one; as it is where there is none or cpu is -1).
inline std::vector<zorv::detail::CommandElement> onCore(int cpu, std::filesystem::path const& program,
                                                        std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements;
    if (auto taskset = findProgram("taskset"); taskset && cpu >= 0) {
        elements.push_back({taskset->string(), true});
        elements.push_back({"-c", false});
        elements.push_back({std::to_string(cpu), false});
    }
    elements.push_back({program.string(), true});
    for (auto const& a : args) elements.push_back({a, false});
    return elements;
}

}  // namespace zorv::bench
