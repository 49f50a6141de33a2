// CRC-32 over the polynomial 0x04C11DB7: MSB first (the image format's checksum, CRC-32/BZIP2
// once started at 0xFFFFFFFF and complemented) and reflected (zlib's crc32).
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>

#include <array>
#include <cstring>

namespace {

// Entry i is the effect of shifting byte i out of the top of the register. For i = 1, seven shifts
// move the bit to 0x80000000, and the eighth drops it and leaves 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> msbTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

// The mirror image of msbTable: bits leave at the bottom, and 0xEDB88320 is the same polynomial
// with its bits reversed. Entry 128 is therefore 0xEDB88320 itself.
constexpr std::array<std::uint32_t, 256> reflectedTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kMsb = msbTable();
constexpr auto kReflected = reflectedTable();

// The shifted crc is below 256, so the index needs no mask, unlike in revByte, where the upper
// bits of crc are still present.
inline std::uint32_t msbByte(std::uint32_t crc, std::uint8_t b) {
    return (crc << 8) ^ kMsb[(crc >> 24) ^ b];
}
inline std::uint32_t revByte(std::uint32_t crc, std::uint8_t b) {
    return (crc >> 8) ^ kReflected[(crc ^ b) & 0xFF];
}

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // x86-64: little-endian, so byte 0 is the lowest byte
}

}  // namespace

extern "C" {

// QV_T is expanded only where the table is written out, so redefining it for the second table
// makes the same QV_R8 and QV_R64 read kReflected.
const uint32_t QvCrc32Table[256] = {
#define QV_T(i) kMsb[i]
#define QV_R8(i) QV_T(i), QV_T(i + 1), QV_T(i + 2), QV_T(i + 3), QV_T(i + 4), QV_T(i + 5), QV_T(i + 6), QV_T(i + 7)
#define QV_R64(i) QV_R8(i), QV_R8(i + 8), QV_R8(i + 16), QV_R8(i + 24), QV_R8(i + 32), QV_R8(i + 40), QV_R8(i + 48), QV_R8(i + 56)
    QV_R64(0), QV_R64(64), QV_R64(128), QV_R64(192)
#undef QV_T
};

const uint32_t QvCrc32TableReversed[256] = {
#define QV_T(i) kReflected[i]
    QV_R64(0), QV_R64(64), QV_R64(128), QV_R64(192)
#undef QV_T
#undef QV_R8
#undef QV_R64
};

// Continues from *crc and stores the raw register back, so data may be passed in several pieces.
// The starting value and the final complement are left to the caller; an empty range changes
// nothing.
uint32_t QvCalculateCrc(const void* begin, const void* end, uint32_t* crc) {
    auto p = static_cast<const std::uint8_t*>(begin);
    auto e = static_cast<const std::uint8_t*>(end);
    std::uint32_t c = *crc;
    // Two words a pass, their bytes taken in memory order.
    while (e - p >= 8) {
        std::uint32_t a = load32(p), b = load32(p + 4);
        c = msbByte(c, a & 0xFF);
        c = msbByte(c, (a >> 8) & 0xFF);
        c = msbByte(c, (a >> 16) & 0xFF);
        c = msbByte(c, a >> 24);
        c = msbByte(c, b & 0xFF);
        c = msbByte(c, (b >> 8) & 0xFF);
        c = msbByte(c, (b >> 16) & 0xFF);
        c = msbByte(c, b >> 24);
        p += 8;
    }
    while (p < e) c = msbByte(c, *p++);
    *crc = c;
    return c;
}

// Gives the same result as QvCalculateCrc, one byte at a time, and can continue a value begun
// there.
uint32_t QvCalculateCrcSlowly(const void* begin, const void* end, uint32_t* crc) {
    auto p = static_cast<const std::uint8_t*>(begin);
    auto e = static_cast<const std::uint8_t*>(end);
    std::uint32_t c = *crc;
    while (p < e) c = msbByte(c, *p++);
    *crc = c;
    return c;
}

// The reflected counterpart, with the same in-and-out use of *crc. Values of the two bit orders
// must not be mixed within one checksum.
uint32_t QvCalculateCrcRev(const void* begin, const void* end, uint32_t* crc) {
    auto p = static_cast<const std::uint8_t*>(begin);
    auto e = static_cast<const std::uint8_t*>(end);
    std::uint32_t c = *crc;
    while (e - p >= 8) {
        std::uint32_t a = load32(p), b = load32(p + 4);
        // The lowest byte of the word goes first because it is the first in memory; another order
        // would give a different checksum.
        c = revByte(c, a & 0xFF);
        c = revByte(c, (a >> 8) & 0xFF);
        c = revByte(c, (a >> 16) & 0xFF);
        c = revByte(c, a >> 24);
        c = revByte(c, b & 0xFF);
        c = revByte(c, (b >> 8) & 0xFF);
        c = revByte(c, (b >> 16) & 0xFF);
        c = revByte(c, b >> 24);
        p += 8;
    }
    while (p < e) c = revByte(c, *p++);
    *crc = c;
    return c;
}

// Matches QvCalculateCrcRev for any input, without the eight-byte passes.
uint32_t QvCalculateCrcSlowlyRev(const void* begin, const void* end, uint32_t* crc) {
    auto p = static_cast<const std::uint8_t*>(begin);
    auto e = static_cast<const std::uint8_t*>(end);
    std::uint32_t c = *crc;
    while (p < e) c = revByte(c, *p++);
    *crc = c;
    return c;
}

}  // extern "C"
