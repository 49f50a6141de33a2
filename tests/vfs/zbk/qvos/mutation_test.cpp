// Random damage to codec streams, run lists and header sectors, decoded under AddressSanitizer
// (this executable compiles the library's sources itself, instrumented): every decoder keeps
// to its buffers and reports a result code, whatever it is given. Buffers are allocated at
// their exact sizes so that one byte past them is caught.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "helpers.h"
#include "vfs/zbk/qvos/qvos.h"

// Leaks are not what this executable looks for, and leak checking fails under a tracer.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace qvos::test {
namespace {

using Clock = std::chrono::steady_clock;
// CodecStreams gives a quarter of this to each of its four codecs and HeaderSectors runs for half
// of it. The seeds are fixed but the loops stop by the clock, so a slower machine runs a shorter
// stretch of the same sequence.
constexpr auto kBudget = std::chrono::seconds(6);  // per test

// One mutation of a stream: bit flips, overwritten bytes, a cut, an inserted or dropped run.
Bytes mutate(const Bytes& in, std::mt19937& rng) {
    Bytes b = in;
    switch (rng() % 6) {
    case 0:
        // One to four flips. The same bit can be hit twice and so restored, which means the result
        // may equal the input; callers cannot assume that a mutated stream fails to decode. The
        // empty check also keeps the modulus from being zero.
        for (int i = 1 + static_cast<int>(rng() % 4); i > 0 && !b.empty(); --i) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
    case 1:
        for (int i = 1 + static_cast<int>(rng() % 8); i > 0 && !b.empty(); --i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
    // The new size is 0 to size - 1, so a non-empty stream loses at least one byte and may lose
    // all of them.
    case 2: b.resize(b.empty() ? 0 : rng() % b.size()); break;
    case 3: {
        size_t at = b.empty() ? 0 : rng() % b.size();
        Bytes junk = randomBytes(1 + rng() % 16, rng());
        b.insert(b.begin() + static_cast<long>(at), junk.begin(), junk.end());
        break;
    }
    case 4:
        if (b.size() > 2) {
            // The start is at most size - 2 and one to eight bytes go, clamped to the end: with 10
            // bytes and a start of 8, at most bytes 8 and 9 are dropped. A very short stream can
            // end up empty.
            size_t at = rng() % (b.size() - 1);
            b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + 1 + rng() % 8)));
        }
        break;
    default:
        // The first bytes carry lengths, headers and the first codes.
        for (int i = 0; i < 3 && !b.empty(); ++i) b[rng() % std::min<size_t>(b.size(), 12)] = static_cast<uint8_t>(rng());
        break;
    }
    return b;
}

// A heap copy of exactly the stream's size (at least one byte, so the pointer is real).
std::unique_ptr<uint8_t[]> exact(const Bytes& b) {
    auto p = std::make_unique<uint8_t[]>(std::max<size_t>(b.size(), 1));
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of zero.
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    return p;
}

// Tests pair inputs[i] with the stream encoded from it by index, so both lists must keep this
// order. No sample may be empty, since tests subtract one from a sample's size to get a capacity.
std::vector<Bytes> samples() {
    return {textBytes(70000, 1), binaryBytes(40000, 2), repetitiveBytes(20000), randomBytes(3000, 3), textBytes(20, 4),
            [] {
                Bytes b = textBytes(5000, 5);
                b.resize(9000, 0);
                return b;
            }()};
}

// The call protocol of QvDecompress over a streaming decoder object, step by step.
int32_t streamingDecode(QvzCodec* codec, const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t* length) {
    // On entry *length is the capacity; it becomes the output size only on success. The first
    // Run's return value is tested before its status, so a nonzero return gives -1 whatever the
    // status says.
    const QvzCodecOps* ops = codec->ops;
    ops->Reset(codec);
    ops->AddInput(codec, src, n);
    ops->AddOutput(codec, dst, *length);
    uint32_t status = 0;
    if (ops->Run(codec, &status)) return -1;
    if (status) return -2;
    ops->AddInput(codec, src, 0);
    // After the zero-length input, Run is called once more, and a second time only if it returned
    // nonzero with a zero status. Still nonzero then means -1, or -2 if a status was set; a status
    // set by the earlier call is caught on the next line.
    if (ops->Run(codec, &status) && !status && ops->Run(codec, &status)) return status ? -2 : -1;
    if (status) return -2;
    *length = ops->GetOutputSize(codec);
    return 0;
}

TEST(QvMutation, CodecStreams) {
    // One object serves the whole test, because streamingDecode resets it before each stream. The
    // decompressor d is also reused after failed streams, so state left over from a damaged one
    // would show up as a mismatch.
    QvzCodec* lzObject = QvzLzDecoderCreate();
    ASSERT_NE(lzObject, nullptr);
    std::mt19937 rng(20261219);
    const auto inputs = samples();
    for (uint32_t id : {3u, 4u, 5u, 6u}) {
        QvCompressor* c = QvCompressorCreate(id);
        QvDecompressor* d = QvDecompressorCreate(id);
        ASSERT_TRUE(c && d);
        std::vector<Bytes> streams;
        for (const Bytes& in : inputs) {
            Bytes out(in.size() * 2 + 1024);
            uint32_t length = static_cast<uint32_t>(out.size());
            uint8_t allZero = 0;
            ASSERT_EQ(QvCompress(c, in.data(), static_cast<uint32_t>(in.size()), out.data(), &length, &allZero), 0);
            out.resize(length);
            streams.push_back(out);
        }
        const auto end = Clock::now() + kBudget / 4;
        size_t runs = 0;
        while (Clock::now() < end) {
            size_t which = rng() % streams.size();
            Bytes damaged = mutate(streams[which], rng);
            auto src = exact(damaged);
            // One byte short, exact, or one byte over: a 20-byte sample gets 19, 20 or 21. The
            // buffer has exactly that size, so a decoder that ignores the limit is caught at once.
            uint32_t capacity = static_cast<uint32_t>(inputs[which].size() + rng() % 3) - 1;
            auto dst = std::make_unique<uint8_t[]>(capacity);
            uint32_t length = capacity;
            int32_t r = QvDecompress(d, src.get(), static_cast<uint32_t>(damaged.size()), dst.get(), &length);
            ASSERT_TRUE(r == 0 || r == -1 || r == -2) << id << " " << r;
            if (r == 0) {
                ASSERT_LE(length, capacity);
            }
            if (id == 4) {
                // Whole chunks of this codec decode without the window; the results are the
                // streaming object's.
                auto again = std::make_unique<uint8_t[]>(capacity);
                uint32_t againLength = capacity;
                int32_t s = streamingDecode(lzObject, src.get(), static_cast<uint32_t>(damaged.size()), again.get(), &againLength);
                // The result codes must agree on failures too; the output is compared only on
                // success, and only up to the reported length.
                ASSERT_EQ(r, s);
                if (r == 0) {
                    ASSERT_EQ(length, againLength);
                    ASSERT_EQ(std::memcmp(dst.get(), again.get(), length), 0);
                }
            }
            ++runs;
        }
        // The loop is bounded by time, so without this check a very slow build could pass having
        // tried almost nothing.
        EXPECT_GT(runs, 100u) << id;
        QvCompressorDestroy(c);
        QvDecompressorDestroy(d);
    }
    lzObject->ops->Destroy(lzObject);
}

// The Huffman stream read the plain way: for each code, lengths from the shortest up, each
// compared with the limit of its length. The library's table-driven decoder must agree with
// it on every stream, damaged or not.
int32_t referenceHuffman(const Bytes& src, uint64_t cap, Bytes& out) {
    out.clear();
    if (src.empty()) return -2;
    size_t pos = 0;
    // Layout read below: a flag byte, a 4-byte mask for each set flag, the packed 5-bit code
    // lengths, then the codes. A malformed or cut stream gives -2, and output beyond cap gives -1.
    uint8_t flags = src[pos++];
    std::vector<int> values;
    for (int g = 0; g < 8; ++g) {
        // Flag g announces a mask for the values 32g to 32g + 31. With flag 3 set, bit 1 of its
        // mask stands for 32 * 3 + 1 = 97.
        if (!(flags & (1 << g))) continue;
        if (src.size() - pos < 4) return -2;
        for (int b = 0; b < 32; ++b)
            if (src[pos + static_cast<size_t>(b / 8)] & (1 << (b % 8))) values.push_back(32 * g + b);
        pos += 4;
    }
    // One symbol more than there are values: the last one, n - 1, ends the stream. Four symbols
    // need 20 bits of lengths, hence 3 bytes.
    const size_t n = values.size() + 1;
    const size_t lengthBytes = (5 * n + 7) / 8;
    // Equality fails as well, since at least one byte of codes must follow the lengths.
    if (src.size() - pos <= lengthBytes) return -2;
    std::vector<int> len(n);
    for (size_t i = 0; i < n; ++i) {
        size_t bit = 5 * i;
        // A field can straddle two bytes: for i = 1 it starts at bit 5 and takes three bits from
        // the first byte and two from the second. The second byte is read only while it still
        // belongs to the length table.
        unsigned v = src[pos + bit / 8] | (bit / 8 + 1 < lengthBytes ? src[pos + bit / 8 + 1] << 8 : 0);
        len[i] = static_cast<int>((v >> (bit % 8)) & 31);
        if (len[i] == 0 || len[i] > 20) return -2;
    }
    pos += lengthBytes;
    // Canonical codes: within one length they are consecutive, and the next length continues from
    // twice the value reached. Lengths 1, 2, 2 give first[1] = 0, limit[1] = 1, first[2] = 2,
    // limit[2] = 4, so the codes are 0, 10 and 11.
    uint64_t first[21] = {}, limit[21] = {}, next = 0;
    std::vector<size_t> ordered;
    for (int l = 1; l <= 20; ++l) {
        uint64_t count = 0;
        for (size_t i = 0; i < n; ++i)
            if (len[i] == l) {
                ordered.push_back(i);
                ++count;
            }
        first[l] = next;
        limit[l] = count ? next + count : 0;
        next = (next + count) << 1;
    }
    std::vector<size_t> offset(21);
    for (int l = 1, o = 0; l <= 20; ++l) {
        // The number of symbols with shorter codes, which is where this length's symbols begin in
        // ordered.
        offset[static_cast<size_t>(l)] = static_cast<size_t>(o);
        for (size_t i = 0; i < n; ++i) o += len[i] == l;
    }
    size_t bitPos = 8 * pos, totalBits = 8 * src.size();
    auto bitsAt = [&](size_t at, int l) {
        uint64_t v = 0;
        // Codes are read from the top bit of each byte down, unlike the masks and lengths above.
        // The caller checks that all l bits exist first.
        for (int k = 0; k < l; ++k) v = v << 1 | ((src[(at + static_cast<size_t>(k)) / 8] >> (7 - (at + static_cast<size_t>(k)) % 8)) & 1);
        return v;
    };
    for (;;) {
        int found = 0;
        for (int l = 1; l <= 20; ++l) {
            if (bitPos + static_cast<size_t>(l) > totalBits) return -2;
            if (bitsAt(bitPos, l) < limit[l]) {
                found = l;
                break;
            }
        }
        if (!found) return -2;
        // No shorter length matched, so the bits are at least first[found], and they are below
        // limit[found]. The difference therefore always indexes a symbol of this length.
        size_t symbol = ordered[offset[static_cast<size_t>(found)] + (bitsAt(bitPos, found) - first[found])];
        // Tested before the capacity, so output that fills cap exactly and is followed by the end
        // symbol still succeeds.
        if (symbol == n - 1) return 0;
        if (out.size() >= cap) return -1;
        out.push_back(static_cast<uint8_t>(values[symbol]));
        bitPos += static_cast<size_t>(found);
    }
}

TEST(QvMutation, EntropyAndRangeStreams) {
    std::mt19937 rng(7);
    std::vector<uint8_t> hs(QvzFastEnthropyEncoderSize()), hd(QvzFastEnthropyDecoderSize());
    std::vector<uint8_t> rs(QvzRangeEncoderSize()), rd(QvzRangeDecoderSize());
    const auto inputs = samples();
    std::vector<Bytes> huffman, range;
    for (const Bytes& in : inputs) {
        Bytes out(in.size() * 2 + 2048);
        uint64_t length = out.size();
        ASSERT_EQ(QvzFastEnthropyEncode(out.data(), &length, in.data(), in.size(), hs.data()), 0);
        huffman.emplace_back(out.begin(), out.begin() + static_cast<long>(length));
        length = out.size();
        ASSERT_EQ(QvzRangeEncode(out.data(), &length, in.data(), in.size(), rs.data()), 0);
        range.emplace_back(out.begin(), out.begin() + static_cast<long>(length));
    }
    const auto end = Clock::now() + kBudget;
    bool useRange = false;
    while (Clock::now() < end) {
        // The two decoders take turns, so they share the budget in equal numbers of rounds.
        useRange = !useRange;
        size_t which = rng() % inputs.size();
        Bytes damaged = mutate((useRange ? range : huffman)[which], rng);
        auto src = exact(damaged);
        uint64_t capacity = inputs[which].size() + rng() % 3;
        auto dst = std::make_unique<uint8_t[]>(std::max<uint64_t>(capacity, 1));
        uint64_t length = capacity;
        int32_t r = useRange ? QvzRangeDecode(dst.get(), &length, src.get(), damaged.size(), rd.data())
                             : QvzFastEnthropyDecode(dst.get(), &length, src.get(), damaged.size(), hd.data());
        ASSERT_TRUE(r == 0 || r == -1 || r == -2);
        if (r == 0) {
            ASSERT_LE(length, capacity);
        }
        // The reference rereads the bits for every candidate length and is slow, so larger streams
        // get only the checks above.
        if (!useRange && damaged.size() < 40000) {
            Bytes expected;
            ASSERT_EQ(r, referenceHuffman(damaged, capacity, expected));
            if (r == 0) {
                ASSERT_EQ(length, expected.size());
                ASSERT_EQ(std::memcmp(dst.get(), expected.data(), expected.size()), 0);
            }
        }
    }
}

TEST(QvMutation, FastLzBlocksAndRunLists) {
    std::mt19937 rng(11);
    std::vector<uint8_t> dict(QVZ_FASTLZ_DICTIONARY_SIZE, 0);
    std::vector<Bytes> streams;
    const auto inputs = samples();
    for (const Bytes& in : inputs) {
        Bytes out(in.size() * 2 + 1024);
        uint64_t length = out.size();
        ASSERT_EQ(QvzFastLzEncode(in.data(), in.size(), out.data(), &length, dict.data()), 0);
        out.resize(length);
        streams.push_back(out);
    }
    // Run lists of block-aligned runs, as chunk maps hold them.
    Bytes list(600);
    QvRunListState s;
    QvRunListCompressorInit(&s, list.data(), list.data() + list.size());
    // Starts stay multiples of 4096, so their low byte is 0 and a raw record never begins with the
    // 0xFF terminator, which the compressor would refuse.
    int64_t start = 1 << 20;
    for (int i = 0; i < 60; ++i) {
        QvRunListEntry e{start, static_cast<uint32_t>(8 * (1 + rng() % 64))};
        if (!QvRunListCompress(&s, &e)) break;
        // Steps forward by 4096 to 409600 bytes, and about one time in five also back by 4 MiB.
        // The differences thus take both signs, and starts can go negative.
        start += 4096 * static_cast<int64_t>(1 + rng() % 100) - (rng() % 5 == 0 ? 1 << 22 : 0);
    }
    QvRunListCompressTerminate(&s);
    list.resize(static_cast<size_t>(s.cursor - list.data()));

    const auto end = Clock::now() + kBudget;
    while (Clock::now() < end) {
        size_t which = rng() % streams.size();
        Bytes damaged = mutate(streams[which], rng);
        auto src = exact(damaged);
        // Exact or one byte short. This decoder reports a short buffer as -2, so -1 is not
        // accepted here.
        uint64_t capacity = inputs[which].size() - rng() % 2;
        auto dst = std::make_unique<uint8_t[]>(capacity);
        uint64_t length = capacity, consumed = 0;
        int32_t r = QvzFastLzDecode(src.get(), damaged.size(), dst.get(), &length, &consumed);
        ASSERT_TRUE(r == 0 || r == -2);
        // Both counts must stay within bounds on failure as well, not only when decoding succeeds.
        ASSERT_LE(length, capacity);
        ASSERT_LE(consumed, damaged.size());

        Bytes damagedList = mutate(list, rng);
        auto l = exact(damagedList);
        QvRunListState d;
        QvRunListDecompressorInit(&d, l.get(), l.get() + damagedList.size());
        QvRunListEntry e;
        // The cap ends the test even if a decoder kept succeeding without advancing.
        for (int i = 0; i < 10000 && QvRunListDecompress(&d, &e); ++i) {
        }
        ASSERT_LE(d.cursor, l.get() + damagedList.size());
    }
}

// Header sectors of random bytes (within the header's contract: a key-data length that
// leaves room for a comment unit) never make the extension functions leave the sector.
TEST(QvMutation, HeaderSectors) {
    std::mt19937 rng(13);
    const auto end = Clock::now() + kBudget / 2;
    while (Clock::now() < end) {
        uint32_t size = rng() % 2 ? 512 : 4096;
        uint32_t sectors = 1 + rng() % 3;
        Bytes b = randomBytes(size * sectors, rng());
        // Zeroes the first sector from offset 114 up to its last 0 to 99 bytes, which stay random.
        if (rng() % 2) std::memset(b.data() + 114, 0, size - 114 - rng() % 100);  // zero units appear
        // The fixed fields go in after the random fill and the zeroing, or they would be
        // overwritten.
        std::memcpy(b.data() + 4, &size, 4);
        std::memcpy(b.data() + 8, &sectors, 4);
        // At most size - 116: in a 512-byte sector that is 396, and 114 + 396 = 510 leaves exactly
        // one 2-byte unit.
        uint16_t key = static_cast<uint16_t>(rng() % (size - 115));
        std::memcpy(b.data() + 112, &key, 2);
        auto h = exact(b);
        size_t n = 0;
        QvHdrExtGetEncryptionKey(h.get(), &n);
        QvHdrExtGetComment(h.get(), &n);
        if (void* r = QvHdrExtGet(h.get())) QvHdrExtCheckCrc(h.get(), r, true);
        switch (rng() % 4) {
        case 0:
            if (void* r = QvHdrExtAllocate(h.get())) QvHdrExtSeal(h.get(), r, true);
            break;
        case 1: QvHdrExtRelocate(h.get(), static_cast<uint16_t>(rng() % (size - 115))); break;
        case 2: {
            // Up to 2999 units, or 5998 bytes, so the text is often longer than the sector and the
            // setter has to cope.
            Bytes text = randomBytes(2 * (rng() % 3000), rng());
            std::vector<uint16_t> units(text.size() / 2);
            std::memcpy(units.data(), text.data(), text.size());
            QvHdrExtSetCommentW(h.get(), units.data(), units.size());
            break;
        }
        default: QvHdrExtFillHeaderWithInitialZeroes(h.get()); break;
        }
        // Reads the header again after the change. Results are ignored; only accesses outside the
        // allocation count.
        QvHdrExtGetComment(h.get(), &n);
        QvHdrExtGet(h.get());
    }
}

}  // namespace
}  // namespace qvos::test
