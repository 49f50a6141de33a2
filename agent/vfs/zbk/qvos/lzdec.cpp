// LZ decoder (codec id 4): groups of a flag byte and up to eight items, decoded into an 8 KiB
// window and copied out; input and output may come in pieces.
#include "vfs/zbk/qvos/qvos.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u32 kWindow = 8192;
constexpr u32 kKeep = 4096;

struct LzDecoder {
    QvzCodec base;
    const u8* in;
    const u8* inEnd;
    u8* out;
    u8* outEnd;
    u8* outStart;
    u32 flagByte;
    u32 mask;
    u32 token;
    u32 tokenBits;
    u8* rd;
    u8* wr;
    u8 window[kWindow];
};

LzDecoder* self(QvzCodec* c) { return reinterpret_cast<LzDecoder*>(c); }

// Moves the last kKeep decoded bytes to the window's start.
inline void keepTail(LzDecoder* d) {
    std::size_t shift = static_cast<std::size_t>(d->wr - d->window) - kKeep;
    std::memmove(d->window, d->wr - kKeep, kKeep);
    d->wr -= shift;
    d->rd -= shift;
}

}  // namespace

extern "C" {

const QvzCodecOps QvzLzDecoderOps = {QvzLzDecoderDestroy, QvzLzDecoderAddInput,     QvzLzDecoderAddOutput,
                                     QvzLzDecoderRun,     QvzLzDecoderGetOutputSize, QvzLzDecoderReset,
                                     nullptr};

QvzCodec* QvzLzDecoderCreate(void) {
    auto d = static_cast<LzDecoder*>(std::calloc(1, sizeof(LzDecoder)));
    if (!d) return nullptr;
    d->base.ops = &QvzLzDecoderOps;
    QvzLzDecoderReset(&d->base);
    return &d->base;
}

void QvzLzDecoderDestroy(QvzCodec* codec) { std::free(codec); }

void QvzLzDecoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {
    LzDecoder* d = self(codec);
    d->in = static_cast<const u8*>(input);
    d->inEnd = d->in + length;
}

void QvzLzDecoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {
    LzDecoder* d = self(codec);
    d->outStart = d->out = static_cast<u8*>(output);
    d->outEnd = d->out + capacity;
}

uint32_t QvzLzDecoderGetOutputSize(QvzCodec* codec) {
    LzDecoder* d = self(codec);
    return static_cast<uint32_t>(d->out - d->outStart);
}

void QvzLzDecoderReset(QvzCodec* codec) {
    LzDecoder* d = self(codec);
    d->in = d->inEnd = nullptr;
    d->out = d->outEnd = d->outStart = nullptr;
    d->flagByte = d->mask = d->token = d->tokenBits = 0;
    d->rd = d->wr = d->window;
}

bool QvzLzDecoderRun(QvzCodec* codec, uint32_t* status) {
    LzDecoder* d = self(codec);
    *status = 0;
    if (!d->in) return false;
    const bool endSignal = d->in == d->inEnd;
    u8* const windowEnd = d->window + kWindow;
    for (;;) {
        if (d->rd < d->wr) {
            std::size_t n = static_cast<std::size_t>(d->wr - d->rd);
            std::size_t room = static_cast<std::size_t>(d->outEnd - d->out);
            if (n > room) {
                std::memcpy(d->out, d->rd, room);
                d->out += room;
                d->rd += room;
                return true;
            }
            std::memcpy(d->out, d->rd, n);
            d->out += n;
            d->rd += n;
        }
        if (d->in == d->inEnd) {
            if (endSignal && d->out == d->outStart) return false;
            d->in = nullptr;
            return endSignal;
        }
        if (d->mask == 0) {
            d->flagByte = *d->in++;
            d->mask = 0x80;
        }
        const u8* in = d->in;
        const u8* const inEnd = d->inEnd;
        u8* wr = d->wr;
        while (d->mask && in < inEnd) {
            if (!(d->flagByte & d->mask)) {
                if (wr == windowEnd) {
                    d->wr = wr;
                    keepTail(d);
                    wr = d->wr;
                }
                *wr++ = *in++;
            } else {
                while (d->tokenBits < 16 && in < inEnd) {
                    d->token |= static_cast<u32>(*in++) << d->tokenBits;
                    d->tokenBits += 8;
                }
                if (d->tokenBits < 16) break;
                const u32 len = (d->token >> 12) + 3, dist = d->token & 0xFFF;
                if (wr + len > windowEnd) {
                    d->wr = wr;
                    keepTail(d);
                    wr = d->wr;
                }
                if (dist > static_cast<u32>(wr - d->window) || len > dist) {
                    d->in = in;
                    d->wr = wr;
                    *status = 1;
                    return false;
                }
                std::memcpy(wr, wr - dist, len);
                wr += len;
                d->token = 0;
                d->tokenBits = 0;
            }
            d->mask >>= 1;
        }
        d->in = in;
        d->wr = wr;
    }
}

}  // extern "C"
