/*
 * Checks the codecs with ids 3 to 6 through the C interface, for whole buffers and in small
 * pieces, and the block, Huffman and range coders directly. Most tests go through compress() and
 * decompress(), which create a new codec object, pass a stated capacity and check canary bytes
 * placed after it. A length is passed in as the capacity and comes back as the bytes produced, so
 * it has to be set again before each call. Result 0 is success, -1 means no room and -2 a corrupt
 * stream. On all-zero input ids 5 and 6 set a flag and write nothing, while 3 and 4 set it and
 * still write a stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "helpers.h"
#include "vfs/zbk/qvos/qvos.h"

namespace qvos::test {
namespace {

// These ids have both a compressor and a decompressor. Ids 1 and 2 have only a decompressor
// object, as CreateById shows.
constexpr uint32_t kCodecs[] = {3, 4, 5, 6};
// Not zero, so that stray zeros written past the capacity change it.
constexpr uint8_t kCanary = 0xC5;
constexpr size_t kCanaryBytes = 64;

// The objects come from the library's create functions and must go back through its destroy
// functions. unique_ptr doesn't call the deleter for a null pointer, so a failed creation needs no
// care here.
struct CompressorDeleter {
    void operator()(QvCompressor* c) const { QvCompressorDestroy(c); }
};
struct DecompressorDeleter {
    void operator()(QvDecompressor* d) const { QvDecompressorDestroy(d); }
};
using Compressor = std::unique_ptr<QvCompressor, CompressorDeleter>;
using Decompressor = std::unique_ptr<QvDecompressor, DecompressorDeleter>;

// Never null, also for empty input: the codecs treat a null input as no call at all.
const uint8_t* data(const Bytes& b) {
    // Static, so the address stays valid after the return. It goes along with a size of 0.
    static const uint8_t none = 0;
    return b.empty() ? &none : b.data();
}

// length is what the codec reported, also after a failure, while bytes is left empty when no
// stream was written. A test that needs to see an unchanged length has to look at the first.
struct Compressed {
    int32_t result;
    uint8_t allZero;
    uint32_t length;
    Bytes bytes;
};

// Compresses into `capacity` bytes followed by canary bytes, which must survive.
Compressed compress(uint32_t id, const Bytes& in, uint32_t capacity) {
    Compressor c(QvCompressorCreate(id));
    EXPECT_TRUE(c);
    Bytes out(capacity + kCanaryBytes, kCanary);
    uint32_t length = capacity;
    // Neither 0 nor 1, so a test that compares the flag also notices a codec that never set it.
    uint8_t allZero = 7;
    int32_t r = QvCompress(c.get(), data(in), static_cast<uint32_t>(in.size()), out.data(), &length, &allZero);
    for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary) << "id " << id << " wrote past " << capacity;
    // For an all-zero chunk ids 5 and 6 leave the length at the capacity. Without this exception a
    // call with 1000 bytes of room would return 1000 canary bytes as if they were a stream.
    out.resize(r == 0 && !(allZero && (id == 5 || id == 6)) ? length : 0);
    return {r, allZero, length, out};
}

Compressed compress(uint32_t id, const Bytes& in) {
    // LZW grows incompressible data by up to a half.
    return compress(id, in, static_cast<uint32_t>(in.size() * 2 + 1024));
}

struct Decompressed {
    int32_t result;
    uint32_t length;
    Bytes bytes;
};

Decompressed decompress(uint32_t id, const Bytes& in, uint32_t capacity) {
    Decompressor d(QvDecompressorCreate(id));
    EXPECT_TRUE(d);
    // The canary follows the stated capacity directly, so a decoder that writes even one byte too
    // many is noticed, also when it returns an error.
    Bytes out(capacity + kCanaryBytes, kCanary);
    uint32_t length = capacity;
    int32_t r = QvDecompress(d.get(), data(in), static_cast<uint32_t>(in.size()), out.data(), &length);
    for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary) << "id " << id << " wrote past " << capacity;
    out.resize(r == 0 ? length : 0);
    return {r, length, out};
}

TEST(QvCodec, CreateById) {
    // A compressor exists only for ids 3 to 6, while ids 1 and 2 give a decompressor below.
    for (uint32_t id : {0u, 1u, 2u, 7u}) EXPECT_EQ(QvCompressorCreate(id), nullptr) << id;
    for (uint32_t id : {0u, 7u, 100u}) EXPECT_EQ(QvDecompressorCreate(id), nullptr) << id;
    for (uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u}) {
        Decompressor d(QvDecompressorCreate(id));
        EXPECT_TRUE(d) << id;
    }
    for (uint32_t id : kCodecs) {
        Compressor c(QvCompressorCreate(id));
        EXPECT_TRUE(c) << id;
    }
    // Ids 1 and 2 have no codec: success, nothing written, the length left as it was.
    Bytes out(16, 0xAB);
    uint32_t length = 16;
    Decompressor lz(QvDecompressorCreate(1));
    EXPECT_EQ(QvDecompress(lz.get(), "xyz", 3, out.data(), &length), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(out, Bytes(16, 0xAB));
}

TEST(QvCodec, RoundTrips) {
    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"one byte", {0x41}},
        {"thirteen", textBytes(13, 1)},
        {"fourteen", textBytes(14, 2)},
        {"random", randomBytes(65536, 3)},
        {"repetitive", repetitiveBytes(200000)},
        {"text", textBytes(1 << 20, 4)},
        {"binary", binaryBytes(1 << 20, 5)},
        {"zero tail", [] {
             Bytes b = textBytes(100000, 6);
             b.resize(300000, 0);
             return b;
         }()},
    };
    for (uint32_t id : kCodecs) {
        for (auto& [name, in] : inputs) {
            Compressed c = compress(id, in);
            ASSERT_EQ(c.result, 0) << id << " " << name;
            // The flag must cover the whole input: "zero tail" ends in 200000 zeros and still has
            // to come out as 0.
            EXPECT_EQ(c.allZero, 0) << id << " " << name;
            Decompressed d = decompress(id, c.bytes, static_cast<uint32_t>(in.size()));
            ASSERT_EQ(d.result, 0) << id << " " << name;
            EXPECT_TRUE(d.bytes == in) << id << " " << name;
            if (std::string(name) == "text") {
                // Equal bytes alone would also pass for a codec that stored its input, so text has
                // to shrink to less than half.
                EXPECT_LT(c.bytes.size(), in.size() / 2) << id;
            }
        }
    }
}

// One compressor and one decompressor serve every chunk of an image: entries left in the fast
// LZ dictionary point into chunks long gone, and must never change what a chunk decodes to.
TEST(QvCodec, ObjectsServeChunkAfterChunk) {
    for (uint32_t id : kCodecs) {
        Compressor c(QvCompressorCreate(id));
        Decompressor d(QvDecompressorCreate(id));
        ASSERT_TRUE(c && d);
        // Inputs differ in kind and size from one round to the next. Rounds 5 and 11 repeat the
        // text of rounds 4 and 10 (seeds 104 and 110) in a new buffer, so dictionary entries match
        // in content while their addresses are stale.
        for (uint32_t i = 0; i < 12; ++i) {
            // A fresh buffer each time, sometimes the same bytes again at another address.
            Bytes in = i % 3 == 2 ? textBytes(200000, 100 + i - 1) : (i % 2 ? binaryBytes(150000, 100 + i) : textBytes(200000, 100 + i));
            Bytes out(in.size() * 2 + 1024);
            uint32_t length = static_cast<uint32_t>(out.size());
            uint8_t allZero = 0;
            ASSERT_EQ(QvCompress(c.get(), in.data(), static_cast<uint32_t>(in.size()), out.data(), &length, &allZero), 0);
            Bytes back(in.size());
            // The output has exactly the size of the input, so decoding must fit without any
            // slack. Both lengths are set again in each round because the calls overwrite them.
            uint32_t backLength = static_cast<uint32_t>(back.size());
            ASSERT_EQ(QvDecompress(d.get(), out.data(), length, back.data(), &backLength), 0) << id << " " << i;
            EXPECT_EQ(backLength, in.size());
            EXPECT_TRUE(back == in) << id << " " << i;
        }
    }
}

// Inputs above 16 MiB: several fast LZ blocks; the streaming codecs run their windows and
// dictionaries over and over (LZW clears it).
TEST(QvCodec, RoundTripsAbove16MiB) {
    Bytes in = textBytes(17 << 20, 9);
    Bytes random = randomBytes(1 << 20, 10);
    // A megabyte of noise at 8 MiB makes the streaming codecs go from data that compresses to data
    // that doesn't and back within one stream.
    std::memcpy(in.data() + (8 << 20), random.data(), random.size());
    for (uint32_t id : {3u, 4u, 5u}) {
        Compressed c = compress(id, in);
        ASSERT_EQ(c.result, 0) << id;
        Decompressed d = decompress(id, c.bytes, static_cast<uint32_t>(in.size()));
        ASSERT_EQ(d.result, 0) << id;
        EXPECT_TRUE(d.bytes == in) << id;
    }
    // Id 6 stages through its 2 MiB work buffer, so a chunk this big does not compress.
    EXPECT_EQ(compress(6, in).result, -1);

    // One block's input is bounded so that incompressible data still fits its length field.
    Bytes big = randomBytes(17 << 20, 11);
    // The block coder keeps no memory of its own: the caller supplies the dictionary, here cleared
    // before its first use.
    std::vector<uint8_t> dict(QVZ_FASTLZ_DICTIONARY_SIZE, 0);
    Bytes out(big.size() + big.size() / 8 + 1024);
    uint64_t length = out.size();
    ASSERT_EQ(QvzFastLzEncode(big.data(), big.size(), out.data(), &length, dict.data()), 0);
    Bytes back(big.size());
    // Decoding reports the output length and the input used separately. consumed must equal
    // length, so all blocks were read and not just the first.
    uint64_t backLength = back.size(), consumed = 0;
    ASSERT_EQ(QvzFastLzDecode(out.data(), length, back.data(), &backLength, &consumed), 0);
    EXPECT_EQ(consumed, length);
    EXPECT_TRUE(back == big);
}

TEST(QvCodec, AllZeroChunks) {
    const Bytes zeros(65536, 0);
    for (uint32_t id : {5u, 6u}) {
        // 1000 bytes are far fewer than the 65536 of input, and the call still succeeds because
        // nothing has to be stored.
        Compressed c = compress(id, zeros, 1000);
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.allZero, 1);
        EXPECT_EQ(c.length, 1000u);  // unchanged, nothing written
    }
    for (uint32_t id : {3u, 4u}) {
        // For these ids the flag is only a hint. Their output is a full stream that decodes back
        // to the zeros.
        Compressed c = compress(id, zeros);
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.allZero, 1);
        ASSERT_GT(c.length, 0u);
        EXPECT_EQ(decompress(id, c.bytes, 65536).bytes, zeros);
    }
    Bytes one = zeros;
    // A single nonzero byte in the middle is enough, so the test for zeros can't stop at a sample
    // of the start or the end.
    one[40000] = 1;
    for (uint32_t id : kCodecs) EXPECT_EQ(compress(id, one).allZero, 0) << id;
    // Empty and null data don't count as zeros here, although ids 3 and 4 set their flag for an
    // empty input. 13 bytes is no multiple of a machine word, so the odd bytes at the end are
    // checked too.
    EXPECT_FALSE(QvzIsDataZeroes(zeros.data(), 0));
    EXPECT_FALSE(QvzIsDataZeroes(nullptr, 10));
    EXPECT_TRUE(QvzIsDataZeroes(zeros.data(), 13));

    Compressor c(QvCompressorCreate(5));
    uint32_t length = 10;
    // A null output is refused with -1 even though the length claims ten bytes of room.
    EXPECT_EQ(QvCompress(c.get(), "abc", 3, nullptr, &length, nullptr), -1);
}

TEST(QvCodec, NoRoomAndCapacityOneShort) {
    Bytes random = randomBytes(65536, 12);
    // Noise doesn't shrink, and the codec's own bytes come on top, so its own size is never
    // enough.
    for (uint32_t id : kCodecs) EXPECT_EQ(compress(id, random, static_cast<uint32_t>(random.size())).result, -1) << id;

    // Decoding into one byte less than the data: the streaming codecs report no room, the
    // block codecs a corrupt chunk; none writes past the capacity.
    const struct {
        uint32_t id;
        int32_t expected;
    } table[] = {{3, -1}, {4, -1}, {5, -2}, {6, -2}};
    for (const Bytes& in : {textBytes(300000, 13), binaryBytes(4096, 14), Bytes{0x41, 0x42}}) {
        for (auto [id, expected] : table) {
            Compressed c = compress(id, in);
            ASSERT_EQ(c.result, 0);
            uint32_t n = static_cast<uint32_t>(in.size());
            // One byte short must fail even for the input of two bytes, which leaves a capacity of
            // 1. The exact size must succeed, and with 100 bytes to spare the length must still be
            // the size of the data.
            EXPECT_EQ(decompress(id, c.bytes, n - 1).result, expected) << id << " " << n;
            EXPECT_EQ(decompress(id, c.bytes, n).result, 0) << id;
            EXPECT_EQ(decompress(id, c.bytes, n + 100).length, n) << id;
        }
    }
}

TEST(QvCodec, TrailingByte) {
    Bytes in = textBytes(10000, 15);
    // Id 5 takes input left after its data as corruption, while id 6 ignores it. A caller that
    // passes padding along with the stream can do so only with id 6.
    for (auto [id, expected] : {std::pair{5u, -2}, std::pair{6u, 0}}) {
        Bytes c = compress(id, in).bytes;
        c.push_back(0x5A);
        EXPECT_EQ(decompress(id, c, 10000).result, expected) << id;
    }
}

TEST(QvLz, KnownStreams) {
    // A flag byte precedes each group of up to eight items, and a zero bit means one literal byte.
    // 00 41 is thus a single literal.
    EXPECT_EQ(compress(4, {0x41}).bytes, hex("00 41"));
    // The flags are read from the highest bit: 08 marks the fifth item as a token. After the
    // literals a b c a, the token 03 00 copies three bytes from distance 3, giving b c a, and the
    // literals b and c complete the nine bytes.
    EXPECT_EQ(compress(4, {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'}).bytes, hex("08 61 62 63 61 03 00 62 63"));
    Compressed zeros = compress(4, Bytes(8192, 0));
    // Four literals, 2729 tokens of three bytes and one more literal make 8192. That is 2734 items
    // in 342 groups, so the stream takes 342 flag bytes, 5 literals and 2 * 2729 token bytes:
    // 5805.
    ASSERT_EQ(zeros.bytes.size(), 5805u);
    EXPECT_EQ(Bytes(zeros.bytes.begin(), zeros.bytes.begin() + 16),
              hex("0F 00 00 00 00 03 00 03 00 03 00 03 00 FF 03 00"));
    EXPECT_EQ(decompress(4, zeros.bytes, 8192).bytes, Bytes(8192, 0));

    Compressed empty = compress(4, {});
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.allZero, 1);
    // An empty stream is valid for this codec and decodes to nothing, unlike for id 3, which
    // reports it as corrupt.
    EXPECT_EQ(decompress(4, {}, 16).length, 0u);
}

TEST(QvLz, CorruptTokensAndCutStreams) {
    // Distance 5 with three bytes decoded.
    EXPECT_EQ(decompress(4, hex("10 61 62 63 05 00"), 64).result, -2);
    // Length 6 at distance 1 after six bytes.
    EXPECT_EQ(decompress(4, hex("02 61 62 63 64 65 66 01 30"), 64).result, -2);
    // A group that overflows the output is still decoded to its end first: a bad token in it
    // makes the chunk corrupt, while a bad token in a later group is never reached.
    EXPECT_EQ(decompress(4, hex("10 61 62 63 05 00"), 2).result, -2);
    // The first group holds eight literals, which overflow the capacity of 4, so decoding ends
    // with -1 before the second group. With room for 100, eleven bytes are decoded when the token
    // 20 00 asks for distance 32, and the result is -2.
    EXPECT_EQ(decompress(4, hex("00 61 62 63 64 65 66 67 68 10 61 62 63 20 00"), 4).result, -1);
    EXPECT_EQ(decompress(4, hex("00 61 62 63 64 65 66 67 68 10 61 62 63 20 00"), 100).result, -2);
    // Cut after the first byte of a token: the bytes before it, no error.
    Decompressed cut = decompress(4, hex("08 61 62 63 61 03"), 64);
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.bytes, hex("61 62 63 61"));
}

TEST(QvLzw, KnownStreamsAndCorruptStarts) {
    // Codes start at nine bits and fill each byte from its lowest bit. One code of 0x41 needs two
    // bytes, the second holding only its zero ninth bit.
    EXPECT_EQ(compress(3, {0x41}).bytes, hex("41 00"));
    // The three bytes read as 0x020261: the low nine bits are 0x61 and the next nine are 257. That
    // code is used before the decoder has completed its entry, so it stands for the previous
    // string plus its own first byte, "aa".
    EXPECT_EQ(compress(3, {0x61, 0x61, 0x61}).bytes, hex("61 02 02"));
    EXPECT_EQ(decompress(3, hex("61 02 02"), 3).bytes, hex("61 61 61"));

    Compressed empty = compress(3, {});
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.allZero, 1);
    EXPECT_EQ(decompress(3, {}, 16).result, -2);         // an empty stream
    // The bytes 00 01 form the number 256. The first code must be a plain byte value, since no
    // string has been built yet.
    EXPECT_EQ(decompress(3, hex("00 01"), 16).result, -2);  // first code 256
    // Eight bits are one too few for a nine-bit code.
    EXPECT_EQ(decompress(3, hex("41"), 16).result, -2);     // not even one code
    // Second code 300, above the next free code 257.
    EXPECT_EQ(decompress(3, hex("41 58 02"), 16).result, -2);
}

// The longest strings a dictionary holds: one byte value over and over.
TEST(QvLzw, LongestStringsAndDictionaryRestart) {
    // The shifts give 2621440 bytes. In such a run each string is one byte longer than the last,
    // so about 2290 codes cover it, and the decoder has to unwind strings of more than 2000 bytes.
    Bytes run(40 << 20 >> 4, 0x33);
    Compressed c = compress(3, run);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(decompress(3, c.bytes, static_cast<uint32_t>(run.size())).bytes, run);
    // Random data fills the dictionary at 16 bits and, compressing ever worse, restarts it.
    Bytes random = randomBytes(3 << 20, 16);
    // 3 MiB of noise, more than enough to fill every code of 16 bits.
    Compressed r = compress(3, random);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(decompress(3, r.bytes, static_cast<uint32_t>(random.size())).bytes, random);
}

// The objects take input and output in pieces.
TEST(QvCodec, StreamingDecodersTakePieces) {
    Bytes in = textBytes(50000, 17);
    for (uint32_t id : {3u, 4u}) {
        Bytes stream = compress(id, in).bytes;
        QvzCodec* codec = id == 3 ? QvzLzwDecoderCreate() : QvzLzDecoderCreate();
        ASSERT_NE(codec, nullptr);
        Bytes out(in.size());
        size_t written = 0, fed = 0;
        uint32_t status = 0;
        bool ended = false;
        // Reset has to come before the first input, because the object is used here directly and
        // not through QvDecompress.
        codec->ops->Reset(codec);
        while (!ended) {
            // Input comes seven bytes at a time, so codes and tokens are split between calls. Once
            // everything is fed the piece is empty, and adding an empty piece tells the codec that
            // the input has ended.
            size_t piece = std::min<size_t>(7, stream.size() - fed);
            codec->ops->AddInput(codec, stream.data() + fed, static_cast<uint32_t>(piece));
            ended = piece == 0;
            fed += piece;
            for (;;) {
                // Five bytes of room are fewer than many copied strings need, so the decoder must
                // stop inside one and go on in the next run.
                size_t room = std::min<size_t>(5, out.size() - written);
                codec->ops->AddOutput(codec, out.data() + written, static_cast<uint32_t>(room));
                bool more = codec->ops->Run(codec, &status);
                ASSERT_EQ(status, 0u);
                // The size belongs to the latest output piece only, so it is added up after each
                // run, before the next piece is handed over.
                written += codec->ops->GetOutputSize(codec);
                // Run returns true while it has more to do with the input it holds. Without the
                // second condition the loop could go on offering zero bytes of room after all data
                // has arrived.
                if (!more || written == out.size()) break;
            }
        }
        EXPECT_EQ(written, in.size()) << id;
        EXPECT_TRUE(out == in) << id;
        codec->ops->Destroy(codec);
    }
}

TEST(QvCodec, StreamingEncodersTakePieces) {
    Bytes in = textBytes(60000, 23);
    for (uint32_t id : {3u, 4u}) {
        // A full LZ group takes 17 bytes, one of flags and eight tokens of two, so with five bytes
        // of room the encoder must carry a group over several runs.
        for (size_t outPiece : {5u, 100u}) {
            QvzCodec* codec = id == 3 ? QvzLzwEncoderCreate() : QvzLzEncoderCreate();
            ASSERT_NE(codec, nullptr);
            codec->ops->Reset(codec);
            Bytes stream, piece(outPiece);
            uint32_t status = 0;
            size_t fed = 0;
            bool ended = false;
            while (!ended) {
                size_t n = std::min<size_t>(333, in.size() - fed);
                codec->ops->AddInput(codec, in.data() + fed, static_cast<uint32_t>(n));
                // As with the decoders, an empty piece marks the end. The encoder can then write
                // out what it held back in hope of a longer match.
                ended = n == 0;
                fed += n;
                // Output is collected after every run, full or not.
                for (;;) {
                    codec->ops->AddOutput(codec, piece.data(), static_cast<uint32_t>(piece.size()));
                    bool more = codec->ops->Run(codec, &status);
                    ASSERT_EQ(status, 0u);
                    // The piece is reused for each run, so its bytes are appended before the next
                    // AddOutput hands the same memory out again.
                    stream.insert(stream.end(), piece.begin(), piece.begin() + codec->ops->GetOutputSize(codec));
                    if (!more) break;
                }
            }
            codec->ops->Destroy(codec);
            Decompressed d = decompress(id, stream, static_cast<uint32_t>(in.size()));
            EXPECT_EQ(d.result, 0) << id << " " << outPiece;
            EXPECT_TRUE(d.bytes == in) << id << " " << outPiece;
        }
    }
}

TEST(QvHuffman, KnownStreamsAndErrors) {
    // The coders allocate nothing for themselves: the caller asks for the size of the state and
    // passes the memory in, and it can serve one call after another.
    std::vector<uint8_t> state(QvzFastEnthropyEncoderSize()), dstate(QvzFastEnthropyDecoderSize());
    auto encode = [&](const Bytes& in, uint64_t cap, int32_t* result = nullptr) {
        // Both helpers put canaries after the capacity and return no bytes on failure. The error
        // code is optional for encode, because most calls look only at the bytes.
        Bytes out(cap + kCanaryBytes, kCanary);
        uint64_t length = cap;
        int32_t r = QvzFastEnthropyEncode(out.data(), &length, in.empty() ? "" : (const void*)in.data(), in.size(),
                                          state.data());
        for (size_t i = cap; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary);
        if (result) *result = r;
        out.resize(r == 0 ? length : 0);
        return out;
    };
    auto decode = [&](const Bytes& in, uint64_t cap, int32_t* result) {
        Bytes out(cap + kCanaryBytes, kCanary);
        uint64_t length = cap;
        *result = QvzFastEnthropyDecode(out.data(), &length, in.data(), in.size(), dstate.data());
        for (size_t i = cap; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary);
        out.resize(*result == 0 ? length : 0);
        return out;
    };
    // The first byte marks which groups of 32 byte values occur: 04 has bit 2 set, for values 64
    // to 95. The four bytes after it mark the values in that group, and bit 1 is 65, or 0x41. The
    // code lengths follow.
    EXPECT_EQ(encode({0x41}, 64), hex("04 02 00 00 00 21 00 40"));
    int32_t r = 0;
    EXPECT_EQ(decode(hex("04 02 00 00 00 21 00 40"), 8, &r), Bytes{0x41});
    EXPECT_EQ(r, 0);

    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    Bytes e = encode(all, 1024);
    // With all 256 values present each of the eight groups is marked, and each has four full bytes
    // of marks: 1 + 32 bytes before the lengths.
    EXPECT_EQ(e[0], 0xFF);
    EXPECT_EQ(Bytes(e.begin() + 1, e.begin() + 33), Bytes(32, 0xFF));
    EXPECT_EQ(decode(e, 256, &r), all);

    Bytes empty = encode({}, 64, &r);
    EXPECT_EQ(r, 0);
    // Even an empty input has a stream of its own, which decodes into a capacity of 0. A source
    // without any bytes is an error, as checked below.
    EXPECT_TRUE(decode(empty, 0, &r).empty());
    EXPECT_EQ(r, 0);

    decode(hex("04 02 00 00 00 21 00"), 8, &r);  // the lengths end the source
    EXPECT_EQ(r, -2);
    decode(hex("04 02 00 00 00 20 00 40"), 8, &r);  // a length of 0
    EXPECT_EQ(r, -2);
    decode({}, 8, &r);
    EXPECT_EQ(r, -2);
    decode(hex("04 02 00"), 8, &r);  // inside the groups
    EXPECT_EQ(r, -2);
    Bytes text = textBytes(5000, 18);
    Bytes t = encode(text, 10000);
    // One byte of room too few gives -1, so a caller can tell a small buffer from a damaged
    // stream.
    decode(t, 4999, &r);
    EXPECT_EQ(r, -1);
    t.resize(t.size() - 1);
    decode(t, 5000, &r);  // the end code is gone
    EXPECT_EQ(r, -2);
    encode(text, 100, &r);
    EXPECT_EQ(r, -1);
    encode(text, 0, &r);
    EXPECT_EQ(r, -1);
}

// Skewed input makes codes longer than 20 bits unless the weights are scaled down.
TEST(QvHuffman, LongCodesAreLimited) {
    std::vector<uint8_t> state(QvzFastEnthropyEncoderSize()), dstate(QvzFastEnthropyDecoderSize());
    Bytes in;
    uint64_t n = 1;
    // The counts go 1, 2, 4, 7, 11, 17 and so on, each about half as large again as the last, so
    // the rarest values end up deep in the code tree.
    for (int v = 0; v < 30; ++v, n = n * 3 / 2 + 1)
        for (uint64_t i = 0; i < n && in.size() < (1 << 21); ++i) in.push_back(static_cast<uint8_t>(v));
    Bytes out(in.size() + 1024);
    uint64_t length = out.size();
    ASSERT_EQ(QvzFastEnthropyEncode(out.data(), &length, in.data(), in.size(), state.data()), 0);
    Bytes back(in.size());
    uint64_t backLength = back.size();
    ASSERT_EQ(QvzFastEnthropyDecode(back.data(), &backLength, out.data(), length, dstate.data()), 0);
    EXPECT_TRUE(back == in);
}

TEST(QvRange, RoundTripsAndErrors) {
    std::vector<uint8_t> state(QvzRangeEncoderSize()), dstate(QvzRangeDecoderSize());
    // The inputs include the extremes: no data at all, one byte, one value repeated 1000 times,
    // and noise that doesn't compress.
    for (const Bytes& in : {Bytes{}, Bytes{7}, Bytes(1000, 9), textBytes(200000, 19), randomBytes(50000, 20),
                            binaryBytes(100000, 21)}) {
        Bytes out(in.size() + in.size() / 8 + 2048);
        uint64_t length = out.size();
        ASSERT_EQ(QvzRangeEncode(out.data(), &length, in.data(), in.size(), state.data()), 0);
        // Cutting the buffer to the reported length matters for the last check, which must remove
        // bytes of the stream and not unused room behind it.
        out.resize(length);
        Bytes back(in.size() + kCanaryBytes, kCanary);
        uint64_t backLength = in.size();
        ASSERT_EQ(QvzRangeDecode(back.data(), &backLength, out.data(), out.size(), dstate.data()), 0);
        EXPECT_EQ(backLength, in.size());
        EXPECT_TRUE(Bytes(back.begin(), back.begin() + static_cast<long>(in.size())) == in);
        // For empty input the size less one would wrap round to the largest number and no longer
        // describe a short buffer.
        if (in.size() > 1) {
            uint64_t small = in.size() - 1;
            // Each call gets its own length variable, because the decoder may change the one it is
            // given.
            EXPECT_EQ(QvzRangeDecode(back.data(), &small, out.data(), out.size(), dstate.data()), -1);
            out.resize(out.size() - 3);
            uint64_t full = in.size();
            EXPECT_EQ(QvzRangeDecode(back.data(), &full, out.data(), out.size(), dstate.data()), -2);
        }
    }
    Bytes text = textBytes(10000, 22), out(100);
    uint64_t length = out.size();
    // Encoding must report no room too: 10000 bytes of text don't fit into 100.
    EXPECT_EQ(QvzRangeEncode(out.data(), &length, text.data(), text.size(), state.data()), -1);
}

}  // namespace
}  // namespace qvos::test
