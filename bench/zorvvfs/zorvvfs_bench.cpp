// The seven C functions called in-process (the library's objects linked statically), 32 reads
// in flight, over a `file` target and over a repository image through a `gcs` target (the
// bucket seam maps the bucket to a local directory holding an object store written by the
// engine, LZ4 and AES-256-GCM): 1 MiB sequential and 64 KiB random reads, each from a cold
// page cache, beside fio (libaio, depth 32) on the raw file of the same bytes. The data sits
// beside the program in the build tree, on a real disk.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include <google/protobuf/util/json_util.h>

#include "common/fio.h"
#include "results.h"
#include "storage/backend/backend.h"
#include "storage/vfs/lib/zorvvfs.h"
#include "storage/vfs/target/bucket.h"
#include "vfs.pb.h"
#include "vfs/google/bucketseam.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every size below derives from this one. The offset loops step by MiB or RandBlock and stop at
// FileSize, so FileSize has to stay a multiple of both, and also of makeRepository's 8 MiB chunk,
// because no loop trims its last block.
constexpr int64_t MiB = 1 << 20;
constexpr int64_t FileSize = 1024 * MiB;
constexpr int64_t RandomBytes = 256 * MiB;
// Must not exceed RandomBytes: main takes the first 32 MiB / 64 KiB = 512 offsets out of the 256
// MiB / 64 KiB = 4096 it drew for the file target.
constexpr int64_t RepoRandomBytes = 32 * MiB;
constexpr int64_t RandBlock = 64 * 1024;
constexpr int Depth = 32;

double mibPerSecond(int64_t bytes, Clock::duration elapsed) {
    return double(bytes) / double(MiB) / std::chrono::duration<double>(elapsed).count();
}

// The sync comes first because POSIX_FADV_DONTNEED leaves dirty pages in the cache; a file written
// moments ago would otherwise stay in memory. A file that cannot be opened is passed over without
// a message.
void dropFile(fs::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A file, or every file of a tree, out of the page cache.
void dropCache(fs::path const& path) {
    if (!fs::is_directory(path)) return dropFile(path);
    for (auto const& entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) dropFile(entry.path());
}

void makeFile(fs::path const& path) {
    // A file of the right length is taken as complete. That holds because the bytes are written
    // under a .tmp name and renamed at the end, so an interrupted run never leaves a partial file
    // under the real name.
    if (fs::exists(path) && int64_t(fs::file_size(path)) == FileSize) return;
    std::ofstream out(path.string() + ".tmp", std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(MiB);
    // The fixed seed gives the same bytes on each rebuild, so a repository image kept from an
    // earlier run still matches the raw file. Random bytes also leave LZ4 almost nothing to
    // compress.
    std::mt19937_64 random(42);
    for (int64_t offset = 0; offset < FileSize; offset += MiB) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            uint64_t v = random();
            std::memcpy(chunk.data() + i, &v, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    fs::rename(path.string() + ".tmp", path);
}

// Keeps Depth requests in flight: each slot owns a buffer and goes back to the free list in
// its callback.
class Reader {
public:
    Reader(int fd, int64_t block) : fd_(fd), block_(block), buffers_(Depth) {
        for (int i = 0; i < Depth; ++i) {
            buffers_[i].resize(static_cast<size_t>(block));
            free_.push_back(i);
        }
    }

    // Reads each offset once; the total of the callbacks' results, or -1 on a failure.
    int64_t run(std::vector<int64_t> const& offsets) {
        total_ = 0;
        failed_ = false;
        // One entry per slot, outside the loop, so that each iovec stays in place while its
        // request is in flight.
        std::vector<iovec> iov(Depth);
        for (auto offset : offsets) {
            int slot;
            {
                // The lock covers only the choice of a slot and is released before vfs_readv. The
                // callback takes the same mutex, so holding it across the call would deadlock if
                // the callback ran on this thread.
                std::unique_lock lock(mutex_);
                freed_.wait(lock, [this] { return !free_.empty(); });
                slot = free_.back();
                free_.pop_back();
            }
            iov[slot] = {buffers_[slot].data(), static_cast<size_t>(block_)};
            // The address of this element is the callback's only argument. Its content leads to
            // the reader and its position gives the slot, so no allocation per request is needed.
            pending_[slot] = this;
            if (vfs_readv(fd_, uint64_t(offset), uint64_t(block_), &iov[slot], 1, done,
                          &pending_[slot]) != 0)
                return -1;
        }
        // The total is complete only when all 32 slots are back. Leaving earlier would also
        // destroy iov, and soon the buffers, under reads still running.
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_.size() == size_t(Depth); });
        return failed_ ? -1 : total_;
    }

private:
    // Runs once per finished request, possibly on another thread. A negative result marks the
    // whole run as failed; otherwise the result is a byte count, so a short read shows up as a
    // smaller total.
    static void done(void* opaque, int result) {
        auto** entry = static_cast<Reader**>(opaque);
        Reader* self = *entry;
        std::lock_guard lock(self->mutex_);
        if (result < 0)
            self->failed_ = true;
        else
            self->total_ += result;
        // Pointer subtraction recovers the slot: an entry at &pending_[5] gives 5. The slot is
        // returned after the result is counted and under the same lock, so run cannot see all
        // slots free with a result still missing.
        self->free_.push_back(static_cast<int>(entry - self->pending_));
        self->freed_.notify_one();
    }

    int fd_;
    int64_t block_;
    std::vector<std::vector<char>> buffers_;
    Reader* pending_[Depth] = {};
    // Guards free_, total_ and failed_ while requests are in flight; freed_ is signalled each time
    // a slot returns.
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<int> free_;
    int64_t total_ = 0;
    bool failed_ = false;
};

// Gives the rate in MiB/s, or 0 when bytes are missing. `data` is what gets dropped from the page
// cache, which for the repository is the whole store directory and not the target file. Buffers
// are allocated before the clock starts, so their cost is not measured.
double timed(int fd, fs::path const& data, int64_t block, std::vector<int64_t> const& offsets) {
    dropCache(data);
    Reader reader(fd, block);
    auto start = Clock::now();
    int64_t total = reader.run(offsets);
    auto elapsed = Clock::now() - start;
    // Each read has to deliver a full block: 1024 offsets of 1 MiB must total 1073741824 bytes.
    // The failure value -1 never matches, so it ends here too.
    if (total != int64_t(offsets.size()) * block) {
        std::fprintf(stderr, "short or failed reads: %lld bytes\n", static_cast<long long>(total));
        return 0;
    }
    return mibPerSecond(total, elapsed);
}

std::optional<double> fio(fs::path const& path, std::string const& rw, std::string const& bs,
                          std::optional<int64_t> ioSize) {
    // Without fio there is no peer value, and record then stores the library's figure alone.
    if (!zorv::bench::fioInstalled()) return std::nullopt;
    auto job = zorv::bench::FioJob("zorvvfs", rw, bs, FileSize)
                   .onFile(path)
                   .engine("libaio")
                   .with("--iodepth=32")
                   .with("--direct=0")
                   .with("--invalidate=1");
    // Limits how much is transferred while the job still spans the whole file, so 256 MiB of
    // random reads are spread over 1 GiB as they are in the library's run.
    if (ioSize) job.with("--io_size=" + std::to_string(*ioSize));
    dropCache(path);
    return zorv::bench::runFio(job);
}

void record(std::string const& metric, double value, std::optional<double> peer) {
    if (peer)
        zorv::bench::record("zorvvfs", metric, value, "MiB/s", zorv::bench::Peer{"fio", *peer});
    else
        zorv::bench::record("zorvvfs", metric, value, "MiB/s");
}

// The password must equal the one main puts in the gcs target; a store provisioned with another
// could not be unlocked through it.
zorv::encryption::AtRestCredentials credentials() {
    zorv::encryption::AtRestCredentials creds;
    std::string const text = "bench secret";
    creds.password = zorv::secure_string(text.begin(), text.end());
    return creds;
}

// One image holding the raw file's bytes, written by the engine once and kept for later runs.
std::optional<zorv::UUID> makeRepository(fs::path const& root, fs::path const& data) {
    // This marker is written last. While it is absent, anything under store is treated as an
    // unfinished attempt and removed; once it exists, its id is returned without touching the
    // store.
    auto done = root / "image.id";
    if (fs::exists(done)) {
        std::ifstream in(done);
        std::string text;
        in >> text;
        return zorv::UUID(text);
    }
    fs::remove_all(root / "store");
    fs::create_directories(root / "store");
    auto bucket = std::make_shared<vfs::target::test::RootedBucket>(root / "store");
    auto backend = std::make_shared<zorv::storage::Backend>([] { return 16; }, vfs::FileSystem(bucket), "/", "");
    auto fail = [](char const* what, zorv::Error const& e) {
        std::fprintf(stderr, "%s: %s\n", what, e.what());
        return std::nullopt;
    };
    // Encryption and compression are both configured before the image is created, so they are in
    // place for its first write.
    auto ready = backend->provision(zorv::UUID::random(), credentials(),
                                    zorv::proto::storageencryption::AES_256_GCM_V1, zorv::storage::Presets::Cloud);
    if (!ready) return fail("provision", ready.error());
    if (auto set = backend->setCompression(zorv::proto::storageencoding::COMPRESS_LZ4); !set)
        return fail("compression", set.error());
    zorv::UUID id = zorv::UUID::random();
    zorv::proto::storage::Image message;
    *message.mutable_id() = id;
    message.set_size(FileSize);
    // Equal to RandBlock. Random offsets are multiples of it, so each random read covers exactly
    // one image block.
    message.set_block_size(65536);
    auto image = backend->createImage(message, std::nullopt);
    if (!image) return fail("create image", image.error());
    std::ifstream in(data, std::ios::binary);
    std::vector<char> chunk(8 * MiB);
    // 1 GiB in 8 MiB chunks makes 128 writes, each at the same offset as in the raw file, so both
    // targets serve identical content.
    for (int64_t offset = 0; offset < FileSize; offset += int64_t(chunk.size())) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        zorv::storage::Backend::Hashes hashes;
        zorv::storage::Backend::BadBlocks bad;
        auto written = backend->write(*image, offset, gsl::span<char const>(chunk.data(), chunk.size()), false,
                                      hashes, bad);
        if (!written) return fail("write", written.error());
    }
    if (auto finished = backend->finishImage(*image); !finished) return fail("finish", finished.error());
    zorv::proto::UUID pointId = zorv::UUID::random();
    auto point = backend->createRecoveryPoint(pointId, {id}, zorv::UUID::random(), {}, {});
    if (!point) return fail("recovery point", point.error());
    backend->stop();
    // The temporary stream closes at the end of the statement, with the engine already stopped and
    // the recovery point made.
    std::ofstream(done) << zorv::to_string(id);
    return id;
}

}  // namespace

int main(int, char** argv) {
    fs::path dir = fs::absolute(fs::path(argv[0])).parent_path() / "zorvvfs-data";
    fs::create_directories(dir);
    fs::path data = dir / "disk.raw";
    makeFile(data);
    fs::path target = dir / "disk.target";
    {
        // The inner scope closes the stream, so the JSON, an object with the single key "file", is
        // on disk before vfs_open reads it.
        std::ofstream out(target, std::ios::trunc);
        out << nlohmann::json{{"file", data.string()}}.dump();
    }
    if (!vfs_init()) {
        std::fprintf(stderr, "vfs_init failed\n");
        return 1;
    }
    int fd = vfs_open(target.c_str());
    // Handles below 1 count as failure. The length check catches a target that opens but does not
    // show the expected 1 GiB.
    if (fd < 1 || vfs_getlength(fd) != FileSize) {
        std::fprintf(stderr, "vfs_open of %s failed\n", target.c_str());
        return 1;
    }

    std::vector<int64_t> sequential;
    for (int64_t offset = 0; offset < FileSize; offset += MiB) sequential.push_back(offset);
    std::vector<int64_t> random;
    std::mt19937_64 rng(7);
    // Block numbers run from 0 to 16383, so the highest offset is 1073676288 and its 64 KiB end
    // exactly at FileSize. The fixed seed repeats the same order in each run; a block may be drawn
    // more than once.
    std::uniform_int_distribution<int64_t> block(0, FileSize / RandBlock - 1);
    for (int64_t done = 0; done < RandomBytes; done += RandBlock) random.push_back(block(rng) * RandBlock);

    double seq = timed(fd, data, MiB, sequential);
    record("file-seq-1m", seq, fio(data, "read", "1m", std::nullopt));
    double rand = timed(fd, data, RandBlock, random);
    record("file-rand-64k", rand, fio(data, "randread", "64k", RandomBytes));

    vfs_close(fd);

    auto store = dir / "repository";
    // If the image cannot be built, the repository metrics are left out and the run goes on to the
    // memory figure.
    if (auto id = makeRepository(store, data)) {
        auto bucket = std::make_shared<vfs::target::test::RootedBucket>(store / "store");
        // Has to be in place before the gcs target is opened. The opener ignores the bucket name
        // it receives and returns the local directory, so the name set below selects nothing; the
        // captured pointer keeps the bucket alive.
        vfs::google::bucketseam::setOpener([bucket](std::string const&, vfs::FileSystem const&) {
            return vfs::FileSystem(std::static_pointer_cast<vfs::detail::FileSystemBase>(bucket));
        });
        zorv::proto::vfs::Target gcs;
        gcs.mutable_gcs()->set_bucket("bench");
        gcs.mutable_gcs()->mutable_creds()->mutable_symmetric()->set_password("bench secret");
        *gcs.mutable_gcs()->mutable_image_id() = *id;
        std::string text;
        (void)google::protobuf::util::MessageToJsonString(gcs, &text);
        fs::path repoTarget = dir / "repo.target";
        std::ofstream(repoTarget, std::ios::trunc) << text;
        int repo = vfs_open(repoTarget.c_str());
        if (repo < 1 || vfs_getlength(repo) != FileSize) {
            std::fprintf(stderr, "vfs_open of the repository image failed\n");
        } else {
            double rseq = timed(repo, store, MiB, sequential);
            // The peer is still fio on the raw file, so the gap includes the cost of decrypting
            // and decoding stored objects.
            record("repo-seq-1m", rseq, fio(data, "read", "1m", std::nullopt));
            // Fewer random reads: each one decodes a whole stored object, and the run must stay short.
            std::vector<int64_t> some(random.begin(), random.begin() + RepoRandomBytes / RandBlock);
            double rrand = timed(repo, store, RandBlock, some);
            record("repo-rand-64k", rrand, fio(data, "randread", "64k", RepoRandomBytes));
            vfs_close(repo);
        }
    }

    // Linux reports ru_maxrss in KiB, hence the division by 1024. It is the peak of the whole
    // process, so a run that also builds the data file and the repository includes that work.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    zorv::bench::record("zorvvfs", "peak-rss-mib", double(usage.ru_maxrss) / 1024.0, "MiB");
    return 0;
}
