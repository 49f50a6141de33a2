#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "helpers.h"
#include "vfs/zbk/qvos/qvos.h"

namespace qvos::test {
namespace {

// A header of `sectors` sectors of `size` bytes, key-data length `key`, all else zero.
struct Header {
    std::vector<uint8_t> b;
    Header(uint32_t size = 512, uint16_t key = 0, uint32_t sectors = 1) : b(size * sectors, 0) {
        put32(4, size);
        put32(8, sectors);
        b[112] = static_cast<uint8_t>(key);
        b[113] = static_cast<uint8_t>(key >> 8);
        for (uint32_t i = 0; i < key; ++i) b[114 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    void put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t flags() const { return b[20] | b[21] << 8 | b[22] << 16 | static_cast<uint32_t>(b[23]) << 24; }
    uint8_t* data() { return b.data(); }
    long offset(const void* p) const { return p ? static_cast<const uint8_t*>(p) - b.data() : -1; }
    void comment(const std::vector<uint16_t>& units) { QvHdrExtSetCommentW(data(), units.data(), units.size()); }
    // Allocates a record and fills it with a recognisable pattern.
    uint8_t* record() {
        auto r = static_cast<uint8_t*>(QvHdrExtAllocate(data()));
        if (r)
            for (int i = 0; i < 157; ++i) r[i] = static_cast<uint8_t>(i + 1);
        return r;
    }
};

std::vector<uint16_t> units(size_t n) {
    std::vector<uint16_t> u(n);
    for (size_t i = 0; i < n; ++i) u[i] = static_cast<uint16_t>('a' + i % 26);
    return u;
}

TEST(QvHdrExt, KeyDataCommentAndRecordPositions) {
    Header h;
    size_t n = 99;
    EXPECT_EQ(QvHdrExtGetEncryptionKey(h.data(), &n), nullptr);
    EXPECT_EQ(n, 0u);
    h.comment(units(3));
    uint16_t* c = QvHdrExtGetComment(h.data(), &n);
    EXPECT_EQ(h.offset(c), 114);
    EXPECT_EQ(n, 3u);

    Header k(512, 32);
    EXPECT_EQ(h.offset(QvHdrExtGetEncryptionKey(h.data(), &n)), -1);
    EXPECT_EQ(k.offset(QvHdrExtGetEncryptionKey(k.data(), &n)), 114);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(QvHdrExtGetComment(k.data(), &n), nullptr);  // empty comment
    EXPECT_EQ(n, 0u);
    uint8_t* r = k.record();
    EXPECT_EQ(k.offset(r), 148);  // 114 + 32 + the zero unit; the record ends at 304
    EXPECT_EQ(k.flags(), 2u);
    EXPECT_EQ(QvHdrExtGet(k.data()), r);
    for (size_t i = 305; i < 512; ++i) EXPECT_EQ(k.b[i], 0) << i;

    // Flag 2 clear: no record, whatever the bytes say.
    k.b[20] = 0;
    EXPECT_EQ(QvHdrExtGet(k.data()), nullptr);
}

TEST(QvHdrExt, CommentWithoutZeroUnitAndAllocateCuts) {
    Header h;
    h.comment(units(1000));  // fills all 398 bytes: no zero unit
    size_t n = 0;
    QvHdrExtGetComment(h.data(), &n);
    EXPECT_EQ(n, 199u);
    h.b[20] = 2;
    EXPECT_EQ(QvHdrExtGet(h.data()), nullptr);
    h.b[20] = 0;

    uint8_t* r = h.record();
    ASSERT_NE(r, nullptr);
    EXPECT_LE(h.offset(r) + 157, 512);
    EXPECT_EQ(h.offset(r), 354);  // the limit is 355; the last whole unit before it is cut
    QvHdrExtGetComment(h.data(), &n);
    EXPECT_EQ(n, 119u);
    EXPECT_EQ(QvHdrExtGet(h.data()), r);

    // Fewer than 159 bytes after the key data: nothing fits, nothing changes.
    Header tight(512, 512 - 114 - 158);
    auto before = tight.b;
    EXPECT_EQ(QvHdrExtAllocate(tight.data()), nullptr);
    EXPECT_EQ(tight.b, before);
}

TEST(QvHdrExt, SealAndCheck) {
    Header h(512, 16, 3);
    for (size_t i = 512; i < h.b.size(); ++i) h.b[i] = static_cast<uint8_t>(i * 7);
    uint8_t* r = h.record();
    QvHdrExtSeal(h.data(), r, true);
    EXPECT_EQ(QvHdrExtCheckCrc(h.data(), r, true), 0);

    // The header checksum is CRC-32/BZIP2 of the sector with its own field as zero.
    std::vector<uint8_t> copy(h.b.begin(), h.b.begin() + 512);
    std::memset(copy.data() + h.offset(r) + 4, 0, 4);
    uint32_t crc = 0xFFFFFFFFu;
    QvCalculateCrcSlowly(copy.data(), copy.data() + 512, &crc);
    EXPECT_EQ(r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24, ~crc);

    auto sealed = h.b;
    h.b[700] ^= 1;
    EXPECT_EQ(QvHdrExtCheckCrc(h.data(), r, true), 2);
    EXPECT_EQ(QvHdrExtCheckCrc(h.data(), r, false), 0);
    h.b[200] ^= 1;
    EXPECT_EQ(QvHdrExtCheckCrc(h.data(), r, true), 3);
    h.b[700] ^= 1;
    EXPECT_EQ(QvHdrExtCheckCrc(h.data(), r, true), 1);

    h.b = sealed;
    r[8] ^= 0x55;  // additional_crc, covered by the header checksum
    EXPECT_EQ(QvHdrExtCheckCrc(h.data(), r, false), 1);
    EXPECT_EQ(QvHdrExtCheckCrc(h.data(), r, true), 3);

    Header one(512, 0, 1);
    uint8_t* r1 = one.record();
    QvHdrExtSeal(one.data(), r1, true);
    EXPECT_EQ(r1[8] | r1[9] | r1[10] | r1[11], 0);
    EXPECT_EQ(QvHdrExtCheckCrc(one.data(), r1, true), 0);
    one.b[300] ^= 1;
    EXPECT_EQ(QvHdrExtCheckCrc(one.data(), r1, true), 1);
}

TEST(QvHdrExt, RelocateMovesCommentAndRecord) {
    Header h(512, 8);
    h.comment(units(20));
    uint8_t* r = h.record();
    std::vector<uint8_t> rec(r, r + 157);

    auto before = h.b;
    QvHdrExtRelocate(h.data(), 8);
    EXPECT_EQ(h.b, before);

    // Shrinking moves the block towards 114 and leaves zeros behind it.
    QvHdrExtRelocate(h.data(), 2);
    size_t n = 0;
    EXPECT_EQ(h.offset(QvHdrExtGetComment(h.data(), &n)), 116);
    EXPECT_EQ(n, 20u);
    uint8_t* moved = static_cast<uint8_t*>(QvHdrExtGet(h.data()));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(h.offset(moved), 116 + 42);
    EXPECT_EQ(std::vector<uint8_t>(moved, moved + 157), rec);
    for (long i = h.offset(moved) + 157; i < 512; ++i) EXPECT_EQ(h.b[i], 0);

    // Growing past the room keeps the whole record at the sector's end, the comment cut.
    for (uint16_t key : {200, 201}) {
        Header g = h;
        QvHdrExtRelocate(g.data(), key);
        EXPECT_EQ(g.b[112] | g.b[113] << 8, key);
        uint8_t* end = static_cast<uint8_t*>(QvHdrExtGet(g.data()));
        ASSERT_NE(end, nullptr) << key;
        EXPECT_GE(g.offset(end) + 157, 511);
        EXPECT_EQ((g.offset(end) - 114 - key) % 2, 0);
        EXPECT_EQ(std::vector<uint8_t>(end, end + 157), rec);
        EXPECT_EQ(g.b[g.offset(end) - 1] | g.b[g.offset(end) - 2], 0);
        uint16_t* c = QvHdrExtGetComment(g.data(), &n);
        EXPECT_EQ(n, static_cast<size_t>((g.offset(end) - 2 - 114 - key) / 2));
        EXPECT_EQ(static_cast<char>(c[0] & 0xFF), 'a');
    }

    // Key data leaving no room for the record at all: the record and its flag go.
    Header full = h;
    QvHdrExtRelocate(full.data(), 512 - 114 - 100);
    EXPECT_EQ(full.flags() & 2u, 0u);
    EXPECT_EQ(QvHdrExtGet(full.data()), nullptr);
    EXPECT_EQ(full.b[112] | full.b[113] << 8, 512 - 114 - 100);

    // No record: a comment that no longer fits runs to the sector's end without a zero unit.
    Header plain(512, 0);
    plain.comment(units(150));
    QvHdrExtRelocate(plain.data(), 200);
    QvHdrExtGetComment(plain.data(), &n);
    EXPECT_EQ(n, (512u - 314u) / 2);
}

TEST(QvHdrExt, SetComment) {
    Header h;
    h.record();
    h.comment(units(200));
    size_t n = 0;
    QvHdrExtGetComment(h.data(), &n);
    EXPECT_EQ(n, 119u);
    EXPECT_EQ(h.offset(QvHdrExtGet(h.data())), 354);  // occupies 354 to 510

    // A shorter comment pulls the record forward and zeros what it left.
    h.comment(units(2));
    uint8_t* r = static_cast<uint8_t*>(QvHdrExtGet(h.data()));
    EXPECT_EQ(h.offset(r), 120);
    for (size_t i = 277; i < 512; ++i) EXPECT_EQ(h.b[i], 0) << i;

    EXPECT_EQ(QvHdrExtSetComment(h.data(), "h\xC3\xA9llo \xF0\x9F\x98\x80"), 1);
    uint16_t* c = QvHdrExtGetComment(h.data(), &n);
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(c[1], 0x00E9);
    EXPECT_EQ(c[6], 0xD83D);
    EXPECT_EQ(c[7], 0xDE00);
    char* back = OSW2A(c);  // the comment is terminated, so it reads as a text
    EXPECT_STREQ(back, "h\xC3\xA9llo \xF0\x9F\x98\x80");
    free(back);

    EXPECT_THROW(QvHdrExtSetComment(h.data(), "bad \xC3"), std::range_error);
    EXPECT_THROW(u16cslen(nullptr), std::logic_error);

    QvHdrExtFillHeaderWithInitialZeroes(h.data());
    for (size_t i = 114; i < 512; ++i) EXPECT_EQ(h.b[i], 0);
}

}  // namespace
}  // namespace qvos::test
