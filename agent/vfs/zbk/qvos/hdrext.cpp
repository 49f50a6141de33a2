// Placeholder until the codec lands: every call reports failure.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

void* QvHdrExtGetEncryptionKey(const void* header, size_t* length) { return nullptr; }
uint16_t* QvHdrExtGetComment(const void* header, size_t* units) { return nullptr; }
void* QvHdrExtGet(const void* header) { return nullptr; }
int QvHdrExtCheckCrc(const void* header, const void* record, bool checkAdditional) { return 0; }
void* QvHdrExtAllocate(void* header) { return nullptr; }
void QvHdrExtSeal(void* header, void* record, bool sealAdditional) {}
void QvHdrExtRelocate(void* header, uint16_t keyDataLength) {}
void QvHdrExtFillHeaderWithInitialZeroes(void* header) {}
void QvHdrExtSetCommentW(void* header, const uint16_t* text, size_t units) {}
int QvHdrExtSetComment(void* header, const char* text) { return 0; }

}  // extern "C"
