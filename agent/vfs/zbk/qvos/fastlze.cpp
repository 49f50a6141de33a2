// Fast LZ encoder: independent blocks, each a 3-byte length and an LZO1X stream as the
// LZO1X-1 method writes it, over a 32768-entry dictionary of input positions.
#include "vfs/zbk/qvos/qvos.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using u8 = std::uint8_t;

constexpr std::size_t kDictEntries = 32768;
constexpr std::uint64_t kMaxPayload = 0xFFFFFF;
// Payload room a block of n input bytes is given: n + n/16 + 67 bytes. The block input is
// bounded so that this room, and with it any payload, fits the 3-byte length field.
constexpr std::uint64_t kMaxBlockInput = (kMaxPayload - 67) * 16 / 17;
// In numbers: 15790256 + 986891 + 67 = 16777214, one below the largest value three bytes can hold.
static_assert(kMaxBlockInput + kMaxBlockInput / 16 + 67 <= kMaxPayload);

constexpr std::size_t kM2MaxLen = 8;
constexpr std::size_t kM2MaxOffset = 2048;
constexpr std::size_t kM3MaxOffset = 16384;
// The far form stores off - 16384 in 15 bits, so the limit is 16384 + 32767.
constexpr std::size_t kM4MaxOffset = 49151;

inline u8* extension(u8* op, std::size_t v) {
    // Stops at 255 rather than 0 so that the last byte is never zero, which the decoder would
    // count as another 255. The value must be at least 1: 260 becomes 0, 5.
    while (v > 255) {
        *op++ = 0;
        v -= 255;
    }
    *op++ = static_cast<u8>(v);
    return op;
}

// The payload-start form (17 + t) is only for a final run with nothing before it.
inline u8* literals(u8* op, bool startForm, const u8* from, std::size_t t) {
    if (startForm && t <= 238) {
        *op++ = static_cast<u8>(17 + t);
    } else if (t <= 3) {
        // One to three literals are counted in the free low bits of the previous match, which lie
        // in the second-to-last byte of every match form. This needs a match already written.
        op[-2] = static_cast<u8>(op[-2] | t);
    } else if (t <= 18) {
        *op++ = static_cast<u8>(t - 3);
    } else {
        *op++ = 0;
        op = extension(op, t - 18);
    }
    std::memcpy(op, from, t);
    return op + t;
}

// Hashes four bytes to a 15-bit slot, so p[3] must be readable.
inline std::uint32_t dindex(const u8* p) {
    std::uint32_t x = ((((static_cast<std::uint32_t>(p[3]) << 6) ^ p[2]) << 5 ^ p[1]) << 5) ^ p[0];
    return ((33u * x) >> 5) & 0x7FFF;
}

// Compresses in[0..n) into a payload at out; returns its length.
std::size_t block(const u8* in, std::size_t n, u8* out, const u8** dict) {
    u8* op = out;
    const u8* ii = in;
    if (n > 13) {
        // Starting four bytes in makes the first literal run at least 4 long, so it never takes
        // the op[-2] branch with no match before it.
        const u8* ip = in + 4;
        // The 13 bytes held back let the hash and the first nine comparisons of a match read ahead
        // without checking the end.
        const u8* const limit = in + n - 13;
        const u8* const end = in + n;
        const auto inAddr = reinterpret_cast<std::uintptr_t>(in);
        while (ip < limit) {
            std::uint32_t d = dindex(ip);
            const u8* m = dict[d];
            auto usable = [&](const u8* c, std::size_t& off) {
                auto ca = reinterpret_cast<std::uintptr_t>(c), pa = reinterpret_cast<std::uintptr_t>(ip);
                // The table may hold pointers from an earlier block or call. They are compared as
                // integers and refused unless they lie inside this block, before ip and within
                // reach, so a stale entry is never dereferenced.
                if (ca < inAddr || ca >= pa || pa - ca > kM4MaxOffset) return false;
                off = pa - ca;
                return true;
            };
            std::size_t off = 0;
            bool tryIt = false;
            if (usable(m, off)) {
                // Beyond 2048 a match costs at least three bytes, so a fourth equal byte is
                // required; failing that, a second slot is tried, and d then names the slot to be
                // updated.
                if (off <= kM2MaxOffset || m[3] == ip[3]) {
                    tryIt = true;
                } else {
                    d = (d & 0x7FF) ^ 0x401F;
                    m = dict[d];
                    if (usable(m, off) && (off <= kM2MaxOffset || m[3] == ip[3])) tryIt = true;
                }
            }
            // tryIt has to be tested first, because m may point outside the block when it is
            // false.
            if (!tryIt || m[0] != ip[0] || m[1] != ip[1] || m[2] != ip[2]) {
                dict[d] = ip;
                ++ip;
                continue;
            }
            dict[d] = ip;
            if (ip > ii) op = literals(op, false, ii, static_cast<std::size_t>(ip - ii));
            std::size_t len = 3;
            while (len <= 8 && m[len] == ip[len]) ++len;
            if (len > 8) {
                while (ip + len < end && m[len] == ip[len]) ++len;
            }
            // Length 4 at distance 20 gives o = 19 and the bytes 0x6C, 2.
            if (len <= kM2MaxLen && off <= kM2MaxOffset) {
                std::size_t o = off - 1;
                *op++ = static_cast<u8>(((len - 1) << 5) | ((o & 7) << 2));
                *op++ = static_cast<u8>(o >> 3);
            } else if (off <= kM3MaxOffset) {
                std::size_t o = off - 1;
                if (len <= 33) {
                    *op++ = static_cast<u8>(0x20 | (len - 2));
                } else {
                    *op++ = 0x20;
                    op = extension(op, len - 33);
                }
                *op++ = static_cast<u8>(o << 2);
                *op++ = static_cast<u8>(o >> 6);
            } else {
                // Here off is at least 16385, so o is never 0 and can't be mistaken for the end
                // marker. Distance 40000 gives o = 23616: its bit 14 goes into the first byte as
                // 8, the remaining 7232 into the last two.
                std::size_t o = off - 16384;
                u8 high = static_cast<u8>((o >> 11) & 8);
                if (len <= 9) {
                    *op++ = static_cast<u8>(0x10 | high | (len - 2));
                } else {
                    *op++ = static_cast<u8>(0x10 | high);
                    op = extension(op, len - 9);
                }
                *op++ = static_cast<u8>(o << 2);
                *op++ = static_cast<u8>((o << 2) >> 8);
            }
            ip += len;
            ii = ip;
        }
    }
    const u8* end = in + n;
    // op == out holds only when no match was written, so the whole input is one literal run.
    if (end > ii) op = literals(op, op == out, ii, static_cast<std::size_t>(end - ii));
    *op++ = 0x11;
    *op++ = 0;
    *op++ = 0;
    return static_cast<std::size_t>(op - out);
}

}  // namespace

extern "C" {

int32_t QvzFastLzEncode(const void* source, uint64_t sourceLength, void* destination,
                        uint64_t* destinationLength, void* dictionary) {
    auto in = static_cast<const u8*>(source);
    auto out = static_cast<u8*>(destination);
    auto dict = static_cast<const u8**>(dictionary);
    const std::uint64_t capacity = *destinationLength;
    std::uint64_t written = 0, pos = 0;
    while (pos < sourceLength) {
        std::uint64_t room = capacity - written;
        if (room < 70) return QV_FAILED;
        std::uint64_t n = sourceLength - pos;
        if (n > kMaxBlockInput) n = kMaxBlockInput;
        // Sizes the input so that even a block that doesn't shrink fits, with 3 length bytes and
        // 67 spare. A room of 1000 allows 875 bytes: 875 + 54 + 70 = 999. When this shortens a
        // block, the loop carries on with whatever room is left.
        std::uint64_t fits = (room - 70) * 16 / 17;
        if (n > fits) n = fits;
        if (n == 0) return QV_FAILED;
        // The payload goes in first, behind a gap of three bytes, as its length is known only
        // afterwards.
        std::size_t length = block(in + pos, n, out + written + 3, dict);
        out[written] = static_cast<u8>(length);
        out[written + 1] = static_cast<u8>(length >> 8);
        out[written + 2] = static_cast<u8>(length >> 16);
        written += 3 + length;
        pos += n;
    }
    *destinationLength = written;
    // Empty input arrives here with length 0 and no block; on QV_FAILED *destinationLength keeps
    // the caller's value.
    return QV_OK;
}

}  // extern "C"

// Ties the size callers allocate to the slots that dindex can address.
static_assert(kDictEntries * sizeof(const u8*) == QVZ_FASTLZ_DICTIONARY_SIZE);
