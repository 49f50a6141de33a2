// Dynamic block maps: rounding of intervals, conversions between block sizes, the refused
// pairs, and equality as equality of marked bytes.
#include <gtest/gtest.h>

#include <functional>

#include "vfs/dynamic_blockmap.h"

namespace vfs {
namespace {

using I = ByteInterval;

// Each pair is a half-open byte range, so {0, 4096} is exactly the first 4096-byte block.
ByteIntervals set(std::initializer_list<std::pair<long, long>> ranges) {
    ByteIntervals s;
    for (auto [a, b] : ranges) s.add(I(a, b));
    return s;
}

// A map at the block size holding the listed blocks.
DynamicBlockmap blocks(long size, std::initializer_list<long> list) {
    DynamicBlockmap m(size, {});
    // Both ends are multiples of the block size, so the rounding in += cannot change the listed
    // blocks.
    for (long b : list) m += I(b * size, (b + 1) * size);
    return m;
}

TEST(DynamicBlockmap, IntervalOperatorsRoundToBlocks) {
    EXPECT_EQ(DynamicBlockmap(4096, set({{0, 10000}})).intervals(), set({{0, 12288}}));
    // Adding and intersecting round outward, while subtracting and toggling round inward. For
    // example, 4095 to 4097 touches blocks 0 and 1 and adds both, but subtracting 100 to 8292
    // clears only block 1, the one block it covers entirely. An empty operand of &= leaves the map
    // as it is instead of clearing it.
    struct Case {
        char const* name;
        std::function<void(DynamicBlockmap&)> op;
        ByteIntervals expected;
    } const cases[] = {
        {"+= touching two blocks", [](auto& m) { m += I(4095, 4097); }, set({{0, 8192}})},
        {"-= clears whole blocks only", [](auto& m) { m = blocks(4096, {0, 1, 2}); m -= I(100, 8292); },
         set({{0, 4096}, {8192, 12288}})},
        {"^= with no whole block", [](auto& m) { m = blocks(4096, {0}); m ^= I(0, 4095); }, set({{0, 4096}})},
        {"^= toggles", [](auto& m) { m = blocks(4096, {0}); m ^= I(0, 8192); }, set({{4096, 8192}})},
        {"+= empty", [](auto& m) { m += I(8192, 8192); m += I(0, 0); }, set({})},
        {"&= empty keeps", [](auto& m) { m = blocks(4096, {3}); m &= I(0, 0); }, set({{12288, 16384}})},
        {"&= range", [](auto& m) { m += I(0, 2097152); m &= I(0, 1048576); }, set({{0, 1048576}})},
        {"&= one byte", [](auto& m) { m += I(0, 2097152); m &= I(5000, 5001); }, set({{4096, 8192}})},
        {"|= like +=", [](auto& m) { m |= I(4095, 4097); }, set({{0, 8192}})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty map; an operation that needs marked blocks first assigns
        // them itself.
        DynamicBlockmap m(4096, {});
        c.op(m);
        EXPECT_EQ(m.intervals(), c.expected);
        EXPECT_EQ(m.blockSize(), 4096);
    }
}

TEST(DynamicBlockmap, BlockSizes) {
    DynamicBlockmap m(4096, set({{4096, 8192}}));
    m.setBlockSize(65536);
    EXPECT_EQ(m.intervals(), set({{0, 65536}}));
    // Growing the block size widened 4096 to 8192 into 0 to 65536. Shrinking it again cannot bring
    // the narrower range back.
    m.setBlockSize(4096);
    EXPECT_EQ(m.intervals(), set({{0, 65536}}));
    // Being a power of two is not enough: 8388608 is refused, although 33554432 and 67108864 are
    // accepted further down.
    for (long bad : {8388608L, 1024L, 1073741824L, 0L}) {
        try {
            DynamicBlockmap(bad, {});
            FAIL() << bad;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "invalid block size");
        }
        EXPECT_THROW(m.setBlockSize(bad), std::runtime_error);
    }
    // Bit runs across words and a word run of all ones both come back as one range.
    DynamicBlockmap big(512, set({{15360, 17408}}));
    // These are blocks 30 to 33, the last two bits of word 0 and the first two of word 1.
    EXPECT_EQ(big.intervals(), set({{15360, 17408}}));
    DynamicBlockmap many(4096, set({{0, 1310720}}));
    EXPECT_EQ(many.intervals(), set({{0, 1310720}}));
    // 1310720 bytes are 320 blocks, or ten 32-bit words of all ones, stored as a single run.
    EXPECT_EQ(boost::icl::interval_count(std::get<1>(many.blocks()).words()), 1u);
}

TEST(DynamicBlockmap, MapOperatorsAtEqualAndDifferentSizes) {
    auto a = blocks(4096, {0, 1, 2}), b = blocks(4096, {1, 5});
    EXPECT_EQ((a | b).intervals(), blocks(4096, {0, 1, 2, 5}).intervals());
    EXPECT_EQ((a + b).intervals(), (a | b).intervals());
    EXPECT_EQ((a & b).intervals(), blocks(4096, {1}).intervals());
    EXPECT_EQ((a - b).intervals(), blocks(4096, {0, 2}).intervals());
    EXPECT_EQ((a ^ b).intervals(), blocks(4096, {0, 2, 5}).intervals());
    // The binary operators must work on a copy and leave their operands unchanged.
    EXPECT_EQ(b.intervals(), blocks(4096, {1, 5}).intervals());
    auto copy = a;
    copy -= a;
    EXPECT_TRUE(copy.intervals().empty());
    // Words that become zero have to be dropped. Kept as zero entries, they would make the
    // container look occupied.
    EXPECT_TRUE(boost::icl::is_empty(std::get<1>(copy.blocks()).words()));

    DynamicBlockmap left(4096, set({{0, 41 * 4096}}));
    auto right = blocks(65536, {1});
    // A coarser right operand splits exactly: its block 1 of 65536 bytes is blocks 16 to 31 at
    // 4096, which leaves 0 to 15 and 32 to 40.
    EXPECT_EQ((left - right).intervals(), set({{0, 16 * 4096}, {32 * 4096, 41 * 4096}}));
    EXPECT_EQ((left & right).intervals(), set({{16 * 4096, 32 * 4096}}));
    EXPECT_EQ((left - right).blockSize(), 4096);

    // Refused pairs throw before anything changes, also with an empty right operand.
    for (auto const& r : {blocks(512, {9}), DynamicBlockmap(512, {})}) {
        // Subtracting or toggling needs a right operand that is not finer than the left. Block 9
        // of 512 bytes is only part of a 4096-byte block, so no whole left block stands for it.
        auto l = blocks(4096, {0, 1});
        try {
            l -= r;
            FAIL();
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "unalignable block sizes");
        }
        EXPECT_THROW(l ^= r, std::runtime_error);
        EXPECT_EQ(l.intervals(), blocks(4096, {0, 1}).intervals());
    }
    auto huge = blocks(67108864, {0});
    EXPECT_THROW(huge -= blocks(33554432, {0}), std::runtime_error);
    EXPECT_NO_THROW(huge -= blocks(67108864, {0}));

    // Conversion rounds outward to the left's block size.
    EXPECT_EQ((blocks(65536, {0, 1}) & blocks(4096, {17})).intervals(), blocks(65536, {1}).intervals());
    // Block 9 of 512 bytes starts at 4608, inside block 1 of 4096.
    EXPECT_EQ((blocks(4096, {0, 1}) & blocks(512, {9})).intervals(), blocks(4096, {1}).intervals());
    // Blocks 7 and 8 cover 3584 to 4608, which straddles 4096 and so marks both blocks.
    EXPECT_EQ((DynamicBlockmap(4096, {}) | blocks(512, {7, 8})).intervals(), blocks(4096, {0, 1}).intervals());
    EXPECT_EQ((blocks(512, {}) | blocks(67108864, {0})).intervals(), set({{0, 67108864}}));
    auto A = blocks(4096, {0}), B = blocks(512, {9});
    EXPECT_EQ((A | B).intervals(), blocks(4096, {0, 1}).intervals());
    // The order of operands matters, as the left one sets the block size: here 4608 to 5120 stays
    // exact, while A | B widens it to all of block 1.
    EXPECT_EQ((B | A).intervals(), set({{0, 4096}, {4608, 5120}}));
    EXPECT_TRUE((blocks(4096, {1}) & DynamicBlockmap(512, {})).intervals().empty());
}

TEST(DynamicBlockmap, EqualityComparesMarkedBytes) {
    EXPECT_TRUE(blocks(4096, {0}) == DynamicBlockmap(512, set({{0, 4096}})));
    // Both maps mark block 0, but that is 4096 bytes in one and 512 in the other.
    EXPECT_FALSE(blocks(4096, {0}) == blocks(512, {0}));
    EXPECT_TRUE(blocks(8192, {1}) == blocks(4096, {2, 3}));
    EXPECT_TRUE(DynamicBlockmap(512, {}) == DynamicBlockmap(65536, {}));
    EXPECT_FALSE(DynamicBlockmap(512, {}) == blocks(512, {3}));
    EXPECT_FALSE(blocks(512, {0, 1, 2, 3}) == blocks(512, {0, 1, 2, 3, 4}));
    auto m = blocks(512, {30, 31, 32, 33});
    EXPECT_TRUE(m == m);
}

TEST(Bitmap, WordOperationsKeepRunsJoined) {
    Blockmap<512> b;
    b.segment_apply(&Bitmap::add_, I(5, 70));
    std::vector<std::pair<long, unsigned>> words;
    // Equal neighbouring words share one run, so each run is expanded to one entry per word before
    // comparing. Bits 5 to 69 fill word 0 from bit 5, all of word 1 and the low six bits of word
    // 2.
    for (auto const& [range, bits] : b.words())
        for (long w = range.lower(); w < range.upper(); ++w) words.emplace_back(w, bits.word);
    EXPECT_EQ(words, (std::vector<std::pair<long, unsigned>>{{0, 0xFFFFFFE0u}, {1, 0xFFFFFFFFu}, {2, 0x3Fu}}));
    Blockmap<512> c;
    c.segment_apply(&Bitmap::add_, I(0, 64));
    c.segment_apply(&Bitmap::add_, I(64, 96));
    EXPECT_EQ(boost::icl::interval_count(c.words()), 1u);
    c.subtract_(0, 3, Bitmap::Word(0xFFFFFFFFu));
    EXPECT_TRUE(boost::icl::is_empty(c.words()));
    Blockmap<512> d;
    d.add_(1, 2, Bitmap::Word(0x6));
    // Bits 1 and 2 of word 1 are blocks 33 and 34, so the range runs from 33 * 512 to 35 * 512.
    EXPECT_EQ(d.intervals(), set({{16896, 17920}}));
    Blockmap<512> e;
    e.add_(0, 1, Bitmap::Word(0x80000000u));
    e.add_(1, 2, Bitmap::Word(1));
    // Bit 31 of word 0 and bit 0 of word 1 are neighbouring blocks, so the byte range must not
    // break at the word boundary.
    EXPECT_EQ(boost::icl::interval_count(e.intervals()), 1u);
}

}  // namespace
}  // namespace vfs
