// LZW codec (codec id 3): codes of 9 to 16 bits packed least significant bit first, with a
// clear code (256) that restarts the dictionary once it is full and compression worsens.
#include "vfs/zbk/qvos/qvos.h"
#include "vfs/zbk/qvos/spans.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Packs and unpacks LZW streams in pieces, resuming each run from the state kept in the object.
// The encoder looks up the pair of current string and next byte in a hash table and emits the
// string's code when the pair is new; the decoder rebuilds the same dictionary one entry behind
// and unwinds each string through a stack. Both sides derive the code width from their own entry
// count, so a change to when entries are added or widths grow must be made in both. An empty input
// flushes the encoder or ends the decoder.
constexpr u32 kTableSize = 138007;  // prime
constexpr u32 kEmpty = 0xFFFFFFFFu;
constexpr u32 kClear = 256;
constexpr u32 kFirstFree = 257;
constexpr u32 kMaxWidth = 16;
constexpr u32 kCodes = 65536;

struct LzwEncoder {
    QvzCodec base;
    const u8* in;
    const u8* inEnd;
    u8* out;
    u8* outEnd;
    u8* outStart;
    u32 bits;
    u32 freeBits;
    u64 inCount;
    u64 outCount;
    u32 ratio;
    u8 nonZero;
    u32 width;
    u32 limit;
    u32 nextFree;
    std::int32_t prefix;
    u8 clearPending;
    // At most 65536 - 257 = 65279 pairs are stored, so under half of the slots fill and a search
    // always meets an empty one.
    u32 keys[kTableSize];
    u32 codes[kTableSize];
};

struct LzwDecoder {
    QvzCodec base;
    const u8* in;
    const u8* inEnd;
    u8* out;
    u8* outEnd;
    u8* outStart;
    u32 bits;   // pending bits at the low end
    u32 count;  // how many
    u32 width;
    u32 mask;
    u32 nextFree;
    u32 previous;
    std::int32_t firstByte;  // of the previous string; -1 before the first code
    u8* top;
    u16 prefix[kCodes];
    u8 suffix[kCodes];
    u8 stack[kCodes];
};

LzwEncoder* enc(QvzCodec* c) { return reinterpret_cast<LzwEncoder*>(c); }
LzwDecoder* dec(QvzCodec* c) { return reinterpret_cast<LzwDecoder*>(c); }

// False when the output filled before the code could be placed; calling again resumes.
inline bool writeCode(LzwEncoder* e, u32 code) {
    // Three 9-bit codes leave 5 bits free; the fourth first sends one byte out, which makes 13,
    // and lands at bit 32 - 13 = 19.
    while (e->freeBits < e->width) {
        if (e->out == e->outEnd) return false;
        *e->out++ = static_cast<u8>(e->bits);
        e->bits >>= 8;
        e->freeBits += 8;
        ++e->outCount;
    }
    e->bits |= code << (32 - e->freeBits);
    e->freeBits -= e->width;
    return true;
}

inline void take(LzwEncoder* e, u8 c) {
    ++e->in;
    ++e->inCount;
    e->nonZero |= c;
}

}  // namespace

extern "C" {

const QvzCodecOps QvzLzwEncoderOps = {QvzLzwEncoderDestroy, QvzLzwEncoderAddInput,     QvzLzwEncoderAddOutput,
                                      QvzLzwEncoderRun,     QvzLzwEncoderGetOutputSize, QvzLzwEncoderReset,
                                      QvzLzwEncoderAreWeAllZeroes};
const QvzCodecOps QvzLzwDecoderOps = {QvzLzwDecoderDestroy, QvzLzwDecoderAddInput,     QvzLzwDecoderAddOutput,
                                      QvzLzwDecoderRun,     QvzLzwDecoderGetOutputSize, QvzLzwDecoderReset,
                                      nullptr};

QvzCodec* QvzLzwEncoderCreate(void) {
    auto e = static_cast<LzwEncoder*>(std::malloc(sizeof(LzwEncoder)));
    if (!e) return nullptr;
    e->base.ops = &QvzLzwEncoderOps;
    QvzLzwEncoderReset(&e->base);
    return &e->base;
}

void QvzLzwEncoderDestroy(QvzCodec* codec) { std::free(codec); }

void QvzLzwEncoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {
    qvos::setInput(enc(codec), input, length);
}

void QvzLzwEncoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {
    qvos::setOutput(enc(codec), output, capacity);
}

uint32_t QvzLzwEncoderGetOutputSize(QvzCodec* codec) { return qvos::outputSize(enc(codec)); }

bool QvzLzwEncoderAreWeAllZeroes(QvzCodec* codec) { return enc(codec)->nonZero == 0; }

void QvzLzwEncoderReset(QvzCodec* codec) {
    LzwEncoder* e = enc(codec);
    qvos::clearSpans(e);
    e->bits = 0;
    e->freeBits = 32;
    e->inCount = e->outCount = 0;
    e->ratio = 256;
    e->nonZero = 0;
    e->width = 9;
    e->limit = 512;
    e->nextFree = kFirstFree;
    e->prefix = -1;
    e->clearPending = 0;
    std::memset(e->keys, 0xFF, sizeof e->keys);
}

bool QvzLzwEncoderRun(QvzCodec* codec, uint32_t* status) {
    LzwEncoder* e = enc(codec);
    *status = 0;
    if (!e->in) return false;
    if (e->in == e->inEnd) {
        if (e->prefix >= 0) {
            if (!writeCode(e, static_cast<u32>(e->prefix))) return true;
            e->prefix = -1;
        }
        // The last byte is padded with zero bits, at most 7 of them. That is less than the
        // shortest code, so the decoder cannot take them for one.
        while (e->freeBits < 32) {
            if (e->out == e->outEnd) return true;
            *e->out++ = static_cast<u8>(e->bits);
            e->bits >>= 8;
            e->freeBits = e->freeBits + 8 > 32 ? 32 : e->freeBits + 8;
            ++e->outCount;
        }
        if (e->out != e->outStart) {
            e->in = nullptr;
            return true;
        }
        return false;
    }
    while (e->in < e->inEnd) {
        const u8 c = *e->in;
        if (e->clearPending) {
            // The clear code still goes out at the old width, and the state changes only after it
            // is placed. prefix stays valid, because it is a single byte at this point.
            if (!writeCode(e, kClear)) return true;
            e->width = 9;
            e->limit = 512;
            std::memset(e->keys, 0xFF, sizeof e->keys);
            e->clearPending = 0;
            e->nextFree = kFirstFree;
        }
        if (e->prefix < 0) {
            e->prefix = c;
            take(e, c);
            continue;
        }
        const u32 key = (static_cast<u32>(c) << 16) | static_cast<u32>(e->prefix);
        // c << 9 is at most 130560 and prefix has 16 bits, so i stays below 131072 and inside the
        // table. For 'a' then 'b', i is 0xC461 = 50273 and the step 87734; a collision moves on to
        // 50273 - 87734 + 138007 = 100546.
        std::int64_t i = (static_cast<std::int64_t>(c) << 9) ^ e->prefix;
        // The table size is prime and the step lies between 1 and size - 1, so probing can reach
        // every slot.
        const std::int64_t step = i == 0 ? 1 : kTableSize - i;
        while (e->keys[i] != key && e->keys[i] != kEmpty) {
            i -= step;
            if (i < 0) i += kTableSize;
        }
        if (e->keys[i] == key) {
            e->prefix = static_cast<std::int32_t>(e->codes[i]);
            take(e, c);
            continue;
        }
        // The byte is not consumed yet, so after a full output the next call repeats it and finds
        // the same slot.
        if (!writeCode(e, static_cast<u32>(e->prefix))) return true;
        take(e, c);
        e->prefix = c;
        // The width grows just before code 512 is assigned, so the next code written can already
        // use 10 bits.
        if (e->width < kMaxWidth && e->nextFree >= e->limit) {
            ++e->width;
            e->limit <<= 1;
        }
        if (e->nextFree < e->limit) {
            e->keys[i] = key;
            e->codes[i] = e->nextFree++;
        } else {
            // The dictionary is full: restart it once the output per input byte grows.
            u64 r = e->outCount * 256 / e->inCount;
            // With 1000 bytes in and 300 out, r is 76. ratio keeps the lowest value seen, and
            // neither it nor the two counts restart with the dictionary.
            if (e->ratio < r) e->clearPending = 1;
            else e->ratio = static_cast<u32>(r);
        }
    }
    e->in = nullptr;
    return false;
}

QvzCodec* QvzLzwDecoderCreate(void) {
    auto d = static_cast<LzwDecoder*>(std::malloc(sizeof(LzwDecoder)));
    if (!d) return nullptr;
    d->base.ops = &QvzLzwDecoderOps;
    std::memset(d->prefix, 0, sizeof d->prefix);
    std::memset(d->suffix, 0, sizeof d->suffix);
    QvzLzwDecoderReset(&d->base);
    return &d->base;
}

void QvzLzwDecoderDestroy(QvzCodec* codec) { std::free(codec); }

void QvzLzwDecoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {
    qvos::setInput(dec(codec), input, length);
}

void QvzLzwDecoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {
    qvos::setOutput(dec(codec), output, capacity);
}

uint32_t QvzLzwDecoderGetOutputSize(QvzCodec* codec) { return qvos::outputSize(dec(codec)); }

void QvzLzwDecoderReset(QvzCodec* codec) {
    LzwDecoder* d = dec(codec);
    qvos::clearSpans(d);
    d->bits = d->count = 0;
    d->width = 9;
    d->mask = 511;
    d->nextFree = kFirstFree;
    d->previous = 0;
    d->firstByte = -1;
    for (u32 i = 0; i < 256; ++i) d->suffix[i] = static_cast<u8>(i);
    d->top = d->stack;
}

bool QvzLzwDecoderRun(QvzCodec* codec, uint32_t* status) {
    LzwDecoder* d = dec(codec);
    *status = 0;
    if (!d->in) return false;
    const bool endSignal = d->in == d->inEnd;
    if (d->firstByte < 0) {
        if (endSignal) {
            *status = 1;  // an empty stream
            return false;
        }
        while (d->count < 16 && d->in < d->inEnd) {
            d->bits |= static_cast<u32>(*d->in++) << d->count;
            d->count += 8;
        }
        if (d->count < 16) {
            d->in = nullptr;
            return false;
        }
        u32 code = d->bits & 511;
        d->bits >>= 9;
        d->count -= 9;
        if (code > 255) {
            *status = 1;
            return false;
        }
        *d->top++ = static_cast<u8>(code);
        d->previous = code;
        d->firstByte = static_cast<std::int32_t>(code);
    }
    u8* const stackEnd = d->stack + kCodes;
    for (;;) {
        // Strings are stacked last byte first. The stack must be empty before the next code is
        // read, so a full output leaves the rest here for the next call.
        while (d->top > d->stack) {
            std::size_t n = static_cast<std::size_t>(d->top - d->stack);
            std::size_t room = static_cast<std::size_t>(d->outEnd - d->out);
            if (room == 0) return true;
            if (n > room) n = room;
            for (std::size_t i = 0; i < n; ++i) *d->out++ = *--d->top;
        }
        while (d->count <= 24 && d->in < d->inEnd) {
            d->bits |= static_cast<u32>(*d->in++) << d->count;
            d->count += 8;
        }
        // Too few bits remain only when the input is used up. At the end signal they are dropped
        // as padding; otherwise they wait for the next input.
        if (d->count < d->width) {
            if (endSignal) {
                if (d->out == d->outStart) return false;
                d->in = nullptr;
                return true;
            }
            d->in = nullptr;
            return false;
        }
        u32 code = d->bits & d->mask;
        d->bits >>= d->width;
        d->count -= d->width;
        if (code == kClear) {
            // Counting restarts at 256, not 257: the next code stores a pair with the string from
            // before the clear, which the encoder does not have. Slot 256 absorbs it and is never
            // looked up, and both sides go on at 257.
            d->nextFree = kClear;
            d->width = 9;
            d->mask = 511;
            continue;
        }
        if (code > d->nextFree) {
            *status = 1;
            return false;
        }
        u32 walk = code;
        // The code names the entry this very step will add, as in the input "aaa", coded as 97,
        // 257. The string is the previous one plus its own first byte, which is pushed first
        // because it comes out last.
        if (code == d->nextFree) {
            *d->top++ = static_cast<u8>(d->firstByte);
            walk = d->previous;
        }
        while (walk >= 256) {
            if (d->top == stackEnd) {
                *status = 1;
                return false;
            }
            *d->top++ = d->suffix[walk];
            walk = d->prefix[walk];
        }
        if (d->top == stackEnd) {
            *status = 1;
            return false;
        }
        *d->top++ = static_cast<u8>(walk);
        d->firstByte = static_cast<std::int32_t>(walk);
        // The first byte of this string is the one that ended the previous string in the encoder,
        // so it completes that pair.
        if (d->nextFree < kCodes) {
            d->prefix[d->nextFree] = static_cast<u16>(d->previous);
            d->suffix[d->nextFree] = static_cast<u8>(walk);
            ++d->nextFree;
        }
        // Being one entry behind, the decoder widens once 511 is stored and nextFree becomes 512,
        // which is at the same code as the encoder.
        if (d->nextFree > d->mask && d->width < kMaxWidth) {
            ++d->width;
            d->mask = (1u << d->width) - 1;
        }
        d->previous = code;
    }
}

}  // extern "C"
