/*
 * Exercises the encoder and decoder through wrappers that turn their in/out length pointers into
 * sized vectors. A stream is a run of blocks, each a 3-byte little-endian payload length and an
 * LZO1X payload, so tests can write streams by hand, join them, or trade payloads with liblzo2 by
 * adding or skipping three bytes. Corrupt input gives -2, but too little output room for a further
 * block still gives 0, so a caller has to compare consumed with the source size.
 */
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <cstring>

#include "helpers.h"
#include "vfs/zbk/qvos/qvos.h"

namespace qvos::test {
namespace {

struct Encoded {
    int32_t result;
    Bytes bytes;
};

Encoded encode(const Bytes& in, uint64_t capacity, void* dict = nullptr) {
    std::vector<uint8_t> own;
    // Without a caller's dictionary each call gets a fresh zeroed one, so no state carries over
    // between encodings. The vector is declared outside this branch because it must outlive the
    // encoder call.
    if (!dict) {
        own.assign(QVZ_FASTLZ_DICTIONARY_SIZE, 0);
        dict = own.data();
    }
    Bytes out(capacity);
    uint64_t length = capacity;
    int32_t r = QvzFastLzEncode(in.data(), in.size(), out.data(), &length, dict);
    out.resize(r == 0 ? length : 0);
    return {r, out};
}

Encoded encode(const Bytes& in) { return encode(in, in.size() + in.size() / 8 + 256); }

struct Decoded {
    int32_t result;
    Bytes bytes;
    uint64_t consumed;
};

Decoded decode(const Bytes& in, uint64_t capacity) {
    Bytes out(capacity);
    // The odd start value shows whether the decoder really stores consumed: the two-byte input
    // below expects 0, not a leftover 12345.
    uint64_t length = capacity, consumed = 12345;
    int32_t r = QvzFastLzDecode(in.data(), in.size(), out.data(), &length, &consumed);
    out.resize(length);
    return {r, out, consumed};
}

TEST(QvFastLz, KnownStreams) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(encode(hello).bytes, hex("09 00 00 16 68 65 6C 6C 6F 11 00 00"));
    // The payload is 0x0D = 13 bytes. 02 opens a run of 2 + 3 = 5 literal zeros; 20 3E 00 00 is a
    // match at distance 1 of length 31 + 62 + 2 = 95, giving 100 bytes; 11 00 00 ends the block.
    EXPECT_EQ(encode(Bytes(100, 0)).bytes, hex("0D 00 00 02 00 00 00 00 00 20 3E 00 00 11 00 00"));
    Decoded d = decode(hex("0D 00 00 02 00 00 00 00 00 20 3E 00 00 11 00 00"), 100);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.bytes, Bytes(100, 0));
    EXPECT_EQ(d.consumed, 16u);

    // Up to 13 bytes are one literal block, given 84 bytes of room.
    for (size_t n = 1; n <= 13; ++n) {
        Bytes in = randomBytes(n, static_cast<uint32_t>(n));
        Encoded e = encode(in, 84);
        ASSERT_EQ(e.result, 0) << n;
        EXPECT_EQ(e.bytes.size(), 3 + 1 + n + 3);
        EXPECT_EQ(e.bytes[3], 17 + n);
        EXPECT_EQ(decode(e.bytes, n).bytes, in);
    }
    Encoded empty = encode(Bytes{}, 0);
    EXPECT_EQ(empty.result, 0);
    EXPECT_TRUE(empty.bytes.empty());
}

TEST(QvFastLz, CapacityFailures) {
    // One byte encodes to 3 + 1 + 1 + 3 = 8 bytes, yet a capacity of 69 is refused: the encoder
    // wants slack well beyond the final size.
    EXPECT_EQ(encode(Bytes{1}, 69).result, -1);
    Bytes random = randomBytes(65536, 3);
    EXPECT_EQ(encode(random, random.size()).result, -1);
}

TEST(QvFastLz, CorruptAndShortStreams) {
    EXPECT_EQ(decode(hex("00 00 00 11 00 00"), 16).result, -2);         // block length 0
    EXPECT_EQ(decode(hex("06 00 00 16 68 65 6C 6C 6F"), 16).result, -2);  // no end of block
    // A short match form (below 16) right after literals.
    EXPECT_EQ(decode(hex("0A 00 00 15 61 62 63 64 05 00 11 00 00"), 64).result, -2);
    // A match reaching before the block's output.
    EXPECT_EQ(decode(hex("08 00 00 15 61 62 63 64 64 01 11 00 00"), 64).result, -2);
    // Two or fewer bytes: nothing, no error.
    Decoded tiny = decode(hex("05 00"), 16);
    EXPECT_EQ(tiny.result, 0);
    EXPECT_EQ(tiny.consumed, 0u);

    Bytes in = textBytes(100000, 1);
    Bytes twice = encode(in).bytes;
    Bytes second = encode(textBytes(5000, 2)).bytes;
    twice.insert(twice.end(), second.begin(), second.end());
    Decoded both = decode(twice, 105000);
    EXPECT_EQ(both.result, 0);
    EXPECT_EQ(both.consumed, twice.size());
    EXPECT_EQ(both.bytes.size(), 105000u);

    // One byte short stops before the last block: no error, consumed short of the source.
    Decoded shortOne = decode(twice, 104999);
    EXPECT_EQ(shortOne.result, 0);
    EXPECT_LT(shortOne.consumed, twice.size());
    EXPECT_EQ(shortOne.bytes.size(), 100000u);
}

// Our payloads are LZO1X streams: liblzo2 decodes them, and we decode what it writes.
TEST(QvFastLz, InteroperatesWithLiblzo2) {
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    // The 14-byte text is one byte past the 13-byte limit below which input becomes a single
    // literal block.
    std::vector<Bytes> inputs = {textBytes(1 << 20, 5), binaryBytes(1 << 20, 6), randomBytes(70000, 7),
                                 repetitiveBytes(300000), Bytes(200000, 0), textBytes(14, 8)};
    std::vector<uint8_t> wrk(LZO1X_1_15_MEM_COMPRESS);
    for (const Bytes& in : inputs) {
        Bytes ours = encode(in).bytes;
        ASSERT_GT(ours.size(), 3u);
        size_t l = ours[0] | ours[1] << 8 | ours[2] << 16;
        ASSERT_EQ(l + 3, ours.size()) << "one block";
        Bytes back(in.size() + 64);
        lzo_uint backLength = back.size();
        ASSERT_EQ(lzo1x_decompress_safe(ours.data() + 3, l, back.data(), &backLength, nullptr), LZO_E_OK);
        back.resize(backLength);
        EXPECT_EQ(back, in);

        // LZO's usual worst case is n + n / 16 + 64 + 3; the other 3 bytes hold the block length.
        // It is filled in after compression, once the payload size is known.
        Bytes theirs(in.size() + in.size() / 16 + 64 + 3 + 3);
        lzo_uint theirLength = 0;
        ASSERT_EQ(lzo1x_1_15_compress(in.data(), in.size(), theirs.data() + 3, &theirLength, wrk.data()), LZO_E_OK);
        theirs[0] = static_cast<uint8_t>(theirLength);
        theirs[1] = static_cast<uint8_t>(theirLength >> 8);
        theirs[2] = static_cast<uint8_t>(theirLength >> 16);
        theirs.resize(theirLength + 3);
        // The capacity is exactly the original size, so the decoder has to finish without spare
        // output room.
        Decoded d = decode(theirs, in.size());
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.consumed, theirs.size());
        EXPECT_EQ(d.bytes, in);
    }
}

}  // namespace
}  // namespace qvos::test
