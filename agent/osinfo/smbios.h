#pragma once

// What the SMBIOS tables say about the system. This platform reads none of it.

#include <optional>
#include <string>

namespace zorv::smbios {

// The system manufacturer; never known here.
std::optional<std::string> manufacturer();

} // namespace zorv::smbios
