// Random flips and truncations of images and codec streams, under AddressSanitizer: every
// damaged input gives an error or bytes, never a read or write outside a buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "helpers.h"
#include "vfs/zbk/chain.h"

namespace vfs::zbk::test {
namespace {

constexpr long S = 512;

std::vector<std::pair<std::string, std::string>> images() {
    std::vector<std::pair<std::string, std::string>> out;
    struct Kind {
        uint32_t compression, encryption;
    } const kinds[] = {{0, 0}, {3, 0}, {4, 2}, {5, 4}, {6, 0}, {5, 3}, {6, 1}};
    // Each image is returned with its own password, empty when encryption is 0. The damaged copies
    // are opened with the right one, so the damage and not the password decides how far the reader
    // gets.
    for (auto const& k : kinds) {
        ImageWriter w;
        w.volumeBytes = 512 * S;
        w.compression = k.compression;
        w.encryption = k.encryption;
        w.password = k.encryption ? "pw" : "";
        w.partitionStyle = 1;
        w.partitionNumber = 1;
        w.partitionTableSectors = 1;
        w.partitionStarts = {2048};
        w.comment = u"mutated";
        w.add({{0, 40}}, 1, true);
        w.add({{100 * S, 24}, {200 * S, 8}}, 2, false);
        w.addZero({{300 * S, 8}});
        w.add({{20 * S, 30}}, 3, true);
        out.emplace_back(w.build(), w.password);
    }
    return out;
}

// Everything a reader of a damaged image may do; errors are fine, crashes are not.
void exercise(std::string const& bytes, std::string const& password) {
    // The outer handler takes a failure to open. The inner ones let a bad partition table or
    // extent end only its own step, so that the later steps still run on the same image.
    try {
        Image image(memory(bytes), secret(password));
        std::vector<char> table;
        try {
            image.loadPartitionTable(table);
        } catch (std::exception const&) {
        }
        try {
            // The range of sectors 50 to 250 starts and ends away from the volume's borders and
            // takes in the runs at sectors 100 and 200.
            for (auto it = image.reader(Interval(50 * S, 250 * S)); it != ExtentReader(); ++it) {
                // The volatile store forces a real load of the last byte, so the sanitizer sees a
                // view that reaches outside its buffer. An empty view has no last byte to take.
                volatile char sink = it->second.empty() ? 0 : it->second.back();
                (void)sink;
            }
        } catch (std::exception const&) {
        }
        // The volume size comes from a header that may be damaged, so the buffer is capped at 4
        // MiB; the intact images need 256 KiB. A negative size turns into a huge count, for which
        // the string throws, and the outer handler takes it.
        std::string out(static_cast<size_t>(std::min<long>(image.size(), 4 << 20)), '\0');
        image.read(0, std::span<char>(out.data(), out.size()));
    } catch (std::exception const&) {
    }
}

TEST(ZbkMutation, FlippedAndTruncatedImages) {
    auto originals = images();
    // The fixed seed repeats the same sequence of damage in each run, but the clock decides how
    // many rounds of it are reached.
    std::mt19937_64 rng(20261219);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(35);
    long rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto const& [original, password] = originals[rng() % originals.size()];
        std::string bytes = original;
        switch (rng() % 4) {
        case 0:  // a few flips anywhere
            for (int k = 0, n = 1 + int(rng() % 8); k < n; ++k) bytes[rng() % bytes.size()] ^= char(1 << (rng() % 8));
            break;
        case 1:  // flips in the structures: header sector, chunk headers, the tail
        {
            // Half of these hit the first sector, the others the last two sectors. In a file of
            // 10000 bytes that is 0 to 511 or 8976 to 9999.
            long at = (rng() % 2) ? long(rng() % S) : long(bytes.size()) - 2 * S + long(rng() % (2 * S));
            bytes[static_cast<size_t>(at)] = static_cast<char>(rng());
            break;
        }
        case 2:  // truncation
            // The remainder is below the size, so at least one byte goes, and the result may be
            // empty.
            bytes.resize(rng() % bytes.size());
            break;
        default:  // a random word written over a random place
        {
            // The highest offset is size - 9, so the eight bytes written stay inside the string.
            size_t at = rng() % (bytes.size() - 8);
            uint64_t v = rng();
            std::memcpy(bytes.data() + at, &v, 8);
            break;
        }
        }
        exercise(bytes, password);
        ++rounds;
    }
    EXPECT_GT(rounds, 100);
}

TEST(ZbkMutation, CodecStreamsNeverWritePastCapacity) {
    std::mt19937_64 rng(7);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text = fill(65536, 5, true), noise = fill(65536, 6, false);
    long rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (uint32_t id : {3u, 4u, 5u, 6u}) {
            std::string const& source = (rng() % 2) ? text : noise;
            std::string packed(source.size() + 1024, '\0');
            uint32_t cap = static_cast<uint32_t>(packed.size());
            uint8_t zero = 0;
            QvCompressor* c = QvCompressorCreate(id);
            int32_t r = QvCompress(c, source.data(), static_cast<uint32_t>(source.size()), packed.data(), &cap, &zero);
            QvCompressorDestroy(c);
            // Noise may not fit into its own size plus 1024 bytes. Such a round has no stream to
            // damage and isn't counted.
            if (r != 0) continue;
            packed.resize(cap);
            if (rng() % 3 == 0)
                packed.resize(rng() % (packed.size() + 1));
            else
                for (int k = 0, n = 1 + int(rng() % 4); k < n && !packed.empty(); ++k)
                    packed[rng() % packed.size()] ^= char(1 + rng() % 255);
            // Exactly the capacity on the heap, so a write past it is caught; canaries as well.
            uint32_t capacity = static_cast<uint32_t>(source.size() - (rng() % 2 ? 0 : rng() % 1000));
            // Half of the capacities match the data and the others are up to 999 bytes short, so
            // the decoder also meets intact data that doesn't fit.
            std::vector<char> out(capacity + 64, '\xCC');
            QvDecompressor* d = QvDecompressorCreate(id);
            uint32_t length = capacity;
            // Copying into a vector of exactly this size lets the sanitizer catch reads past the
            // end. The string still owns the larger buffer from before it was cut.
            std::vector<char> input(packed.begin(), packed.end());
            // The result is ignored, since a damaged stream may fail or still decode to something;
            // only the bytes after the capacity matter.
            QvDecompress(d, input.data(), static_cast<uint32_t>(input.size()), out.data(), &length);
            QvDecompressorDestroy(d);
            for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], '\xCC') << "codec " << id;
            ++rounds;
        }
    }
    EXPECT_GT(rounds, 10);
}

}  // namespace
}  // namespace vfs::zbk::test
