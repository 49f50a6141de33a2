// Placeholder until the codec lands: every call reports failure.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

int32_t QvzFastEnthropyEncode(void* destination, uint64_t* destinationLength, const void* source, uint64_t sourceLength, void* state) { return -1; }
int32_t QvzFastEnthropyDecode(void* destination, uint64_t* destinationLength, const void* source, uint64_t sourceLength, void* state) { return -1; }
int32_t QvzRangeEncode(void* destination, uint64_t* destinationLength, const void* source, uint64_t sourceLength, void* state) { return -1; }
int32_t QvzRangeDecode(void* destination, uint64_t* destinationLength, const void* source, uint64_t sourceLength, void* state) { return -1; }
uint32_t QvzFastEnthropyEncoderSize(void) { return 14464; }
uint32_t QvzFastEnthropyDecoderSize(void) { return 2456; }
uint32_t QvzRangeEncoderSize(void) { return 3112; }
uint32_t QvzRangeDecoderSize(void) { return 1288; }

}  // extern "C"
