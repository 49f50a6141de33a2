// The extension area of a header sector: key data at offset 114, a UTF-16 comment ending in a
// zero unit, and (flag 2) the 157-byte extension record right after it; and the header and
// protected-sector checksums.
#include "vfs/zbk/qvos/qvos.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using i64 = std::int64_t;

constexpr i64 kKeyData = QV_HEADER_FIXED_SIZE;
constexpr i64 kRecord = QV_HEADER_EXTENSION_SIZE;
constexpr i64 kSectorSizeField = 4;
constexpr i64 kHeaderSectorsField = 8;
constexpr i64 kFlagsField = 20;
constexpr i64 kKeyLengthField = 112;
constexpr i64 kHeaderCrcInRecord = 4;
constexpr i64 kAdditionalCrcInRecord = 8;

std::uint32_t get32(const u8* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put32(u8* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
std::uint16_t get16(const u8* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct Area {
    u8* h;
    i64 sectorEnd;  // sector_size
    i64 start;      // where the comment begins
};

Area area(const void* header) {
    auto h = const_cast<u8*>(static_cast<const u8*>(header));
    return {h, static_cast<i64>(get32(h + kSectorSizeField)), kKeyData + get16(h + kKeyLengthField)};
}

// Offset of the comment's zero unit, scanning units that end at or before limit; -1 if none.
i64 zeroUnit(const Area& a, i64 limit) {
    for (i64 i = a.start; i + 2 <= limit; i += 2)
        if (a.h[i] == 0 && a.h[i + 1] == 0) return i;
    return -1;
}

// Offset of the record, or -1 when the header has none.
i64 recordAt(const Area& a) {
    if (!(get32(a.h + kFlagsField) & QV_HEADER_FLAG_EXTENSION)) return -1;
    i64 z = zeroUnit(a, a.sectorEnd);
    if (z < 0 || z + 2 + kRecord > a.sectorEnd) return -1;
    return z + 2;
}

std::uint32_t crcOf(const u8* begin, const u8* end) {
    std::uint32_t crc = 0xFFFFFFFFu;
    QvCalculateCrc(begin, end, &crc);
    return ~crc;
}

i64 protectedBytes(const Area& a) {
    std::uint32_t sectors = get32(a.h + kHeaderSectorsField);
    return sectors > 1 ? static_cast<i64>(sectors - 1) * a.sectorEnd : 0;
}

// A header whose key data leaves no comment unit inside the sector is not one these
// functions can work on; they then find nothing and change nothing.
bool usable(const Area& a) { return a.start + 2 <= a.sectorEnd; }

}  // namespace

extern "C" {

void* QvHdrExtGetEncryptionKey(const void* header, size_t* length) {
    auto h = static_cast<const u8*>(header);
    *length = get16(h + kKeyLengthField);
    return *length ? const_cast<u8*>(h + kKeyData) : nullptr;
}

uint16_t* QvHdrExtGetComment(const void* header, size_t* units) {
    Area a = area(header);
    i64 n = 0;
    if (usable(a)) {
        i64 z = zeroUnit(a, a.sectorEnd);
        n = z >= 0 ? (z - a.start) / 2 : (a.sectorEnd - a.start) / 2;
    }
    *units = static_cast<size_t>(n);
    return n ? reinterpret_cast<uint16_t*>(a.h + a.start) : nullptr;
}

void* QvHdrExtGet(const void* header) {
    Area a = area(header);
    if (!usable(a)) return nullptr;
    i64 r = recordAt(a);
    return r < 0 ? nullptr : a.h + r;
}

int QvHdrExtCheckCrc(const void* header, const void* record, bool checkAdditional) {
    Area a = area(header);
    auto rec = static_cast<const u8*>(record);
    int result = 0;
    const u8* field = rec + kHeaderCrcInRecord;
    std::uint32_t crc = 0xFFFFFFFFu;
    const u8 zeros[4] = {0, 0, 0, 0};
    QvCalculateCrc(a.h, field, &crc);
    QvCalculateCrc(zeros, zeros + 4, &crc);
    QvCalculateCrc(field + 4, a.h + a.sectorEnd, &crc);
    if (~crc != get32(field)) result |= QV_HDREXT_HEADER_CRC_MISMATCH;
    i64 extra = protectedBytes(a);
    if (checkAdditional && extra > 0) {
        const u8* p = a.h + a.sectorEnd;
        if (crcOf(p, p + extra) != get32(rec + kAdditionalCrcInRecord)) result |= QV_HDREXT_ADDITIONAL_CRC_MISMATCH;
    }
    return result;
}

void* QvHdrExtAllocate(void* header) {
    Area a = area(header);
    const i64 limit = a.sectorEnd - kRecord;
    if (a.start + 2 > limit) return nullptr;
    i64 z = zeroUnit(a, limit);
    if (z < 0) {
        // The comment is cut: its last unit that ends by the limit becomes the zero unit.
        z = a.start + 2 * ((limit - a.start) / 2) - 2;
        a.h[z] = 0;
        a.h[z + 1] = 0;
    }
    i64 r = z + 2;
    put32(a.h + kFlagsField, get32(a.h + kFlagsField) | QV_HEADER_FLAG_EXTENSION);
    std::memset(a.h + r + kRecord, 0, static_cast<size_t>(a.sectorEnd - r - kRecord));
    return a.h + r;
}

void QvHdrExtSeal(void* header, void* record, bool sealAdditional) {
    Area a = area(header);
    auto rec = static_cast<u8*>(record);
    if (sealAdditional) {
        i64 extra = protectedBytes(a);
        const u8* p = a.h + a.sectorEnd;
        put32(rec + kAdditionalCrcInRecord, extra > 0 ? crcOf(p, p + extra) : 0);
    }
    put32(rec + kHeaderCrcInRecord, 0);
    put32(rec + kHeaderCrcInRecord, crcOf(a.h, a.h + a.sectorEnd));
}

void QvHdrExtRelocate(void* header, uint16_t keyDataLength) {
    Area a = area(header);
    const i64 oldLength = get16(a.h + kKeyLengthField), newLength = keyDataLength;
    if (oldLength == newLength) return;
    const i64 s = a.sectorEnd, oldStart = a.start, newStart = kKeyData + newLength;
    if (!usable(a) || newStart + 2 > s) return;
    u8* h = a.h;
    i64 r = recordAt(a);
    if (r >= 0 && newStart + 2 + kRecord > s) {
        // Key data this long leaves no room for a zero unit and the record: the record goes,
        // and its flag with it, so that the header still reads consistently.
        put32(h + kFlagsField, get32(h + kFlagsField) & ~QV_HEADER_FLAG_EXTENSION);
        r = -1;
    }
    i64 blockLength;
    if (r >= 0) {
        blockLength = r + kRecord - oldStart;
        if (newStart + blockLength <= s) {
            std::memmove(h + newStart, h + oldStart, static_cast<size_t>(blockLength));
        } else {
            // The key grew past the room: the record goes as far back as it can, a zero unit
            // before it, and the comment is cut to what fits between.
            i64 distance = s - kRecord - newStart;
            bool rounded = distance % 2 != 0;
            if (rounded) --distance;
            i64 to = newStart + distance;
            std::memmove(h + to, h + r, static_cast<size_t>(kRecord));
            if (rounded) h[to + kRecord] = 0;
            h[to - 2] = 0;
            h[to - 1] = 0;
            std::memmove(h + newStart, h + oldStart, static_cast<size_t>(to - 2 - newStart));
            h[kKeyLengthField] = static_cast<u8>(newLength);
            h[kKeyLengthField + 1] = static_cast<u8>(newLength >> 8);
            return;
        }
    } else {
        i64 z = zeroUnit(a, s);
        blockLength = z >= 0 ? z + 2 - oldStart : s - oldStart;
        if (newStart + blockLength > s) blockLength = s - newStart;
        std::memmove(h + newStart, h + oldStart, static_cast<size_t>(blockLength));
    }
    if (newStart < oldStart) {
        std::memset(h + newStart + blockLength, 0, static_cast<size_t>(oldStart - newStart));
    }
    h[kKeyLengthField] = static_cast<u8>(newLength);
    h[kKeyLengthField + 1] = static_cast<u8>(newLength >> 8);
}

void QvHdrExtFillHeaderWithInitialZeroes(void* header) {
    Area a = area(header);
    if (a.sectorEnd > kKeyData) std::memset(a.h + kKeyData, 0, static_cast<size_t>(a.sectorEnd - kKeyData));
}

void QvHdrExtSetCommentW(void* header, const uint16_t* text, size_t units) {
    Area a = area(header);
    if (!usable(a)) return;
    const i64 room = a.sectorEnd - a.start;
    i64 r = recordAt(a);
    u8* h = a.h;
    if (r >= 0) {
        i64 n = static_cast<i64>(units);
        if (n > (room - 159) / 2) n = (room - 159) / 2;
        i64 to = a.start + 2 * n + 2;
        std::memmove(h + to, h + r, static_cast<size_t>(kRecord));
        if (to < r) std::memset(h + to + kRecord, 0, static_cast<size_t>(r - to));
        std::memcpy(h + a.start, text, static_cast<size_t>(2 * n));
        h[a.start + 2 * n] = 0;
        h[a.start + 2 * n + 1] = 0;
    } else {
        i64 n = static_cast<i64>(units);
        if (n > room / 2) n = room / 2;
        std::memcpy(h + a.start, text, static_cast<size_t>(2 * n));
        std::memset(h + a.start + 2 * n, 0, static_cast<size_t>(a.sectorEnd - a.start - 2 * n));
    }
}

int QvHdrExtSetComment(void* header, const char* text) {
    uint16_t* wide = OSA2W(text);
    if (!wide) return 0;
    size_t n = u16cslen(wide);
    QvHdrExtSetCommentW(header, wide, n);
    std::free(wide);
    return 1;
}

}  // extern "C"
