/*
 * Checks the two ways of going over a whole projection: measuring it, which counts bytes of the
 * merged view and of the chain beneath it, and verifying it, which reports blocks to a callback
 * and records damage on the image. The images are built and finished first, since the figures
 * expected follow from which blocks hold data, zeros or nothing.
 */
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "storage/backend/backend.h"
#include "storage/backend/backendfixture.h"
#include "storage/backend/chainhelpers.h"

using namespace zorv;
using namespace zorv::storage;
using namespace zorv::storage::test;

namespace {

constexpr std::int64_t B = 4096;

TEST(BackendMeasure, CountsMergedViewAndWholeChain) {
    BackendFixture f;
    std::string const zeros(static_cast<std::size_t>(B), '\0');
    // Base: data in blocks 0-2. Child: data in block 1, a zero block at 2. Block 3 is a hole.
    auto base = finishedImage(*f, UUID::random(), {}, 4 * B, {{0, noise(3 * B, 1)}});
    auto child = finishedImage(*f, UUID::random(), base->id(), 4 * B, {{B, noise(B, 2) + zeros}});
    auto projection = must(f->imageProjection(child, UUID::null, 0, 4 * B));

    auto m = must(f->measureProjection(projection));
    EXPECT_EQ(m.mergedBytes, 3 * B);        // base 0, child 1, child's zero block 2
    EXPECT_EQ(m.mergedStoredBytes, 2 * B);  // a zero block stores nothing
    EXPECT_EQ(m.chainBytes, 5 * B);         // three base blocks and two child blocks
    EXPECT_EQ(m.chainStoredBytes, 4 * B);
    EXPECT_EQ(m.badBytes, 0);

    // Nothing written: no counts and no verification calls.
    auto empty = finishedImage(*f, UUID::random(), {}, 4 * B, {});
    auto none = must(f->imageProjection(empty, UUID::null, 0, 4 * B));
    auto zero = must(f->measureProjection(none));
    // Ties the four counts together so that one comparison checks them all against zero.
    EXPECT_EQ(std::tie(zero.mergedBytes, zero.mergedStoredBytes, zero.chainBytes, zero.chainStoredBytes),
              std::make_tuple(std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}));
    int calls = 0;
    must(f->verifyProjection(none, [&](MerkleTree::Node const&, std::string const&, UUID const&, std::int64_t) {
        ++calls;
    }));
    EXPECT_EQ(calls, 0);
}

// A copy of what the callback was told about one block, kept so that the order and content can be
// checked after the walk.
struct Leaf {
    std::int64_t index;
    std::string hash;
    UUID image;
    std::int64_t offset;
};

TEST(BackendVerify, ReportsEveryBlockAndRecordsTheCorruptOne) {
    BackendFixture f;
    std::int64_t const blocks = 300;  // more than one 1 MiB read window
    // Lies in the second read window: 1 MiB holds 256 blocks of 4096 bytes, and block 290 starts
    // at byte 1187840. An index or offset counted from the start of its window would therefore
    // come out wrong.
    std::int64_t const corrupt = 290;
    auto image = finishedImage(*f, UUID::random(), {}, blocks * B, {{0, noise(blocks * B, 5)}});
    auto stored = must(f->storageDriver()->read(*image, corrupt, image->findObject(corrupt * B), ~std::uint64_t{0}));
    // Taken before the flip, since verification has to report the hash stored for the block and
    // not that of the damaged bytes.
    std::string const hash = stored.blocks.at(0).hash;
    ASSERT_FALSE(hash.empty());
    flipStoredByte(*f, *image, corrupt * B);
    auto projection = must(f->imageProjection(image, UUID::null, 0, blocks * B));

    std::vector<Leaf> leaves;
    // Corruption does not make the call fail; it goes on to the last block. The callback gets
    // leaves of depth 0, one for each block.
    must(f->verifyBlocks(projection, [&](MerkleTree::Node const& node, std::string const& h, UUID const& id,
                                         std::int64_t offset) {
        EXPECT_EQ(node.depth, 0);
        EXPECT_EQ(node.fanOut, 1);
        leaves.push_back({node.index, h, id, offset});
    }));
    ASSERT_EQ(leaves.size(), static_cast<std::size_t>(blocks));
    for (std::int64_t i = 0; i < blocks; ++i) {
        SCOPED_TRACE(i);
        auto const& leaf = leaves[static_cast<std::size_t>(i)];
        EXPECT_EQ(leaf.index, i);
        if (i == corrupt) {
            EXPECT_EQ(leaf.hash, hash);
            EXPECT_EQ(leaf.image, image->id());
            EXPECT_EQ(leaf.offset, corrupt * B);
        } else {
            // For an intact block the hash, image and offset are left empty, so a non-empty hash
            // is what marks a leaf as corrupt.
            EXPECT_TRUE(leaf.hash.empty());
            EXPECT_EQ(leaf.image, UUID::null);
            EXPECT_EQ(leaf.offset, 0);
        }
    }
    Image::IntervalSet expected;
    // Half-open, from byte 1187840 up to but not including 1191936. The comparison also fails if
    // an intact neighbour was recorded as bad.
    expected += Image::Interval::right_open(corrupt * B, (corrupt + 1) * B);
    EXPECT_EQ(image->badExtents(), expected);
}

}  // namespace
