// Local vector reads against fio on the same file, and warm block-cache hits from 8 threads
// against one. The test file lives beside the program, in the build tree, so that it sits on
// a real disk rather than a memory file system.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/command.h"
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

double mibPerSecond(int64_t bytes, Clock::duration elapsed) {
    return double(bytes) / double(MiB) / std::chrono::duration<double>(elapsed).count();
}

void dropCache(fs::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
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

double sequential(fs::path const& path) {
    dropCache(path);
    vfs::File file = vfs::open(path);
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
    dropCache(path);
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
                          std::optional<int64_t> ioSize) {
    fs::path program = "/usr/bin/fio";
    if (!fs::exists(program)) return std::nullopt;
    std::vector<zorv::detail::CommandElement> args{{program.string(), true},
                                                   {"--name=vfs", false},
                                                   {"--filename=" + path.string(), false},
                                                   {"--rw=" + rw, false},
                                                   {"--bs=" + bs, false},
                                                   {"--iodepth=" + std::to_string(depth), false},
                                                   {"--ioengine=libaio", false},
                                                   {"--direct=0", false},
                                                   {"--invalidate=1", false},
                                                   {"--size=" + std::to_string(FileSize), false},
                                                   {"--output-format=json", false}};
    if (ioSize) args.push_back({"--io_size=" + std::to_string(*ioSize), false});
    dropCache(path);
    auto result = zorv::detail::runCommandSeparately(args);
    if (!result || result->exitCode != 0) {
        std::fprintf(stderr, "fio failed; running without its figure\n");
        return std::nullopt;
    }
    try {
        auto json = nlohmann::json::parse(result->out);
        return json["jobs"][0]["read"]["bw_bytes"].get<double>() / double(MiB);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "unreadable fio output: %s\n", e.what());
        return std::nullopt;
    }
}

void record(std::string const& metric, double value, std::optional<double> peer) {
    if (peer) {
        zorv::bench::record("vfs", metric, value, "MiB/s", zorv::bench::Peer{"fio", *peer});
    } else {
        zorv::bench::record("vfs", metric, value, "MiB/s");
    }
}

double cacheHits(vfs::File const& cached, int threads) {
    constexpr int64_t Reads = 200000;
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<char> buffer(RandBlock);
            std::mt19937_64 random(uint64_t(t) + 1);
            std::uniform_int_distribution<int64_t> block(0, CacheSet / RandBlock - 1);
            for (int64_t i = 0; i < Reads / threads; ++i) {
                cached.read(block(random) * RandBlock, vfs::ReadSpan(buffer.data(), buffer.size()));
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

        double seq = sequential(path);
        record("seqread-1m", seq, fio(path, "read", "1m", SeqRanges, std::nullopt));

        double rand = randomReads(path);
        record("randread-64k", rand, fio(path, "randread", "64k", RandRanges, RandomBytes));

        vfs::File cached = vfs::cache::lru::open(vfs::open(path));
        std::vector<char> warm(MiB);
        for (int64_t offset = 0; offset < CacheSet; offset += MiB) cached.read(offset, vfs::ReadSpan(warm.data(), warm.size()));
        double one = cacheHits(cached, 1);
        double eight = cacheHits(cached, 8);
        zorv::bench::record("vfs", "cache-8threads", eight, "MiB/s", zorv::bench::Peer{"1 thread", one});
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vfs bench failed: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
