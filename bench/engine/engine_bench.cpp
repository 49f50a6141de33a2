// Whole-program figures of the storage engine on a disk-like image (40% random, 30% zero and 30%
// text blocks of 64 KiB), on both repository layouts of format 3 (LZ4, AES-256-GCM): the object
// store of cloud nodes (the Cloud preset) and the block store of local storage nodes (the Primary
// preset). For each: writing the image into a fresh repository, reading it back and writing four
// images at once, with the peak resident memory while one image is written; the object store
// also writes a 5% incremental on top and consolidates that chain. Beside them, on the same data:
// the LZ4 + AES-256-GCM block pipeline alone on one core, fio's four-job sequential write with
// an fsync per 4 MiB, and restic backing the image up as a file (encrypted repository,
// --compression auto) and reading it back with `restic dump > /dev/null`: the engine's read
// takes the image into memory and drops it, so its peer reads and drops it too. Each figure is
// the median of several passes.
//
// Everything lives in a fresh directory beside the program, in the build tree, so that it sits on
// a real disk; it is removed afterwards. ZORV_BENCH_ENGINE_GIB sets the image size in GiB
// (default 4; fractions allowed for a quick run), ZORV_BENCH_ENGINE_PASSES the passes (default 3).
// For comparing builds, ZORV_BENCH_ENGINE_LAYOUTS picks "objects" or "blocks" alone and
// ZORV_BENCH_ENGINE_PEERS=0 leaves out the pipeline, fio and restic; such a partial run prints
// its figures and records none.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gsl/span>

#include "common/crypto/ciphersuite.h"
#include "common/crypto/compression.h"
#include "common/crypto/storageencryption.h"
#include "common/fio.h"
#include "common/outsideprogram.h"
#include "os/command.h"
#include "common/diskimage.h"
#include "common/scratchdir.h"
#include "diskcache.h"
#include "results.h"
#include "storage/backend/backend.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"
#include "vfs/local.h"

using zorv::bench::dropCache;

namespace {

namespace fs = std::filesystem;
namespace se = zorv::proto::storageencryption;
using Clock = std::chrono::steady_clock;
using zorv::UUID;
using zorv::storage::Backend;
using zorv::storage::Image;
using zorv::storage::Presets;
using namespace zorv::bench::disk;

// The incremental rewrites runs of this many bytes, one run in twenty.
constexpr std::int64_t RunSize = 4 * BlockSize;
constexpr int ChangedOneIn = 20;
constexpr int ParallelImages = 4;
constexpr std::uint64_t IncrementalSeed = 2;
constexpr std::uint64_t ParallelSeed = 100;

// Whether the incremental rewrote the run at this offset.
bool changedRun(std::int64_t offset) {
    return mix(IncrementalSeed << 32 ^ static_cast<std::uint64_t>(offset / RunSize)) % ChangedOneIn == 0;
}

// The image as it reads after the incremental: rewritten runs from the incremental's content.
void fillIncremental(Content const& content, std::int64_t offset, gsl::span<char> out) {
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(out.size()); at += RunSize) {
        std::int64_t n = std::min<std::int64_t>(RunSize, static_cast<std::int64_t>(out.size()) - at);
        content.fill(changedRun(offset + at) ? IncrementalSeed : BaseSeed, offset + at, out.subspan(at, n));
    }
}

// The rewritten runs, adjacent runs joined up to ChunkSize.
std::vector<Range> incrementalRanges(std::int64_t size) {
    std::vector<Range> ranges;
    for (std::int64_t offset = 0; offset < size; offset += RunSize) {
        if (!changedRun(offset)) continue;
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset &&
            ranges.back().length + RunSize <= ChunkSize) {
            ranges.back().length += RunSize;
        } else {
            ranges.push_back({offset, RunSize});
        }
    }
    return ranges;
}


// The engine's block encoding alone on this thread: zero check, LZ4 when it shortens the block,
// AES-256-GCM in place. Making the data is not timed.
double pipeline(Content const& content, std::int64_t size) {
    auto suite = zorv::encryption::CipherSuite::createCipherSuite(se::AES_256_GCM_V1, BlockSize);
    auto key = must(suite->generateImageKey(), "image key");
    auto const lz4 = zorv::proto::storageencoding::COMPRESS_LZ4;
    std::string chunk(ChunkSize, '\0');
    std::string packed(static_cast<std::size_t>(compressBound(gsl::span<char const>(chunk.data(), BlockSize), lz4)),
                       '\0');
    Clock::duration busy{};
    std::int64_t stored = 0;
    for (std::int64_t offset = 0; offset < size; offset += ChunkSize) {
        content.fill(BaseSeed, offset, chunk);
        auto start = Clock::now();
        for (std::int64_t at = 0; at < ChunkSize; at += BlockSize) {
            char* block = chunk.data() + at;
            std::int64_t index = (offset + at) / BlockSize;
            bool zero = true;
            for (std::int64_t i = 0; i < BlockSize && zero; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, block + i, 8);
                zero = word == 0;
            }
            if (zero) continue;
            gsl::span<char const> input(block, BlockSize);
            auto n = compressBlock(input, packed, lz4, index);
            char* data = n < BlockSize ? packed.data() : block;
            std::int64_t length = n < BlockSize ? n : BlockSize;
            must(suite->encryptBlock(key, static_cast<std::uint64_t>(index),
                                     gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(data), length)),
                 "encrypt block");
            stored += length;
        }
        busy += Clock::now() - start;
    }
    std::printf("pipeline: %.2f s, stored %.1f%% of the image\n", seconds(busy), 100.0 * double(stored) / double(size));
    return mibPerSecond(size, seconds(busy));
}

struct ResticFigures {
    double backup = 0;
    // `restic dump` of the file into /dev/null.
    double dump = 0;
};

bool runRestic(std::vector<std::string> const& args, char const* what) {
    std::vector<zorv::detail::CommandElement> elements{{"/usr/bin/restic", true}};
    for (auto const& arg : args) elements.push_back({arg, false});
    auto result = zorv::detail::runCommandSeparately(elements);
    if (!result) {
        std::fprintf(stderr, "restic %s could not run: %s\n", what, result.error().what());
        return false;
    }
    if (result->exitCode != 0) {
        std::fprintf(stderr, "restic %s failed (exit %d): %s\n", what, result->exitCode, result->err.c_str());
        return false;
    }
    return true;
}

// Backs the image up as a file with restic and dumps it into /dev/null; nullopt when restic is
// missing or fails. The file is on disk and synced before the backup; the repository is dropped
// from the page cache before the dump, as the engine's is before its read.
std::optional<ResticFigures> restic(fs::path const& dir, Content const& content, std::int64_t size) {
    if (!fs::exists("/usr/bin/restic")) {
        std::fprintf(stderr, "restic is not installed; running without its figures\n");
        return std::nullopt;
    }
    fs::create_directories(dir);
    fs::path const file = dir / "image.raw";
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + file.string());
        Feeder feeder(content, BaseSeed, wholeImage(size));
        while (auto chunk = feeder.next()) {
            std::size_t done = 0;
            while (done < chunk->data.size()) {
                auto n = ::write(fd, chunk->data.data() + done, chunk->data.size() - done);
                if (n <= 0) {
                    ::close(fd);
                    throw std::runtime_error("cannot write " + file.string());
                }
                done += static_cast<std::size_t>(n);
            }
            feeder.done(std::move(chunk));
        }
        ::fsync(fd);
        ::close(fd);
    }
    std::string const repo = (dir / "repo").string();
    std::string const cache = (dir / "cache").string();
    ::setenv("RESTIC_PASSWORD", "engine-bench", 1);
    std::vector<std::string> const common{"-r", repo, "--cache-dir", cache, "-q"};
    auto with = [&common](std::vector<std::string> args) {
        args.insert(args.begin(), common.begin(), common.end());
        return args;
    };
    std::optional<ResticFigures> figures;
    if (runRestic(with({"init", "--repository-version", "2"}), "init")) {
        auto start = Clock::now();
        bool backedUp = runRestic(with({"--compression", "auto", "backup", file.string()}), "backup");
        double backup = seconds(Clock::now() - start);
        if (backedUp) {
            dropCache(repo);
            // Its standard output goes to /dev/null straight, never through a pipe to here.
            std::vector<std::string> args{"/usr/bin/restic"};
            for (auto const& arg : with({"dump", "latest", file.string()})) args.push_back(arg);
            start = Clock::now();
            bool dumped = true;
            try {
                zorv::bench::runRedirected(args, "/dev/null", "/dev/null", dir / "dump.log");
            } catch (std::exception const& e) {
                std::fprintf(stderr, "restic dump failed: %s\n", e.what());
                dumped = false;
            }
            double dump = seconds(Clock::now() - start);
            if (dumped) {
                std::printf("restic: backup %.2f s, dump > /dev/null %.2f s\n", backup, dump);
                figures = ResticFigures{mibPerSecond(size, backup), mibPerSecond(size, dump)};
            }
        }
    }
    ::unsetenv("RESTIC_PASSWORD");
    fs::remove_all(dir);
    return figures;
}

void goal(char const* what, double ratio, double wanted) {
    std::printf("%-44s %6.2fx  (goal >= %.2fx: %s)\n", what, ratio, wanted, ratio >= wanted ? "met" : "MISSED");
}

std::int64_t imageBytes() {
    double gib = 4;
    if (char const* text = std::getenv("ZORV_BENCH_ENGINE_GIB"); text && *text) gib = std::atof(text);
    auto bytes = static_cast<std::int64_t>(gib * double(GiB)) / ChunkSize * ChunkSize;
    return std::max(bytes, ChunkSize);
}

// Every figure is the median of this many passes (ZORV_BENCH_ENGINE_PASSES, default 3).
int passCount() {
    int passes = 3;
    if (char const* text = std::getenv("ZORV_BENCH_ENGINE_PASSES"); text && *text) passes = std::atoi(text);
    return std::max(passes, 1);
}

// Whether the layout of this name runs (ZORV_BENCH_ENGINE_LAYOUTS, default both).
bool layoutWanted(char const* name) {
    char const* text = std::getenv("ZORV_BENCH_ENGINE_LAYOUTS");
    return !text || !*text || std::string(text) == "both" || std::string(text) == name;
}

bool peersWanted() {
    char const* text = std::getenv("ZORV_BENCH_ENGINE_PEERS");
    return !text || std::string(text) != "0";
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One pass over one repository layout, in MiB/s (peak in MiB).
struct LayoutPass {
    double write = 0;
    double read = 0;
    double parallel = 0;
    double peakMiB = 0;
    double incremental = 0;
    double consolidate = 0;
};

// Writes the image into a fresh repository of the preset, reads it back and writes four images
// at once; the object store also writes the incremental and consolidates the chain.
LayoutPass layoutPass(fs::path const& repo, Content const& content, std::int64_t size, Presets preset,
                      bool chains) {
    LayoutPass pass;
    fs::create_directories(repo);
    auto backend = std::make_unique<Backend>([] { return 16; }, vfs::local::filesystem(), repo, "");
    zorv::encryption::AtRestCredentials credentials;
    credentials.password = zorv::secure_string("engine-bench");
    must(backend->provision(UUID::random(), credentials, se::AES_256_GCM_V1, preset), "provision");
    must(backend->setCompression(zorv::proto::storageencoding::COMPRESS_LZ4), "compression");

    // One image, with the peak memory while it is written.
    UUID const baseId = UUID::random();
    PeakMemory peak;
    auto start = Clock::now();
    auto base = writeImage(*backend, content, BaseSeed, wholeImage(size), imageMessage(baseId, size));
    double const unsyncedSeconds = seconds(Clock::now() - start);
    ::sync();
    double const writeSeconds = seconds(Clock::now() - start);
    pass.peakMiB = peak.stop();
    UUID const basePoint = recoveryPoint(*backend, baseId);
    std::printf("  write: %.2f s (%.2f s before the final sync), object size %lld, peak %.0f MiB\n", writeSeconds,
                unsyncedSeconds, static_cast<long long>(base->objectSize()), pass.peakMiB);
    pass.write = mibPerSecond(size, writeSeconds);

    dropCache(repo);
    double const readSeconds = readImage(*backend, base, size, [&content](std::int64_t offset, gsl::span<char> out) {
        content.fill(BaseSeed, offset, out);
    });
    std::printf("  read: %.2f s\n", readSeconds);
    pass.read = mibPerSecond(size, readSeconds);

    if (chains) {
        // The incremental: one 256 KiB run in twenty rewritten, as a child of the image.
        UUID const incrementalId = UUID::random();
        auto ranges = incrementalRanges(size);
        std::int64_t changed = 0;
        for (auto const& range : ranges) changed += range.length;
        start = Clock::now();
        auto incremental =
            writeImage(*backend, content, IncrementalSeed, ranges, imageMessage(incrementalId, size, baseId));
        ::sync();
        double const incrementalSeconds = seconds(Clock::now() - start);
        recoveryPoint(*backend, incrementalId);
        std::printf("  incremental: %.2f s for %.1f MiB (%.2f%% of the image)\n", incrementalSeconds,
                    double(changed) / double(MiB), 100.0 * double(changed) / double(size));
        pass.incremental = mibPerSecond(changed, incrementalSeconds);
        auto expectIncremental = [&content](std::int64_t offset, gsl::span<char> out) {
            fillIncremental(content, offset, out);
        };
        checkImage(*backend, incremental, size, expectIncremental, 16);

        // The base's point expires, which leaves the base to be folded into the incremental
        // (the Backend's consolidation manager is not started, so only this call does it). The
        // rate is of the image's size; the pruning that deletes the base is part of it.
        must(backend->deleteRecoveryPoint(basePoint), "delete recovery point");
        base.reset();
        start = Clock::now();
        must(backend->consolidate(incrementalId, UUID::null), "consolidate");
        ::sync();
        double const consolidateSeconds = seconds(Clock::now() - start);
        incremental = must(backend->image(incrementalId), "consolidated image");
        if (incremental->parentId() != UUID::null) throw std::runtime_error("the consolidated image still has a parent");
        checkImage(*backend, incremental, size, expectIncremental, 16);
        std::printf("  consolidate: %.2f s\n", consolidateSeconds);
        pass.consolidate = mibPerSecond(size, consolidateSeconds);
    }
    base.reset();

    // Four images at once, one writer thread each.
    std::vector<std::shared_ptr<Image>> images(ParallelImages);
    std::vector<std::string> failures(ParallelImages);
    start = Clock::now();
    {
        std::vector<std::thread> writers;
        for (int i = 0; i < ParallelImages; ++i) {
            writers.emplace_back([&, i] {
                try {
                    images[i] = writeImage(*backend, content, ParallelSeed + i, wholeImage(size),
                                           imageMessage(UUID::random(), size));
                } catch (std::exception const& e) {
                    failures[i] = e.what();
                }
            });
        }
        for (auto& writer : writers) writer.join();
    }
    double const parallelUnsynced = seconds(Clock::now() - start);
    ::sync();
    double const parallelSeconds = seconds(Clock::now() - start);
    for (auto const& failure : failures) {
        if (!failure.empty()) throw std::runtime_error("parallel write: " + failure);
    }
    std::printf("  parallel-4: %.2f s (%.2f s before the final sync)\n", parallelSeconds, parallelUnsynced);
    pass.parallel = mibPerSecond(size * ParallelImages, parallelSeconds);
    images.clear();
    backend->stop();
    backend.reset();
    fs::remove_all(repo);
    return pass;
}

// The medians of several passes of one layout.
LayoutPass layout(fs::path const& repo, Content const& content, std::int64_t size, Presets preset, bool chains,
                  int passes, char const* name) {
    std::vector<LayoutPass> all;
    for (int i = 0; i < passes; ++i) {
        std::printf("%s, pass %d of %d\n", name, i + 1, passes);
        all.push_back(layoutPass(repo, content, size, preset, chains));
    }
    auto of = [&all](double LayoutPass::*field) {
        std::vector<double> values;
        for (auto const& pass : all) values.push_back(pass.*field);
        return median(values);
    };
    LayoutPass result;
    result.write = of(&LayoutPass::write);
    result.read = of(&LayoutPass::read);
    result.parallel = of(&LayoutPass::parallel);
    result.incremental = of(&LayoutPass::incremental);
    result.consolidate = of(&LayoutPass::consolidate);
    // Memory is a bound, not a rate: the worst pass counts.
    for (auto const& pass : all) result.peakMiB = std::max(result.peakMiB, pass.peakMiB);
    return result;
}

// fio's four-job sequential write of one image's size per job, with an fsync after every 4 MiB
// write, on the file system of the repositories: what the disk gives four synced writers. The
// aggregate bandwidth in MiB/s, or nullopt without fio.
std::optional<double> fioFourJobs(fs::path const& dir, std::int64_t size) {
    if (!zorv::bench::fioInstalled()) {
        std::fprintf(stderr, "fio is not installed; running without its figures\n");
        return std::nullopt;
    }
    fs::create_directories(dir);
    auto const rate = zorv::bench::runFio(zorv::bench::FioJob("four", "write", std::to_string(ChunkSize), size)
                                               .inDirectory(dir)
                                               .with("--fsync=1")
                                               .with("--numjobs=" + std::to_string(ParallelImages))
                                               .with("--group_reporting"));
    fs::remove_all(dir);
    return rate;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int run(fs::path const& root) {
    std::int64_t const size = imageBytes();
    int const passes = passCount();
    std::printf("image: %.3f GiB, 64 KiB blocks, 4 MiB writes, median of %d passes, %u cores, load %s\n",
                double(size) / double(GiB), passes, std::thread::hardware_concurrency(), loadAverage().c_str());
    Content const content;

    // Cloud nodes write the object store, local storage nodes the block store.
    bool const withObjects = layoutWanted("objects");
    bool const withBlocks = layoutWanted("blocks");
    // The peers, and the results file, come with whole runs only.
    bool const peerRuns = peersWanted() && withObjects && withBlocks;
    double const pipelineRate = peerRuns ? pipeline(content, size) : 0;

    LayoutPass const objects =
        withObjects ? layout(root / "objects", content, size, Presets::Cloud, true, passes, "object store")
                    : LayoutPass{};
    LayoutPass const blocks =
        withBlocks ? layout(root / "blocks", content, size, Presets::Primary, false, passes, "block store")
                   : LayoutPass{};
    if (!peerRuns) {
        if (withObjects) {
            std::printf("object store: write %.1f, read %.1f, parallel-4 %.1f MiB/s (%.2fx one image), peak %.0f MiB\n",
                        objects.write, objects.read, objects.parallel, objects.parallel / objects.write,
                        objects.peakMiB);
        }
        if (withBlocks) {
            std::printf("block store: write %.1f, read %.1f, parallel-4 %.1f MiB/s (%.2fx one image), peak %.0f MiB\n",
                        blocks.write, blocks.read, blocks.parallel, blocks.parallel / blocks.write, blocks.peakMiB);
        }
        std::printf("load at the end: %s\n", loadAverage().c_str());
        return 0;
    }

    std::vector<double> fioRuns;
    for (int i = 0; i < passes; ++i) {
        if (auto rate = fioFourJobs(root / "fio", size)) fioRuns.push_back(*rate);
    }
    std::optional<double> const fio4 = fioRuns.empty() ? std::nullopt : std::optional<double>(median(fioRuns));

    std::vector<double> backups, dumps;
    for (int i = 0; i < passes; ++i) {
        auto peers = restic(root / "restic", content, size);
        if (!peers) break;
        backups.push_back(peers->backup);
        dumps.push_back(peers->dump);
    }
    std::optional<ResticFigures> peers;
    if (!backups.empty()) peers = ResticFigures{median(backups), median(dumps)};
    std::printf("load at the end: %s\n", loadAverage().c_str());

    namespace b = zorv::bench;
    // The engine called directly: diagnostic rows, beside restic's own commands.
    auto withRestic = [&](char const* metric, double value, double ResticFigures::*peer) {
        if (peers) {
            char const* command = peer == &ResticFigures::backup ? "restic backup FILE" : "restic dump > /dev/null";
            b::record("engine", metric, value, "MiB/s", b::Peer{"restic", (*peers).*peer, command});
        } else {
            b::record("engine", metric, value, "MiB/s");
        }
    };
    withRestic("write", objects.write, &ResticFigures::backup);
    withRestic("read", objects.read, &ResticFigures::dump);
    b::record("engine", "incremental", objects.incremental, "MiB/s");
    b::record("engine", "consolidate", objects.consolidate, "MiB/s");
    b::record("engine", "parallel-4", objects.parallel, "MiB/s", b::Peer{"write", objects.write});
    withRestic("write-block", blocks.write, &ResticFigures::backup);
    withRestic("read-block", blocks.read, &ResticFigures::dump);
    b::record("engine", "parallel-4-block", blocks.parallel, "MiB/s", b::Peer{"write-block", blocks.write});
    if (fio4) b::record("engine", "fio-4-jobs", *fio4, "MiB/s");
    b::record("engine", "pipeline", pipelineRate, "MiB/s");
    b::record("engine", "peak-rss-mib", objects.peakMiB, "MiB");
    b::record("engine", "peak-rss-mib-block", blocks.peakMiB, "MiB");

    if (peers) {
        goal("write / restic backup", objects.write / peers->backup, 2.5);
        goal("read / restic dump > /dev/null", objects.read / peers->dump, 5);
        goal("write-block / restic backup", blocks.write / peers->backup, 2.5);
        goal("read-block / restic dump > /dev/null", blocks.read / peers->dump, 5);
    }
    goal("write / pipeline alone", objects.write / pipelineRate, 0.7);
    goal("parallel-4 / one image", objects.parallel / objects.write, 1);
    // The block store's four writers are held to whichever the disk allows.
    double const scaling = blocks.parallel / blocks.write;
    if (fio4) {
        double const ofFio = blocks.parallel / *fio4;
        bool const met = scaling >= 2.5 || ofFio >= 0.8;
        std::printf("%-44s %6.2fx  (goal >= 2.50x, or >= 0.80x of fio four jobs: %s)\n",
                    "parallel-4-block / one image", scaling, met ? "met" : "MISSED");
        std::printf("%-44s %6.2fx\n", "parallel-4-block / fio four jobs", ofFio);
    } else {
        goal("parallel-4-block / one image", scaling, 2.5);
    }
    double const peakMiB = std::max(objects.peakMiB, blocks.peakMiB);
    std::printf("%-44s %6.0f MiB (goal < 256 MiB: %s)\n", "peak memory while writing", peakMiB,
                peakMiB < 256 ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int, char** argv) {
    int const status = zorv::bench::runInDataDir(argv[0], "engine", run);
    ::unsetenv("RESTIC_PASSWORD");
    return status;
}
