/*
 * Checks how an image projection overlays a chain of images, so that the newest image that wrote a
 * range supplies it. The fixture builds three in-memory images, each naming the next older one as
 * its parent, and full() pushes them from newest to oldest. The tests then compare the resulting
 * ranges, holes and bad ranges, the lookups by offset, and the walk from image to parent. The
 * remaining cases cover a skipped parent, windows that reach the image size, and a start image
 * that was never pushed.
 */
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/backend/imageprojection.h"

using namespace zorv;
using namespace zorv::storage;

namespace {

using Range = std::pair<std::int64_t, std::int64_t>;
// Ten blocks make up an image; extents may end inside a block, as mid's [0,15) does.
constexpr std::int64_t kSize = 100;
constexpr std::int32_t kBlock = 10;

// Ranges are half-open, and bad ranges are set apart from the written ones, so a bad range may lie
// where the image wrote nothing, as base's [45,50) does.
std::shared_ptr<Image> makeImage(UUID const& id, UUID const& parent, std::vector<Range> written,
                                 std::vector<Range> bad = {}) {
    std::set<UUID> deltas;
    // A null parent leaves the set empty, which makes the image the end of its chain.
    if (parent != UUID::null) deltas.insert(parent);
    auto image = std::make_shared<Image>(
        ImageInfo::makeReadable(id, 0, deltas, UUID::random(), kSize, kBlock));
    ImageExtents extents;
    std::int64_t delta = 0;
    for (auto [lower, upper] : written)  // distinct locators, so touching ranges stay apart
        extents.extents.push_back({lower, upper - lower, Image::ExtentLocator{delta++, {}}});
    image->setExtentsFromStorage(extents);
    for (auto [lower, upper] : bad) image->addBadExtent(lower, upper);
    return image;
}

Image::IntervalSet set(std::vector<Range> const& ranges) {
    Image::IntervalSet result;
    for (auto [lower, upper] : ranges) result += Image::Interval::right_open(lower, upper);
    return result;
}

// base <- mid <- top, newest first:
//   top  [10,20) [20,30)
//   mid  [0,15) [50,60)
//   base [0,40)
class ChainTest : public ::testing::Test {
protected:
    // The ids must stay declared ahead of the images: members are initialised in declaration
    // order, and the image initialisers read them.
    UUID baseId = UUID::random(), midId = UUID::random(), topId = UUID::random();
    std::shared_ptr<Image> base = makeImage(baseId, UUID::null, {{0, 40}}, {{30, 35}, {45, 50}});
    std::shared_ptr<Image> mid = makeImage(midId, baseId, {{0, 15}, {50, 60}}, {{0, 5}, {10, 15}});
    std::shared_ptr<Image> top = makeImage(topId, midId, {{10, 20}, {20, 30}}, {{20, 25}});

    // Pushes from newest to oldest, since a range already supplied is not taken over by an older
    // image. nextParentId names the image to push next and turns null once base is in, even though
    // holes remain.
    ImageProjection full() {
        ImageProjection p(top, 0, kSize);
        EXPECT_EQ(p.nextParentId, midId);
        EXPECT_TRUE(p.push_back(top));
        EXPECT_TRUE(p.push_back(mid));
        EXPECT_TRUE(p.push_back(base));
        EXPECT_EQ(p.nextParentId, UUID::null);
        return p;
    }
};

} // namespace

TEST_F(ChainTest, NewestImageSuppliesEachRange) {
    auto p = full();
    EXPECT_EQ(p.uncovered, set({{40, 50}, {60, 100}}));
    std::vector<std::pair<Range, UUID>> ranges;
    // first and last_next turn each interval into a half-open pair, whatever its bound type.
    for (auto const& [interval, id] : p.rangeMap)
        ranges.push_back({{boost::icl::first(interval), boost::icl::last_next(interval)}, id});
    // top's two touching ranges join into one.
    EXPECT_EQ(ranges, (std::vector<std::pair<Range, UUID>>{
                          {{0, 10}, midId}, {{10, 30}, topId}, {{30, 40}, baseId}, {{50, 60}, midId}}));
}

TEST_F(ChainTest, LookupsFollowRunsAndHoles) {
    auto p = full();
    struct Case {
        std::int64_t offset, length;
        std::shared_ptr<Image> image;
        std::int64_t run;
    };
    for (auto const& c : std::vector<Case>{
             {0, 100, mid, 10},    // cut at the end of the supplying range
             {12, 100, top, 18},
             {35, 100, base, 5},
             {40, 100, nullptr, 10},  // hole up to the next range
             {50, 3, mid, 3},         // cut at the requested length
             {95, 100, nullptr, 5},   // cut at the image size
             {100, 10, nullptr, 0},
             {5, 0, nullptr, 0}}) {
        SCOPED_TRACE(c.offset);
        // The lookup overwrites its length argument with the length of the run found, so it gets a
        // copy.
        auto length = c.length;
        EXPECT_EQ(p.findNextImage(c.offset, length), c.image);
        EXPECT_EQ(length, c.run);
    }

    struct ExtentCase {
        std::int64_t offset, length;
        bool data;
        std::int64_t run;
    };
    // Only data against hole matters here: from 0, mid to 10, top to 30 and base to 40 give one
    // run of 40.
    for (auto const& c : std::vector<ExtentCase>{
             {0, 100, true, 40},  // runs of three images join
             {5, 20, true, 20},
             {40, 100, false, 10},
             {45, 100, false, 5},
             {55, 100, true, 5},
             {60, 100, false, 40},
             {100, 10, false, 0},
             {0, 0, false, 0}}) {
        SCOPED_TRACE(c.offset);
        auto length = c.length;
        EXPECT_EQ(p.findNextExtent(c.offset, length), c.data);
        EXPECT_EQ(length, c.run);
    }

    // mid wrote [10,15) too, but top is newer.
    EXPECT_EQ(p.at(12), top);
    EXPECT_EQ(p.at(19), top);
    EXPECT_EQ(p.at(31), base);   // block [30,40)
    EXPECT_EQ(p.at(5), mid);
    EXPECT_EQ(p.at(45), nullptr);  // block [40,50) is a hole
    EXPECT_EQ(p.at(99), nullptr);
}

TEST_F(ChainTest, BadRangesCountOnlyWhereTheirImageSuppliesTheData) {
    auto p = full();
    // top's own bad range stays; mid's [10,15) lies under top's good data and base's [45,50)
    // in a hole nobody supplies.
    EXPECT_EQ(p.badExtentSet, set({{0, 5}, {20, 25}, {30, 35}}));
}

TEST_F(ChainTest, IteratorWalksParentsAndStopsAtAGap) {
    auto p = full();
    std::vector<UUID> walked;
    for (auto it = p.images(); it != ImageProjection::end(); ++it) walked.push_back((*it)->id());
    EXPECT_EQ(walked, (std::vector<UUID>{topId, midId, baseId}));
    EXPECT_EQ(p.image(), top);

    // mid is left out, so the walk finds no image for top's parent and ends there, although base
    // was pushed.
    ImageProjection gap(top, 0, kSize);
    gap.push_back(top);
    gap.push_back(base);
    walked.clear();
    for (auto it = gap.images(); it != ImageProjection::end(); ++it) walked.push_back((*it)->id());
    EXPECT_EQ(walked, std::vector<UUID>{topId});
}

TEST_F(ChainTest, WindowIsCutAtTheImageSize) {
    // An empty window, one starting at the image size and one past it: push_back returns false,
    // yet the start image is still recorded and image() finds it.
    for (auto [offset, length] : std::vector<Range>{{20, 0}, {100, 10}, {150, 10}}) {
        ImageProjection p(top, offset, length);
        EXPECT_FALSE(p.push_back(top));
        EXPECT_EQ(p.image(), top);
        EXPECT_TRUE(p.rangeMap.empty());
        EXPECT_TRUE(p.badExtentSet.empty());
    }
    // 90 + 50 would end at 140, so the window ends at 100; before a push all of it is uncovered.
    ImageProjection p(top, 90, 50);
    EXPECT_EQ(p.uncovered, set({{90, 100}}));
    // A base that wrote only part of the window leaves the rest as a hole.
    ImageProjection partial(mid, 0, kSize);
    EXPECT_TRUE(partial.push_back(mid));
    EXPECT_TRUE(partial.push_back(base));
    // base adds [15,40) to mid's ranges. The holes match the full chain's because top wrote only
    // inside [0,40).
    EXPECT_EQ(partial.uncovered, set({{40, 50}, {60, 100}}));
}

// mid holds data at offset 0, but lookups still throw rather than answer from it while top is
// absent.
TEST_F(ChainTest, StartImageNeverPushedIsOutOfRange) {
    ImageProjection p(top, 0, kSize);
    p.push_back(mid);
    std::int64_t length = 10;
    EXPECT_THROW(p.image(), std::out_of_range);
    EXPECT_THROW(p.at(0), std::out_of_range);
    EXPECT_THROW(p.findNextImage(0, length), std::out_of_range);
    EXPECT_THROW(p.findNextExtent(0, length), std::out_of_range);
    EXPECT_THROW(p.images(), std::out_of_range);
}
