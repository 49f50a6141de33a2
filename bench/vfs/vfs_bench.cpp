// Local vector reads against fio on the same file, and warm block-cache hits from 8 threads
// against one. The test file lives beside the program, in the build tree, so that it sits on
// a real disk rather than a memory file system. The disk and the processors are shared, so
// every figure is the median of several passes, taken in turns with its peer, with the page
// cache dropped before each pass. fio declares its access pattern to the kernel unless told
// not to, so it runs both ways, each beside the matching figure of ours. Plain copies from 8
// threads against one show how far the machine lets the cache hits scale at the time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "diskcache.h"
#include "common/fio.h"
#include "results.h"
#include "vfs/cache.h"
#include "vfs/local.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t MiB = 1 << 20;
constexpr int64_t FileSize = 1024 * MiB;
constexpr int64_t RandomBytes = 256 * MiB;
constexpr int SeqRanges = 8;     // 8 x 1 MiB per vector call
constexpr int RandRanges = 32;   // 32 x 64 KiB per vector call
constexpr int64_t RandBlock = 64 * 1024;
constexpr int64_t CacheSet = 256 * MiB;
constexpr int Passes = 9;

double mibPerSecond(int64_t bytes, Clock::duration elapsed) {
    return double(bytes) / double(MiB) / std::chrono::duration<double>(elapsed).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians of a few measurements taken in turns; a measurement with no figure (fio
// missing or failing) leaves its median empty.
std::vector<std::optional<double>> inTurns(std::vector<std::function<std::optional<double>()>> const& runs) {
    std::vector<std::vector<double>> values(runs.size());
    for (int pass = 0; pass < Passes; ++pass) {
        for (size_t i = 0; i < runs.size(); ++i) {
            if (auto v = runs[i]()) values[i].push_back(*v);
        }
    }
    std::vector<std::optional<double>> result;
    for (auto& v : values) result.push_back(v.empty() ? std::nullopt : std::optional<double>(median(v)));
    return result;
}

void makeFile(fs::path const& path) {
    vfs::File file = vfs::local::open(path, static_cast<vfs::Flags>(15));
    std::vector<char> chunk(MiB);
    std::mt19937_64 random(42);
    for (int64_t offset = 0; offset < FileSize; offset += MiB) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            uint64_t v = random();
            std::memcpy(chunk.data() + i, &v, 8);
        }
        file.write(offset, vfs::WriteSpan(chunk.data(), chunk.size()));
    }
    file.sync(vfs::Sync::Data);
}

double sequential(fs::path const& path, bool hint) {
    zorv::bench::dropCache(path.parent_path());
    vfs::File file = vfs::local::open(path, hint ? vfs::Read | vfs::Sequential : vfs::Read);
    std::vector<char> buffer(SeqRanges * MiB);
    auto start = Clock::now();
    int64_t total = 0;
    for (int64_t offset = 0; offset < FileSize; offset += SeqRanges * MiB) {
        vfs::ReadRequests requests;
        for (int i = 0; i < SeqRanges; ++i) {
            requests.emplace_back(offset + i * MiB, vfs::ReadSpan(buffer.data() + i * MiB, MiB));
        }
        total += file.read(requests);
    }
    return mibPerSecond(total, Clock::now() - start);
}

double randomReads(fs::path const& path) {
    zorv::bench::dropCache(path.parent_path());
    vfs::File file = vfs::open(path);
    std::vector<char> buffer(RandRanges * RandBlock);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> block(0, FileSize / RandBlock - 1);
    auto start = Clock::now();
    int64_t total = 0;
    while (total < RandomBytes) {
        vfs::ReadRequests requests;
        for (int i = 0; i < RandRanges; ++i) {
            requests.emplace_back(block(random) * RandBlock, vfs::ReadSpan(buffer.data() + i * RandBlock, RandBlock));
        }
        total += file.read(requests);
    }
    return mibPerSecond(total, Clock::now() - start);
}

// fio's read bandwidth in MiB/s, or nothing when fio is not installed or fails.
std::optional<double> fio(fs::path const& path, std::string const& rw, std::string const& bs, int depth,
                          std::optional<int64_t> ioSize, bool hint) {
    if (!zorv::bench::fioInstalled()) return std::nullopt;
    auto job = zorv::bench::FioJob("vfs", rw, bs, FileSize)
                   .onFile(path)
                   .engine("libaio")
                   .with("--iodepth=" + std::to_string(depth))
                   .with("--direct=0")
                   .with("--invalidate=1");
    if (ioSize) job.with("--io_size=" + std::to_string(*ioSize));
    if (!hint) job.with("--fadvise_hint=0");
    zorv::bench::dropCache(path.parent_path());
    return zorv::bench::runFio(job);
}

void record(std::string const& metric, double value, std::optional<double> peer, std::string const& name) {
    if (peer) {
        zorv::bench::record("vfs", metric, value, "MiB/s", zorv::bench::Peer{name, *peer});
    } else {
        zorv::bench::record("vfs", metric, value, "MiB/s");
    }
}

// Warm hits of 64 KiB blocks from a few threads; without a cache, the same copies straight
// from memory of the cache's size, which is as far as hits can scale on this machine.
double cacheHits(vfs::File const* cached, int threads) {
    constexpr int64_t Reads = 200000;
    std::vector<char> memory;
    if (!cached) memory.assign(CacheSet, 1);
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<char> buffer(RandBlock);
            std::mt19937_64 random(uint64_t(t) + 1);
            std::uniform_int_distribution<int64_t> block(0, CacheSet / RandBlock - 1);
            for (int64_t i = 0; i < Reads / threads; ++i) {
                int64_t offset = block(random) * RandBlock;
                if (cached) {
                    cached->read(offset, vfs::ReadSpan(buffer.data(), buffer.size()));
                } else {
                    std::memcpy(buffer.data(), memory.data() + offset, buffer.size());
                    asm volatile("" : : "r"(buffer.data()) : "memory");
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    return mibPerSecond(Reads / threads * threads * RandBlock, Clock::now() - start);
}

}  // namespace

int main() {
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "vfs-bench-data";
    fs::create_directories(dir);
    fs::path path = dir / "file.bin";
    try {
        makeFile(path);

        // Sequential reads with the access hint beside fio's default, which gives the same
        // hint, and without it beside fio told to give none.
        auto seq = inTurns({[&] { return std::optional<double>(sequential(path, true)); },
                            [&] { return fio(path, "read", "1m", SeqRanges, std::nullopt, true); },
                            [&] { return std::optional<double>(sequential(path, false)); },
                            [&] { return fio(path, "read", "1m", SeqRanges, std::nullopt, false); }});
        record("seqread-1m", *seq[0], seq[1], "fio");
        record("seqread-1m-nohint", *seq[2], seq[3], "fio --fadvise_hint=0");

        // Random reads give no hint of ours; fio's default declares random access.
        auto rand = inTurns({[&] { return std::optional<double>(randomReads(path)); },
                             [&] { return fio(path, "randread", "64k", RandRanges, RandomBytes, true); },
                             [&] { return fio(path, "randread", "64k", RandRanges, RandomBytes, false); }});
        record("randread-64k", *rand[0], rand[1], "fio");
        record("randread-64k-nohint", *rand[0], rand[2], "fio --fadvise_hint=0");

        vfs::File cached = vfs::cache::lru::open(vfs::open(path));
        std::vector<char> warm(MiB);
        for (int64_t offset = 0; offset < CacheSet; offset += MiB) cached.read(offset, vfs::ReadSpan(warm.data(), warm.size()));
        auto hits = inTurns({[&] { return std::optional<double>(cacheHits(&cached, 1)); },
                             [&] { return std::optional<double>(cacheHits(&cached, 8)); },
                             [&] { return std::optional<double>(cacheHits(nullptr, 1)); },
                             [&] { return std::optional<double>(cacheHits(nullptr, 8)); }});
        zorv::bench::record("vfs", "cache-8threads", *hits[1], "MiB/s", zorv::bench::Peer{"1 thread", *hits[0]});
        zorv::bench::record("vfs", "memcpy-8threads", *hits[3], "MiB/s", zorv::bench::Peer{"1 thread", *hits[2]});
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vfs bench failed: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
