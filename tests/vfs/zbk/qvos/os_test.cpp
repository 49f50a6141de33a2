/*
 * Checks the system helpers: large blocks are 4096-aligned and zeroed, random fills succeed and
 * differ, and text converts between UTF-16 and UTF-8 and back, with invalid input raising
 * exceptions. Converted strings belong to the caller, who releases them with free. The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "vfs/zbk/qvos/qvos.h"

namespace {

TEST(QvOs, LargeBlocksAreAlignedAndZeroed) {
    for (size_t size : {size_t{1}, size_t{4096}, size_t{2097152}}) {
        auto p = static_cast<uint8_t*>(OSAllocLarge(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        for (size_t i = 0; i < size; i += 511) EXPECT_EQ(p[i], 0);
        OSFreeLarge(p);
    }
}

TEST(QvOs, RandomBytes) {
    std::vector<uint8_t> a(64, 0), b(64, 0);
    EXPECT_TRUE(OSCryptGenRandom(64, a.data()));
    EXPECT_TRUE(OSCryptGenRandom(64, b.data()));
    EXPECT_NE(a, b);
    EXPECT_TRUE(OSCryptGenRandom(0, a.data()));
}

TEST(QvOs, TextConversions) {
    const uint16_t text[] = {'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(u16cslen(text), 5u);
    char* utf8 = OSW2A(text);
    EXPECT_STREQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    uint16_t* back = OSA2W(utf8);
    EXPECT_EQ(std::memcmp(back, text, sizeof text), 0);
    std::free(utf8);
    std::free(back);

    const uint16_t lone[] = {'x', 0xDC00, 0};
    try {
        OSW2A(lone);
        FAIL() << "a lone low surrogate converted";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
    }
    // In order: a sequence cut short, an overlong form, an encoded surrogate, a five-byte
    // sequence, and a byte that is never valid after good text. The last shows that a valid prefix
    // does not save the string.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "ok\xFF"}) {
        try {
            OSA2W(bad);
            FAIL() << "converted invalid UTF-8";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
        }
    }
    EXPECT_THROW(OSW2A(nullptr), std::logic_error);
}

}  // namespace
