/*
 * Answers the manufacturer query with an empty optional, consulting no firmware.
 */
#include "osinfo/smbios.h"

namespace zorv::smbios {

std::optional<std::string> manufacturer() { return std::nullopt; }

} // namespace zorv::smbios
