// The VDDK client's data path against the vddkd stand-in, serving one disk file of the
// benchmarks' disk-like image: reading the whole disk in 1 MiB pieces next to fio's sequential
// read of the same file (both from a cold page cache, each figure the median of its turns), and
// the time of one 64 KiB exchange next to a 64 KiB pread of the same, cached, data.
// ZORV_BENCH_VDDK_GIB sets the disk size (default 4). Everything lives in a fresh directory
// beside the program, in the build tree, so that it sits on a real disk; it is removed after.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/diskimage.h"
#include "diskcache.h"
#include "common/fio.h"
#include "results.h"
#include "vddk/client.h"

namespace {

namespace fs = std::filesystem;
using zorv::bench::disk::BlockSize;
using zorv::bench::disk::Clock;
using zorv::bench::disk::Content;
using zorv::bench::disk::MiB;
using zorv::bench::disk::seconds;

constexpr int Turns = 3;
constexpr int Exchanges = 4000;

std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void writeDisk(fs::path const& file, std::int64_t size, Content const& content) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the disk file");
    std::vector<char> chunk(16 * MiB);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(chunk.size())) {
        content.fill(zorv::bench::disk::BaseSeed, at, {chunk.data(), chunk.size()});
        if (::pwrite(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size()))
            throw std::runtime_error("short write of the disk file");
    }
    ::fsync(fd);
    ::close(fd);
}

std::optional<double> fioRead(fs::path const& file, std::int64_t size) {
    return zorv::bench::runFio(zorv::bench::FioJob("vddk", "read", "1M", size).onFile(file).within(std::chrono::minutes(10)));
}

}  // namespace

int main() {
    std::int64_t gib = 4;
    if (char const* v = std::getenv("ZORV_BENCH_VDDK_GIB")) gib = std::max(1L, std::atol(v));
    std::int64_t const size = gib << 30;
    fs::path const root = fs::path(PROGRAM_DIR) / ("vddk-bench-" + std::to_string(::getpid()));
    try {
        fs::create_directories(root / "ds" / "store");
        fs::create_directories(root / "mutable");
        ::setenv("VDDKD_DATASTORE", (root / "ds").c_str(), 1);
        ::setenv("__ZORV_MUTABLE_ROOT", (root / "mutable").c_str(), 1);
        ::unsetenv("VDDKD_CREDENTIALS");
        ::unsetenv("VDDKD_STATE");
        ::unsetenv("VDDKD_FAULTS");
        ::unsetenv("__VDDK_SERVICE_PID");

        Content content;
        auto const diskName = "vddk-bench-" + std::to_string(::getpid()) + ".vmdk";
        auto const file = root / "ds" / "store" / diskName;
        auto const path = "[store] " + diskName;
        writeDisk(file, size, content);

        vddk::Connection::Params params;
        params.vmxSpec = "moref=vm-bench";
        params.readOnly = true;
        vddk::Client client(params, VDDKD_PROGRAM);
        client.prepareAndConnect("");
        client.open(path, vddk::VMDK::OPEN_BACKUP);

        std::vector<char> buffer(MiB), expected(MiB);
        std::vector<double> reads, fio;
        bool const withFio = fs::exists("/usr/bin/fio");
        for (int turn = 0; turn < Turns; ++turn) {
            zorv::bench::dropCache(root / "ds");
            auto start = Clock::now();
            for (std::int64_t at = 0; at < size; at += MiB)
                client.read(path, at, boost::asio::buffer(buffer));
            reads.push_back(double(size) / double(MiB) / seconds(Clock::now() - start));
            // The last piece, checked against the image: the timing read real data.
            content.fill(zorv::bench::disk::BaseSeed, size - MiB, {expected.data(), expected.size()});
            if (buffer != expected) throw std::runtime_error("the client read wrong data");
            if (withFio) {
                zorv::bench::dropCache(root / "ds");
                if (auto f = fioRead(file, size)) fio.push_back(*f);
            }
        }
        auto readFigure = median(reads).value_or(0);
        if (auto peer = median(fio))
            zorv::bench::record("vm-backup", "vddk-read", readFigure, "MiB/s", zorv::bench::Peer{"fio", *peer});
        else
            zorv::bench::record("vm-backup", "vddk-read", readFigure, "MiB/s");

        // One exchange: 64 KiB at random aligned offsets of a cached 256 MiB stretch.
        std::int64_t const span = std::min<std::int64_t>(size, 256 * MiB);
        std::vector<std::int64_t> offsets(Exchanges);
        std::mt19937_64 random(7);
        for (auto& o : offsets) o = static_cast<std::int64_t>(random() % (span / BlockSize)) * BlockSize;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        for (std::int64_t at = 0; at < span; at += MiB) (void)!::pread(fd, buffer.data(), MiB, at);
        auto start = Clock::now();
        for (auto o : offsets) client.read(path, o, boost::asio::buffer(buffer.data(), BlockSize));
        double exchangeUs = seconds(Clock::now() - start) * 1e6 / Exchanges;
        start = Clock::now();
        for (auto o : offsets) (void)!::pread(fd, buffer.data(), BlockSize, o);
        double preadUs = seconds(Clock::now() - start) * 1e6 / Exchanges;
        ::close(fd);
        zorv::bench::record("vm-backup", "vddk-64k-us", exchangeUs, "us", zorv::bench::Peer{"pread", preadUs, "pread of 64 KiB of the cached file, same offsets"});
        client.close(path);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vddk benchmark failed: %s\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
