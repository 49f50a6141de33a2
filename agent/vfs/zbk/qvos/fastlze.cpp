// Placeholder until the codec lands: every call reports failure.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

int32_t QvzFastLzEncode(const void* source, uint64_t sourceLength, void* destination, uint64_t* destinationLength, void* dictionary) { return -1; }

}  // extern "C"
