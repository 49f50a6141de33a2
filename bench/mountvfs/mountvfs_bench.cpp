// mountvfs against the limits of its data path: an ext4 image, filled through a loop device
// with a 2 GiB file of disk-like data, is stored in a running mirrowd with stowcmd and mounted
// with mountvfs. The file is read with dd bs=1M, page cache dropped each time, through the
// mount, from the loop mount itself, and as the same bytes of the image through libzorvvfs's C
// interface (the file's extents, from FIEMAP). Also mountvfs's peak resident memory.
// Needs root and loop devices; prints why when it cannot run.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "backend/mirrowdsite.h"
#include "backend/toolprocess.h"
#include "common/diskimage.h"
#include "diskcache.h"
#include "results.h"
#include "storage/vfs/lib/zorvvfs.h"
#include "vfs.pb.h"

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::test;
using bench::disk::MiB;

namespace {

// Also the numerator of all three rates, so each path has to read exactly this many bytes. Keep it
// a multiple of the 4 MiB chunk that runBench writes, or the last chunk would make the file longer
// than the rates assume.
constexpr std::int64_t kFileSize = 2048 * MiB;
std::string const kNode = "3b9d5c1e-8f2a-4d6b-9e0c-7a1f2b3c4d5e";
std::string const kEndpoint = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

using bench::dropFile;

// Flushes the block device's own buffers, which dropping a single file's pages does not cover. A
// device that cannot be opened is silently left as it is.
void dropDevice(std::string const& device) {
    int fd = ::open(device.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::ioctl(fd, BLKFLSBUF, 0);
    ::close(fd);
}

// Turns a non-zero exit status into an exception carrying both output streams, and otherwise hands
// the result back so that a caller can use its output, as the losetup step does.
ToolResult must(ToolResult r, char const* what) {
    if (r.status != 0) throw std::runtime_error(std::string(what) + " failed: " + r.out + r.err);
    return r;
}

// dd's own figure is the time; the rate is ours, in MiB/s.
double ddRead(fs::path const& dir, fs::path const& file) {
    // The clock covers the whole dd process, start-up included, which is small against a 2 GiB
    // read.
    auto const start = bench::disk::Clock::now();
    must(runTool(dir, "/bin/dd", {"if=" + file.string(), "of=/dev/null", "bs=1M"}, {}, {}, std::chrono::seconds(1800)),
         "dd");
    return bench::disk::mibPerSecond(kFileSize, bench::disk::seconds(bench::disk::Clock::now() - start));
}

// A run of the file's bytes, given as a byte offset into the ext4 image and a length in bytes.
struct Extent {
    std::uint64_t image;
    std::uint64_t length;
};

// Asks the file system where the file's data lies, up to 512 extents per call, and returns them in
// file order. Since the loop device maps the image from its first byte, a physical offset on the
// device is also an offset in disk.img.
std::vector<Extent> extentsOf(fs::path const& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    std::vector<Extent> out;
    std::uint64_t start = 0;
    for (bool last = false; !last;) {
        // The extent array trails the header in the same allocation. A fresh zeroed buffer on
        // every round also clears the reserved fields and the previous answer.
        std::vector<char> buffer(sizeof(fiemap) + 512 * sizeof(fiemap_extent));
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = start;
        map->fm_length = ~0ull;
        // Has the file written out first, so that blocks whose allocation was delayed have a
        // physical address to report.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = 512;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) throw std::runtime_error("FIEMAP failed");
        // No extents from here on means an empty file or a hole up to its end; without this exit
        // the loop would wait for a last-extent flag that never comes.
        if (map->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            auto const& e = map->fm_extents[i];
            out.push_back({e.fe_physical, e.fe_length});
            // The next round starts where this extent ends: one at logical 1024 MiB of 128 MiB
            // moves the start to 1152 MiB.
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
    }
    ::close(fd);
    return out;
}

// The file's bytes read from the stored image with 1 MiB requests, four in flight.
double libRead(fs::path const& dir, int port, std::string const& imageId, std::vector<Extent> const& extents) {
    proto::vfs::Target target;
    auto* node = target.mutable_storage_service()->mutable_node();
    *node->mutable_node_id() = UUID(kNode);
    node->mutable_server()->set_address("127.0.0.1:" + std::to_string(port));
    node->mutable_server()->set_insecure(true);
    *target.mutable_storage_service()->mutable_image_id() = UUID(imageId);
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(target, &text);
    // The temporary stream is closed at the end of this statement, so the description is complete
    // on disk before vfs_open reads it.
    std::ofstream(dir / "image.target", std::ios::trunc) << text;
    // The library reads from this machine's agent: the bench's, on its port, insecure.
    ::setenv("__ZORV_NATIVE_PORT", std::to_string(port).c_str(), 1);
    ::setenv("GRPC_SECURE_CHANNELS", "false", 1);
    ::setenv("SERVICE_NODE_ID", "0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71", 1);
    if (!vfs_init()) throw std::runtime_error("vfs_init failed");
    int fd = vfs_open((dir / "image.target").c_str());
    if (fd < 0) throw std::runtime_error("vfs_open of the stored image failed");

    struct Slot {
        std::vector<char> buffer = std::vector<char>(MiB);
        iovec iov{};
    };
    std::mutex mutex;
    std::condition_variable done;
    int inFlight = 0;
    // Atomic because callbacks set it before they take the mutex.
    std::atomic<bool> failed{false};
    // The slot count is the limit on reads in flight. Slots and calls share an index, and neither
    // vector is resized afterwards, because pending reads hold pointers into both.
    std::vector<Slot> slots(4);
    std::vector<int> freeSlots{0, 1, 2, 3};
    // The callback is a plain function pointer and cannot capture, so everything it touches
    // travels through this struct.
    struct Call {
        std::mutex* mutex;
        std::condition_variable* done;
        int* inFlight;
        std::vector<int>* freeSlots;
        std::atomic<bool>* failed;
        int slot;
    };
    std::vector<Call> calls(4);
    auto const start = bench::disk::Clock::now();
    for (auto const& e : extents) {
        // Splits an extent into requests of at most 1 MiB: one of 2.5 MiB gives reads of 1, 1 and
        // 0.5 MiB. Requests never span two extents, as these need not be adjacent in the image.
        for (std::uint64_t at = 0; at < e.length; at += MiB) {
            std::uint64_t const n = std::min<std::uint64_t>(MiB, e.length - at);
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return !freeSlots.empty(); });
            int const s = freeSlots.back();
            freeSlots.pop_back();
            ++inFlight;
            lock.unlock();
            // Filled without the lock: once popped from freeSlots, the slot belongs to this thread
            // until its callback pushes it back.
            slots[s].iov = {slots[s].buffer.data(), n};
            calls[s] = {&mutex, &done, &inFlight, &freeSlots, &failed, s};
            int queued = vfs_readv(fd, e.image + at, n, &slots[s].iov, 1,
                                   [](void* opaque, int result) {
                                       auto* c = static_cast<Call*>(opaque);
                                       if (result < 0) *c->failed = true;
                                       std::lock_guard g(*c->mutex);
                                       c->freeSlots->push_back(c->slot);
                                       --*c->inFlight;
                                       // Notifying under the mutex keeps the final waiter from
                                       // returning, and destroying the condition variable, while
                                       // this call is still using it. Both waits share the
                                       // variable, hence notify_all.
                                       c->done->notify_all();
                                   },
                                   &calls[s]);
            if (queued != 0) throw std::runtime_error("vfs_readv refused a read");
        }
    }
    {
        std::unique_lock lock(mutex);
        // The last reads must finish before the clock stops, and before the descriptor, buffers
        // and call records go away.
        done.wait(lock, [&] { return inFlight == 0; });
    }
    double const rate = bench::disk::mibPerSecond(kFileSize, bench::disk::seconds(bench::disk::Clock::now() - start));
    vfs_close(fd);
    if (failed) throw std::runtime_error("a libzorvvfs read failed");
    return rate;
}

// Returns the kernel's high-water mark of resident memory in KiB, or -1 if the process has no such
// line. The number parser skips the leading blanks and stops at the unit.
std::int64_t peakRssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

int runBench() {
    MirrowdSite site;
    auto const& dir = site.dir;
    auto const image = dir / "disk.img";
    auto const loopMount = dir / "loop";
    auto const fuseMount = dir / "fuse";
    fs::create_directories(loopMount);
    fs::create_directories(fuseMount);

    // The ext4 image and its 2 GiB file, written through the loop mount.
    { std::ofstream(image).close(); }
    // The 256 MiB beyond the file leave room for ext4's own structures.
    fs::resize_file(image, kFileSize + 256 * MiB);
    must(runTool(dir.path(), "/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}), "mkfs.ext4");
    auto loop = must(runTool(dir.path(), "/usr/sbin/losetup", {"-f", "--show", image.string()}), "losetup").out;
    // The path is used as an argument later, so losetup's trailing newline has to go.
    loop.erase(loop.find_last_not_of("\n") + 1);
    // Undoes the mounts and the loop device on every way out, exceptions included, taking the
    // mount off before its device. Results are ignored because after a normal run the FUSE mount
    // is already gone.
    struct Detach {
        fs::path dir;
        std::string loop;
        fs::path loopMount, fuseMount;
        ~Detach() {
            runTool(dir, "/usr/bin/fusermount", {"-u", "-z", fuseMount.string()});
            runTool(dir, "/bin/umount", {loopMount.string()});
            runTool(dir, "/usr/sbin/losetup", {"-d", loop});
        }
    } detach{dir.path(), loop, loopMount, fuseMount};
    must(runTool(dir.path(), "/bin/mount", {loop, loopMount.string()}), "mount");
    {
        bench::disk::Content content;
        std::vector<char> chunk(4 * MiB);
        std::ofstream out(loopMount / "big.bin", std::ios::binary);
        for (std::int64_t at = 0; at < kFileSize; at += static_cast<std::int64_t>(chunk.size())) {
            content.fill(bench::disk::BaseSeed, at, chunk);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    // Taken while the file is mounted; the offsets stay valid because the image is only mounted
    // read-only from here on.
    auto const extents = extentsOf(loopMount / "big.bin");
    // Consistent on the image before it is stored; mounted again read-only for the loop row.
    must(runTool(dir.path(), "/bin/umount", {loopMount.string()}), "umount");

    site.saveLocalDirectoryNode(kNode);
    MirrowdProcess agent(dir.path(), {"--storage"}, site.env({{"DIRECTOR_ADDRESS", ""}}));
    if (!agent.waitForLog("Agent serving gRPC insecurely")) throw std::runtime_error("mirrowd did not start");
    proto::storagenode::ListResponse listed;
    if (!site.listUntilProvisioned(listed).ok()) throw std::runtime_error("the node was not provisioned");
    must(runTool(dir.path(), ZORV_STOWCMD,
                                {"write", "-q", "-address=127.0.0.1:" + std::to_string(site.port), "-insecure",
                                 "-node-id=" + kNode, "-endpoint-id=" + kEndpoint, "-image-id=" + kEndpoint.substr(0, 24) + "000000000001",
                                 "-filename=" + image.string()},
                                {}, {}, std::chrono::seconds(3600)),
         "stowcmd write");
    std::string const imageId = kEndpoint.substr(0, 24) + "000000000001";
    // stowcmd has just read the image, and the loop device reads through this file's page cache,
    // so the image, the device and the mounted file are each dropped.
    dropFile(image);

    must(runTool(dir.path(), "/bin/mount", {"-o", "ro", loop, loopMount.string()}), "mount ro");
    dropDevice(loop);
    dropFile(loopMount / "big.bin");
    double const loopRate = ddRead(dir.path(), loopMount / "big.bin");

    // mountvfs in the foreground, so that its memory can be read.
    ToolEnv const env{{"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
                      {"SERVICE_NODE_ID", "0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71"},
                      {"GRPC_SECURE_CHANNELS", "false"},
                      {"__ZORV_NATIVE_PORT", std::to_string(site.port)}};
    pid_t fuse = ::fork();
    if (fuse == 0) {
        for (auto const& [k, v] : env) ::setenv(k.c_str(), v->c_str(), 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(ZORV_MOUNTVFS, ZORV_MOUNTVFS, "-f", "-a", "127.0.0.1", fuseMount.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    fs::path file;
    // Polls for about a minute until the endpoint's directory has an entry; a non-empty path is
    // the success signal. Errors while the directory does not exist yet go to ec and just mean
    // another round.
    for (int i = 0; i < 600 && file.empty(); ++i) {
        std::error_code ec;
        auto machine = fuseMount / "local" / kEndpoint;
        for (auto const& point : fs::directory_iterator(machine, ec)) file = point.path() / imageId / "big.bin";
        if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (file.empty()) throw std::runtime_error("the mount did not show the image");
    // mirrowd's stored data is dropped too, so the read is cold on both sides of the mount.
    bench::dropCache(dir / "storage");
    dropFile(file);
    double const fuseRate = ddRead(dir.path(), file);
    // Read after dd, so the peak includes the load, and before the unmount, after which the
    // process and its /proc entry are gone.
    auto const rss = peakRssKiB(fuse);

    // Unmounting ends the foreground mountvfs, which lets the wait below return.
    runTool(dir.path(), "/usr/bin/fusermount", {"-u", fuseMount.string()});
    ::waitpid(fuse, nullptr, 0);
    bench::record("mountvfs", "seqread", fuseRate, "MiB/s", bench::Peer{"loop-mount", loopRate});
    bench::record("mountvfs", "peak-rss-mib", double(rss) / 1024.0, "MiB", bench::Peer{"goal", 128});

    // The read through the mount has warmed the repository's pages, so they are dropped again to
    // give the library the same cold start.
    bench::dropCache(dir / "storage");
    double const libRate = libRead(dir.path(), site.port, imageId, extents);
    // The value is the mount's rate once more; the library's rate enters only as the peer it is
    // compared with.
    bench::record("mountvfs", "seqread-lib", fuseRate, "MiB/s", bench::Peer{"libzorvvfs", libRate});
    return 0;
}

}  // namespace

int main() {
    // A skip exits with 0, so a machine without these rights does not count as a failure, whereas
    // a step that fails later exits with 1.
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("mountvfs: skipped (needs root, loop devices and /dev/fuse)\n");
        return 0;
    }
    // Some 4 GiB of images and repository: not in a memory-backed /tmp.
    if (!std::getenv("TMPDIR")) ::setenv("TMPDIR", "/var/tmp", 1);
    try {
        return runBench();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "mountvfs: %s\n", e.what());
        return 1;
    }
}
