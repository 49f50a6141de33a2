// Fast LZ decoder: blocks of a 3-byte length and an LZO1X payload. It never reads past a
// block or writes past the capacity; a block that does not fit ends the decoding early.
#include "vfs/zbk/qvos/qvos.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using u8 = std::uint8_t;

// The outcome of a block steers the outer loop: done moves on to the next block, full stops with
// QV_OK and leaves the block unconsumed, corrupt stops with QV_CORRUPT.
enum class Block { done, full, corrupt };

inline void copy8(u8* d, const u8* s) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    std::memcpy(d, &v, 8);
}

// Decodes one payload [ip, ipEnd) into [op, opEnd); *produced receives its output length.
Block block(const u8* ip, const u8* const ipEnd, u8* const out, u8* const opEnd, std::size_t* produced) {
    u8* op = out;
    std::size_t t, len, dist, trailing;

    // Reads a length extension: zero bytes, each worth 255, then a non-zero byte.
    auto ext = [&](std::size_t base, std::size_t& v) {
        // With base 18, the bytes 0 and 5 give 18 + 255 + 5 = 278. Input that ends before the
        // non-zero byte makes the block corrupt.
        std::size_t z = 0;
        while (ip < ipEnd && *ip == 0) {
            ++z;
            ++ip;
        }
        if (ip >= ipEnd) return false;
        v = base + 255 * z + *ip++;
        return true;
    };
    auto copyLiterals = [&](std::size_t n) -> Block {
        if (static_cast<std::size_t>(ipEnd - ip) < n) return Block::corrupt;
        if (static_cast<std::size_t>(opEnd - op) < n) return Block::full;
        // The loop rounds n up to a multiple of 16, so it may read and write up to 15 bytes beyond
        // the run; without this room on both sides the exact memcpy is used.
        if (static_cast<std::size_t>(ipEnd - ip) >= n + 16 && static_cast<std::size_t>(opEnd - op) >= n + 16) {
            // Whole 16-byte pieces, within both buffers.
            for (std::size_t i = 0; i < n; i += 16) {
                copy8(op + i, ip + i);
                copy8(op + i + 8, ip + i + 8);
            }
        } else {
            std::memcpy(op, ip, n);
        }
        op += n;
        ip += n;
        return Block::done;
    };

    if (ip >= ipEnd) return Block::corrupt;
    t = *ip++;
    // Only the first byte of a payload can stand for t - 17 literals: 20 copies 3. A first byte of
    // 17 goes on to the match code instead, so the payload 17, 0, 0 decodes to nothing.
    if (t >= 18) {
        if (Block r = copyLiterals(t - 17); r != Block::done) return r;
        goto matchState;
    }
    goto instruction;

instructionNext:
    if (ip >= ipEnd) return Block::corrupt;
    t = *ip++;
instruction:
    if (t < 16) {
        if (t == 0) {
            if (!ext(18, len)) return Block::corrupt;
        } else {
            len = t + 3;
        }
        if (Block r = copyLiterals(len); r != Block::done) return r;
        goto matchState;
    }
    goto match;

matchState:
    if (ip >= ipEnd) return Block::corrupt;
    t = *ip++;
    // Never written by the encoder: short matches of the other LZO1X forms are refused.
    if (t < 16) return Block::corrupt;

match:
    if (t >= 64) {
        if (ip >= ipEnd) return Block::corrupt;
        // Bytes 0x6C and 2 give length 3 + 1 = 4, distance 3 + 8 * 2 + 1 = 20 and no trailing
        // literals. The distance tops out at 2048.
        len = (t >> 5) + 1;
        dist = ((t >> 2) & 7) + 8 * static_cast<std::size_t>(*ip++) + 1;
        trailing = t & 3;
    } else {
        if (t >= 32) {
            len = t & 31;
            if (len == 0) {
                if (!ext(33, len)) return Block::corrupt;
            } else {
                len += 2;
            }
        } else {
            len = t & 7;
            if (len == 0) {
                if (!ext(9, len)) return Block::corrupt;
            } else {
                len += 2;
            }
        }
        if (ipEnd - ip < 2) return Block::corrupt;
        std::size_t w = ip[0] | (static_cast<std::size_t>(ip[1]) << 8);
        ip += 2;
        trailing = w & 3;
        if (t >= 32) {
            dist = (w >> 2) + 1;
        } else {
            std::size_t o = ((t & 8) << 11) + (w >> 2);
            // Offset zero in this form is the end marker, the only way a block finishes as done.
            // No match is lost by it, since distance 16384 is still expressible in the form for t
            // >= 32.
            if (o == 0) {
                *produced = static_cast<std::size_t>(op - out);
                return Block::done;
            }
            dist = 16384 + o;
        }
    }
    // Distances are checked against this block's own output, so a match can't reach into the block
    // before it.
    if (dist > static_cast<std::size_t>(op - out)) return Block::corrupt;
    if (static_cast<std::size_t>(opEnd - op) < len) return Block::full;
    {
        const u8* m = op - dist;
        // A distance of 8 or more keeps each source piece behind its destination, and the 8 spare
        // bytes absorb the overshoot of the last step. Shorter distances overlap: distance 3
        // repeats a three-byte pattern, which only a forward byte copy reproduces.
        if (dist >= 8 && static_cast<std::size_t>(opEnd - op) >= len + 8) {
            // Eight bytes a step: each step reads only bytes already written.
            for (std::size_t i = 0; i < len; i += 8) copy8(op + i, m + i);
        } else if (dist == 1) {
            std::memset(op, *m, len);
        } else {
            for (std::size_t i = 0; i < len; ++i) op[i] = m[i];
        }
        op += len;
    }
    // The low two bits of the match code hold 0 to 3 literals that follow it. After such literals
    // a match must come next; with none, a longer literal run may.
    if (trailing == 0) goto instructionNext;
    if (static_cast<std::size_t>(ipEnd - ip) < trailing) return Block::corrupt;
    if (static_cast<std::size_t>(opEnd - op) < trailing) return Block::full;
    for (std::size_t i = 0; i < trailing; ++i) op[i] = ip[i];
    op += trailing;
    ip += trailing;
    goto matchState;
}

}  // namespace

extern "C" {

int32_t QvzFastLzDecode(const void* source, uint64_t sourceLength, void* destination,
                        uint64_t* destinationLength, uint64_t* consumed) {
    auto src = static_cast<const u8*>(source);
    auto dst = static_cast<u8*>(destination);
    const std::uint64_t capacity = *destinationLength;
    std::uint64_t pos = 0, out = 0;
    int32_t result = QV_OK;
    while (sourceLength - pos >= 3) {
        std::uint64_t l = src[pos] | (static_cast<std::uint64_t>(src[pos + 1]) << 8) |
                          (static_cast<std::uint64_t>(src[pos + 2]) << 16);
        if (l == 0) {
            result = QV_CORRUPT;
            break;
        }
        // An incomplete block is left for the caller, who sees from *consumed where to resume; one
        // or two leftover length bytes are treated the same way.
        if (l > sourceLength - pos - 3) break;
        std::size_t produced = 0;
        const u8* payload = src + pos + 3;
        Block r = block(payload, payload + l, dst + out, dst + capacity, &produced);
        if (r == Block::corrupt) {
            result = QV_CORRUPT;
            break;
        }
        // Part of this block may already be in the destination, but neither out nor pos has moved,
        // so the reported lengths cover whole blocks only.
        if (r == Block::full) break;
        out += produced;
        pos += 3 + l;
    }
    *consumed = pos;
    *destinationLength = out;
    return result;
}

}  // extern "C"
