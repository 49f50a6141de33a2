#pragma once

// The texts of the host-fact enumerations, as recovery-point attributes carry them.

#include <string>

#include "os/sysinfo.h"

namespace zorv::systeminformation {

std::string to_string(OS value);
std::string to_string(OSType value);
std::string to_string(CPUArchitecture value);
std::string to_string(BootType value);

} // namespace zorv::systeminformation
