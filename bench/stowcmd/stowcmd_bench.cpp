// stowcmd's data commands against what bounds them: a 1 GiB file of the benchmarks' disk-like
// image (64 KiB blocks: 40% random, 30% zero, 30% text; every byte of the file written, zero
// blocks too) is written into a running mirrowd with `stowcmd write`, and read back with `stowcmd
// read` into a file. Beside the read: the same image through the agent's Read stream alone, in
// this process, its data dropped (the bare stream), and dd's copy of the input file to another
// file (the local disk's side). Both copies write the whole 1 GiB, but they read different bytes:
// dd reads the 1 GiB file, stowcmd's agent reads the repository, where the image is compressed
// and ciphered (the text blocks shrink, the zero blocks take next to nothing). The output prints
// what each side read and wrote on disk, so "read-vs-dd" is a diagnostic of the disk's side, not
// a like-for-like copy. The page cache of the repository and of the files is dropped before each
// run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend/mirrowdsite.h"
#include "backend/toolprocess.h"
#include "client/storage/extentreader.h"
#include "common/diskimage.h"
#include "diskcache.h"
#include "results.h"

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::test;
using bench::disk::MiB;

namespace {

constexpr std::int64_t kFileSize = 1024 * MiB;
std::string const kNode = "6c2e9d1a-4b3f-4e8d-9a7c-1f0e2d3c4b5a";
std::string const kEndpoint = "8d7c6b5a-4e3f-4a2b-9c1d-0e9f8a7b6c5d";
std::string const kImage = "8d7c6b5a-4e3f-4a2b-9c1d-000000000001";

using bench::dropFile;

ToolResult must(ToolResult r, char const* what) {
    if (r.status != 0) throw std::runtime_error(std::string(what) + " failed: " + r.out + r.err);
    return r;
}

// What the file takes on disk, in MiB: less than its size where it has holes.
double allocatedMiB(fs::path const& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
    return double(st.st_blocks) * 512 / double(MiB);
}

// What the files under `dir` take on disk, in MiB.
double allocatedTreeMiB(fs::path const& dir) {
    double total = 0;
    for (auto const& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) total += allocatedMiB(entry.path());
    return total;
}

template <typename F>
double timed(F&& f) {
    auto const start = bench::disk::Clock::now();
    f();
    return bench::disk::mibPerSecond(kFileSize, bench::disk::seconds(bench::disk::Clock::now() - start));
}

int runBench() {
    MirrowdSite site;
    auto const& dir = site.dir;
    auto const input = dir / "input.bin";
    {
        bench::disk::Content content;
        std::vector<char> chunk(4 * MiB);
        std::ofstream out(input, std::ios::binary);
        for (std::int64_t at = 0; at < kFileSize; at += static_cast<std::int64_t>(chunk.size())) {
            content.fill(bench::disk::BaseSeed, at, chunk);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }

    site.saveLocalDirectoryNode(kNode);
    MirrowdProcess agent(dir.path(), {"--storage"}, site.env({{"DIRECTOR_ADDRESS", ""}}));
    if (!agent.waitForLog("Agent serving gRPC insecurely")) throw std::runtime_error("mirrowd did not start");
    proto::storagenode::ListResponse listed;
    if (!site.listUntilProvisioned(listed).ok()) throw std::runtime_error("the node was not provisioned");
    std::vector<std::string> const reach{"-address=127.0.0.1:" + std::to_string(site.port), "-insecure",
                                         "-node-id=" + kNode, "-image-id=" + kImage};
    auto stowcmd = [&](std::vector<std::string> args, char const* what) {
        args.insert(args.end(), reach.begin(), reach.end());
        must(runTool(dir.path(), ZORV_STOWCMD, args, {{"SERVICE_NODE_ID", std::nullopt}}, {}, std::chrono::seconds(3600)),
             what);
    };

    dropFile(input);
    double const writeRate = timed([&] {
        stowcmd({"write", "-q", "-endpoint-id=" + kEndpoint, "-filename=" + input.string()}, "stowcmd write");
    });

    double const repositoryMiB = allocatedTreeMiB(dir / "storage");
    std::printf("stowcmd: the repository holds %.0f MiB on disk for the %lld MiB image\n", repositoryMiB,
                static_cast<long long>(kFileSize / MiB));
    auto const copy = dir / "copy.bin";
    bench::dropCache(dir / "storage");
    double const readRate = timed([&] { stowcmd({"read", "-filename=" + copy.string()}, "stowcmd read"); });
    if (fs::file_size(copy) != static_cast<std::uintmax_t>(kFileSize)) throw std::runtime_error("short copy");
    std::printf("stowcmd: read wrote %.0f MiB of its %lld MiB file\n", allocatedMiB(copy),
                static_cast<long long>(kFileSize / MiB));
    dropFile(copy);
    fs::remove(copy);

    // The agent's Read stream alone: the same request stowcmd makes, nothing written.
    bench::dropCache(dir / "storage");
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(site.port), grpc::InsecureChannelCredentials());
    std::int64_t received = 0;
    double const streamRate = timed([&] {
        ExtentReader reader(channel, UUID(kImage), 0, kFileSize, UUID(kNode), 0);
        auto read = reader.readViews([&](storage::ReadReply::Extent const& extent) -> ex::expected<void> {
            received += extent.size;
            return {};
        });
        if (!read) throw read.error();
    });
    if (received != kFileSize) throw std::runtime_error("the bare stream read short");

    auto const ddCopy = dir / "dd.bin";
    dropFile(input);
    double const ddRate = timed([&] {
        must(runTool(dir.path(), "/bin/dd", {"if=" + input.string(), "of=" + ddCopy.string(), "bs=1M"}, {}, {},
                     std::chrono::seconds(1800)),
             "dd");
    });
    std::printf("stowcmd: dd read %.0f MiB and wrote %.0f MiB\n", allocatedMiB(input), allocatedMiB(ddCopy));
    dropFile(ddCopy);

    bench::record("stowcmd", "read", readRate, "MiB/s",
                  bench::Peer{"read-stream", streamRate, "the agent's Read stream alone, data dropped"});
    char readsText[160];
    std::snprintf(readsText, sizeof readsText, "dd bs=1M of the 1 GiB file (reads 1 GiB; stowcmd's agent reads the %.0f MiB "
                  "repository)", repositoryMiB);
    bench::record("stowcmd", "read-vs-dd", readRate, "MiB/s", bench::Peer{"dd", ddRate, readsText});
    bench::record("stowcmd", "write", writeRate, "MiB/s", bench::Peer{"dd", ddRate, "dd bs=1M of the 1 GiB file"});
    return 0;
}

}  // namespace

int main() {
    // Some 3 GiB of files and repository: not in a memory-backed /tmp.
    if (!std::getenv("TMPDIR")) ::setenv("TMPDIR", "/var/tmp", 1);
    try {
        return runBench();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "stowcmd: %s\n", e.what());
        return 1;
    }
}
