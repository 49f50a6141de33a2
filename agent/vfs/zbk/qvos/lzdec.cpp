// Placeholder until the codec lands: every call reports failure.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

QvzCodec* QvzLzDecoderCreate(void) { return nullptr; }
void QvzLzDecoderDestroy(QvzCodec* codec) {}
void QvzLzDecoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {}
void QvzLzDecoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {}
bool QvzLzDecoderRun(QvzCodec* codec, uint32_t* status) { return false; }
uint32_t QvzLzDecoderGetOutputSize(QvzCodec* codec) { return 0; }
void QvzLzDecoderReset(QvzCodec* codec) {}
const QvzCodecOps QvzLzDecoderOps = {QvzLzDecoderDestroy, QvzLzDecoderAddInput, QvzLzDecoderAddOutput, QvzLzDecoderRun, QvzLzDecoderGetOutputSize, QvzLzDecoderReset, nullptr};

}  // extern "C"
