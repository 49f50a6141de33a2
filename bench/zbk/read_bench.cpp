// Chain reading of zbk images: a 1 GiB volume as a full image plus two incrementals, raw and
// fast-LZ with AES-256, read sequentially in 1 MiB pieces, at random in 4 KiB pieces and with
// 8 threads, next to fio on a raw file of the same bytes; peak resident memory; and
// AES-256-CBC decryption next to `openssl speed`.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "diskcache.h"
#include "common/fio.h"
#include "os/command.h"
#include "results.h"
#include "vfs/local.h"
#include "vfs/zbk.h"
#include "vfs/zbk/chain.h"
#include "vfs/zbk/crypt.h"
#include "vfs/zbk/image.h"
#include "vfs/zbk/qvos/qvos.h"

namespace fs = std::filesystem;
using namespace vfs::zbk;

namespace {

constexpr long MiB = 1 << 20;
constexpr long kVolume = 1024 * MiB;
constexpr uint32_t S = 512;
// That is 1048576 - 512 = 1048064 bytes, or 2047 sectors of data behind one header sector.
constexpr long kRunData = MiB - S;  // a chunk with its header fills 1 MiB of the file

// Deterministic mixed data: text-like and binary-like stretches, never all zero.
void mixed(char* p, long n, uint64_t seed) {
    static char const words[] = "backup volume image chunk sector header restore chain block ";
    std::mt19937_64 rng(seed);
    // The parity of the seed selects the kind of data for the whole buffer. writeImage derives the
    // seed from start * 31 + generation, and starts are multiples of the even number 1048064, so
    // the generation decides: layers 1 and 3 get random bytes, layer 2 gets text.
    bool text = seed % 2 == 0;
    for (long i = 0; i < n; i += 8) {
        uint64_t v = rng();
        if (text) {
            // The word string has 60 characters. Six-bit shifts of the draw are reduced modulo 60:
            // a remainder below 50 continues the running text at position i + k, and a larger one
            // inserts the character at that index, so 55 yields the l of "block". This gives
            // repetitive text with scattered disturbances.
            for (int k = 0; k < 8 && i + k < n; ++k) p[i + k] = words[(v >> (k * 6)) % (sizeof(words) - 1) < 50 ? (i + k) % (sizeof(words) - 1) : (v >> (k * 6)) % (sizeof(words) - 1)];
        } else {
            std::memcpy(p + i, &v, std::min<long>(8, n - i));
        }
    }
}

// One image of the chain. The starts are ascending and free of duplicates, as layers() builds
// them, and writeImage emits the chunks in that order.
struct Layer {
    uint32_t generation;
    // Volume ranges of this image, in 1 MiB-aligned pieces of kRunData bytes.
    std::vector<long> starts;
};

// Streams one image file: header sector (with key data), chunks, tail block, tail pointer.
void writeImage(fs::path const& path, Layer const& layer, uint32_t compression, Encrypter const* enc,
                std::string const& keyData) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> header(S, '\0');
    detail::Header h{};
    std::memcpy(h.magic, detail::Magic, 4);
    h.sector_size = S;
    h.header_sectors = 1;
    h.volume_bytes = kVolume;
    h.generation = layer.generation;
    h.chain_id = zorv::win32::UUID();
    h.compression_type = compression;
    h.encryption_type = enc ? ENCRYPT_AES_256 : 0;
    h.key_data_length = static_cast<uint16_t>(keyData.size());
    std::memcpy(header.data(), &h, sizeof h);
    // Key data sits at byte 114 of the 512-byte header sector, so it may be at most 398 bytes
    // long.
    std::memcpy(header.data() + 114, keyData.data(), keyData.size());
    out.write(header.data(), S);
    // The first chunk follows the header sector. Chunk positions are kept as distances from the
    // previous chunk, and with previous at 0 the first distance is the absolute offset 512. After
    // an unpacked full chunk the next distance is 1048576.
    long offset = S, previous = 0;
    std::vector<std::pair<long, long>> entries;
    QvCompressor* c = compression ? QvCompressorCreate(compression) : nullptr;
    std::vector<char> data(kRunData), packed(kRunData);
    for (long start : layer.starts) {
        // The last chunk of the full image is shorter: it starts at 1073217536 and has 524288
        // bytes left, which is 1024 sectors.
        long n = std::min(kRunData, kVolume - start);
        n = n / S * S;
        mixed(data.data(), n, uint64_t(start) * 31 + layer.generation);
        std::vector<char> chunk(S, '\0');
        std::span<char> stored(data.data(), n);
        if (c) {
            // Four bytes are held back for the compressed length, which is stored in front of the
            // packed data.
            uint32_t cap = static_cast<uint32_t>(n - 4);
            uint8_t zero = 0;
            // The packed form is used only if it saves at least one whole sector. After rounding
            // up, a packed chunk therefore has fewer stored sectors than data sectors, while for
            // an unpacked chunk the two counts are equal.
            if (QvCompress(c, data.data(), static_cast<uint32_t>(n), packed.data() + 4, &cap, &zero) == 0 && !zero &&
                n - long(cap) - 4 >= long(S)) {
                std::memcpy(packed.data(), &cap, 4);
                // Rounds up to whole sectors and zeroes the rest. With cap at 600000, the 600004
                // bytes become 1172 sectors or 600064 bytes, 60 of them padding.
                long len = (long(cap) + 4 + S - 1) / S * S;
                std::memset(packed.data() + cap + 4, 0, len - cap - 4);
                stored = std::span<char>(packed.data(), len);
            }
        }
        // Encryption has to come after compression, because encrypted bytes no longer compress. It
        // works in place on whole sectors, which also meets the 16-byte block size of AES-CBC, and
        // the IV is derived from the chunk's volume offset.
        if (enc) {
            auto iv = ivAt(static_cast<uint64_t>(start));
            enc->encrypt(stored, iv);
        }
        // Both counts include the chunk's header sector, so a full unpacked chunk has 2048 in
        // each.
        uint32_t storedSectors = 1 + static_cast<uint32_t>(stored.size() / S);
        uint32_t dataSectors = 1 + static_cast<uint32_t>(n / S);
        std::memcpy(chunk.data(), &storedSectors, 4);
        std::memcpy(chunk.data() + 4, &dataSectors, 4);
        // The rest of the header sector, from byte 8, holds a run list with a single entry: the
        // volume offset and the number of sectors.
        QvRunListState state;
        QvRunListCompressorInit(&state, chunk.data() + 8, chunk.data() + S);
        QvRunListEntry e{start, static_cast<uint32_t>(n / S)};
        QvRunListCompress(&state, &e);
        QvRunListCompressTerminate(&state);
        out.write(chunk.data(), S);
        out.write(stored.data(), static_cast<std::streamsize>(stored.size()));
        entries.emplace_back(start, offset - previous);
        previous = offset;
        offset += S + static_cast<long>(stored.size());
    }
    if (c) QvCompressorDestroy(c);
    // Room for 12 bytes per entry and one more byte. In this list the second value of an entry is
    // the distance in bytes from the previous chunk in the file, not a sector count.
    std::vector<char> list(entries.size() * 12 + 1, '\0');
    QvRunListState state;
    QvRunListCompressorInit(&state, list.data(), list.data() + list.size());
    for (auto [start, delta] : entries) {
        QvRunListEntry e{start, static_cast<uint32_t>(delta)};
        QvRunListCompress(&state, &e);
    }
    QvRunListCompressTerminate(&state);
    // Pads the list so that it fills whole sectors together with the 16-byte tail. For the 1025
    // chunks of the full image, 12301 bytes become 12784, and with the tail 12800, which is 25
    // sectors.
    list.resize((16 + list.size() + S - 1) / S * S - 16, '\0');
    detail::Tail tail{0, 0, 0xFFFFFFFFu, static_cast<uint32_t>(list.size())};
    out.write(reinterpret_cast<char const*>(&tail), 16);
    out.write(list.data(), static_cast<std::streamsize>(list.size()));
    std::vector<char> pointer(S, '\0');
    // After the loop, offset is the end of the last chunk, which is where the tail begins. Storing
    // it in the final sector lets the tail be found from the end of the file.
    std::memcpy(pointer.data(), &offset, 8);
    out.write(pointer.data(), S);
}

std::vector<Layer> layers() {
    std::vector<Layer> out(3);
    for (long s = 0; s < kVolume; s += kRunData) out[0].starts.push_back(s);
    out[0].generation = 1;
    std::mt19937_64 rng(99);
    for (int g = 1; g < 3; ++g) {
        out[g].generation = static_cast<uint32_t>(g + 1);
        // Draws one of the first 1024 chunk positions, so the short last chunk is never replaced.
        // Positions can repeat; after sorting and removing duplicates, an incremental may hold
        // fewer than 100 chunks.
        for (int k = 0; k < 100; ++k) out[g].starts.push_back(long(rng() % (kVolume / kRunData)) * kRunData);
        std::sort(out[g].starts.begin(), out[g].starts.end());
        out[g].starts.erase(std::unique(out[g].starts.begin(), out[g].starts.end()), out[g].starts.end());
    }
    return out;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double readSequential(vfs::File const& chain, long from, long to) {
    // The buffer is local to the call, so threads that run this function at the same time share
    // only the chain.
    std::vector<char> buffer(MiB);
    auto t0 = std::chrono::steady_clock::now();
    for (long at = from; at < to; at += MiB) chain.impl()->read(at, std::span<char>(buffer.data(), std::min(MiB, to - at)));
    return double(to - from) / MiB / seconds(t0);
}

std::optional<double> fio(fs::path const& file, char const* mode, long unit, long size) {
    // The invalidate option makes fio drop the file's cached pages before the job starts, so its
    // reads are not served from memory filled earlier.
    return zorv::bench::runFio(zorv::bench::FioJob("zbk", mode, std::to_string(unit), size).onFile(file).with("--invalidate=1"));
}

std::optional<double> opensslSpeed() {
    auto result = zorv::detail::runCommandSeparately(std::string("/usr/bin/openssl"), std::string("speed"),
                                                     std::string("-evp"), std::string("aes-256-cbc"),
                                                     std::string("-decrypt"), std::string("-mr"),
                                                     std::string("-bytes"), std::string("1048576"),
                                                     std::string("-seconds"), std::string("3"));
    if (!result || result->exitCode != 0) return std::nullopt;
    // "+F:<n>:aes-256-cbc:<bytes per second>"
    for (size_t at = result->out.find("+F:"); at != std::string::npos; at = result->out.find("+F:", at + 1)) {
        std::string line = result->out.substr(at, result->out.find('\n', at) - at);
        // The speed is the last field of the line: 1572864000 bytes per second becomes 1500 MiB/s.
        // The first matching line decides the result.
        auto last = line.rfind(':');
        return std::stod(line.substr(last + 1)) / MiB;
    }
    return std::nullopt;
}

void record(char const* metric, double value, char const* unit, std::optional<double> peer, char const* peerName) {
    if (peer)
        zorv::bench::record("zbk", metric, value, unit, zorv::bench::Peer{peerName, *peer});
    else
        zorv::bench::record("zbk", metric, value, unit);
}

}  // namespace

// AES-256-CBC decryption of 1 MiB buffers on one core.
void aes(zorv::secure_string const& password, std::string const& keyData) {
    // The decrypter is built before the clock starts, so its setup does not count. The key data
    // must come from an Encrypter with the same password, as main arranges.
    Decrypter dec(password, zorv::secure_string(keyData.data(), keyData.size()), ENCRYPT_AES_256);
    std::vector<char> buffer(MiB, 'a');
    int n = 2048;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        auto iv = ivAt(uint64_t(i) * MiB);
        dec.decrypt(buffer, iv);
    }
    // Each pass handles exactly 1 MiB, so passes per second are MiB per second: 2048 passes in 2 s
    // give 1024 MiB/s.
    double mibs = double(n) / seconds(t0);
    record("aes256cbc", mibs, "MiB/s", opensslSpeed(), "openssl");
}

int main(int argc, char** argv) {
    zorv::secure_string password("bench", 5);
    // One encrypter and its key data serve all packed images, so a single password opens the whole
    // chain.
    Encrypter enc(password, ENCRYPT_AES_256);
    std::string keyData = enc.keyData();
    // "aes": the cipher figure alone.
    if (argc > 1 && std::string(argv[1]) == "aes") {
        aes(password, keyData);
        return 0;
    }
    fs::path root = fs::temp_directory_path() / ("zbk-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    auto all = layers();
    std::vector<fs::path> raw, packed;
    for (size_t g = 0; g < all.size(); ++g) {
        raw.push_back(root / ("raw" + std::to_string(g) + (g ? ".zbj" : ".zbk")));
        packed.push_back(root / ("lz" + std::to_string(g) + (g ? ".zbj" : ".zbk")));
        writeImage(raw.back(), all[g], 0, nullptr, "");
        // The packed chain is written only when there is no argument; the raw profiling mode reads
        // just the raw one.
        if (argc < 2) writeImage(packed.back(), all[g], 5, &enc, keyData);
    }
    if (argc > 1 && std::string(argv[1]) == "raw") {
        // Profiling aid: the raw chain alone, cold then warm.
        std::vector<vfs::File> files;
        for (size_t g = 0; g < all.size(); ++g) files.push_back(vfs::local::open(raw[g], vfs::Read));
        auto chain = vfs::zbk::open(files, {});
        // The drop makes the first pass read from disk; the second pass then finds the pages that
        // the first one left in the cache.
        zorv::bench::dropCache(root);
        std::printf("cold %.1f MiB/s\n", readSequential(chain, 0, kVolume));
        std::printf("warm %.1f MiB/s\n", readSequential(chain, 0, kVolume));
        fs::remove_all(root);
        return 0;
    }
    // Paths go in generation order, the full image first and the incrementals after it.
    auto openChain = [&](std::vector<fs::path> const& paths, zorv::secure_string const& pw) {
        std::vector<vfs::File> files;
        for (auto const& p : paths) files.push_back(vfs::local::open(p, vfs::Read));
        return vfs::zbk::open(files, pw);
    };
    // The limit: the same volume bytes as one raw file.
    fs::path plain = root / "volume.raw";
    {
        // The volume is read through the chain, so the file holds the merged view of all three
        // layers. The stream closes at the end of the block, before fio reads the file.
        auto chain = openChain(raw, {});
        std::ofstream out(plain, std::ios::binary);
        std::vector<char> buffer(MiB);
        for (long at = 0; at < kVolume; at += MiB) {
            chain.impl()->read(at, buffer);
            out.write(buffer.data(), MiB);
        }
    }

    zorv::bench::dropCache(root);
    auto fioSeq = fio(plain, "read", MiB, kVolume);
    auto fioRand = fio(plain, "randread", 4096, 256 * MiB);

    // The cache is dropped before each measured pass, otherwise pages from writing or from an
    // earlier pass would raise the figure.
    zorv::bench::dropCache(root);
    auto rawChain = openChain(raw, {});
    double rawSeq = readSequential(rawChain, 0, kVolume);
    record("read-raw-1m", rawSeq, "MiB/s", fioSeq, "fio");

    zorv::bench::dropCache(root);
    auto lzChain = openChain(packed, password);
    double lzSeq = readSequential(lzChain, 0, kVolume);
    record("read-fastlz-aes-1m", lzSeq, "MiB/s", fioSeq, "fio");

    // Random 4 KiB reads decode whole chunks: the read amplification shows here.
    {
        zorv::bench::dropCache(root);
        std::mt19937_64 rng(5);
        std::vector<char> buffer(4096);
        int n = 2000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            lzChain.impl()->read(long(rng() % (kVolume / 4096)) * 4096, buffer);
        double mibs = double(n) * 4096 / MiB / seconds(t0);
        record("read-4k", mibs, "MiB/s", fioRand, "fio");
    }

    // 8 threads, each reading its own eighth of the volume in 1 MiB pieces.
    {
        zorv::bench::dropCache(root);
        // The single-thread reference reads one eighth of the volume, the same share that each
        // thread gets below, and also starts with a dropped cache.
        double one = readSequential(lzChain, 0, kVolume / 8);
        zorv::bench::dropCache(root);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] { readSequential(lzChain, t * (kVolume / 8), (t + 1) * (kVolume / 8)); });
        // The clock is read after all joins, so the slowest thread sets the time for the full 1024
        // MiB.
        for (auto& t : threads) t.join();
        double eight = double(kVolume) / MiB / seconds(t0);
        record("read-8threads", eight, "MiB/s", one, "one thread");
    }

    struct rusage usage{};
    // Covers this process only, not the tools it starts, and the peak includes writing the images.
    // Linux reports the value in KiB, so 524288 becomes 512 MiB.
    getrusage(RUSAGE_SELF, &usage);
    record("peak-rss-mib", double(usage.ru_maxrss) / 1024.0, "MiB", std::nullopt, "");

    aes(password, keyData);
    fs::remove_all(root);
    return 0;
}
