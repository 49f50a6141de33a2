/*
 * Pins down how compressBound, compressBlock and decompressBlock behave together for the four
 * algorithms in kAlgorithms. Data goes into a buffer sized by the bound, is cut to the returned
 * length, and is expanded into a buffer whose size states the block length expected. The failure
 * tests check that the functions throw instead of returning a partial block, and that the last
 * argument comes back in the error details as block_index. Block contents come from makeBlock with
 * fixed seeds, so a failing case can be repeated with the same bytes.
 */
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crypto/compression.h"
#include "common/thrown.h"
#include "crypto_test_util.h"
#include "storageencoding.pb.h"

namespace {

using namespace zorv::proto::storageencoding;
using zorv::test::Shape;
using zorv::test::thrown;

// The spans only view the string, so it must outlive the call and must not be resized while the
// span is in use.
gsl::span<char const> in(std::string const& s) { return gsl::make_span(s.data(), s.size()); }
// The span covers size(), not capacity(): a string has to be grown to the wanted length before it
// can serve as output.
gsl::span<char> out(std::string& s) { return gsl::make_span(s.data(), s.size()); }

// Allocates the worst case first because compressBlock cannot grow its output, then drops the
// unused tail. Without the second resize the decoders would see stray zero bytes after the stream.
std::string compress(std::string const& data, Compression c) {
    std::string buffer(static_cast<std::size_t>(compressBound(in(data), c)), '\0');
    buffer.resize(static_cast<std::size_t>(compressBlock(in(data), out(buffer), c, 7)));
    return buffer;
}

Compression const kAlgorithms[] = {COMPRESS_OFF, COMPRESS_LZ4, COMPRESS_ZLIB, COMPRESS_ZSTD};

// For 65536 bytes the bounds work out as follows: off needs the input size alone; LZ4 adds
// 65536/255 + 16 = 257 + 16; raw deflate adds 16 + 4 + 7, which is 6 less than with the zlib
// wrapper; zstd adds 65536/256 = 256 and a small-input margin of 32. A changed stream format or
// bound function shows up here as a changed number.
TEST(Compression, BoundsFor64KiB) {
    std::string block(65536, 'x');
    EXPECT_EQ(compressBound(in(block), COMPRESS_OFF), 65536);
    EXPECT_EQ(compressBound(in(block), COMPRESS_LZ4), 65809);
    EXPECT_EQ(compressBound(in(block), COMPRESS_ZLIB), 65563);
    EXPECT_EQ(compressBound(in(block), COMPRESS_ZSTD), 65824);
}

TEST(Compression, RoundTripsEveryShapeAndSize) {
    for (auto c : kAlgorithms)
        for (auto shape : {Shape::Random, Shape::Zero, Shape::Text})
            for (std::size_t size : {1u, 100u, 4097u, 65536u}) {
                auto data = zorv::test::makeBlock(shape, size, static_cast<unsigned>(size));
                auto packed = compress(data, c);
                // Shrinking to under half is demanded only where it can be expected: random bytes
                // do not compress, and in a one-byte block the framing outweighs the data.
                if (c != COMPRESS_OFF && shape != Shape::Random && size == 65536u) {
                    EXPECT_LT(packed.size(), data.size() / 2) << c;
                }
                // The filler differs from the zero shape, so a decoder that wrote nothing could
                // not pass for a correct one on a zero block.
                std::string back(size, '\xee');
                decompressBlock(in(packed), out(back), c, 7);
                EXPECT_EQ(back, data) << "compression " << c << " size " << size;
            }
}

TEST(Compression, UnnamedAlgorithmsAreRefused) {
    std::string data(100, 'a'), buffer(200, '\0');
    // None of these numbers belongs to an algorithm, so all three functions have to reject them,
    // the bound included, and report the number itself as "actual".
    for (int value : {0, 4, 9}) {
        auto c = static_cast<Compression>(value);
        for (auto const& e : {thrown([&] { compressBound(in(data), c); }),
                              thrown([&] { compressBlock(in(data), out(buffer), c, 3); }),
                              thrown([&] { decompressBlock(in(data), out(buffer), c, 3); })}) {
            EXPECT_EQ(zorv::test::codeOf(e), zorv::proto::errc::BAD_PARAMETER);
            EXPECT_STREQ(e.what(), "Unknown compression type");
            EXPECT_EQ(e.details().at("actual"), std::to_string(value));
        }
    }
}

TEST(Compression, ZlibIsRawDeflate) {
    auto data = zorv::test::makeBlock(Shape::Text, 65536);
    auto packed = compress(data, COMPRESS_ZLIB);
    // An inflater expecting the zlib header refuses it.
    std::string back(data.size(), '\0');
    // In and out parameter: uncompress reads the capacity from it, so it must hold the full size
    // before the call.
    uLongf backSize = back.size();
    EXPECT_NE(uncompress(reinterpret_cast<Bytef*>(back.data()), &backSize,
                         reinterpret_cast<Bytef const*>(packed.data()), packed.size()),
              Z_OK);
}

// Each way a block can fail has its own code and message. Broadly, zlib and zstd report stream
// trouble under their own codes, while a stream that is sound but yields the wrong number of bytes
// is DATA_CORRUPTION for LZ4, zlib and zstd alike.
TEST(Compression, DamagedOrMisfitBlocks) {
    auto data = zorv::test::makeBlock(Shape::Text, 65536);
    // Serves both as an output that is too small and as an input that is no valid block for full.
    std::string small(100, '\0');
    struct Case {
        char const* what;
        // The call is stored, not made, so that the exception arises inside thrown() in the loop
        // below. The lambdas capture by reference: whatever one case writes to small or full is
        // still there for the later ones.
        std::function<void()> call;
        int code;
        char const* message;
    };
    auto zlib = compress(data, COMPRESS_ZLIB);
    auto zlibExtra = zlib + "tail";
    // The three short streams are intact but hold 60000 bytes where the reader expects 65536, so
    // only the comparison of lengths can catch them.
    auto lz4Short = compress(data.substr(0, 60000), COMPRESS_LZ4);
    auto zstdShort = compress(data.substr(0, 60000), COMPRESS_ZSTD);
    auto zlibShort = compress(data.substr(0, 60000), COMPRESS_ZLIB);
    auto zstdBroken = compress(data, COMPRESS_ZSTD);
    zstdBroken.resize(zstdBroken.size() / 2);
    // In LZ4 a length nibble of 15 is continued by further bytes for as long as they are 255, so
    // this input ends in the middle of a literal length.
    auto lz4Broken = std::string("\xff\xff\xff\xff", 4);
    std::string full(data.size(), '\0');
    using zorv::proto::errc;
    Case const cases[] = {
        {"off into a small buffer", [&] { compressBlock(in(data), out(small), COMPRESS_OFF, 1); },
         errc::BAD_PARAMETER, "Failed to compress data"},
        {"lz4 into a small buffer", [&] { compressBlock(in(data), out(small), COMPRESS_LZ4, 1); },
         errc::BAD_PARAMETER, "Failed to compress data"},
        {"zlib into a small buffer", [&] { compressBlock(in(data), out(small), COMPRESS_ZLIB, 1); },
         errc::ZLIB_ERROR, "Failed to compress all data"},
        {"zstd into a small buffer", [&] { compressBlock(in(data), out(small), COMPRESS_ZSTD, 1); },
         errc::ZSTANDARD_COMPRESSION_ERROR, "Failed to compress data"},
        {"off of another size", [&] { decompressBlock(in(small), out(full), COMPRESS_OFF, 1); },
         errc::DATA_CORRUPTION, "Short block with no expected compression"},
        {"zlib with bytes after the stream", [&] { decompressBlock(in(zlibExtra), out(full), COMPRESS_ZLIB, 1); },
         errc::ZLIB_ERROR, "Failed to decompress all data"},
        {"zlib short block", [&] { decompressBlock(in(zlibShort), out(full), COMPRESS_ZLIB, 1); },
         errc::DATA_CORRUPTION, "Truncated decompressed block"},
        {"lz4 short block", [&] { decompressBlock(in(lz4Short), out(full), COMPRESS_LZ4, 1); },
         errc::DATA_CORRUPTION, "Truncated decompressed block"},
        {"zstd short block", [&] { decompressBlock(in(zstdShort), out(full), COMPRESS_ZSTD, 1); },
         errc::DATA_CORRUPTION, "Truncated decompressed block"},
        {"zlib garbage", [&] { decompressBlock(in(small), out(full), COMPRESS_ZLIB, 1); },
         errc::ZLIB_ERROR, "Failed to decompress data"},
        {"lz4 garbage", [&] { decompressBlock(in(lz4Broken), out(full), COMPRESS_LZ4, 1); },
         errc::DATA_CORRUPTION, "Decompression error"},
        {"zstd cut short", [&] { decompressBlock(in(zstdBroken), out(full), COMPRESS_ZSTD, 1); },
         errc::ZSTANDARD_COMPRESSION_ERROR, "Failed to decompress data"},
        {"zlib output too small", [&] { decompressBlock(in(zlib), out(small), COMPRESS_ZLIB, 1); },
         errc::ZLIB_ERROR, "Failed to decompress data"},
    };
    for (auto const& c : cases) {
        auto e = thrown(c.call);
        EXPECT_EQ(zorv::test::codeOf(e), c.code) << c.what;
        EXPECT_STREQ(e.what(), c.message) << c.what;
        EXPECT_EQ(e.details().at("block_index"), "1") << c.what;
    }
    // The details separate what was decoded, 60000, from what the output had room for, 65536.
    auto e = thrown([&] { decompressBlock(in(lz4Short), out(full), COMPRESS_LZ4, 1); });
    EXPECT_EQ(e.details().at("size"), "60000");
    EXPECT_EQ(e.details().at("block_size"), "65536");
    // The thread's reused streams still work after failures.
    std::string back(data.size(), '\0');
    decompressBlock(in(zlib), out(back), COMPRESS_ZLIB, 2);
    EXPECT_EQ(back, data);
}

TEST(Compression, OverLongAndCutStreamsAlwaysFail) {
    // A block is whole only when its stream ends exactly at the block size with nothing
    // left over: a stream that inflates past the block, or one cut short, never passes.
    std::size_t const kBlock = 16384;
    // COMPRESS_OFF is left out because it has no stream that could end early or late; its length
    // check is covered above.
    for (auto c : {COMPRESS_LZ4, COMPRESS_ZLIB, COMPRESS_ZSTD})
        for (auto shape : {Shape::Random, Shape::Zero, Shape::Text}) {
            // Prefixes of one block supply the good and the overlong streams, so their first 16384
            // bytes agree and only the length differs.
            auto data = zorv::test::makeBlock(shape, 2 * kBlock + 1, 11);
            auto whole = compress(data.substr(0, kBlock), c);
            struct Case {
                std::string what, stream;
            };
            std::vector<Case> cases = {
                {"one byte too long", compress(data.substr(0, kBlock + 1), c)},
                {"twice as long", compress(data.substr(0, 2 * kBlock), c)},
                {"empty", ""},
                {"first byte only", whole.substr(0, 1)},
                {"half", whole.substr(0, whole.size() / 2)},
                {"all but the last byte", whole.substr(0, whole.size() - 1)},
            };
            for (auto const& k : cases) {
                std::string back(kBlock, '\0');
                // The catch takes zorv::Error alone. Another exception type would leave the loop
                // and fail the test, and no exception at all leaves the flag false.
                bool failed = false;
                try {
                    decompressBlock(in(k.stream), out(back), c, 5);
                } catch (zorv::Error const& e) {
                    failed = true;
                    EXPECT_EQ(e.details().at("block_index"), "5");
                }
                EXPECT_TRUE(failed) << "compression " << c << ", shape " << static_cast<int>(shape)
                                    << ": " << k.what << " was accepted";
            }
            // The counterpart to the refusals: the uncut stream of the same data must pass, so a
            // decoder that rejects everything fails too.
            std::string back(kBlock, '\0');
            decompressBlock(in(whole), out(back), c, 5);
            EXPECT_EQ(back, data.substr(0, kBlock));
        }
}

}  // namespace
