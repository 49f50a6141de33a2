#pragma once

// What the agent programs print for --version: their version, the branch and commit the tree
// was configured from (set per program by the build), and the running kernel's version.

#include <iostream>
#include <string>

#include "os/sysinfo.h"
#include "os/version.h"

#ifndef ZORV_BUILD_BRANCH
#define ZORV_BUILD_BRANCH "unknown"
#endif
#ifndef ZORV_BUILD_COMMIT
#define ZORV_BUILD_COMMIT "unknown"
#endif

namespace zorv::backend {

inline std::string kernelVersion() {
    auto version = zorv::systeminformation::osKernelVersion();
    return version ? version->toString(zorv::Version::Full) : std::string();
}

inline void printVersion() {
    std::cout << "Version: " << zorv::Version::qyreCurrent().toString(zorv::Version::Full) << "\n"
              << "Branch: " << ZORV_BUILD_BRANCH << "\n"
              << "Commit: " << ZORV_BUILD_COMMIT << "\n"
              << "Kernel Version: " << kernelVersion() << "\n"
              << std::flush;
}

}  // namespace zorv::backend
