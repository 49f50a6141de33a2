// Placeholder until the codec lands: every call reports failure.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

int32_t QvzFastLzDecode(const void* source, uint64_t sourceLength, void* destination, uint64_t* destinationLength, uint64_t* consumed) { return -1; }

}  // extern "C"
