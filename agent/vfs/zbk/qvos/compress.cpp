// Compressors and decompressors by codec id, and the call protocol that drives the streaming
// codec objects over one whole chunk.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>

#include <algorithm>
#include <cstdlib>

namespace qvos::detail {
// Its return value becomes the result of QvDecompress unchanged, so it has to use the same QV_
// codes and set the destination length itself.
int32_t lzDecodeWhole(const void* source, uint32_t sourceLength, void* destination, uint32_t* destinationLength);
}

namespace {

constexpr std::size_t kFastLzDictionarySize = QVZ_FASTLZ_DICTIONARY_SIZE;
// Scratch space of 2 MiB for the two-stage codec, in both directions. The front holds coder state
// and the rest holds the output of the first stage, whose size is therefore limited by what
// remains.
constexpr std::size_t kWorkBufferSize = 2097152;

// Valid only for the states of QVLZW and QVLZ_FAST, which are codec objects; the states of the
// other ids are plain memory without an ops table.
QvzCodec* codecOf(void* state) { return static_cast<QvzCodec*>(state); }

// Drives a streaming codec over one chunk: input, end of input, at most two final runs.
// Results: 0, or 1 for "the output does not fit", 2 for a non-zero status.
int drive(QvzCodec* codec, const void* source, uint32_t sourceLength, void* destination,
          uint32_t capacity, uint32_t* produced) {
    const QvzCodecOps* ops = codec->ops;
    // The same object serves chunk after chunk, so whatever the previous one left behind is
    // cleared before new buffers are attached.
    if (ops->Reset) ops->Reset(codec);
    ops->AddInput(codec, source, sourceLength);
    ops->AddOutput(codec, destination, capacity);
    uint32_t status = 0;
    // Run returns non-zero while it still has work to do. With the whole chunk and the whole
    // output already supplied, stopping early with a zero status means that the output is full.
    if (ops->Run(codec, &status)) return status ? 2 : 1;
    if (status) return 2;
    // An input of length zero marks the end of the data, which lets the codec flush what it still
    // holds.
    ops->AddInput(codec, source, 0);
    if (ops->Run(codec, &status)) {
        if (status) return 2;
        if (ops->Run(codec, &status)) return status ? 2 : 1;
    }
    if (status) return 2;
    *produced = ops->GetOutputSize(codec);
    return 0;
}

}  // namespace

extern "C" {

// Null or empty data counts as not zero, so an empty chunk still goes through the encoder instead
// of being reported as absent.
bool QvzIsDataZeroes(const void* data, size_t length) {
    if (!data || length == 0) return false;
    auto p = static_cast<const unsigned char*>(data);
    // Word at a time; the tail byte by byte.
    size_t i = 0;
    // For 13 bytes, this loop tests bytes 0 to 7 as one word and the next loop tests bytes 8 to
    // 12. The copy through memcpy allows any alignment.
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        __builtin_memcpy(&w, p + i, 8);
        if (w) return false;
    }
    for (; i < length; ++i)
        if (p[i]) return false;
    return true;
}

// Returns null both for an id without a compressor and for a failed allocation. The caller owns
// the result and releases it with QvCompressorDestroy.
QvCompressor* QvCompressorCreate(uint32_t id) {
    void* state = nullptr;
    switch (id) {
    case QV_COMPRESS_QVLZW: state = QvzLzwEncoderCreate(); break;
    case QV_COMPRESS_QVLZ_FAST: state = QvzLzEncoderCreate(); break;
    // Cleared once, so that no chunk sees uninitialised entries; later chunks reuse it.
    case QV_COMPRESS_QVLZ: state = std::calloc(1, kFastLzDictionarySize); break;
    case QV_COMPRESS_QVLZH: state = OSAllocLarge(kWorkBufferSize); break;
    default: return nullptr;
    }
    if (!state) return nullptr;
    auto c = static_cast<QvCompressor*>(std::malloc(sizeof(QvCompressor)));
    if (!c) {
        // The state has no owner yet, so it is released here by the counterpart of whatever
        // allocated it for this id.
        if (id == QV_COMPRESS_QVLZW || id == QV_COMPRESS_QVLZ_FAST) codecOf(state)->ops->Destroy(codecOf(state));
        else if (id == QV_COMPRESS_QVLZH) OSFreeLarge(state);
        else std::free(state);
        return nullptr;
    }
    c->id = id;
    c->state = state;
    return c;
}

// The stored id selects how the state is released, so it must not change after creation. The state
// goes first because the struct holds the only pointer to it.
void QvCompressorDestroy(QvCompressor* compressor) {
    if (!compressor) return;
    switch (compressor->id) {
    case QV_COMPRESS_QVLZW:
    case QV_COMPRESS_QVLZ_FAST: codecOf(compressor->state)->ops->Destroy(codecOf(compressor->state)); break;
    case QV_COMPRESS_QVLZH: OSFreeLarge(compressor->state); break;
    case QV_COMPRESS_QVLZ: std::free(compressor->state); break;
    default: break;
    }
    std::free(compressor);
}

// The first three ids need no state between calls and keep a null pointer, which is why the
// cleanup paths have no branch for them.
QvDecompressor* QvDecompressorCreate(uint32_t id) {
    void* state = nullptr;
    switch (id) {
    case QV_COMPRESS_LZ:
    case QV_COMPRESS_LZ_MAX:
    case QV_COMPRESS_QVLZ: break;
    case QV_COMPRESS_QVLZW:
        if (!(state = QvzLzwDecoderCreate())) return nullptr;
        break;
    case QV_COMPRESS_QVLZ_FAST:
        if (!(state = QvzLzDecoderCreate())) return nullptr;
        break;
    case QV_COMPRESS_QVLZH:
        if (!(state = OSAllocLarge(kWorkBufferSize))) return nullptr;
        break;
    default: return nullptr;
    }
    auto d = static_cast<QvDecompressor*>(std::malloc(sizeof(QvDecompressor)));
    if (!d) {
        if (id == QV_COMPRESS_QVLZW || id == QV_COMPRESS_QVLZ_FAST) codecOf(state)->ops->Destroy(codecOf(state));
        else if (id == QV_COMPRESS_QVLZH) OSFreeLarge(state);
        return nullptr;
    }
    d->id = id;
    d->state = state;
    return d;
}

void QvDecompressorDestroy(QvDecompressor* decompressor) {
    if (!decompressor) return;
    switch (decompressor->id) {
    case QV_COMPRESS_QVLZW:
    case QV_COMPRESS_QVLZ_FAST: codecOf(decompressor->state)->ops->Destroy(codecOf(decompressor->state)); break;
    case QV_COMPRESS_QVLZH: OSFreeLarge(decompressor->state); break;
    default: break;
    }
    std::free(decompressor);
}

// On entry destinationLength is the capacity, on success the bytes produced. Check allZero first:
// for QVLZ and QVLZH a zero chunk returns QV_OK with the destination and its length untouched. The
// compressor's state is rewritten by each call, so one compressor must not serve two threads at
// once.
int32_t QvCompress(QvCompressor* compressor, const void* source, uint32_t sourceLength,
                   void* destination, uint32_t* destinationLength, uint8_t* allZero) {
    if (!allZero) return QV_FAILED;
    *allZero = 0;
    switch (compressor->id) {
    case QV_COMPRESS_QVLZ:
    case QV_COMPRESS_QVLZH:
        if (QvzIsDataZeroes(source, sourceLength)) {
            *allZero = 1;
            return QV_OK;
        }
        break;
    default: break;
    }
    switch (compressor->id) {
    case QV_COMPRESS_QVLZ: {
        uint64_t length = *destinationLength;
        if (QvzFastLzEncode(source, sourceLength, destination, &length, compressor->state) != 0) return QV_FAILED;
        *destinationLength = static_cast<uint32_t>(length);
        return QV_OK;
    }
    case QV_COMPRESS_QVLZH: {
        auto work = static_cast<unsigned char*>(compressor->state);
        // The first w bytes serve twice: as the LZ dictionary, then, once that pass is over, as
        // the entropy coder's state. Taking the larger of both sizes keeps either use from
        // overwriting the intermediate data behind them.
        const std::size_t w = std::max<std::size_t>(QvzFastEnthropyEncoderSize(), kFastLzDictionarySize);
        uint64_t intermediate = kWorkBufferSize - w;
        if (QvzFastLzEncode(source, sourceLength, work + w, &intermediate, work) != 0) return QV_FAILED;
        uint64_t length = *destinationLength;
        if (QvzFastEnthropyEncode(destination, &length, work + w, intermediate, work) != 0) return QV_FAILED;
        *destinationLength = static_cast<uint32_t>(length);
        return QV_OK;
    }
    case QV_COMPRESS_QVLZW:
    case QV_COMPRESS_QVLZ_FAST: {
        QvzCodec* codec = codecOf(compressor->state);
        uint32_t produced = 0;
        // Both failure kinds of drive become QV_FAILED here, whereas decompression tells them
        // apart.
        if (drive(codec, source, sourceLength, destination, *destinationLength, &produced) != 0) return QV_FAILED;
        *destinationLength = produced;
        // The streaming codecs detect zeros while encoding, so the question makes sense only after
        // the run; the operation is optional.
        if (codec->ops->AreWeAllZeroes && codec->ops->AreWeAllZeroes(codec)) *allZero = 1;
        return QV_OK;
    }
    default: return QV_OK;
    }
}

int32_t QvDecompress(QvDecompressor* decompressor, const void* source, uint32_t sourceLength,
                     void* destination, uint32_t* destinationLength) {
    switch (decompressor->id) {
    case QV_COMPRESS_QVLZ: {
        uint64_t length = *destinationLength, consumed = 0;
        // Input left over after decoding counts as corruption, even when the decoded data looks
        // complete.
        if (QvzFastLzDecode(source, sourceLength, destination, &length, &consumed) != 0 || consumed != sourceLength)
            return QV_CORRUPT;
        *destinationLength = static_cast<uint32_t>(length);
        return QV_OK;
    }
    case QV_COMPRESS_QVLZH: {
        auto work = static_cast<unsigned char*>(decompressor->state);
        const std::size_t d = QvzFastEnthropyDecoderSize();
        // With the 2456 bytes of decoder state in front, 2094696 bytes remain for the intermediate
        // data.
        uint64_t intermediate = kWorkBufferSize - d;
        int32_t r = QvzFastEnthropyDecode(work + d, &intermediate, source, sourceLength, work);
        // Damaged input stays distinct from other failures, such as intermediate data that
        // outgrows the work buffer.
        if (r == QV_CORRUPT) return QV_CORRUPT;
        if (r != 0) return QV_FAILED;
        uint64_t length = *destinationLength, consumed = 0;
        if (QvzFastLzDecode(work + d, intermediate, destination, &length, &consumed) != 0 || consumed != intermediate)
            return QV_CORRUPT;
        *destinationLength = static_cast<uint32_t>(length);
        return QV_OK;
    }
    case QV_COMPRESS_QVLZ_FAST:
        // A whole chunk needs no window: it decodes straight into the destination, with the
        // results the streaming object would give.
        return qvos::detail::lzDecodeWhole(source, sourceLength, destination, destinationLength);
    case QV_COMPRESS_QVLZW: {
        uint32_t produced = 0;
        int r = drive(codecOf(decompressor->state), source, sourceLength, destination, *destinationLength, &produced);
        // Output that does not fit is a failure of the call, while a non-zero codec status means
        // bad input.
        if (r == 1) return QV_FAILED;
        if (r == 2) return QV_CORRUPT;
        *destinationLength = produced;
        return QV_OK;
    }
    default: return QV_OK;
    }
}

}  // extern "C"
