// Decoding speed of the image codecs on one pinned core: 256 MiB of deterministic mixed data
// (text-like and binary-like, no all-zero chunks) in 1 MiB chunks, each codec next to a
// well-known decoder of the same data: liblzo2 for the fast LZ codec, ncompress for LZW,
// gzip (and zlib's inflate in process, zstd and lz4 for reference) for the LZ codecs.

#include <sched.h>
#include <unistd.h>

#include <lzo/lzo1x.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/onecore.h"
#include "os/command.h"
#include "results.h"
#include "vfs/zbk/qvos/qvos.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A chunk of 1 MiB taken 256 times gives the 256 MiB that each rate in this program is computed
// from, including the rates of the command-line tools.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRounds = 3;

using Chunk = std::vector<unsigned char>;

// Chunks alternate between text-like (words, numbers, line breaks) and binary-like (records
// of counters, small integers, flags and some noise), and some mix both halves.
std::vector<unsigned char> mixedData() {
    // The table has 20 entries, and the text generator picks one with r % 20, so that modulus has
    // to follow a change in the number of words.
    static const char* const words[] = {"backup ", "restore ", "image ", "block ", "the ", "volume ",
                                        "repository ", "of ", "and ", "snapshot ", "\n", "2026-12-19 ",
                                        "error: ", "sector ", "0x", "INFO ", "chunk ", "offset=", "a ", "is "};
    std::vector<unsigned char> out(kChunk * kChunks);
    // The constant seed makes the generated bytes the same on every run, so figures from different
    // runs refer to the same input.
    std::mt19937_64 rng(20261219);
    // One random draw serves a whole step: its low end picks the word, the bits from 8 up decide
    // with a chance of one in five whether digits follow, and shifts of 16, 20, 24 and 28 yield
    // those four digits. Both inner loops test i < n, so the last word or number is cut off at the
    // end of the range instead of running past it.
    auto text = [&](unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            std::uint64_t r = rng();
            const char* w = words[r % 20];
            for (; *w && i < n; ++w) p[i++] = static_cast<unsigned char>(*w);
            if ((r >> 8) % 5 == 0)
                for (int d = 0; d < 4 && i < n; ++d) p[i++] = static_cast<unsigned char>('0' + (r >> (16 + 4 * d)) % 10);
        }
    };
    // Each record is four 32-bit values: a rising counter, a number below 4096, a constant with
    // two varying low bits, and a fourth value that is 0x1000 except in about one record of eight,
    // where it is noise.
    auto binary = [&](unsigned char* p, std::size_t n) {
        std::uint32_t counter = static_cast<std::uint32_t>(rng());
        std::size_t i = 0;
        while (i + 16 <= n) {
            std::uint64_t r = rng();
            std::uint32_t v[4] = {counter++, static_cast<std::uint32_t>(r % 4096), 0x00400000u | static_cast<std::uint32_t>((r >> 20) & 3),
                                  (r >> 32) % 8 == 0 ? static_cast<std::uint32_t>(r >> 24) : 0x1000u};
            std::memcpy(p + i, v, 16);
            i += 16;
        }
        // Fills a remainder shorter than one record. The sizes used here, 1 MiB and 512 KiB, are
        // multiples of 16, so the records already cover them completely.
        for (; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
    };
    // Over 256 chunks the remainder gives 86 text chunks, 85 binary ones and 85 that are half and
    // half.
    for (std::size_t c = 0; c < kChunks; ++c) {
        unsigned char* p = out.data() + c * kChunk;
        switch (c % 3) {
        case 0: text(p, kChunk); break;
        case 1: binary(p, kChunk); break;
        default:
            text(p, kChunk / 2);
            binary(p + kChunk / 2, kChunk / 2);
            break;
        }
    }
    return out;
}

// The core number, set first thing in main and read by runPeer, so that external tools are started
// on the core this process is pinned to.
int g_cpu = -1;

// Best of kRounds: MiB/s of decoded output.
double throughput(const std::function<void()>& decodeAll) {
    // The fastest round is kept because other activity on the machine can only add time. A round
    // that takes 0.5 s for the 256 MiB counts as 512 MiB/s.
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        auto start = Clock::now();
        decodeAll();
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, kChunk * kChunks / kMiB / s);
    }
    return best;
}

// Ends the whole program. Results are recorded only at the end of main, after all measurements, so
// a codec failure leaves no partial set of records.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_zbk: %s\n", what);
    std::exit(1);
}

// One codec id: compress every chunk, then time decoding all of them.
double qvosDecode(std::uint32_t id, const std::vector<unsigned char>& data) {
    QvCompressor* c = QvCompressorCreate(id);
    QvDecompressor* d = QvDecompressorCreate(id);
    if (!c || !d) fail("codec create failed");
    std::vector<Chunk> chunks(kChunks);
    std::size_t total = 0;
    for (std::size_t i = 0; i < kChunks; ++i) {
        // The buffer is twice the chunk size to leave room for output larger than its input. The
        // length variable carries this capacity into the call and the compressed size out of it.
        Chunk out(kChunk * 2);
        std::uint32_t length = static_cast<std::uint32_t>(out.size());
        std::uint8_t allZero = 0;
        if (QvCompress(c, data.data() + i * kChunk, kChunk, out.data(), &length, &allZero) != 0 || allZero)
            fail("compress failed");
        out.resize(length);
        total += length;
        chunks[i] = std::move(out);
    }
    // One output buffer serves every chunk and round, which keeps allocation out of the timed
    // part.
    Chunk out(kChunk);
    double mibs = throughput([&] {
        for (std::size_t i = 0; i < kChunks; ++i) {
            // The length is set again for each chunk because the call uses it both as capacity and
            // as result. The check covers the full decoded length and the first 64 bytes, a
            // comparison small enough not to weigh on the timing.
            std::uint32_t length = kChunk;
            if (QvDecompress(d, chunks[i].data(), static_cast<std::uint32_t>(chunks[i].size()), out.data(), &length) != 0 ||
                length != kChunk || std::memcmp(out.data(), data.data() + i * kChunk, 64) != 0)
                fail("decompress failed");
        }
    });
    // The ratio is compressed size over original size, so 0.400 means the data shrank to 40
    // percent.
    std::printf("id %u: ratio %.3f, decode %.1f MiB/s\n", id, static_cast<double>(total) / (kChunk * kChunks), mibs);
    QvCompressorDestroy(c);
    QvDecompressorDestroy(d);
    return mibs;
}

double lzoDecode(const std::vector<unsigned char>& data) {
    if (lzo_init() != LZO_E_OK) fail("lzo_init");
    std::vector<unsigned char> wrk(LZO1X_1_15_MEM_COMPRESS);
    std::vector<Chunk> chunks(kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) {
        // This is LZO's worst-case size for data that does not compress: 1048576 + 65536 + 67 =
        // 1114179 bytes. The work memory above is needed for compression only, hence the null
        // pointer when decompressing.
        Chunk out(kChunk + kChunk / 16 + 64 + 3);
        lzo_uint length = 0;
        lzo1x_1_15_compress(data.data() + i * kChunk, kChunk, out.data(), &length, wrk.data());
        out.resize(length);
        chunks[i] = std::move(out);
    }
    Chunk out(kChunk);
    return throughput([&] {
        for (auto& c : chunks) {
            lzo_uint length = kChunk;
            if (lzo1x_decompress_safe(c.data(), c.size(), out.data(), &length, nullptr) != LZO_E_OK) fail("lzo");
        }
    });
}

double inflateDecode(const std::vector<unsigned char>& data) {
    std::vector<Chunk> chunks(kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) {
        // compressBound gives the largest size zlib can produce for a chunk; compress2 then
        // overwrites the variable with the real size, to which the buffer is trimmed.
        uLongf length = compressBound(kChunk);
        Chunk out(length);
        compress2(out.data(), &length, data.data() + i * kChunk, kChunk, Z_DEFAULT_COMPRESSION);
        out.resize(length);
        chunks[i] = std::move(out);
    }
    Chunk out(kChunk);
    return throughput([&] {
        for (auto& c : chunks) {
            uLongf length = kChunk;
            if (uncompress(out.data(), &length, c.data(), c.size()) != Z_OK) fail("inflate");
        }
    });
}

// ---- command-line peers, on the same core ----

// Runs a tool; its standard output, or nothing when it is missing or fails. `seconds`
// receives the wall time of the run.
std::optional<std::string> runPeer(const std::string& program, std::vector<std::string> args, double* seconds = nullptr) {
    auto exe = zorv::bench::findProgram(program);
    if (!exe) {
        std::printf("peer %s: not installed, skipped\n", program.c_str());
        return std::nullopt;
    }
    auto elements = zorv::bench::onCore(g_cpu, *exe, args);
    auto start = Clock::now();
    auto result = zorv::detail::runCommandSeparately(std::move(elements));
    // The time is stored before the exit code is looked at, so it is also set for a run that
    // failed. It covers process start and the collecting of the tool's output.
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result || result.value().exitCode != 0) {
        std::printf("peer %s: failed, skipped\n", program.c_str());
        return std::nullopt;
    }
    return std::move(result.value().out);
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // The stream is closed when the function returns, so the file is complete before a tool is
    // started on it.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Best of kRounds of a decoding command; MiB/s of decoded output.
std::optional<double> peerDecode(const std::string& program, const std::vector<std::string>& args) {
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        double s = 0;
        // A single failed round drops the figure altogether, so a rate is never taken from fewer
        // than kRounds runs.
        if (!runPeer(program, args, &s)) return std::nullopt;
        best = std::max(best, kChunk * kChunks / kMiB / s);
    }
    return best;
}

// An empty member means that the tool is not installed, or that its compression or decompression
// run failed.
struct Peers {
    std::optional<double> gzip, compress, zstd, lz4;
};

Peers toolPeers(const std::vector<unsigned char>& data) {
    Peers p;
    // The process id in the name keeps runs that overlap in time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("zorv-bench-zbk-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / "mixed.bin";
    writeFile(file, std::string(data.begin(), data.end()));
    // gzip and compress write to standard output, which the runner collects.
    if (auto z = runPeer("gzip", {"-6", "-c", file.string()})) {
        writeFile(dir / "mixed.bin.gz", *z);
        p.gzip = peerDecode("gzip", {"-d", "-c", (dir / "mixed.bin.gz").string()});
    }
    if (auto z = runPeer("compress", {"-c", file.string()})) {
        writeFile(dir / "mixed.bin.Z", *z);
        p.compress = peerDecode("compress", {"-d", "-c", (dir / "mixed.bin.Z").string()});
    }
    // zstd and lz4 write their own output files and decode to /dev/null, while the decoded output
    // of gzip and compress passes through the runner, which is part of their measured time.
    if (runPeer("zstd", {"-q", "-f", file.string(), "-o", (dir / "mixed.bin.zst").string()}))
        p.zstd = peerDecode("zstd", {"-q", "-d", "-f", (dir / "mixed.bin.zst").string(), "-o", "/dev/null"});
    if (runPeer("lz4", {"-q", "-f", file.string(), (dir / "mixed.bin.lz4").string()}))
        p.lz4 = peerDecode("lz4", {"-q", "-d", "-f", (dir / "mixed.bin.lz4").string(), "/dev/null"});
    // With an error code passed in, a failed cleanup does not throw and the figures already
    // measured are still returned.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return p;
}

void print(const char* what, std::optional<double> v) {
    if (v) std::printf("  %s: %.1f MiB/s\n", what, *v);
}

}  // namespace

int main() {
    // Pinning comes before any measurement, since the in-process codecs run on this thread and the
    // tools take their core from g_cpu.
    g_cpu = zorv::bench::pinToOneCore();
    const std::vector<unsigned char> data = mixedData();

    // Mind the pairing of names and ids: the fastlz figure belongs to QV_COMPRESS_QVLZ, and the lz
    // figure to QV_COMPRESS_QVLZ_FAST.
    const double fastlz = qvosDecode(QV_COMPRESS_QVLZ, data);
    const double lzw = qvosDecode(QV_COMPRESS_QVLZW, data);
    const double lz = qvosDecode(QV_COMPRESS_QVLZ_FAST, data);
    const double fastlzh = qvosDecode(QV_COMPRESS_QVLZH, data);
    const double lzo = lzoDecode(data);
    const double inflate = inflateDecode(data);
    Peers peers = toolPeers(data);

    std::printf("reference decoders on the same data:\n");
    print("liblzo2 lzo1x_decompress_safe", lzo);
    print("zlib inflate (in process)", inflate);
    print("gzip -d", peers.gzip);
    print("compress -d", peers.compress);
    print("zstd -d", peers.zstd);
    print("lz4 -d", peers.lz4);
    std::fflush(stdout);

    using zorv::bench::Peer;
    using zorv::bench::record;
    record("zbk", "decode-fastlz", fastlz, "MiB/s", Peer{"liblzo2", lzo});
    // There is no in-process LZW decoder to fall back on, so without the compress tool the value
    // is recorded with no peer.
    if (peers.compress) record("zbk", "decode-lzw", lzw, "MiB/s", Peer{"ncompress", *peers.compress});
    else record("zbk", "decode-lzw", lzw, "MiB/s");
    // These two metrics always get a peer: gzip when it ran, otherwise the in-process inflate
    // figure.
    for (auto [metric, value] : {std::pair{"decode-lz", lz}, std::pair{"decode-fastlzh", fastlzh}}) {
        if (peers.gzip) record("zbk", metric, value, "MiB/s", Peer{"gzip", *peers.gzip});
        else record("zbk", metric, value, "MiB/s", Peer{"zlib", inflate});
    }
    return 0;
}
