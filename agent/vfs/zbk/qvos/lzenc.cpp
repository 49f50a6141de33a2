// Placeholder until the codec lands: every call reports failure.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

QvzCodec* QvzLzEncoderCreate(void) { return nullptr; }
void QvzLzEncoderDestroy(QvzCodec* codec) {}
void QvzLzEncoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {}
void QvzLzEncoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {}
bool QvzLzEncoderRun(QvzCodec* codec, uint32_t* status) { return false; }
uint32_t QvzLzEncoderGetOutputSize(QvzCodec* codec) { return 0; }
void QvzLzEncoderReset(QvzCodec* codec) {}
bool QvzLzEncoderAreWeAllZeroes(QvzCodec* codec) { return false; }
const QvzLzEncoderConfig QvzLzEncoderConfigs[1] = {{4, 8, 4}};
const QvzCodecOps QvzLzEncoderOps = {QvzLzEncoderDestroy, QvzLzEncoderAddInput, QvzLzEncoderAddOutput, QvzLzEncoderRun, QvzLzEncoderGetOutputSize, QvzLzEncoderReset, QvzLzEncoderAreWeAllZeroes};

}  // extern "C"
