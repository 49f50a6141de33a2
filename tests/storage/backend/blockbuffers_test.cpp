// The reused buffers of stored blocks: which buffer a take gets and what is kept, and reads of a
// real object store while the buffers hold earlier blocks' bytes (longer, shorter, of other
// images): every block reads back as written, a damaged block still fails its check, and a
// truncated object still fails its read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os/errors/proto_category.h"
#include "storage/backend/backendfixture.h"
#include "storage/backend/chainhelpers.h"
#include "storage/backend/objectfile.h"
#include "storage/blockbuffers.h"

namespace zorv::storage::test {
namespace {

TEST(BlockBuffers, TakeCutsTheSmallestLargeEnoughAndKeepsWithinTheLimit) {
    struct Case {
        char const* name;
        std::size_t limit;
        std::vector<std::size_t> given;
        std::size_t taken;
        // Sizes still held after the take, smallest first.
        std::multiset<std::size_t> left;
    } const cases[] = {
        {"smallest that needs no filling", 1 << 20, {65536, 20000, 30000}, 25000, {20000, 65536}},
        {"exact size", 1 << 20, {65536, 20000}, 20000, {65536}},
        {"none large enough: the largest grows", 1 << 20, {10000, 20000}, 65536, {10000}},
        {"nothing held: a new one", 1 << 20, {}, 65536, {}},
        {"small ones are not kept", 1 << 20, {100, 4000}, 50, {}},
        {"nothing past the limit", 70000, {65536, 65536, 8192}, 1, {}},
        {"an empty one takes nothing", 1 << 20, {65536}, 0, {65536}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BlockBuffers buffers(c.limit);
        for (auto size : c.given) buffers.give(std::string(size, 'x'));
        EXPECT_LE(buffers.heldBytes(), c.limit);
        std::string taken = buffers.take(c.taken);
        EXPECT_EQ(taken.size(), c.taken);
        // A take of one byte cuts the smallest held buffer, whose capacity is the size it was given.
        std::multiset<std::size_t> left;
        while (buffers.heldBuffers() > 0) left.insert(buffers.take(1).capacity());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(buffers.heldBytes(), 0u);
    }
}

constexpr std::int64_t kBlock = 65536;
constexpr std::int64_t kObjectBlocks = 64;
constexpr std::int64_t kBlocks = 2 * kObjectBlocks;
constexpr std::int64_t kSize = kBlocks * kBlock;

// What one block of the mixed image holds, by its index: each kind is stored differently, and
// the compressed ones at many different lengths.
enum class Kind { Noise, Compressed, Zeros, Hole };

Kind kindOf(std::int64_t i) {
    switch (i % 5) {
    case 0: return Kind::Noise;
    case 3: return Kind::Zeros;
    case 4: return Kind::Hole;
    default: return Kind::Compressed;
    }
}

std::string blockOf(std::int64_t i) {
    auto const seed = static_cast<std::uint32_t>(i + 1);
    switch (kindOf(i)) {
    case Kind::Noise: return noise(kBlock, seed);
    case Kind::Compressed: {
        // Some noise and a run: it compresses to about the noise's length.
        auto const random = static_cast<std::size_t>(500 + (i * 7919) % 50000);
        return noise(random, seed) + std::string(static_cast<std::size_t>(kBlock) - random, 'a');
    }
    case Kind::Zeros:
    case Kind::Hole: return std::string(kBlock, '\0');
    }
    return {};
}

// Two images of two 4 MiB ranges each: the mixed one, and one of noise alone.
class ReusedBuffersFixture {
protected:
    explicit ReusedBuffersFixture(Presets presets) : fx(BackendOptions{.presets = presets}) {
        must(fx->setCompression(proto::storageencoding::COMPRESS_LZ4));
        std::vector<Write> writes;
        for (std::int64_t i = 0; i < kBlocks; ++i) {
            expected += blockOf(i);
            if (kindOf(i) != Kind::Hole) writes.emplace_back(i * kBlock, blockOf(i));
        }
        mixed = finishedImage(*fx, UUID::random(), {}, kSize, writes, kBlock)->id();
        noiseContent = noise(static_cast<std::size_t>(kSize), 99);
        noisy = finishedImage(*fx, UUID::random(), {}, kSize, {{0, noiseContent}}, kBlock)->id();
        // Referenced, so that they outlive a reopening.
        must(fx->createRecoveryPoint(UUID::random(), {mixed, noisy}, UUID::random(), {}, {}));
    }

    // Reads a whole image a 4 MiB range (an object of the object store) at a time, in the given
    // order of ranges.
    std::string readObjects(UUID const& id, std::vector<std::int64_t> const& order, Backend::BadBlocks& bad) {
        auto projection = must(fx->imageProjection(id, UUID::null, 0, kSize));
        std::string out(static_cast<std::size_t>(kSize), '\xff');
        std::int64_t const object = kObjectBlocks * kBlock;
        for (auto index : order) {
            Backend::BadBlocks found;
            auto read = fx->readExtent(projection, index * object,
                                       {out.data() + index * object, static_cast<std::size_t>(object)}, found);
            EXPECT_TRUE(read) << read.error().what();
            for (auto const& block : found) *bad.Add() = block;
        }
        return out;
    }

    std::filesystem::path objectFile(UUID const& id, long index) {
        return fx->storageDriver()->paths().object(index, id, UUID::null);
    }

    BackendFixture fx;
    UUID mixed;
    UUID noisy;
    std::string expected;
    std::string noiseContent;
};

class ReusedBuffers : public ReusedBuffersFixture, public ::testing::TestWithParam<Presets> {
protected:
    ReusedBuffers() : ReusedBuffersFixture(GetParam()) {}
};

class ReusedObjectBuffers : public ReusedBuffersFixture, public ::testing::Test {
protected:
    ReusedObjectBuffers() : ReusedBuffersFixture(Presets::Cloud) {}
};

TEST_P(ReusedBuffers, EveryBlockReadsBackWhateverTheBuffersHeldBefore) {
    // Full-length buffers first, then shorter and longer blocks over them, then full ones over
    // the cut ones, and the same image again over its own bytes.
    struct Step {
        char const* name;
        bool mixedImage;
        std::vector<std::int64_t> order;
    } const steps[] = {
        {"noise", false, {0, 1}},
        {"mixed over noise", true, {0, 1}},
        {"mixed backwards over mixed", true, {1, 0}},
        {"noise over mixed", false, {1, 0}},
        {"mixed over both", true, {0, 1}},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        Backend::BadBlocks bad;
        std::string const got = readObjects(step.mixedImage ? mixed : noisy, step.order, bad);
        EXPECT_EQ(bad.size(), 0);
        std::string const& want = step.mixedImage ? expected : noiseContent;
        for (std::int64_t i = 0; i < kBlocks; ++i) {
            auto const at = static_cast<std::size_t>(i * kBlock);
            EXPECT_TRUE(got.compare(at, kBlock, want, at, kBlock) == 0) << "block " << i;
        }
        EXPECT_GT(BlockBuffers::shared().heldBuffers(), 0u) << "the reads handed no buffers back";
    }
}

TEST_F(ReusedObjectBuffers, DamagedBlocksFailTheirCheckAndTruncatedObjectsTheirRead) {
    ASSERT_EQ(must(fx->image(mixed))->objectSize(), kObjectBlocks * kBlock);
    Backend::BadBlocks none;
    // The buffers hold this very image's stored bytes before the damage.
    ASSERT_TRUE(readObjects(mixed, {0, 1}, none) == expected);
    fx.reopen();

    // A full-length and a compressed block of the first object.
    std::int64_t const damaged[] = {5, 6};
    ASSERT_EQ(kindOf(damaged[0]), Kind::Noise);
    ASSERT_EQ(kindOf(damaged[1]), Kind::Compressed);
    auto const first = objectFile(mixed, 0);
    for (auto i : damaged) {
        std::string bytes = readAll(first);
        auto [at, length] = storedSlot(bytes, i);
        ASSERT_GT(length, 0) << "block " << i;
        std::fstream file(first, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(at + length / 2);
        char const flipped = static_cast<char>(bytes[static_cast<std::size_t>(at + length / 2)] ^ 0x5a);
        file.write(&flipped, 1);
    }
    // The second object loses its tail.
    auto const second = objectFile(mixed, 1);
    std::filesystem::resize_file(second, std::filesystem::file_size(second) - 1000);
    fx.reopen();

    auto projection = must(fx->imageProjection(mixed, UUID::null, 0, kSize));
    std::int64_t const object = kObjectBlocks * kBlock;
    std::string out(static_cast<std::size_t>(object), '\xff');
    Backend::BadBlocks bad;
    auto read = fx->readExtent(projection, 0, {out.data(), out.size()}, bad);
    ASSERT_TRUE(read) << read.error().what();
    ASSERT_EQ(bad.size(), 2);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(bad[k].offset(), damaged[k] * kBlock);
    for (std::int64_t i = 0; i < kObjectBlocks; ++i) {
        if (i == damaged[0] || i == damaged[1]) continue;
        auto const at = static_cast<std::size_t>(i * kBlock);
        EXPECT_TRUE(out.compare(at, kBlock, expected, at, kBlock) == 0) << "block " << i;
    }

    bad.Clear();
    read = fx->readExtent(projection, object, {out.data(), out.size()}, bad);
    ASSERT_FALSE(read) << "a truncated object read as whole";
    EXPECT_EQ(read.error().code(), proto::make_error_code(proto::errc::DATA_CORRUPTION)) << read.error().what();
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReusedBuffers, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](auto const& info) { return info.param == Presets::Cloud ? "ObjectStore" : "BlockStore"; });

}  // namespace
}  // namespace zorv::storage::test
