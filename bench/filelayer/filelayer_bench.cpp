// Hash-index appends per second, and sequential 64 KiB appends to a delta data stream next to
// fio writing the same amount with the same block size and a final fsync. The files live
// beside the program, in the build tree, so that they sit on a real disk.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/ciphersuite.h"
#include "common/fio.h"
#include "os/crypto/crypto.h"
#include "results.h"
#include "storage/dataio.h"
#include "storage/hashio.h"
#include "storageencryption.pb.h"
#include "vfs/local.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t StreamBytes = 512 * MiB;
constexpr std::int64_t Block = 64 * 1024;
constexpr long Entries = 4 * 1024 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Appends entries as the drivers do, one lock per entry, and closes the index.
double hashAppends(fs::path const& path, zorv::proto::storageencryption::CipherSuite suite) {
    auto key = zorv::crypt::generateKey().value();
    zorv::storage::HashIO index(zorv::storage::HashIO::Version::V3, vfs::local::filesystem(), path, 32,
                                zorv::encryption::CipherSuite::createCipherSuite(suite, 65536),
                                std::string_view(key.data(), key.size()));
    index.open(true).value();
    char entry[32];
    std::memset(entry, 0x5a, sizeof entry);
    auto start = Clock::now();
    for (long n = 0; n < Entries; ++n) {
        std::lock_guard<std::mutex> lock(index.mutex);
        auto span = index.writableIndex(index.nextIndex()).value();
        std::memcpy(span.data(), entry, sizeof entry);
    }
    index.close().value();
    double rate = double(Entries) / seconds(Clock::now() - start);
    fs::remove(path);
    return rate;
}

double streamAppends(fs::path const& root) {
    zorv::UUID image = zorv::UUID::random(), parent = zorv::UUID::random();
    zorv::storage::StoragePaths paths(root);
    fs::create_directories(paths.imageParentDep(image, parent));
    std::vector<char> block(Block);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    double rate;
    {
        // Format 3's default: one data file per GiB.
        zorv::storage::DataIOStream stream(vfs::local::filesystem(), paths, image, parent, 1024 * MiB,
                                           zorv::storage::DataIO::Type::Write);
        auto start = Clock::now();
        while (stream.bytesWritten() < StreamBytes)
            stream.write(stream.bytesWritten(), std::span<char const>(block.data(), block.size())).value();
        stream.sync().value();
        stream.close().value();
        rate = double(StreamBytes) / MiB / seconds(Clock::now() - start);
    }
    fs::remove_all(root / "image");
    return rate;
}

// fio's write bandwidth in MiB/s, or nothing when fio is not installed or fails.
std::optional<double> fio(fs::path const& path) {
    auto const rate = zorv::bench::runFio(zorv::bench::FioJob("filelayer", "write", "64k", StreamBytes).onFile(path).with("--end_fsync=1"));
    std::error_code ec;
    fs::remove(path, ec);
    return rate;
}

}  // namespace

int main(int, char** argv) {
    fs::path root = fs::absolute(fs::path(argv[0])).parent_path() / "filelayer-data";
    fs::create_directories(root);
    try {
        using zorv::proto::storageencryption::AES_256_GCM_V1;
        using zorv::proto::storageencryption::XX_HASH_V1;
        zorv::bench::record("filelayer", "hashio-append-aes256gcm", hashAppends(root / "hashes", AES_256_GCM_V1),
                            "entries/s");
        zorv::bench::record("filelayer", "hashio-append-xxhash", hashAppends(root / "hashes", XX_HASH_V1),
                            "entries/s");
        double stream = streamAppends(root);
        auto peer = fio(root / "fio.data");
        if (peer) {
            zorv::bench::record("filelayer", "stream-append-64k", stream, "MiB/s", zorv::bench::Peer{"fio", *peer});
        } else {
            zorv::bench::record("filelayer", "stream-append-64k", stream, "MiB/s");
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "filelayer benchmark failed: %s\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
