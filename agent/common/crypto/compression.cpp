/*
 * Compresses and restores single blocks with LZ4, raw deflate or zstd, or copies them unchanged. A
 * caller sizes its buffer with compressBound, passes it to compressBlock and keeps the returned
 * length, then gives exactly those bytes and a buffer of the original size to decompressBlock.
 * Restoring succeeds only if the output is filled exactly. The zlib and zstd state lives in
 * thread-local objects made on first use, so threads share nothing and need no lock. Errors are
 * thrown, not returned.
 */
#include "common/crypto/compression.h"

#include <cstring>
#include <limits>
#include <string>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include "os/crypto/error_util.h"
#include "storageencoding.pb.h"

namespace {

using zorv::proto::storageencoding::Compression;
using zorv::crypt::detail::fail;

// Matters to the compressor only; blocks written at another level still decompress.
constexpr int kZstdLevel = 3;
// Raw deflate (no zlib header or Adler-32 trailer), 32 KiB window, default level and strategy.
constexpr int kWindowBits = -15;
// Sets how much memory the compressor spends on its internal state. The inflater takes no such
// setting, so stored blocks do not depend on it.
constexpr int kMemLevel = 8;

// The index is a pointer because compressBound has no block to name and passes null.
[[noreturn]] void unknownCompression(Compression compression, std::int64_t const* blockIndex) {
    zorv::Details details;
    details.actual(static_cast<std::uint64_t>(static_cast<int>(compression)));
    if (blockIndex) details.blockIndex(*blockIndex);
    throw fail(zorv::proto::errc::BAD_PARAMETER, "Unknown compression type", details);
}

std::string zlibText(int code) { return zError(code); }

// Per-thread zlib streams, reset between blocks instead of re-created: the output is the same
// and the data path makes no allocation per block.
struct ZlibStreams {
    z_stream deflater{};
    z_stream inflater{};
    // The flags record which streams hold zlib state, so that the destructor ends just those that
    // were really initialised.
    bool deflaterReady = false;
    bool inflaterReady = false;

    // Runs at thread exit, as the object is thread-local.
    ~ZlibStreams() {
        if (deflaterReady) deflateEnd(&deflater);
        if (inflaterReady) inflateEnd(&inflater);
    }

    // Gives back this thread's one compressor, ready for a new block. Any later call on the same
    // thread resets it, so a block must be finished before the next request.
    z_stream& deflate() {
        if (deflaterReady) {
            if (deflateReset(&deflater) == Z_OK) return deflater;
            deflateEnd(&deflater);
            // Cleared before the new attempt: if initialisation throws, the destructor must not
            // end this stream a second time.
            deflaterReady = false;
        }
        // Zeroed allocator fields make zlib use its default allocator.
        deflater = z_stream{};
        int rc = deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, kMemLevel,
                              Z_DEFAULT_STRATEGY);
        if (rc != Z_OK)
            throw fail(zorv::proto::errc::ZLIB_ERROR, "Failed to initialize compression",
                       zorv::Details().compression("zlib").why(zlibText(rc)));
        deflaterReady = true;
        return deflater;
    }

    // Same scheme as the compressor: reset if possible, otherwise tear down and build again.
    z_stream& inflate() {
        if (inflaterReady) {
            if (inflateReset(&inflater) == Z_OK) return inflater;
            inflateEnd(&inflater);
            inflaterReady = false;
        }
        inflater = z_stream{};
        // Needs the same negative window bits as the compressor; a positive value would make zlib
        // look for a header that these streams do not carry.
        int rc = inflateInit2(&inflater, kWindowBits);
        if (rc != Z_OK)
            throw fail(zorv::proto::errc::ZLIB_ERROR, "Failed to initialize decompression",
                       zorv::Details().compression("zlib").why(zlibText(rc)));
        inflaterReady = true;
        return inflater;
    }
};

ZlibStreams& zlibStreams() {
    thread_local ZlibStreams streams;
    return streams;
}

// Starts with null contexts, each created by the first block that needs it, so a thread that only
// decompresses never pays for a compression context. The zstd free functions accept null.
struct ZstdContexts {
    ZSTD_CCtx* cctx = nullptr;
    ZSTD_DCtx* dctx = nullptr;
    ~ZstdContexts() {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
};

ZstdContexts& zstdContexts() {
    thread_local ZstdContexts contexts;
    return contexts;
}

// Guards the narrowing for LZ4: 2147483648 would not fit in an int and is refused, where a bare
// cast would give a negative length.
int asInt(std::size_t size) {
    // LZ4 counts in int; blocks of the repository format are far below this.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw fail(zorv::proto::errc::BAD_PARAMETER, "Block too large",
                   zorv::Details().size(static_cast<std::int64_t>(size)));
    return static_cast<int>(size);
}

}  // namespace

// Worst-case output size for this input, so that a buffer of this size does not make compressBlock
// fail for lack of room. Incompressible data can grow, which is why the result exceeds the input
// size for the real compressors.
std::int64_t compressBound(gsl::span<char const> input, Compression compression) {
    auto const size = input.size();
    switch (compression) {
    case zorv::proto::storageencoding::COMPRESS_OFF:
        return static_cast<std::int64_t>(size);
    case zorv::proto::storageencoding::COMPRESS_LZ4:
        return LZ4_compressBound(asInt(size));
    case zorv::proto::storageencoding::COMPRESS_ZLIB:
        // The bound depends on the window and memory level, so it is asked of a stream set up like
        // the one that will compress. Fetching that stream also resets it.
        return static_cast<std::int64_t>(deflateBound(&zlibStreams().deflate(), size));
    case zorv::proto::storageencoding::COMPRESS_ZSTD:
        return static_cast<std::int64_t>(ZSTD_compressBound(size));
    default:
        unknownCompression(compression, nullptr);
    }
}

// Writes from the start of the output and returns the number of bytes used. That length must be
// kept with the block, as the LZ4 block format does not record it. A result that does not fit is
// an exception, never a partial length.
std::int64_t compressBlock(gsl::span<char const> input, gsl::span<char> output,
                           Compression compression, std::int64_t blockIndex) {
    switch (compression) {
    case zorv::proto::storageencoding::COMPRESS_OFF:
        if (input.size() > output.size())
            throw fail(zorv::proto::errc::BAD_PARAMETER, "Failed to compress data",
                       zorv::Details().compression("off").why("buffer too small").blockIndex(blockIndex));
        // Skipped for empty input because memcpy must not be given null pointers, even for zero
        // bytes.
        if (!input.empty()) std::memcpy(output.data(), input.data(), input.size());
        return static_cast<std::int64_t>(input.size());

    case zorv::proto::storageencoding::COMPRESS_LZ4: {
        int written = LZ4_compress_default(input.data(), output.data(), asInt(input.size()),
                                           asInt(output.size()));
        // LZ4 reports an output that is too small as 0, not as a negative code.
        if (written <= 0)
            throw fail(zorv::proto::errc::BAD_PARAMETER, "Failed to compress data",
                       zorv::Details().compression("lz4").why("buffer too small").blockIndex(blockIndex));
        return written;
    }

    case zorv::proto::storageencoding::COMPRESS_ZLIB: {
        z_stream& stream = zlibStreams().deflate();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        // The whole input is present, so one call with Z_FINISH must complete the stream; Z_OK
        // here means the output ran out first.
        int rc = ::deflate(&stream, Z_FINISH);
        // The length is what was consumed of the output: a 70000-byte buffer with 12000 left over
        // gives 58000.
        if (rc == Z_STREAM_END && stream.avail_in == 0)
            return static_cast<std::int64_t>(output.size() - stream.avail_out);
        // A stream cut short by the output is never handed back as a result.
        if (rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_STREAM_END)
            throw fail(zorv::proto::errc::ZLIB_ERROR, "Failed to compress all data",
                       zorv::Details().compression("zlib").blockIndex(blockIndex));
        throw fail(zorv::proto::errc::ZLIB_ERROR, "Failed to compress data",
                   zorv::Details().compression("zlib").why(zlibText(rc)).blockIndex(blockIndex));
    }

    case zorv::proto::storageencoding::COMPRESS_ZSTD: {
        auto& contexts = zstdContexts();
        // Kept for the thread's later blocks. A failed creation leaves the pointer null, so the
        // next call tries again.
        if (!contexts.cctx && !(contexts.cctx = ZSTD_createCCtx())) throw std::bad_alloc();
        std::size_t written = ZSTD_compressCCtx(contexts.cctx, output.data(), output.size(),
                                                input.data(), input.size(), kZstdLevel);
        // zstd returns lengths and error codes in the same size_t, so this test has to come before
        // the value is used as a length.
        if (ZSTD_isError(written))
            throw fail(zorv::proto::errc::ZSTANDARD_COMPRESSION_ERROR, "Failed to compress data",
                       zorv::Details().compression("zstd").why(ZSTD_getErrorName(written)).blockIndex(blockIndex));
        return static_cast<std::int64_t>(written);
    }

    default:
        unknownCompression(compression, &blockIndex);
    }
}

// The size of the output is the expected plain size, and a normal return means every byte of it
// was written. After an exception the output may be partly overwritten and must not be used.
void decompressBlock(gsl::span<char const> input, gsl::span<char> output, Compression compression,
                     std::int64_t blockIndex) {
    // Builds the error but leaves throwing to the caller. For a 65536-byte block that yields 40000
    // bytes it reports size 40000 and blockSize 65536.
    auto truncated = [&](char const* name, std::size_t produced) {
        return fail(zorv::proto::errc::DATA_CORRUPTION, "Truncated decompressed block",
                    zorv::Details()
                        .compression(name)
                        .size(static_cast<std::int64_t>(produced))
                        .blockSize(static_cast<std::int64_t>(output.size()))
                        .blockIndex(blockIndex));
    };

    switch (compression) {
    case zorv::proto::storageencoding::COMPRESS_OFF:
        // Nothing was compressed, so the stored and plain lengths must agree; a shorter input
        // would leave the tail of the block unset.
        if (input.size() != output.size())
            throw fail(zorv::proto::errc::DATA_CORRUPTION, "Short block with no expected compression",
                       zorv::Details()
                           .size(static_cast<std::int64_t>(input.size()))
                           .blockSize(static_cast<std::int64_t>(output.size()))
                           .blockIndex(blockIndex));
        if (!input.empty()) std::memcpy(output.data(), input.data(), input.size());
        return;

    case zorv::proto::storageencoding::COMPRESS_LZ4: {
        // Bounded by both lengths, so malformed input yields a negative code instead of running
        // past either buffer.
        int produced = LZ4_decompress_safe(input.data(), output.data(), asInt(input.size()),
                                           asInt(output.size()));
        if (produced < 0)
            throw fail(zorv::proto::errc::DATA_CORRUPTION, "Decompression error",
                       zorv::Details()
                           .compression("lz4")
                           .size(static_cast<std::int64_t>(input.size()))
                           .errorCode(produced)
                           .blockIndex(blockIndex));
        // Compared only after the sign check, since a negative code cast to size_t would become a
        // huge length.
        if (static_cast<std::size_t>(produced) != output.size())
            throw truncated("lz4", static_cast<std::size_t>(produced));
        return;
    }

    case zorv::proto::storageencoding::COMPRESS_ZLIB: {
        z_stream& stream = zlibStreams().inflate();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        int rc = ::inflate(&stream, Z_FINISH);
        // Bytes left after the end of the stream are an error, so the input must be cut to the
        // length compressBlock returned, with no padding.
        if (rc == Z_STREAM_END && stream.avail_in != 0)
            throw fail(zorv::proto::errc::ZLIB_ERROR, "Failed to decompress all data",
                       zorv::Details().compression("zlib").blockIndex(blockIndex));
        // Only an ended stream is a whole block: one that has not ended when the output is
        // full would inflate past the block, and must not be taken cut at the block size.
        if (rc != Z_STREAM_END)
            throw fail(zorv::proto::errc::ZLIB_ERROR, "Failed to decompress data",
                       zorv::Details()
                           .compression("zlib")
                           .why(stream.avail_out == 0 ? std::string("stream longer than the block")
                                                      : zlibText(rc))
                           .blockIndex(blockIndex));
        // A stream that ends early would leave stale bytes in the block.
        if (stream.avail_out != 0) throw truncated("zlib", output.size() - stream.avail_out);
        return;
    }

    case zorv::proto::storageencoding::COMPRESS_ZSTD: {
        auto& contexts = zstdContexts();
        if (!contexts.dctx && !(contexts.dctx = ZSTD_createDCtx())) throw std::bad_alloc();
        std::size_t produced = ZSTD_decompressDCtx(contexts.dctx, output.data(), output.size(),
                                                   input.data(), input.size());
        if (ZSTD_isError(produced))
            throw fail(zorv::proto::errc::ZSTANDARD_COMPRESSION_ERROR, "Failed to decompress data",
                       zorv::Details().compression("zstd").why(ZSTD_getErrorName(produced)).blockIndex(blockIndex));
        // Content larger than the output has already been reported as a zstd error above, so a
        // mismatch here means too few bytes.
        if (produced != output.size()) throw truncated("zstd", produced);
        return;
    }

    default:
        // Passes the index along so that the error names the block.
        unknownCompression(compression, &blockIndex);
    }
}
