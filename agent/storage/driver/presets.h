// The storage presets of new repositories.
#pragma once

#include <cstdint>

namespace zorv::storage {

enum class Presets : std::int32_t {
    None = 0,
    Primary = 1,
    Archival = 2,
    Cloud = 3,
};

}  // namespace zorv::storage
