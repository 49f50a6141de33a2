// Sequential write and read throughput of the format-3 driver's object store and block store,
// each next to fio doing the same amount of sequential I/O with the same unit size and a final
// fsync on the same file system (each figure the median of its runs), and the time to open a
// password-protected repository with one and with eight key slots. Both read from a cold page
// cache with buffered reads: fio one file of the whole size, the driver one file per object,
// and for the object store also fio's random reads of its file, the order in which the
// objects' files lie on the disk.
// Everything lives in a fresh directory beside the program, in the build tree, so that it sits
// on a real disk; the directory is removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/diskimage.h"
#include "common/fio.h"
#include "diskcache.h"
#include "results.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/image.h"
#include "storageencryption.pb.h"
#include "vfs/local.h"

using zorv::bench::dropCache;

namespace {

namespace fs = std::filesystem;
namespace se = zorv::proto::storageencryption;
using Clock = std::chrono::steady_clock;
using zorv::UUID;
using zorv::bench::disk::must;
using zorv::storage::Image;
using zorv::storage::ImageInfo;
using zorv::storage::Object;
using zorv::storage::Presets;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t DataBytes = 256 * MiB;
constexpr int OpenRounds = 5;

constexpr int Passes = 3;
// Reads of the same data in each pass, the driver's and fio's taking turns.
constexpr int ReadTurns = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Driver : public zorv::storage::v3::FileStorageDriver {
public:
    using zorv::storage::v3::FileStorageDriver::FileStorageDriver;
    ~Driver() override {
        joinRemovals();
        stopPool();
    }
};

// Bytes that neither compress nor repeat between blocks, cheap to make.
std::string noise(std::size_t bytes, std::uint64_t seed) {
    std::string out(bytes, '\0');
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    return out;
}

// One repository with DataBytes of data objects in one finished image, and what its writing
// measured. The NULL suite and no compression keep the figures to the driver's own I/O rather
// than the cipher or the compressor.
struct Written {
    fs::path root;
    UUID id;
    std::int64_t objects = 0;
    std::int64_t unit = 0;
    double write = 0;
};

Written driverWrite(fs::path const& root, Presets presets) {
    fs::create_directories(root);
    {
        Driver d(vfs::local::filesystem(), root);
        must(d.provision({}, se::NULL_CIPHER, presets), "provision");
    }
    Written result;
    result.root = root;
    result.id = UUID::random();
    {
        Driver d(vfs::local::filesystem(), root);
        must(d.open({}), "open");
        must(d.setCompression(zorv::proto::storageencoding::COMPRESS_OFF), "compression");
        auto info = ImageInfo::makeWritable(result.id, 1, UUID::null, UUID::random(), DataBytes, 0);
        std::shared_ptr<Image> image(must(d.createImage(info), "create image"));
        result.unit = image->objectSize();
        result.objects = DataBytes / image->objectSize();
        // Blocks made beforehand so that only the driver is timed.
        std::vector<std::string> blocks;
        for (int i = 0; i < 16; ++i) blocks.push_back(noise(static_cast<std::size_t>(image->blockSize()), i + 1));
        std::vector<std::unique_ptr<Object>> queued;
        for (std::int64_t index = 0; index < result.objects; ++index) {
            auto object = std::make_unique<Object>(*image, index);
            for (std::size_t i = 0; i < object->blocks.size(); ++i) {
                object->blocks[i].type = 1;
                object->blocks[i].data = blocks[(index + i) % blocks.size()];
            }
            queued.push_back(std::move(object));
        }
        auto start = Clock::now();
        for (auto& object : queued) must(d.write(image, std::move(object)), "write");
        must(d.finishWrites(*image), "finish");
        ::sync();
        result.write = double(DataBytes) / MiB / seconds(Clock::now() - start);
        auto record = image->info();
        record.deltaIds = {UUID::null};
        record.state = zorv::storage::ImageState::Finished;
        must(d.saveImage(record), "save image");
    }
    return result;
}

// Reads every object back through a restarted driver from a cold page cache, as fio reads its
// file: the cache dropped for every file first, buffered reads, one object after another.
double driverRead(Written const& written) {
    dropCache(written.root);
    Driver d(vfs::local::filesystem(), written.root);
    must(d.open({}), "reopen");
    std::unique_ptr<Image> image = must(d.image(written.id), "load image");
    std::int64_t bytes = 0;
    auto start = Clock::now();
    for (std::int64_t index = 0; index < written.objects; ++index) {
        auto object = must(d.read(*image, index, image->findObject(index * image->objectSize()), ~std::uint64_t{0}),
                           "read");
        bytes += object.size();
    }
    double const read = double(DataBytes) / MiB / seconds(Clock::now() - start);
    if (bytes != DataBytes) throw std::runtime_error("read back " + std::to_string(bytes) + " bytes");
    return read;
}

std::optional<double> fioRun(fs::path const& file, char const* mode, std::int64_t unit) {
    return zorv::bench::runFio(zorv::bench::FioJob("driver", mode, std::to_string(unit), DataBytes).onFile(file).with("--end_fsync=1"));
}

void recordPair(std::string const& metric, std::optional<double> value, std::optional<double> peer) {
    if (peer) {
        zorv::bench::record("driver", metric, value.value_or(0), "MiB/s", zorv::bench::Peer{"fio", *peer});
    } else {
        zorv::bench::record("driver", metric, value.value_or(0), "MiB/s");
    }
}

// Milliseconds to open the repository with the password of the last slot, so that every slot
// is tried; the best of a few rounds.
double headerOpen(fs::path const& root, int slots) {
    fs::create_directories(root);
    zorv::encryption::AtRestCredentials first;
    first.password = zorv::secure_string("password-0");
    {
        Driver d(vfs::local::filesystem(), root);
        must(d.provision(first, se::AES_256_GCM_V1, Presets::Cloud), "provision");
        for (int n = 1; n < slots; ++n) {
            zorv::encryption::AtRestCredentials added;
            added.password = zorv::secure_string(("password-" + std::to_string(n)).c_str());
            must(d.addCreds(first, added, "slot " + std::to_string(n)), "add credentials");
        }
    }
    zorv::encryption::AtRestCredentials last;
    last.password = zorv::secure_string(("password-" + std::to_string(slots - 1)).c_str());
    double best = 1e300;
    for (int round = 0; round < OpenRounds; ++round) {
        Driver d(vfs::local::filesystem(), root);
        auto start = Clock::now();
        must(d.open(last), "open");
        best = std::min(best, seconds(Clock::now() - start) * 1000);
    }
    fs::remove_all(root);
    return best;
}

}  // namespace

int main(int, char** argv) {
    fs::path base = fs::absolute(fs::path(argv[0])).parent_path();
    std::string pattern = (base / "driver-data-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path root = pattern;
    if (!zorv::bench::fioInstalled()) std::fprintf(stderr, "fio is not installed; running without its figures\n");
    try {
        bool const withFio = zorv::bench::fioInstalled();
        for (auto [preset, name] : {std::pair{Presets::Cloud, "objectstore"}, std::pair{Presets::Primary, "blockstore"}}) {
            // Each figure the median of its runs. The disk's speed swings from one second to the
            // next here, so the driver's reads and fio's take turns on data written once a pass.
            std::vector<double> writes, reads, fioWrites, fioReads, fioRandomReads;
            for (int pass = 0; pass < Passes; ++pass) {
                auto written = driverWrite(root / "data", preset);
                writes.push_back(written.write);
                fs::path const fioDir = root / "fio";
                fs::path const fioFile = fioDir / "fio.data";
                std::optional<double> fioWrite;
                if (withFio) {
                    fs::create_directories(fioDir);
                    fioWrite = fioRun(fioFile, "write", written.unit);
                    if (fioWrite) fioWrites.push_back(*fioWrite);
                }
                for (int turn = 0; turn < ReadTurns; ++turn) {
                    reads.push_back(driverRead(written));
                    if (!fioWrite) continue;
                    dropCache(fioDir);
                    if (auto fioRead = fioRun(fioFile, "read", written.unit)) fioReads.push_back(*fioRead);
                    if (preset != Presets::Cloud) continue;
                    dropCache(fioDir);
                    if (auto fioRead = fioRun(fioFile, "randread", written.unit)) fioRandomReads.push_back(*fioRead);
                }
                fs::remove_all(root / "data");
                fs::remove_all(fioDir);
            }
            recordPair(std::string(name) + "-write", median(writes), median(fioWrites));
            recordPair(std::string(name) + "-read", median(reads), median(fioReads));
            // The object files lie where their directories put them, spread over the file
            // system, so reading them in order reads the disk out of order: fio's reads of its
            // one file in random order, unit by unit, are that pattern.
            if (!fioRandomReads.empty())
                recordPair(std::string(name) + "-read-random-peer", median(reads), median(fioRandomReads));
        }

        zorv::bench::record("driver", "header-open-1-slot", headerOpen(root / "header1", 1), "ms");
        zorv::bench::record("driver", "header-open-8-slots", headerOpen(root / "header8", 8), "ms");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "driver benchmark failed: %s\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
