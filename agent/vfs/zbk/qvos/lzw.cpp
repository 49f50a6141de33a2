// Placeholder until the codec lands: every call reports failure.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

QvzCodec* QvzLzwEncoderCreate(void) { return nullptr; }
void QvzLzwEncoderDestroy(QvzCodec* codec) {}
void QvzLzwEncoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {}
void QvzLzwEncoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {}
bool QvzLzwEncoderRun(QvzCodec* codec, uint32_t* status) { return false; }
uint32_t QvzLzwEncoderGetOutputSize(QvzCodec* codec) { return 0; }
void QvzLzwEncoderReset(QvzCodec* codec) {}
bool QvzLzwEncoderAreWeAllZeroes(QvzCodec* codec) { return false; }
QvzCodec* QvzLzwDecoderCreate(void) { return nullptr; }
void QvzLzwDecoderDestroy(QvzCodec* codec) {}
void QvzLzwDecoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {}
void QvzLzwDecoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {}
bool QvzLzwDecoderRun(QvzCodec* codec, uint32_t* status) { return false; }
uint32_t QvzLzwDecoderGetOutputSize(QvzCodec* codec) { return 0; }
void QvzLzwDecoderReset(QvzCodec* codec) {}
const QvzCodecOps QvzLzwEncoderOps = {QvzLzwEncoderDestroy, QvzLzwEncoderAddInput, QvzLzwEncoderAddOutput, QvzLzwEncoderRun, QvzLzwEncoderGetOutputSize, QvzLzwEncoderReset, QvzLzwEncoderAreWeAllZeroes};
const QvzCodecOps QvzLzwDecoderOps = {QvzLzwDecoderDestroy, QvzLzwDecoderAddInput, QvzLzwDecoderAddOutput, QvzLzwDecoderRun, QvzLzwDecoderGetOutputSize, QvzLzwDecoderReset, nullptr};

}  // extern "C"
