// Creating, writing, loading and consolidating images on real temporary repositories, in both
// layouts and both reference modes, with restarts between the steps.
#include <gtest/gtest.h>

#include <thread>

#include "lifecyclehelpers.h"
#include "headerproperty.h"
#include "common/config/config.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"
#include "storage/dataio.h"
#include "storage/hashio.h"

namespace zorv::storage {
namespace {

namespace fs = std::filesystem;

using test::Driver;
using test::dataObject;
using test::expectContent;
using test::fill;
using test::saveRecord;

struct Layout {
    Presets presets;
    char const* refs;
};

class Lifecycle : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        StartupConfig::instance()->storageOpts.clear();
        {
            Driver d(vfs::local::filesystem(), dir.path());
            ASSERT_TRUE(d.provision({}, proto::storageencryption::NULL_CIPHER, GetParam().presets));
        }
        ASSERT_NO_FATAL_FAILURE(test::setHeaderProperty(dir.path(), "refs", GetParam().refs));
    }

    // A driver as a restarted process has it: fresh objects on the same root.
    std::unique_ptr<Driver> driver() {
        auto d = std::make_unique<Driver>(vfs::local::filesystem(), dir.path());
        auto opened = d->open({});
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().what());
        return d;
    }

    test::TempDir dir;
};

// Room for both objects fill() writes, in every layout (an object of the object layout is 4 MiB).
// A block past the image's end is never put in its extent map, so an object wholly past it has
// no locator, and reading it took the index entry numbered like the object: whichever object's
// write had finished first.
constexpr std::int64_t kImageSize = 8 << 20;

TEST_P(Lifecycle, CreateWriteConsolidateAndLoadAfterRestarts) {
    UUID const parent = UUID::random(), id = UUID::random();
    {
        auto d = driver();
        auto base = d->createImage(ImageInfo::makeWritable(parent, 1, UUID::null, UUID::random(), kImageSize, 0));
        ASSERT_TRUE(base) << base.error().what();
        std::shared_ptr<Image> image(std::move(*base));
        fill(*d, image, 1);
        saveRecord(*d, *image, {UUID::null});

        auto created = d->createImage(ImageInfo::makeWritable(id, 2, parent, UUID::random(), kImageSize, 0));
        ASSERT_TRUE(created) << created.error().what();
        std::shared_ptr<Image> child(std::move(*created));
        EXPECT_EQ(child->blockSize(), d->blockSize());
        fill(*d, child, 1000);
        saveRecord(*d, *child, {parent});
        Image::IntervalSet bad;
        bad.insert(Image::Interval::right_open(0, 4096));
        bad.insert(Image::Interval::right_open(8192, 12288));
        ASSERT_TRUE(d->badExtents(id, parent, bad));
    }
    {
        auto d = driver();
        EXPECT_TRUE(*d->imageExists(id));
        EXPECT_FALSE(*d->imageExists(UUID::random()));
        auto loaded = d->image(id);
        ASSERT_TRUE(loaded) << loaded.error().what();
        EXPECT_EQ((*loaded)->parentId(), parent);
        EXPECT_EQ(boost::icl::length((*loaded)->badExtents()), 8192);
        expectContent(*d, **loaded, 1000);

        // Consolidate the child onto the null parent: the engine writes the merged delta.
        auto info = (*loaded)->info();
        info.parentId = UUID::null;
        info.deltaIds = {UUID::null};
        info.state = ImageState::Writable;
        info.consolidating = true;
        auto made = d->createDelta(info);
        ASSERT_TRUE(made) << made.error().what();
        std::shared_ptr<Image> delta(std::move(*made));
        fill(*d, delta, 5000);
        auto committed = d->commitDelta(**loaded, *delta);
        ASSERT_TRUE(committed) << committed.error().what();
        saveRecord(*d, *delta, {UUID::null});
        EXPECT_FALSE(fs::exists(d->paths().imageConsolidating(id, UUID::null)));
    }
    auto d = driver();
    auto loaded = d->image(id);
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_EQ((*loaded)->parentId(), UUID::null);
    EXPECT_FALSE((*loaded)->hasBadExtents());
    expectContent(*d, **loaded, 5000);
    auto refs = d->imageRefs(parent);
    ASSERT_TRUE(refs);
    EXPECT_FALSE(refs->children.contains(id));
    // The old delta is gone; the parent image is untouched.
    auto gone = [&] { return !fs::exists(d->paths().imageParentDep(id, parent)); };
    for (int i = 0; i < 2000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone());
    auto base = d->image(parent);
    ASSERT_TRUE(base) << base.error().what();
    expectContent(*d, **base, 1);
}

// Only a missing bad-range record means no bad ranges; one that is there and does not load
// fails the image, or its unreadable ranges would later count as good.
TEST_P(Lifecycle, ABadRangeRecordThatDoesNotLoadFailsTheImage) {
    UUID const id = UUID::random();
    {
        auto d = driver();
        auto created = d->createImage(ImageInfo::makeWritable(id, 1, UUID::null, UUID::random(), 1 << 20, 0));
        ASSERT_TRUE(created) << created.error().what();
        std::shared_ptr<Image> image(std::move(*created));
        fill(*d, image, 1);
        saveRecord(*d, *image, {UUID::null});
    }
    auto d = driver();
    auto loaded = d->image(id);
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_FALSE((*loaded)->hasBadExtents());

    // Bytes that are no record: a varint cut short.
    test::writeAll(d->paths().badExtents(id, UUID::null), "\xff\xff\xff");
    auto failed = d->image(id);
    ASSERT_FALSE(failed) << "an image loaded without its bad ranges";
    EXPECT_EQ(failed.error().details().at("path"), d->paths().badExtents(id, UUID::null).string());
}

INSTANTIATE_TEST_SUITE_P(Layouts, Lifecycle,
                         ::testing::Values(Layout{Presets::Primary, "file"}, Layout{Presets::Primary, "proto"},
                                           Layout{Presets::Cloud, "file"}, Layout{Presets::Cloud, "proto"}),
                         [](auto const& info) {
                             return std::string(info.param.presets == Presets::Cloud ? "Objects" : "Blocks") +
                                    (std::string(info.param.refs) == "file" ? "Files" : "Records");
                         });

}  // namespace
}  // namespace zorv::storage
