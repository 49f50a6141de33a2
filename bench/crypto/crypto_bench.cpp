// Throughput of the cipher suites, the block codecs and the compress-then-encrypt pipeline on
// 64 KiB blocks, on one pinned core, next to the libraries' own tools on the same data:
// `openssl speed`, `lz4 -b`, `zstd -b` and `xxhsum -b`. A tool that is not installed is skipped.

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/crypto/ciphersuite.h"
#include "common/crypto/compression.h"
#include "common/onecore.h"
#include "os/command.h"
#include "results.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"

namespace {

using zorv::encryption::CipherSuite;
using zorv::proto::storageencoding::Compression;
namespace enc = zorv::proto::storageencryption;
namespace cmp = zorv::proto::storageencoding;

// Every buffer, span and throughput figure here is built on this size. The peers receive it as the
// literal 65536 in their own arguments, so a change here has to be repeated in opensslSpeed,
// codecSpeed and xxhsumSpeed, or the figures stop being comparable.
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kBlocks = 512;  // 32 MiB
// The suites run over 1 MiB that stays in cache, as `openssl speed` and `xxhsum -b` measure
// one hot buffer; the codecs and the pipeline take the whole mix, as `lz4 -b` and `zstd -b` do.
constexpr std::size_t kHotBlocks = 16;
constexpr double kMiB = 1024.0 * 1024.0;

// A deterministic disk-like mix: 40% random, 30% zero, 30% text blocks.
std::string const& diskMix() {
    // Built once, on the first call, and shared by all benchmarks. The benchmarks reach it before
    // their timed loops, so generating it costs no measured time. It is const: code that encrypts
    // in place works on a copy.
    static std::string const data = [] {
        // The zero fill is also the content of kinds 4 to 6, for which the loop below writes
        // nothing.
        std::string out(kBlock * kBlocks, '\0');
        // The fixed seed gives the same bytes on every run. One generator serves all blocks in
        // order, so changing how one block is filled shifts the content of the random and text
        // blocks after it.
        std::mt19937_64 rng(20240601);
        static char const* const words[] = {"backup ", "restore ", "image ", "block ", "the ", "volume ",
                                            "repository ", "of ", "and ", "snapshot ", "\n", "2024-06-01 "};
        for (std::size_t b = 0; b < kBlocks; ++b) {
            char* block = out.data() + b * kBlock;
            // 7 and 10 share no factor, so ten consecutive blocks take each remainder once,
            // interleaved: b = 0 to 9 gives 0, 7, 4, 1, 8, 5, 2, 9, 6, 3, that is 4 random, 3 zero
            // and 3 text blocks. The short hot buffer therefore sees all kinds too: its 16 blocks
            // are 6 random, 5 zero and 5 text.
            unsigned kind = static_cast<unsigned>((b * 7) % 10);
            if (kind < 4) {
                for (std::size_t i = 0; i < kBlock; i += 8) {
                    std::uint64_t v = rng();
                    std::memcpy(block + i, &v, 8);
                }
            } else if (kind >= 7) {
                std::size_t i = 0;
                while (i < kBlock) {
                    // The 12 is the length of words; the two must change together.
                    std::string_view w = words[rng() % 12];
                    for (char c : w) {
                        // Cuts the last word at the block's end. Block 511, the last one, is a
                        // text block (511 * 7 % 10 = 7), so without this check the write would run
                        // past the end of the string.
                        if (i == kBlock) break;
                        block[i++] = c;
                    }
                }
            }
        }
        return out;
    }();
    return data;
}

// A view into data, not a copy: data must outlive it and must not be resized meanwhile. The index
// is not checked, so b must be below data.size() / kBlock.
gsl::span<gsl::byte> blockAt(std::string& data, std::size_t b) {
    return gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(data.data()) + b * kBlock, kBlock);
}

struct SuiteUnderTest {
    std::shared_ptr<CipherSuite> suite;
    zorv::secure_string key;
};

SuiteUnderTest makeSuite(enc::CipherSuite value) {
    auto suite = CipherSuite::createCipherSuite(value, kBlock);
    return {suite, suite->generateImageKey().value()};
}

// The size of hashes sets how many blocks are encrypted, so data must hold at least that many. The
// blocks change in place, and each hash is kept under its block's index because decryptBlock needs
// the same index and hash again.
void encryptAll(SuiteUnderTest& s, std::string& data, std::vector<std::string>& hashes) {
    for (std::size_t b = 0; b < hashes.size(); ++b) hashes[b] = s.suite->encryptBlock(s.key, b, blockAt(data, b)).value();
}

// The buffer is not restored between passes: with a suite that enciphers, each pass after the
// first encrypts the ciphertext left by the one before.
void BM_SuiteEncrypt(benchmark::State& state, enc::CipherSuite value) {
    auto s = makeSuite(value);
    std::string data = diskMix().substr(0, kBlock * kHotBlocks);
    for (auto _ : state)
        for (std::size_t b = 0; b < kHotBlocks; ++b) {
            auto hash = s.suite->encryptBlock(s.key, b, blockAt(data, b));
            benchmark::DoNotOptimize(hash);
        }
    // The library derives the bytes_per_second counter from this total, and Collector keeps only
    // runs that have that counter.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kHotBlocks));
}

void BM_SuiteDecrypt(benchmark::State& state, enc::CipherSuite value) {
    auto s = makeSuite(value);
    std::string data = diskMix().substr(0, kBlock * kHotBlocks);
    std::vector<std::string> hashes(kHotBlocks);
    encryptAll(s, data, hashes);
    // Decrypting in place turns the buffer into plaintext, which would fail the check on the next
    // pass. A suite that does not encipher needs no such restoring, so its loop runs without
    // pausing the timer.
    bool const enciphers = s.suite->supportsEncryption();
    for (auto _ : state) {
        // A failed check marks the run as an error. Collector leaves such runs out, so the metric
        // gets no row in the results.
        for (std::size_t b = 0; b < kHotBlocks; ++b)
            if (!s.suite->decryptBlock(s.key, b, blockAt(data, b), hashes[b])) state.SkipWithError("check failed");
        if (enciphers) {
            // Back to ciphertext for the next pass, untimed.
            state.PauseTiming();
            // Refills hashes along with data, so the two still belong together in the next pass.
            encryptAll(s, data, hashes);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kHotBlocks));
}

struct Packed {
    std::vector<std::string> blocks;
};

Packed pack(Compression c) {
    auto const& data = diskMix();
    Packed p;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        gsl::span<char const> in(data.data() + b * kBlock, kBlock);
        // Allocated at the worst-case size, then cut to the length compressBlock returns.
        // BM_Decompress passes the string's size as the compressed length, so the cut must be
        // exact.
        std::string out(static_cast<std::size_t>(compressBound(in, c)), '\0');
        out.resize(static_cast<std::size_t>(compressBlock(in, gsl::make_span(out.data(), out.size()), c, 0)));
        p.blocks.push_back(std::move(out));
    }
    return p;
}

void BM_Compress(benchmark::State& state, Compression c) {
    auto const& data = diskMix();
    // One buffer serves all blocks. Its bound is taken from the first block and has to hold for
    // the others, which have the same length.
    std::string out(static_cast<std::size_t>(compressBound(gsl::span<char const>(data.data(), kBlock), c)), '\0');
    std::int64_t stored = 0;
    for (auto _ : state)
        for (std::size_t b = 0; b < kBlocks; ++b) {
            gsl::span<char const> in(data.data() + b * kBlock, kBlock);
            stored += compressBlock(in, gsl::make_span(out.data(), out.size()), c, static_cast<std::int64_t>(b));
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBlocks));
    // stored adds up over all passes, so the input is multiplied by the iterations as well. If
    // each 32 MiB pass shrinks to 16 MiB, the ratio is 2.0 however many passes ran.
    state.counters["ratio"] = static_cast<double>(state.iterations() * kBlock * kBlocks) / static_cast<double>(stored);
}

void BM_Decompress(benchmark::State& state, Compression c) {
    // Compression happens here, before the timed loop, so only decompression is measured.
    auto packed = pack(c);
    std::string out(kBlock, '\0');
    for (auto _ : state)
        for (std::size_t b = 0; b < kBlocks; ++b)
            decompressBlock(gsl::make_span(packed.blocks[b].data(), packed.blocks[b].size()),
                            gsl::make_span(out.data(), out.size()), c, static_cast<std::int64_t>(b));
    // Counts the decompressed bytes, not the packed ones.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBlocks));
}

// What the engine does to each block on its way in: compress, keep the smaller form, encrypt.
void BM_Lz4Aes256Gcm(benchmark::State& state) {
    auto s = makeSuite(enc::AES_256_GCM_V1);
    auto const& data = diskMix();
    std::string work(static_cast<std::size_t>(compressBound(gsl::span<char const>(data.data(), kBlock), cmp::COMPRESS_LZ4)),
                     '\0');
    for (auto _ : state)
        for (std::size_t b = 0; b < kBlocks; ++b) {
            gsl::span<char const> in(data.data() + b * kBlock, kBlock);
            auto n = static_cast<std::size_t>(
                compressBlock(in, gsl::make_span(work.data(), work.size()), cmp::COMPRESS_LZ4, static_cast<std::int64_t>(b)));
            // LZ4 makes random blocks slightly larger than 65536 bytes, so those go on in their
            // raw form; a tie also keeps the raw form. The copy comes from the untouched input,
            // since work holds the compressed attempt.
            if (n >= kBlock) {
                std::memcpy(work.data(), in.data(), kBlock);
                n = kBlock;
            }
            auto hash = s.suite->encryptBlock(s.key, b, gsl::as_writable_bytes(gsl::make_span(work.data(), n)));
            benchmark::DoNotOptimize(hash);
        }
    // Counts the input bytes, although the cipher handles only the n bytes left after compression.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBlocks));
}

// ---- the peers ----

int g_cpu = -1;

// Runs a peer on the same core as our figures; its output (stdout then stderr), or nothing.
std::optional<std::string> runPeer(std::string const& program, std::vector<std::string> args) {
    auto exe = zorv::bench::findProgram(program);
    if (!exe) {
        std::printf("peer %s: not installed, skipped\n", program.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    // g_cpu must already hold the pinned core, which main sets before anything else.
    auto elements = zorv::bench::onCore(g_cpu, *exe, args);
    auto result = zorv::detail::runCommandSeparately(std::move(elements));
    if (!result || result.value().exitCode != 0) {
        std::printf("peer %s: failed, skipped\n", program.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    // Both streams are joined so that the callers' patterns match whichever one the tool prints
    // its figures on.
    return result.value().out + result.value().err;
}

// `openssl speed -mr` prints "+F:n:name:bytes-per-second" for the one block size asked.
std::optional<double> opensslSpeed(bool decrypt) {
    std::vector<std::string> args = {"speed", "-mr", "-seconds", "3", "-bytes", "65536"};
    if (decrypt) args.push_back("-decrypt");
    args.insert(args.end(), {"-evp", "aes-256-gcm"});
    auto out = runPeer("openssl", args);
    if (!out) return std::nullopt;
    std::smatch m;
    static std::regex const line(R"(\+F:\d+:[^:]+:([0-9.]+))");
    if (!std::regex_search(*out, m, line)) return std::nullopt;
    // Bytes per second to MiB/s: 2097152000 becomes 2000.
    return std::stod(m[1]) / kMiB;
}

// `lz4 -b` and `zstd -b` end with "..., C MB/s, D MB/s" (MB = 10^6 bytes); the last one is final.
std::optional<std::pair<double, double>> codecSpeed(std::string const& program, std::string const& level,
                                                    std::filesystem::path const& file) {
    auto out = runPeer(program, {"-b" + level, "-B65536", file.string()});
    if (!out) return std::nullopt;
    static std::regex const speeds(R"(([0-9.]+) MB/s\s*,\s*([0-9.]+) MB/s)");
    std::optional<std::pair<double, double>> last;
    // Each match replaces the one before, so the final figures remain. 500 MB/s becomes 500 * 1e6
    // / 1048576, about 476.8 MiB/s. Output without a match leaves the result empty.
    for (std::sregex_iterator it(out->begin(), out->end(), speeds), end; it != end; ++it)
        last = std::make_pair(std::stod((*it)[1]) * 1e6 / kMiB, std::stod((*it)[2]) * 1e6 / kMiB);
    return last;
}

// `xxhsum -b3` (XXH64): "XXH64 : size -> N it/s (...)".
std::optional<double> xxhsumSpeed() {
    auto out = runPeer("xxhsum", {"-b3", "-B65536"});
    if (!out) return std::nullopt;
    static std::regex const line(R"(XXH64\s*:\s*(\d+)\s*->\s*([0-9.]+)\s*it/s)");
    std::optional<double> last;
    // Size times iterations gives bytes per second: 65536 bytes at 160000 it/s is 10000 MiB/s.
    for (std::sregex_iterator it(out->begin(), out->end(), line), end; it != end; ++it)
        last = std::stod((*it)[1]) * std::stod((*it)[2]) / kMiB;
    return last;
}

// Keeps each benchmark's throughput for the results file.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mibs;

    void ReportRuns(std::vector<Run> const& runs) override {
        // The base class still prints the usual console table.
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            auto found = run.counters.find("bytes_per_second");
            if (found == run.counters.end() || run.error_occurred) continue;
            // "name/min_time:1.000": the metric is the part before the first "/".
            auto name = run.benchmark_name();
            // A name without "/" is kept whole, as find then returns npos. Metric names must not
            // contain "/" themselves, or they would be cut short and not be found by main.
            mibs[name.substr(0, name.find('/'))] = found->second.value / kMiB;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    g_cpu = zorv::bench::pinToOneCore();

    struct Row {
        char const* benchmark;
        char const* metric;
    };
    // Keeps the registration order for the results, which the sorted map in Collector does not.
    // Rows hold bare pointers, so the names passed to add must outlive them, as string literals
    // do.
    std::vector<Row> rows;
    auto add = [&](char const* metric, auto fn, auto... args) {
        auto* b = benchmark::RegisterBenchmark(metric, fn, args...);
        // MinTime also adds the "/min_time:..." suffix that Collector strips from the name.
        b->Unit(benchmark::kMillisecond)->MinTime(1.0);
        rows.push_back({metric, metric});
    };
    add("aes256gcm-encrypt", BM_SuiteEncrypt, enc::AES_256_GCM_V1);
    add("aes256gcm-decrypt", BM_SuiteDecrypt, enc::AES_256_GCM_V1);
    add("aes256gmac-encrypt", BM_SuiteEncrypt, enc::AES_256_GMAC_V1);
    add("aes256gmac-decrypt", BM_SuiteDecrypt, enc::AES_256_GMAC_V1);
    add("xxhash-encrypt", BM_SuiteEncrypt, enc::XX_HASH_V1);
    add("xxhash-decrypt", BM_SuiteDecrypt, enc::XX_HASH_V1);
    add("lz4-compress", BM_Compress, cmp::COMPRESS_LZ4);
    add("lz4-decompress", BM_Decompress, cmp::COMPRESS_LZ4);
    add("zlib-compress", BM_Compress, cmp::COMPRESS_ZLIB);
    add("zlib-decompress", BM_Decompress, cmp::COMPRESS_ZLIB);
    add("zstd3-compress", BM_Compress, cmp::COMPRESS_ZSTD);
    add("zstd3-decompress", BM_Decompress, cmp::COMPRESS_ZSTD);
    add("lz4-aes256gcm", [](benchmark::State& s) { BM_Lz4Aes256Gcm(s); });

    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // The peers read the same data from a file.
    auto dir = std::filesystem::temp_directory_path() / ("zorv-bench-crypto-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "disk-mix.bin";
    {
        // The enclosing scope closes the stream, so the data is flushed before lz4 and zstd open
        // the file.
        std::ofstream out(file, std::ios::binary);
        out.write(diskMix().data(), static_cast<std::streamsize>(diskMix().size()));
    }

    // Keyed by the metric names given to add, which must match exactly. A metric with no entry,
    // such as the zlib ones, is recorded without a peer.
    std::map<std::string, zorv::bench::Peer> peers;
    if (auto v = opensslSpeed(false)) peers["aes256gcm-encrypt"] = {"openssl", *v};
    if (auto v = opensslSpeed(true)) peers["aes256gcm-decrypt"] = {"openssl", *v};
    if (auto v = codecSpeed("lz4", "1", file)) {
        peers["lz4-compress"] = {"lz4", v->first};
        peers["lz4-decompress"] = {"lz4", v->second};
    }
    if (auto v = codecSpeed("zstd", "3", file)) {
        peers["zstd3-compress"] = {"zstd", v->first};
        peers["zstd3-decompress"] = {"zstd", v->second};
    }
    // The one hashing figure stands beside both directions of the xxhash suite.
    if (auto v = xxhsumSpeed()) {
        peers["xxhash-encrypt"] = {"xxhsum", *v};
        peers["xxhash-decrypt"] = {"xxhsum", *v};
    }
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a failed cleanup does not
    // lose the results recorded below.
    std::filesystem::remove_all(dir, ec);

    for (auto const& row : rows) {
        auto found = collector.mibs.find(row.benchmark);
        // No figure exists for a benchmark that was filtered out on the command line or that
        // failed; it is left out rather than recorded as zero.
        if (found == collector.mibs.end()) continue;
        auto peer = peers.find(row.metric);
        zorv::bench::record("crypto", row.metric, found->second, "MiB/s",
                            peer == peers.end() ? std::nullopt : std::optional<zorv::bench::Peer>(peer->second));
    }
    return 0;
}
