// Chains of a full image and incrementals: newest data wins, in either order given, with
// mixed compression types, equal generations, newer all-zero chunks, and many threads.
#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"
#include "vfs/zbk/chain.h"

namespace vfs::zbk::test {
namespace {

constexpr long S = 512;
constexpr long kVolume = 32 * S;

// The id goes into the first byte of the file ID, which tells the images of one test apart.
ImageWriter image(uint32_t generation, uint8_t id) {
    ImageWriter w;
    w.volumeBytes = kVolume;
    w.generation = generation;
    w.fileId[0] = id;
    return w;
}

std::vector<std::unique_ptr<Image>> images(std::vector<ImageWriter*> ws) {
    std::vector<std::unique_ptr<Image>> out;
    for (auto* w : ws) out.push_back(open(*w));
    return out;
}

TEST(ZbkChain, FullAndIncrementalInBothOrders) {
    auto f = image(1, 0xF);
    f.volumeBytes = 2 * kVolume;
    // Each pair is a byte offset and a count of 512-byte sectors. This image holds sectors 0 to 15
    // and the incremental 8 to 23, so they overlap in 8 to 15.
    f.add({{0, 16}}, 1);
    auto i = image(2, 0x1);
    i.volumeBytes = 2 * kVolume;
    i.add({{8 * S, 16}}, 2);
    f.build();
    i.build();
    for (bool incrementalFirst : {false, true}) {
        SCOPED_TRACE(incrementalFirst);
        auto list = incrementalFirst ? images({&i, &f}) : images({&f, &i});
        Chain chain(std::move(list));
        std::string got = readAll(chain, 0, 2 * kVolume);
        ASSERT_EQ(got.size(), size_t(2 * kVolume));
        EXPECT_EQ(got.substr(0, 8 * S), f.volume.substr(0, 8 * S));
        EXPECT_EQ(got.substr(8 * S, 16 * S), i.volume.substr(8 * S, 16 * S));
        EXPECT_EQ(got.substr(24 * S), std::string(2 * kVolume - 24 * S, '\0'));
        // The chain sorts its images newest first, whatever order they were given in, and takes
        // its own ID from the first.
        EXPECT_EQ(chain.images()[0]->header().generation, 2u);
        EXPECT_EQ(chain.images()[1]->header().generation, 1u);
        EXPECT_EQ(chain.id(), chain.images()[0]->header().file_id);
        EXPECT_EQ(chain.size(), 2 * kVolume);
        EXPECT_EQ(chain.alignment(), 512);
        EXPECT_EQ(chain.name(), "image.zbk");
        Extents expected;
        expected.add(Interval(0, 24 * S));
        EXPECT_EQ(chain.extents(), expected);
        EXPECT_EQ(chain.read(2 * kVolume, std::span<char>(got.data(), 10)), 0);
        // A read across the end is cut to the 10 bytes that exist; one starting at the end returns
        // 0.
        EXPECT_EQ(chain.read(2 * kVolume - 10, std::span<char>(got.data(), 100)), 10);
    }
}

TEST(ZbkChain, ChainIdMismatchAndEmptyChain) {
    auto a = image(1, 1), b = image(2, 2);
    a.add({{0, 2}});
    b.add({{0, 2}});
    // One bit in the last byte is enough for a mismatch, so the whole ID has to take part in the
    // comparison.
    b.chainId[15] ^= 0x80;
    EXPECT_EQ(failure([&] { Chain(images({&a, &b})); }), "chain ID mismatch");
    Chain empty(std::vector<std::unique_ptr<Image>>{});
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.alignment(), 0);
    EXPECT_EQ(empty.name(), "");
    // Size, alignment and name have neutral values for an empty chain, but there is no newest
    // image to supply an ID, so id() throws.
    EXPECT_THROW(empty.id(), std::out_of_range);
}

TEST(ZbkChain, NewerZeroChunkHidesOlderData) {
    auto f = image(1, 1), i = image(2, 2);
    f.add({{0, 16}}, 1);
    // A zero chunk counts as data. Sectors 4 to 7 must read as zeros, whereas sectors the newer
    // image does not hold let the older data through.
    i.addZero({{4 * S, 4}});
    f.build();
    i.build();
    Chain chain(images({&f, &i}));
    std::string expected = f.volume;
    std::memset(expected.data() + 4 * S, 0, 4 * S);
    EXPECT_EQ(readAll(chain, 0, kVolume), expected);
}

TEST(ZbkChain, EqualGenerationsNeverSwapData) {
    // Two images of one generation overlapping: the one given first keeps the overlap, and
    // each image supplies exactly its own pieces.
    auto a = image(3, 1), b = image(3, 2), old = image(1, 3);
    a.add({{0, 8}}, 1);
    b.add({{4 * S, 8}}, 2);
    old.add({{0, 24}}, 3);
    a.build();
    b.build();
    old.build();
    auto list = images({&a, &b, &old});
    // Taken before the list is moved into the chain, so that the owner of the overlap can be
    // checked by identity below.
    Image const* first = list[0].get();
    Chain chain(std::move(list));
    std::string expected = old.volume.substr(0, kVolume);
    // The expected bytes are layered from the old image up. The second image contributes only
    // sectors 8 to 11, because the first one given keeps sectors 4 to 7.
    std::memcpy(expected.data() + 8 * S, b.volume.data() + 8 * S, 4 * S);
    std::memcpy(expected.data(), a.volume.data(), 8 * S);
    EXPECT_EQ(readAll(chain, 0, kVolume), expected);
    EXPECT_EQ(chain.extentMap().find(5 * S)->second.get(), first);
}

// Each image of a chain has its own compression type and cipher; many threads read at once.
TEST(ZbkChain, MixedTypesEightThreads) {
    constexpr long volume = 4 << 20;
    // Layer g gets generation g + 1, so later entries hide earlier ones.
    struct Layer {
        uint32_t compression;
        uint32_t encryption;
    } const layers[] = {{5, 4}, {0, 0}, {6, 2}, {3, 0}, {4, 3}, {5, 0}, {0, 1}};
    std::vector<ImageWriter> ws;
    for (size_t g = 0; g < std::size(layers); ++g) {
        ImageWriter w;
        w.volumeBytes = volume;
        w.generation = static_cast<uint32_t>(g + 1);
        w.fileId[0] = static_cast<uint8_t>(g);
        w.compression = layers[g].compression;
        w.encryption = layers[g].encryption;
        w.password = layers[g].encryption ? "chainpw" : "";
        for (int c = 0; c < 8; ++c) {
            // Starts fall on slots of 64 sectors, and the slots of one image are at least two
            // apart. A chunk spans at most 116 sectors, so chunks overlap between images but not
            // within one. The furthest ends at sector 59 * 64 + 116 = 3892, well inside the 8192
            // of the volume.
            long start = ((g * 13 + c * 31) % 60) * 64 * S;
            if (c == 5)
                w.addZero({{start, 32}});
            else
                w.add({{start, 64}, {start + 100 * S, 16}}, static_cast<uint32_t>(g * 100 + c), c % 2 == 0);
        }
        ws.push_back(std::move(w));
    }
    std::vector<std::unique_ptr<Image>> list;
    std::string expected(volume, '\0');
    for (auto& w : ws) {
        list.push_back(std::make_unique<Image>(memory(w.build()), secret("chainpw")));
        // The writers run from oldest to newest, so each copy overwrites older data just as the
        // chain should. This order must stay, even though the list of images is reversed
        // afterwards.
        for (auto const& r : w.held) std::memcpy(expected.data() + r.lower(), w.volume.data() + r.lower(), r.upper() - r.lower());
    }
    std::reverse(list.begin(), list.end());
    Chain chain(std::move(list));
    EXPECT_EQ(readAll(chain, 0, volume), expected);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                long at = (t * 7919L * 3 + i * 104729L) % volume;
                // Lengths run from 1 to 300000 bytes and are cut at the end of the volume, so
                // every read should come back complete.
                long n = std::min<long>(1 + (i * 4099L) % 300000, volume - at);
                if (readAll(chain, at, n) != expected.substr(at, n)) ++bad;
            }
        });
    // All threads must finish before the counter is checked and before the chain they hold by
    // reference goes away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vfs::zbk::test
