// The image model: extent tracking, keys, states.
#include <gtest/gtest.h>

#include <thread>

#include "storage/engine/image.h"

namespace zorv::storage {
namespace {

// Returns the first extent in offset order, whether or not there are more. The iterator points
// into the caller's map, so that map must outlive it and must not be empty if the result is
// dereferenced.
Image::ExtentMap::const_iterator only(Image::ExtentMap const& map) { return map.begin(); }

TEST(ImageModel, TrackCountsDataUpToTheImageSize) {
    // 3 blocks of 4096 in a 10000-byte image, two blocks per object.
    auto info = ImageInfo::makeWritable(UUID::random(), 0, UUID::null, UUID::random(), 10000, 4096);
    // Set before the image is built, as it decides how many blocks an object has: 8192 / 4096 = 2.
    info.objectSize = 8192;
    Image image(info);
    Object first(image, 0);
    ASSERT_EQ(first.blocks.size(), 2u);
    first.blocks[0].type = 1;
    first.blocks[1].type = 2;  // trim: mapped, not counted
    image.track(first, {100, {}});
    Object second(image, 1);
    second.blocks[0].type = 3;  // zero block cut to the image size
    image.track(second, {200, {}});
    // One full data block of 4096 bytes plus the 10000 - 8192 = 1808 bytes left for the last block
    // gives 5904. The trim adds nothing.
    EXPECT_EQ(image.bytesWritten(), 4096 + (10000 - 8192));
    auto map = image.extents();
    // The two objects touch at 8192 but stay separate intervals because their locators differ.
    ASSERT_EQ(boost::icl::interval_count(map), 2u);
    EXPECT_EQ(only(map)->first.upper(), 8192);
    EXPECT_EQ(map.rbegin()->first.upper(), 10000);
    EXPECT_EQ(image.findObject(9000).fileDelta, 200);
    // An offset past the end of the image gives -1 for "not found".
    EXPECT_EQ(image.findObject(50000).fileDelta, -1);
}

TEST(ImageModel, StoredExtentsKeepTheFirstOverlap) {
    auto info = ImageInfo::makeReadable(UUID::random(), 0, {}, UUID::random(), 1 << 20, 4096);
    Image image(info);
    ImageExtents extents;
    // The second extent covers 4096 to 12288. Its first half overlaps the first extent and is
    // ignored, so offset 5000 belongs to 1 and offset 9000 to 2.
    extents.extents = {{0, 8192, {1, {}}}, {4096, 8192, {2, {}}}};
    image.setExtentsFromStorage(extents);
    // Sums the stored lengths, 8192 + 8192, and not the 12288 bytes that the extents cover
    // together.
    EXPECT_EQ(image.bytesWritten(), 16384);
    auto map = image.extents();
    EXPECT_EQ(map.find(5000)->second.fileDelta, 1);
    EXPECT_EQ(map.find(9000)->second.fileDelta, 2);
    EXPECT_EQ(image.parentId(), UUID::null);
}

TEST(ImageModel, KeysAreFoundByWrappedForm) {
    auto info = ImageInfo::makeWritable(UUID::random(), 0, UUID::null, UUID::random(), 1 << 20, 4096);
    info.imageKey = {secure_string(32, 'k'), std::string(40, 'w')};
    Image image(info);
    EXPECT_EQ(image.currentKeyIndex(), 0u);
    // The wrapped bytes match the image key, so index 0 is returned although the clear key
    // differs.
    EXPECT_EQ(image.addKey({secure_string(32, 'x'), std::string(40, 'w')}), 0u);
    EXPECT_EQ(image.addKey({secure_string(32, 'y'), std::string(40, 'v')}), 1u);
    // A key without a wrapped form gets no index, as there is nothing to look it up by.
    EXPECT_FALSE(image.addKey({secure_string(32, 'z'), ""}));
    // This comparison goes the other way: it uses the clear key and ignores the missing wrapped
    // form.
    EXPECT_TRUE(image.matchesImageKey({secure_string(32, 'k'), ""}));
    EXPECT_FALSE(image.matchesImageKey({secure_string(31, 'k'), ""}));
    // New blocks use the image's own key, even after another key has been added.
    EXPECT_EQ(Object(image, 0).blocks[0].keyIndex, 0u);
}

TEST(ImageModel, StatesAndWriteState) {
    auto info = ImageInfo::makeWritable(UUID::random(), 0, UUID::null, UUID::random(), 1 << 20, 4096);
    Image image(info);
    image.writeState().setResumeOffset(500);
    EXPECT_EQ(image.toMessage().last_image_offset(), 500);
    image.finishWrites();
    EXPECT_TRUE(image.readable());
    try {
        image.finishWrites();
        FAIL();
    } catch (Error const& error) {
        EXPECT_EQ(error.code().value(), proto::errc::IMAGE_NOT_WRITABLE);
        EXPECT_EQ(error.details().at("image_state"), "Readable");
    }
    // Once writing is finished, the message reports the full image size instead of the resume
    // offset.
    EXPECT_EQ(image.toMessage().last_image_offset(), 1 << 20);
    EXPECT_EQ(image.addRpRef(UUID::random()), RefChange::Added);
    // This is a new random id, not the one just added, so there is nothing to drop.
    EXPECT_EQ(image.dropRpRef(UUID::random()), RefChange::NotReferenced);
    // The range is half-open, so 10 to 10 is empty and is not recorded.
    image.addBadExtent(10, 10);
    EXPECT_FALSE(image.hasBadExtents());
    image.addBadExtent(10, 20);
    // Touches the previous range at 20, so both join into one interval from 10 to 30.
    image.addBadExtent(20, 30);
    EXPECT_EQ(boost::icl::interval_count(image.badExtents()), 1u);
    // Gives 128 blocks per object, more than the 64 bits of the mask, so every bit is set. With 16
    // blocks, only the low 16 bits are.
    info.objectSize = 64 * 4096 * 2;
    EXPECT_EQ(Image(info).blockMask(), ~std::uint64_t{0});
    info.objectSize = 16 * 4096;
    EXPECT_EQ(Image(info).blockMask(), 0xffffu);
}

// Consolidation splices objects into a delta while the I/O pool tracks the objects it
// stored: both change one extent map, and neither may lose the other's ranges.
TEST(ImageModel, SplicingAndTrackingAtOnceKeepEveryRange) {
    constexpr std::int64_t kObjects = 20000;
    constexpr std::int32_t kBlock = 4096;
    auto sourceInfo = ImageInfo::makeReadable(UUID::random(), 0, {}, UUID::random(), kObjects * kBlock, kBlock);
    Image source(sourceInfo);
    ImageExtents stored;
    stored.extents = {{0, kObjects * kBlock, {1, 0}}};
    // This wrapped key differs from the delta's own, so splicing has to add it to the delta as key
    // 1.
    stored.keys = {{secure_string(32, 's'), std::string(40, 's')}};
    source.setExtentsFromStorage(stored);

    auto info = ImageInfo::makeWritable(UUID::random(), 0, UUID::null, UUID::random(), kObjects * kBlock, kBlock);
    info.imageKey = {secure_string(32, 'k'), std::string(40, 'w')};
    Image delta(info);
    // The thread tracks the even objects while the main thread splices the odd ones. The ranges
    // never overlap, so a missing one means an update was lost.
    std::thread tracker([&] {
        for (std::int64_t n = 0; n < kObjects; n += 2) {
            Object object(delta, n);
            object.blocks[0].type = 1;
            delta.track(object, {n, {}});
        }
    });
    for (std::int64_t n = 1; n < kObjects; n += 2) delta.spliceExtents(source, n * kBlock, kBlock, {n, {}});
    tracker.join();

    auto map = delta.extents();
    // Each object has its own fileDelta, so neighbouring extents cannot merge and the count must
    // equal the number of objects.
    ASSERT_EQ(boost::icl::interval_count(map), static_cast<std::size_t>(kObjects));
    std::int64_t n = 0;
    for (auto const& [interval, locator] : map) {
        ASSERT_EQ(interval.lower(), n * kBlock);
        ASSERT_EQ(locator.fileDelta, n);
        // Even objects carry the delta's key 0. Odd ones must be renumbered from the source's key
        // 0 to the delta's key 1.
        ASSERT_EQ(locator.keyIndex, n % 2 == 0 ? std::optional<std::uint32_t>(0) : std::optional<std::uint32_t>(1));
        ++n;
    }
    // All 10000 splices bring the same source key, which must be added only once.
    EXPECT_EQ(delta.extentKeys().size(), 2u);
}

TEST(ImageModel, ForeignImagesAreRefusedUntilTargetsOpen) {
    EXPECT_THROW(Image(ImageInfo::makeForeign(UUID::random(), 0, proto::vfs::Volume{})), Error);
}

}  // namespace
}  // namespace zorv::storage
