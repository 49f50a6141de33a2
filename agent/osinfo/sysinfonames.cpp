/*
 * Maps enumeration values to fixed lowercase words, one switch per type. A value outside the
 * listed cases, such as a number cast into the enum, falls past its switch and yields "unknown"
 * instead of failing, so callers need no error path.
 */
#include "osinfo/sysinfonames.h"

namespace zorv::systeminformation {

std::string to_string(OS value) {
    switch (value) {
    case Windows: return "windows";
    case Linux: return "linux";
    }
    return "unknown";
}

std::string to_string(OSType value) {
    switch (value) {
    case Server: return "server";
    case Workstation: return "workstation";
    case Agnostic: return "agnostic";
    }
    return "unknown";
}

std::string to_string(CPUArchitecture value) {
    switch (value) {
    case Amd64: return "amd64";
    case Arm: return "arm";
    case Arm64: return "arm64";
    case Ia64: return "ia64";
    case X86: return "x86";
    }
    return "unknown";
}

std::string to_string(BootType value) {
    switch (value) {
    case BIOS: return "bios";
    case UEFI: return "uefi";
    }
    return "unknown";
}

} // namespace zorv::systeminformation
