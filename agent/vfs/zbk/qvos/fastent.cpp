// Entropy coders over one whole buffer: a static canonical Huffman coder (the second stage
// of codec id 6) and a static range coder. Both start with the same symbol-set header: a
// flags byte for the eight 32-value groups, then the four bitmap bytes of each present group.
#include "vfs/zbk/qvos/qvos.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;

constexpr u32 kMaxLength = 20;
constexpr u32 kAlphabet = 257;  // byte values and the end symbol
constexpr u32 kFastBits = 12;

constexpr u32 kHuffmanEncoderSize = 14464;
constexpr u32 kHuffmanDecoderSize = 2456;
constexpr u32 kRangeEncoderSize = 3112;
constexpr u32 kRangeDecoderSize = 1288;

struct HuffmanEncoderState {
    u64 counts[256];
    u64 weight[2 * kAlphabet];
    i32 parent[2 * kAlphabet];
    i32 heap[kAlphabet + 2];
    u32 codeOfByte[256];
    u32 endCode;
    u8 lengthOfByte[256];
    u8 lengths[kAlphabet];
    u8 values[256];
    u8 bitmap[32];
};

// Codes of up to kFastBits bits are looked up in one step, in a table on the decoder's stack;
// the rare longer ones go through the canonical limits of lengths kFastBits + 1 to 20.
struct HuffmanDecoderState {
    u32 first[kMaxLength - kFastBits];
    u32 limit[kMaxLength - kFastBits];
    u16 offset[kMaxLength - kFastBits];
    u16 endIndex;           // the end symbol's place in code order
    u8 ordered[kAlphabet];  // byte values in code order
};

struct RangeEncoderState {
    u64 counts[256];
    u32 freq[256];
    u8 bitmap[32];
};

struct RangeDecoderState {
    u32 cum[257];
    u8 values[256];
};

static_assert(sizeof(HuffmanEncoderState) <= kHuffmanEncoderSize);
static_assert(sizeof(HuffmanDecoderState) <= kHuffmanDecoderSize);
static_assert(sizeof(RangeEncoderState) <= kRangeEncoderSize);
static_assert(sizeof(RangeDecoderState) <= kRangeDecoderSize);

// Writes the symbol-set header of a presence bitmap; false when it does not fit.
bool writeHeader(const u8* bitmap, u8* dst, u64 cap, u64& pos) {
    u8 flags = 0;
    for (u32 g = 0; g < 8; ++g)
        if (bitmap[4 * g] | bitmap[4 * g + 1] | bitmap[4 * g + 2] | bitmap[4 * g + 3]) flags |= static_cast<u8>(1u << g);
    if (pos >= cap) return false;
    dst[pos++] = flags;
    for (u32 g = 0; g < 8; ++g) {
        if (!(flags & (1u << g))) continue;
        if (cap - pos < 4) return false;
        std::memcpy(dst + pos, bitmap + 4 * g, 4);
        pos += 4;
    }
    return true;
}

// Reads the symbol-set header into the present values; n receives their number.
bool readHeader(const u8* src, u64 len, u64& pos, u8* values, u32& n) {
    if (pos >= len) return false;
    const u8 flags = src[pos++];
    n = 0;
    for (u32 g = 0; g < 8; ++g) {
        if (!(flags & (1u << g))) continue;
        if (len - pos < 4) return false;
        for (u32 b = 0; b < 32; ++b)
            if (src[pos + b / 8] & (1u << (b % 8))) values[n++] = static_cast<u8>(32 * g + b);
        pos += 4;
    }
    return true;
}

void count(const u8* src, u64 len, u64* counts) {
    // Four tables of counts, so that runs of one byte value do not wait on each other.
    u32 c[4][256] = {};
    u64 i = 0;
    while (i < len) {
        u64 chunk = len - i < (1u << 30) ? len - i : (1u << 30);
        u64 end = i + chunk;
        for (; i + 8 <= end; i += 8) {
            u64 w;
            std::memcpy(&w, src + i, 8);
            ++c[0][w & 0xFF];
            ++c[1][(w >> 8) & 0xFF];
            ++c[2][(w >> 16) & 0xFF];
            ++c[3][(w >> 24) & 0xFF];
            ++c[0][(w >> 32) & 0xFF];
            ++c[1][(w >> 40) & 0xFF];
            ++c[2][(w >> 48) & 0xFF];
            ++c[3][w >> 56];
        }
        for (; i < end; ++i) ++c[0][src[i]];
        for (u32 v = 0; v < 256; ++v) {
            counts[v] += static_cast<u64>(c[0][v]) + c[1][v] + c[2][v] + c[3][v];
            c[0][v] = c[1][v] = c[2][v] = c[3][v] = 0;
        }
    }
}

// Code lengths by the bzip2 method: a heap of weights whose low 8 bits carry the depth.
void codeLengths(HuffmanEncoderState* s, const u64* freq, u32 alphabet, u8* lengths) {
    u64* weight = s->weight;
    i32* parent = s->parent;
    i32* heap = s->heap;
    for (u32 i = 0; i < alphabet; ++i) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;
    auto upheap = [&](i32 z) {
        i32 tmp = heap[z];
        while (weight[tmp] < weight[heap[z >> 1]]) {
            heap[z] = heap[z >> 1];
            z >>= 1;
        }
        heap[z] = tmp;
    };
    for (;;) {
        i32 nodes = static_cast<i32>(alphabet), n = 0;
        heap[0] = 0;
        weight[0] = 0;
        parent[0] = -2;
        auto downheap = [&](i32 z) {
            i32 tmp = heap[z];
            for (;;) {
                i32 y = z << 1;
                if (y > n) break;
                if (y < n && weight[heap[y + 1]] < weight[heap[y]]) ++y;
                if (weight[tmp] < weight[heap[y]]) break;
                heap[z] = heap[y];
                z = y;
            }
            heap[z] = tmp;
        };
        for (i32 i = 1; i <= static_cast<i32>(alphabet); ++i) {
            parent[i] = -1;
            heap[++n] = i;
            upheap(n);
        }
        while (n > 1) {
            i32 n1 = heap[1];
            heap[1] = heap[n--];
            downheap(1);
            i32 n2 = heap[1];
            heap[1] = heap[n--];
            downheap(1);
            ++nodes;
            parent[n1] = parent[n2] = nodes;
            u64 d1 = weight[n1] & 0xFF, d2 = weight[n2] & 0xFF;
            weight[nodes] = ((weight[n1] & ~u64{0xFF}) + (weight[n2] & ~u64{0xFF})) | (1 + (d1 > d2 ? d1 : d2));
            parent[nodes] = -1;
            heap[++n] = nodes;
            upheap(n);
        }
        bool tooLong = false;
        for (u32 i = 1; i <= alphabet; ++i) {
            u32 j = 0;
            for (i32 k = static_cast<i32>(i); parent[k] >= 0; k = parent[k]) ++j;
            lengths[i - 1] = static_cast<u8>(j);
            if (j > kMaxLength) tooLong = true;
        }
        if (!tooLong) return;
        for (u32 i = 1; i <= alphabet; ++i) weight[i] = ((weight[i] >> 9) + 1) << 8;
    }
}

// Canonical codes: by length, then by alphabet order.
void canonical(const u8* lengths, u32 alphabet, u32* codes) {
    u32 next = 0;
    for (u32 l = 1; l <= kMaxLength; ++l) {
        for (u32 i = 0; i < alphabet; ++i)
            if (lengths[i] == l) codes[i] = next++;
        next <<= 1;
    }
}

constexpr u32 kTotalShift = 16;
constexpr u32 kCountShift = 21;
constexpr u32 kEnd = 1u << 23;
constexpr u32 kMiss = 1u << 24;
constexpr u32 kFirstShift = 25;

// A code longer than the table's: its table-style entry with its length in the first-length
// field, or kMiss when no code of up to 20 bits, and of no more than the held bits, matches.
// By value, so that the decoding loop keeps its entry in a register.
u32 slowCode(const HuffmanDecoderState* s, u64 buf, u32 bits) {
    for (u32 l = kFastBits + 1; l <= kMaxLength && l <= bits; ++l) {
        u32 top = static_cast<u32>(buf >> (64 - l));
        const u32 i = l - kFastBits - 1;
        if (top < s->limit[i]) {
            u32 at = s->offset[i] + (top - s->first[i]);
            return s->ordered[at] | (at == s->endIndex ? kEnd : 0u) | l << kFirstShift;
        }
    }
    return kMiss;
}

}  // namespace

extern "C" {

uint32_t QvzFastEnthropyEncoderSize(void) { return kHuffmanEncoderSize; }
uint32_t QvzFastEnthropyDecoderSize(void) { return kHuffmanDecoderSize; }
uint32_t QvzRangeEncoderSize(void) { return kRangeEncoderSize; }
uint32_t QvzRangeDecoderSize(void) { return kRangeDecoderSize; }

int32_t QvzFastEnthropyEncode(void* destination, uint64_t* destinationLength, const void* source,
                              uint64_t sourceLength, void* state) {
    auto dst = static_cast<u8*>(destination);
    auto src = static_cast<const u8*>(source);
    auto s = static_cast<HuffmanEncoderState*>(state);
    const u64 cap = *destinationLength;
    if (cap == 0) return QV_FAILED;
    std::memset(s->counts, 0, sizeof s->counts);
    if (sourceLength == 0) s->counts[src ? src[0] : 0] = 1;  // keeps two symbols; nothing is coded
    else count(src, sourceLength, s->counts);
    std::memset(s->bitmap, 0, sizeof s->bitmap);
    u32 n = 0;
    u64 freq[kAlphabet];
    for (u32 v = 0; v < 256; ++v) {
        if (!s->counts[v]) continue;
        s->bitmap[v >> 3] |= static_cast<u8>(1u << (v & 7));
        s->values[n] = static_cast<u8>(v);
        freq[n++] = s->counts[v];
    }
    freq[n] = 1;
    const u32 alphabet = n + 1;
    u64 pos = 0;
    if (!writeHeader(s->bitmap, dst, cap, pos)) return QV_FAILED;
    codeLengths(s, freq, alphabet, s->lengths);
    const u64 lengthBytes = (5 * alphabet + 7) / 8;
    if (cap - pos < lengthBytes) return QV_FAILED;
    std::memset(dst + pos, 0, lengthBytes);
    for (u32 i = 0; i < alphabet; ++i) {
        u32 bit = 5 * i;
        u32 v = static_cast<u32>(s->lengths[i]) << (bit % 8);
        dst[pos + bit / 8] |= static_cast<u8>(v);
        if (v >> 8) dst[pos + bit / 8 + 1] |= static_cast<u8>(v >> 8);
    }
    pos += lengthBytes;
    u32 codes[kAlphabet];
    canonical(s->lengths, alphabet, codes);
    for (u32 i = 0; i < n; ++i) {
        s->codeOfByte[s->values[i]] = codes[i];
        s->lengthOfByte[s->values[i]] = s->lengths[i];
    }
    s->endCode = codes[n];

    // A 64-bit accumulator filled from the top; whole bytes leave from the top.
    u64 acc = 0;
    u32 held = 0;
    auto put = [&](u32 code, u32 len) -> bool {
        acc |= static_cast<u64>(code) << (64 - held - len);
        held += len;
        if (held >= 32) {
            if (cap - pos < 4) {
                while (held >= 8) {
                    if (pos >= cap) return false;
                    dst[pos++] = static_cast<u8>(acc >> 56);
                    acc <<= 8;
                    held -= 8;
                }
                return true;
            }
            u32 top = static_cast<u32>(acc >> 32);
            dst[pos] = static_cast<u8>(top >> 24);
            dst[pos + 1] = static_cast<u8>(top >> 16);
            dst[pos + 2] = static_cast<u8>(top >> 8);
            dst[pos + 3] = static_cast<u8>(top);
            pos += 4;
            acc <<= 32;
            held -= 32;
        }
        return true;
    };
    for (u64 i = 0; i < sourceLength; ++i) {
        const u8 b = src[i];
        if (!put(s->codeOfByte[b], s->lengthOfByte[b])) return QV_FAILED;
    }
    if (!put(s->endCode, s->lengths[n])) return QV_FAILED;
    while (held >= 8) {
        if (pos >= cap) return QV_FAILED;
        dst[pos++] = static_cast<u8>(acc >> 56);
        acc <<= 8;
        held -= 8;
    }
    // The partial byte, zero-padded; an end code that ended on a byte boundary gets a zero byte.
    if (pos >= cap) return QV_FAILED;
    dst[pos++] = static_cast<u8>(acc >> 56);
    *destinationLength = pos;
    return QV_OK;
}

int32_t QvzFastEnthropyDecode(void* destination, uint64_t* destinationLength, const void* source,
                              uint64_t sourceLength, void* state) {
    auto dst = static_cast<u8*>(destination);
    auto src = static_cast<const u8*>(source);
    auto s = static_cast<HuffmanDecoderState*>(state);
    const u64 cap = *destinationLength;
    if (sourceLength == 0) return QV_CORRUPT;
    u64 pos = 0;
    u32 n = 0;
    u8 values[256];
    if (!readHeader(src, sourceLength, pos, values, n)) return QV_CORRUPT;
    const u32 alphabet = n + 1;
    const u64 lengthBytes = (5 * alphabet + 7) / 8;
    if (sourceLength - pos <= lengthBytes) return QV_CORRUPT;
    u8 lengths[kAlphabet];
    u32 perLength[kMaxLength + 1] = {};
    for (u32 i = 0; i < alphabet; ++i) {
        u32 bit = 5 * i;
        u32 v = src[pos + bit / 8];
        if (bit % 8 > 3) v |= static_cast<u32>(src[pos + bit / 8 + 1]) << 8;
        u32 len = (v >> (bit % 8)) & 31;
        if (len == 0 || len > kMaxLength) return QV_CORRUPT;
        lengths[i] = static_cast<u8>(len);
        ++perLength[len];
    }
    pos += lengthBytes;

    // Canonical codes: the first code, one past the last, and the place in code order of
    // each length.
    u32 first[kMaxLength + 1], limit[kMaxLength + 1];
    u16 offset[kMaxLength + 1];
    u32 next = 0;
    u16 placed = 0;
    for (u32 l = 1; l <= kMaxLength; ++l) {
        first[l] = next;
        limit[l] = perLength[l] ? next + perLength[l] : 0;
        offset[l] = placed;
        next = (next + perLength[l]) << 1;
        placed = static_cast<u16>(placed + perLength[l]);
    }
    {
        u16 fill[kMaxLength + 1];
        for (u32 l = 1; l <= kMaxLength; ++l) fill[l] = offset[l];
        for (u32 i = 0; i < alphabet; ++i) {
            u16 at = fill[lengths[i]]++;
            if (i == n) s->endIndex = at;
            else s->ordered[at] = values[i];
        }
        s->ordered[s->endIndex] = 0;
    }
    for (u32 l = kFastBits + 1; l <= kMaxLength; ++l) {
        s->first[l - kFastBits - 1] = first[l];
        s->limit[l - kFastBits - 1] = limit[l];
        s->offset[l - kFastBits - 1] = offset[l];
    }
    // Entries of the one-step table: the first value, a second one when its code follows
    // within the same bits, the bits both take, how many values, and the first code's length.
    u32 table[1u << kFastBits];
    for (u32& e : table) e = kMiss;
    for (u32 l = 1; l <= kFastBits; ++l) {
        for (u32 k = 0; k < perLength[l]; ++k) {
            u32 code = first[l] + k;
            if (code >= (1u << l)) break;  // lengths that over-fill the code space
            u32 at = offset[l] + k;
            u32 entry = s->ordered[at] | l << kTotalShift | 1u << kCountShift | l << kFirstShift |
                        (at == s->endIndex ? kEnd : 0u);
            u32 from = code << (kFastBits - l), to = (code + 1) << (kFastBits - l);
            for (u32 e = from; e < to; ++e) table[e] = entry;
        }
    }
    for (u32 i = 0; i < (1u << kFastBits); ++i) {
        const u32 a = table[i];
        if (a & (kMiss | kEnd)) continue;
        const u32 la = (a >> kFirstShift) & 31u;
        if (la >= kFastBits) continue;
        const u32 b = table[(i << la) & ((1u << kFastBits) - 1)];
        if (b & (kMiss | kEnd)) continue;
        const u32 lb = (b >> kFirstShift) & 31u;
        if (la + lb > kFastBits) continue;
        table[i] = (a & 0xFFu) | (b & 0xFFu) << 8 | (la + lb) << kTotalShift | 2u << kCountShift | la << kFirstShift;
    }

    const u64 roomForTwo = cap >= 2 ? cap - 1 : 0;  // out below this: two values fit
    u64 buf = 0;  // held bits at the top
    u32 bits = 0;
    u64 out = 0;
    for (;;) {
        if (sourceLength - pos >= 8) {
            // Whole bytes, so that 56 or more bits are held.
            u64 w;
            std::memcpy(&w, src + pos, 8);
            w = __builtin_bswap64(w);
            u32 take = (63 - bits) >> 3;
            buf |= (w >> bits) & ~(~u64{0} >> (bits + 8 * take));
            pos += take;
            bits += 8 * take;
        } else {
            while (bits <= 56 && pos < sourceLength) {
                buf |= static_cast<u64>(src[pos++]) << (56 - bits);
                bits += 8;
            }
        }
        if (bits < kMaxLength || cap - out < 2) {
            // One code at a time, each checked against the bits left and the room.
            u32 len, entry = table[buf >> (64 - kFastBits)];
            if (!(entry & kMiss) && ((entry >> kFirstShift) & 31u) <= bits) {
                len = (entry >> kFirstShift) & 31u;
            } else {
                if (bits <= kFastBits) return QV_CORRUPT;
                entry = slowCode(s, buf, bits);
                if (entry & kMiss) return QV_CORRUPT;
                len = (entry >> kFirstShift) & 31u;
            }
            if (entry & kEnd) {
                *destinationLength = out;
                return QV_OK;
            }
            if (out >= cap) return QV_FAILED;
            dst[out++] = static_cast<u8>(entry);
            buf <<= len;
            bits -= len;
            continue;
        }
        // Every code fits in the held bits and two values in the room: one lookup gives one
        // or two values, stored together.
        do {
            u32 entry = table[buf >> (64 - kFastBits)];
            if (__builtin_expect((entry & (kMiss | kEnd)) != 0, 0)) {
                if (entry & kMiss) {
                    entry = slowCode(s, buf, bits);
                    if (entry & kMiss) return QV_CORRUPT;
                }
                const u32 len = (entry >> kFirstShift) & 31u;
                if (entry & kEnd) {
                    *destinationLength = out;
                    return QV_OK;
                }
                dst[out++] = static_cast<u8>(entry);
                buf <<= len;
                bits -= len;
                continue;
            }
            const u16 two = static_cast<u16>(entry);
            std::memcpy(dst + out, &two, 2);
            out += (entry >> kCountShift) & 3u;
            const u32 len = (entry >> kTotalShift) & 31u;
            buf <<= len;
            bits -= len;
        } while (bits >= kMaxLength && out < roomForTwo);
        if (bits == 0 && pos >= sourceLength) return QV_CORRUPT;
    }
}

int32_t QvzRangeEncode(void* destination, uint64_t* destinationLength, const void* source,
                       uint64_t sourceLength, void* state) {
    auto dst = static_cast<u8*>(destination);
    auto src = static_cast<const u8*>(source);
    auto s = static_cast<RangeEncoderState*>(state);
    const u64 cap = *destinationLength;
    if (sourceLength > 0xFFFFFF) return QV_FAILED;  // the length field has 3 bytes
    std::memset(s->counts, 0, sizeof s->counts);
    std::memset(s->bitmap, 0, sizeof s->bitmap);
    count(src, sourceLength, s->counts);
    u32 n = 0;
    u8 values[256];
    for (u32 v = 0; v < 256; ++v) {
        if (!s->counts[v]) continue;
        s->bitmap[v >> 3] |= static_cast<u8>(1u << (v & 7));
        values[n] = static_cast<u8>(v);
        // count / N in 32-bit fixed point; a single value holding everything saturates.
        u64 f = (s->counts[v] << 32) / sourceLength;
        s->freq[n++] = f > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(f);
    }
    u64 pos = 0;
    if (!writeHeader(s->bitmap, dst, cap, pos)) return QV_FAILED;
    if (cap - pos < 4 * static_cast<u64>(n) + 3) return QV_FAILED;
    for (u32 i = 0; i < n; ++i) {
        for (int b = 0; b < 4; ++b) dst[pos++] = static_cast<u8>(s->freq[i] >> (8 * b));
    }
    for (int b = 0; b < 3; ++b) dst[pos++] = static_cast<u8>(sourceLength >> (8 * b));
    if (sourceLength == 0) {
        *destinationLength = pos;
        return QV_OK;
    }

    // The model both sides derive from the stored frequencies: 16-bit weights, none zero.
    u32 cum[257];
    u8 symbolOf[256];
    cum[0] = 0;
    for (u32 i = 0; i < n; ++i) {
        u32 q = s->freq[i] >> 16;
        cum[i + 1] = cum[i] + (q ? q : 1);
        symbolOf[values[i]] = static_cast<u8>(i);
    }
    const u32 total = cum[n];

    // Range coder with a 64-bit low whose carry runs into the bytes already held back.
    u64 low = 0;
    u32 range = 0xFFFFFFFFu;
    u8 cache = 0;
    u64 cacheSize = 1;
    bool room = true;
    auto shiftLow = [&]() {
        if (static_cast<u32>(low) < 0xFF000000u || (low >> 32) != 0) {
            const u8 carry = static_cast<u8>(low >> 32);
            u8 temp = cache;
            do {
                if (pos >= cap) room = false;
                else dst[pos++] = static_cast<u8>(temp + carry);
                temp = 0xFF;
            } while (--cacheSize != 0);
            cache = static_cast<u8>(low >> 24);
        }
        ++cacheSize;
        low = (low & 0x00FFFFFFu) << 8;
    };
    for (u64 i = 0; i < sourceLength && room; ++i) {
        const u32 sym = symbolOf[src[i]];
        const u32 r = range / total;
        low += static_cast<u64>(r) * cum[sym];
        range = r * (cum[sym + 1] - cum[sym]);
        while (range < (1u << 24)) {
            range <<= 8;
            shiftLow();
        }
    }
    for (int i = 0; i < 5; ++i) shiftLow();
    if (!room) return QV_FAILED;
    *destinationLength = pos;
    return QV_OK;
}

int32_t QvzRangeDecode(void* destination, uint64_t* destinationLength, const void* source,
                       uint64_t sourceLength, void* state) {
    auto dst = static_cast<u8*>(destination);
    auto src = static_cast<const u8*>(source);
    auto s = static_cast<RangeDecoderState*>(state);
    u64 pos = 0;
    u32 n = 0;
    if (!readHeader(src, sourceLength, pos, s->values, n)) return QV_CORRUPT;
    if (sourceLength - pos < 4 * static_cast<u64>(n) + 3) return QV_CORRUPT;
    s->cum[0] = 0;
    for (u32 i = 0; i < n; ++i) {
        u32 f = src[pos] | src[pos + 1] << 8 | src[pos + 2] << 16 | static_cast<u32>(src[pos + 3]) << 24;
        pos += 4;
        u32 q = f >> 16;
        s->cum[i + 1] = s->cum[i] + (q ? q : 1);
    }
    const u64 length = src[pos] | src[pos + 1] << 8 | static_cast<u64>(src[pos + 2]) << 16;
    pos += 3;
    if (length > *destinationLength) return QV_FAILED;
    if (length == 0) {
        *destinationLength = 0;
        return QV_OK;
    }
    if (n == 0) return QV_CORRUPT;
    const u32 total = s->cum[n];
    if (sourceLength - pos < 5 || src[pos] != 0) return QV_CORRUPT;
    u32 code = 0;
    for (int i = 1; i < 5; ++i) code = (code << 8) | src[pos + i];
    pos += 5;
    u32 range = 0xFFFFFFFFu;
    for (u64 i = 0; i < length; ++i) {
        const u32 r = range / total;
        const u32 v = code / r;
        if (v >= total) return QV_CORRUPT;
        u32 lo = 0, hi = n;  // the symbol whose [cum[s], cum[s+1]) holds v
        while (hi - lo > 1) {
            u32 mid = (lo + hi) / 2;
            if (s->cum[mid] <= v) lo = mid;
            else hi = mid;
        }
        code -= r * s->cum[lo];
        range = r * (s->cum[lo + 1] - s->cum[lo]);
        while (range < (1u << 24)) {
            if (pos >= sourceLength) return QV_CORRUPT;
            range <<= 8;
            code = (code << 8) | src[pos++];
        }
        dst[i] = s->values[lo];
    }
    *destinationLength = length;
    return QV_OK;
}

}  // extern "C"
