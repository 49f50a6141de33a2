// Reading a QCOW2 image into a raw file through vfs::qcow, beside qemu-img converting the same
// image to raw into the same directory and fio reading the image file sequentially (the
// limit). The image is a 2 GiB disk-like raw file (40% random, 30% zero and 30% text blocks
// of 64 KiB) converted by qemu-img with 64 KiB clusters. Every timed pass starts from a
// dropped page cache; each figure is the median of a few passes, in MiB/s of image file read.
// The row "qcow-read-only" is the same reading without writing the raw file, beside fio.
//
// Everything lives in a fresh directory beside the program, in the build tree, so that it sits
// on a real disk; it is removed afterwards. ZORV_BENCH_TARGETS_GIB sets the disk size in GiB
// (default 2; fractions allowed for a quick run).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/scratchdir.h"
#include "diskcache.h"
#include "common/fio.h"
#include "os/command.h"
#include "results.h"
#include "vfs/qcow/qcow.h"

using zorv::bench::dropCache;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t MiB = 1 << 20;
constexpr int64_t GiB = MiB << 10;
constexpr int64_t BlockSize = 64 << 10;
// Reads of 1 MiB, 16 in flight: the request size and queue depth of the fio run beside it.
constexpr int64_t ChunkSize = MiB;
constexpr int InFlight = 16;
constexpr int Passes = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// One 64 KiB block of disk-like content, a function of its number: random (never repeating),
// zero (left unallocated by the conversion) or text (words from a fixed list, stamped with the
// block number).
void block(int64_t index, char* out) {
    uint64_t h = mix(static_cast<uint64_t>(index));
    switch (h % 10) {
    case 0: case 1: case 2: case 3: {
        uint64_t x = h | 1;
        for (int64_t i = 0; i < BlockSize; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(out + i, &x, 8);
        }
        break;
    }
    case 4: case 5: case 6:
        std::memset(out, 0, BlockSize);
        break;
    default: {
        static char const* const words[] = {"the", "data", "of", "a", "disk", "block", "file", "system",
                                            "and", "to", "in", "is", "that", "for", "image", "backup"};
        int64_t at = 0;
        uint64_t x = h;
        while (at < BlockSize) {
            x = mix(x);
            char const* w = words[x % 16];
            size_t n = std::min<size_t>(std::strlen(w), static_cast<size_t>(BlockSize - at));
            std::memcpy(out + at, w, n);
            at += static_cast<int64_t>(n);
            if (at < BlockSize) out[at++] = (x >> 8) % 13 == 0 ? '\n' : ' ';
        }
        std::snprintf(out, 24, "#%020lld", static_cast<long long>(index));
        break;
    }
    }
}

void writeSource(fs::path const& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::vector<char> chunk(ChunkSize);
    for (int64_t offset = 0; offset < size; offset += ChunkSize) {
        for (int64_t at = 0; at < ChunkSize; at += BlockSize) block((offset + at) / BlockSize, chunk.data() + at);
        if (::pwrite(fd, chunk.data(), chunk.size(), offset) != static_cast<ssize_t>(chunk.size()))
            throw std::runtime_error("short write of " + path.string());
    }
    ::fdatasync(fd);
    ::close(fd);
}

bool run(std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements{{args.front(), true}};
    for (size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
    auto result = zorv::detail::runCommandSeparately(elements);
    if (!result || result->exitCode != 0) {
        std::fprintf(stderr, "%s failed: %s\n", args.front().c_str(),
                     result ? result->err.c_str() : result.error().what());
        return false;
    }
    return true;
}

// The image's allocated extents read through vfs::qcow and written at their offsets into a
// fresh raw file of the disk's size, many chunks in flight as a converter keeps them (qemu-img
// keeps 8 requests of up to 2 MiB). Like qemu-img's conversion, it leaves the written data to the page cache;
// the next pass's cache drop writes it out, untimed. Without out, the chunks are only read:
// buffered writes to one file serialise on its inode lock and can set the pace of the whole
// pass, and the read alone shows how much of it is the reader's.
double ours(fs::path const& image, std::optional<fs::path> const& out) {
    dropCache(image.parent_path());
    auto start = Clock::now();
    vfs::File file = vfs::qcow::open(image);
    int fd = -1;
    if (out) {
        fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + out->string());
        if (::ftruncate(fd, file.size()) != 0) throw std::runtime_error("cannot size " + out->string());
    }
    std::vector<std::pair<int64_t, int64_t>> chunks;
    for (auto const& extent : file.extents())
        for (int64_t at = extent.lower(); at < extent.upper(); at += ChunkSize)
            chunks.emplace_back(at, std::min(ChunkSize, extent.upper() - at));
    // Reserving the allocated extents up front (timed, like the rest) spares each buffered write
    // the file system's block reservation page by page under the inode lock. A file system
    // without fallocate writes as before.
    if (fd >= 0)
        for (auto const& extent : file.extents())
            if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, extent.lower(), extent.upper() - extent.lower()) != 0) break;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < InFlight; ++t) {
        workers.emplace_back([&] {
            std::vector<char> buffer(ChunkSize);
            try {
                for (size_t i; !failed && (i = next++) < chunks.size();) {
                    auto const [at, length] = chunks[i];
                    auto const n = static_cast<size_t>(length);
                    if (file.read(at, {buffer.data(), n}) != static_cast<int>(n) ||
                        (fd >= 0 && ::pwrite(fd, buffer.data(), n, at) != static_cast<ssize_t>(n)))
                        failed = true;
                }
            } catch (std::exception const& e) {
                std::fprintf(stderr, "read failed: %s\n", e.what());
                failed = true;
            }
        });
    }
    for (auto& w : workers) w.join();
    if (fd >= 0) ::close(fd);
    if (failed) throw std::runtime_error("copying " + image.string() + " failed");
    return seconds(Clock::now() - start);
}

std::optional<double> qemuImg(fs::path const& image, fs::path const& out) {
    fs::remove(out);
    dropCache(image.parent_path());
    auto start = Clock::now();
    if (!run({"/usr/bin/qemu-img", "convert", "-f", "qcow2", "-O", "raw", image.string(), out.string()}))
        return std::nullopt;
    return seconds(Clock::now() - start);
}

// fio's sequential read bandwidth of the image file, in MiB/s.
std::optional<double> fio(fs::path const& image) {
    if (!zorv::bench::fioInstalled()) return std::nullopt;
    dropCache(image.parent_path());
    return zorv::bench::runFio(zorv::bench::FioJob("targets", "read", "1m", static_cast<std::int64_t>(fs::file_size(image)))
                                   .onFile(image)
                                   .engine("libaio")
                                   .with("--iodepth=16")
                                   .with("--direct=0")
                                   .with("--invalidate=1"));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool sameFiles(fs::path const& a, fs::path const& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> x(ChunkSize), y(ChunkSize);
    bool same = fa >= 0 && fb >= 0;
    for (int64_t at = 0; same; at += ChunkSize) {
        ssize_t n = ::pread(fa, x.data(), x.size(), at), m = ::pread(fb, y.data(), y.size(), at);
        if (n != m || n < 0) same = false;
        else if (n == 0) break;
        else same = std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

void goal(char const* what, double ratio, double wanted) {
    std::printf("%-40s %6.2fx  (goal >= %.2fx: %s)\n", what, ratio, wanted, ratio >= wanted ? "met" : "MISSED");
}

int bench(fs::path const& root) {
    double gib = 2;
    if (char const* text = std::getenv("ZORV_BENCH_TARGETS_GIB"); text && *text) gib = std::atof(text);
    int64_t const size = std::max(ChunkSize, static_cast<int64_t>(gib * double(GiB)) / ChunkSize * ChunkSize);

    fs::path const source = root / "source.raw";
    fs::path const image = root / "image.qcow2";
    writeSource(source, size);
    if (!run({"/usr/bin/qemu-img", "convert", "-f", "raw", "-O", "qcow2", "-o", "cluster_size=64K", source.string(),
              image.string()}))
        return 1;
    fs::remove(source);
    ::sync();
    double const imageMiB = double(fs::file_size(image)) / double(MiB);
    std::printf("disk: %.3f GiB, image file: %.0f MiB, 64 KiB clusters\n", double(size) / double(GiB), imageMiB);

    fs::path const ourRaw = root / "ours.raw";
    fs::path const qemuRaw = root / "qemu.raw";
    std::vector<double> mine, readOnly, theirs, limit;
    bool qemuRan = true;
    for (int pass = 0; pass < Passes; ++pass) {
        fs::remove(ourRaw);
        mine.push_back(imageMiB / ours(image, ourRaw));
        readOnly.push_back(imageMiB / ours(image, std::nullopt));
        if (auto s = qemuImg(image, qemuRaw))
            theirs.push_back(imageMiB / *s);
        else
            qemuRan = false;
        if (auto f = fio(image)) limit.push_back(*f);
    }
    if (qemuRan && !sameFiles(ourRaw, qemuRaw)) {
        std::fprintf(stderr, "the raw files of vfs::qcow and qemu-img differ\n");
        return 1;
    }

    namespace b = zorv::bench;
    double const read = median(mine);
    std::optional<double> peer = qemuRan ? std::optional(median(theirs)) : std::nullopt;
    std::optional<double> fioRate = limit.size() == static_cast<size_t>(Passes) ? std::optional(median(limit)) : std::nullopt;
    if (peer)
        b::record("targets", "qcow-read", read, "MiB/s", b::Peer{"qemu-img", *peer});
    else
        b::record("targets", "qcow-read", read, "MiB/s");
    if (fioRate)
        b::record("targets", "qcow-read-limit", read, "MiB/s", b::Peer{"fio", *fioRate});
    else
        b::record("targets", "qcow-read-limit", read, "MiB/s");
    double const alone = median(readOnly);
    if (fioRate)
        b::record("targets", "qcow-read-only", alone, "MiB/s", b::Peer{"fio", *fioRate});
    else
        b::record("targets", "qcow-read-only", alone, "MiB/s");
    if (peer) goal("qcow read / qemu-img convert", read / *peer, 1.0);
    if (fioRate) goal("qcow read / fio sequential read", read / *fioRate, 0.8);
    if (fioRate) goal("qcow read only / fio sequential read", alone / *fioRate, 0.8);
    return 0;
}

}  // namespace

int main(int, char** argv) { return zorv::bench::runInDataDir(argv[0], "targets", bench); }
