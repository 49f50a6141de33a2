/*
 * Checks the CRC-32 routines against fixed table entries, a standard check string and zlib, then
 * compares each fast routine with its slow counterpart on short ranges at shifted starts. A
 * routine takes begin and end pointers and updates a running value in place; presetting and final
 * inversion stay with the caller.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "vfs/zbk/qvos/qvos.h"

namespace {

uint32_t finished(uint32_t (*fn)(const void*, const void*, uint32_t*), const void* data, size_t n) {
    // The all-ones start and the final complement are supplied here because zlib's crc32 does both
    // internally; without them the results could not be compared.
    uint32_t crc = 0xFFFFFFFFu;
    auto p = static_cast<const unsigned char*>(data);
    fn(p, p + n, &crc);
    return ~crc;
}

TEST(QvCrc, TablesAndCheckValues) {
    EXPECT_EQ(QvCrc32Table[0], 0x00000000u);
    EXPECT_EQ(QvCrc32Table[1], 0x04C11DB7u);
    EXPECT_EQ(QvCrc32Table[2], 0x09823B6Eu);
    EXPECT_EQ(QvCrc32TableReversed[1], 0x77073096u);

    const std::string check = "123456789";
    // CRC-32/BZIP2's published check value.
    EXPECT_EQ(finished(QvCalculateCrc, check.data(), check.size()), 0xFC891918u);
    EXPECT_EQ(finished(QvCalculateCrcSlowly, check.data(), check.size()), 0xFC891918u);
    // The reflected routines are zlib's crc32.
    EXPECT_EQ(finished(QvCalculateCrcRev, check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(finished(QvCalculateCrcRev, check.data(), check.size()),
              crc32(0, reinterpret_cast<const Bytef*>(check.data()), check.size()));
}

TEST(QvCrc, FastAndSlowAgreeOnEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<unsigned char> buffer(64);
    for (auto& b : buffer) b = static_cast<unsigned char>(rng());
    for (size_t start = 0; start < 8; ++start) {
        // Length 0 covers the empty range, and 17 is two 8-byte steps plus one byte. The last
        // index read is 7 + 17 - 1 = 23, inside the 64-byte buffer.
        for (size_t n = 0; n <= 17; ++n) {
            const unsigned char* p = buffer.data() + start;
            uint32_t a = 0x12345678u, b = 0x12345678u;
            EXPECT_EQ(QvCalculateCrc(p, p + n, &a), QvCalculateCrcSlowly(p, p + n, &b)) << start << " " << n;
            EXPECT_EQ(a, b);
            uint32_t c = 0xFFFFFFFFu, d = 0xFFFFFFFFu;
            EXPECT_EQ(QvCalculateCrcRev(p, p + n, &c), QvCalculateCrcSlowlyRev(p, p + n, &d));
            EXPECT_EQ(~c, crc32(0, p, static_cast<uInt>(n)));
        }
    }
    // An empty range leaves the running value as it was.
    uint32_t v = 0xABCDEF01u;
    EXPECT_EQ(QvCalculateCrc(buffer.data(), buffer.data(), &v), 0xABCDEF01u);
}

}  // namespace
