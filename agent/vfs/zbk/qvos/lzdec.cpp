// LZ decoder (codec id 4): groups of a flag byte and up to eight items, decoded into an 8 KiB
// window and copied out; input and output may come in pieces.
#include "vfs/zbk/qvos/qvos.h"
#include "vfs/zbk/qvos/spans.h"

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
    qvos::setInput(self(codec), input, length);
}

void QvzLzDecoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {
    qvos::setOutput(self(codec), output, capacity);
}

uint32_t QvzLzDecoderGetOutputSize(QvzCodec* codec) { return qvos::outputSize(self(codec)); }

void QvzLzDecoderReset(QvzCodec* codec) {
    LzDecoder* d = self(codec);
    qvos::clearSpans(d);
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

namespace qvos::detail {

namespace {

inline void copy8(u8* d, const u8* s) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    std::memcpy(d, &v, 8);
}

// The rest of a group that no longer fits the output: the streaming decoder would still
// decode it into its window before finding the output full, so a bad token there is corrupt.
int32_t restOfGroup(const u8* ip, const u8* ipEnd, u32 flags, u32 mask, std::size_t decoded) {
    for (; mask && ip < ipEnd; mask >>= 1) {
        if (!(flags & mask)) {
            ++ip;
            ++decoded;
            continue;
        }
        if (ipEnd - ip < 2) break;
        const u32 token = ip[0] | static_cast<u32>(ip[1]) << 8;
        ip += 2;
        const u32 len = (token >> 12) + 3, dist = token & 0xFFF;
        if (dist > decoded || len > dist) return QV_CORRUPT;
        decoded += len;
    }
    return QV_FAILED;
}

}  // namespace

// A whole chunk straight into the destination, with the results the streaming decoder gives
// through QvDecompress: -1 when the data does not fit, -2 for a bad token, and a stream that
// ends inside a group or a token decoded up to there. Distances never exceed 4095, so "more
// than the window holds" is "more than decoded so far".
int32_t lzDecodeWhole(const void* source, uint32_t sourceLength, void* destination, uint32_t* destinationLength) {
    const u8* ip = static_cast<const u8*>(source);
    const u8* const ipEnd = ip + sourceLength;
    u8* const start = static_cast<u8*>(destination);
    u8* op = start;
    u8* const opEnd = start + *destinationLength;
    constexpr std::size_t kGroupIn = 17, kGroupOut = 8 * 18 + 8;
    while (ip < ipEnd) {
        const u32 flags = *ip++;
        if (static_cast<std::size_t>(ipEnd - ip) >= kGroupIn && static_cast<std::size_t>(opEnd - op) >= kGroupOut) {
            // A whole group with room to spare on both sides: no bounds checks per item.
            for (u32 mask = 0x80; mask; mask >>= 1) {
                if (!(flags & mask)) {
                    *op++ = *ip++;
                    continue;
                }
                const u32 token = ip[0] | static_cast<u32>(ip[1]) << 8;
                ip += 2;
                const u32 len = (token >> 12) + 3, dist = token & 0xFFF;
                if (dist > static_cast<std::size_t>(op - start) || len > dist) return QV_CORRUPT;
                const u8* m = op - dist;
                if (dist >= 8) {
                    copy8(op, m);
                    copy8(op + 8, m + 8);
                    if (len > 16) copy8(op + 16, m + 16);
                } else {
                    for (u32 i = 0; i < len; ++i) op[i] = m[i];
                }
                op += len;
            }
            continue;
        }
        for (u32 mask = 0x80; mask && ip < ipEnd; mask >>= 1) {
            if (!(flags & mask)) {
                if (op == opEnd) return restOfGroup(ip, ipEnd, flags, mask, static_cast<std::size_t>(op - start));
                *op++ = *ip++;
                continue;
            }
            if (ipEnd - ip < 2) {
                ip = ipEnd;  // a token cut by the end of the stream
                break;
            }
            const u32 token = ip[0] | static_cast<u32>(ip[1]) << 8;
            const u32 len = (token >> 12) + 3, dist = token & 0xFFF;
            if (dist > static_cast<std::size_t>(op - start) || len > dist) return QV_CORRUPT;
            if (static_cast<std::size_t>(opEnd - op) < len)
                return restOfGroup(ip, ipEnd, flags, mask, static_cast<std::size_t>(op - start));
            ip += 2;
            std::memcpy(op, op - dist, len);
            op += len;
        }
    }
    *destinationLength = static_cast<uint32_t>(op - start);
    return QV_OK;
}

}  // namespace qvos::detail
