// Creating, writing, consolidating and loading images on the cloud double, with restarts
// between the steps, and the consolidations and reference modes a cloud root refuses.
#include <gtest/gtest.h>

#include "../helpers.h"
#include "client/config/config.h"
#include "clouddouble.h"
#include "storage/driver/filedriver_v3.h"

namespace zorv::storage {
namespace {

namespace fs = std::filesystem;

class Driver : public v3::FileStorageDriver {
public:
    using v3::FileStorageDriver::FileStorageDriver;
    ~Driver() override {
        joinRemovals();
        stopPool();
    }
};

class CloudLifecycle : public ::testing::Test {
protected:
    // Provisions with the cloud presets, then turns the root into a block store when asked:
    // the block-store presets keep marker files, which a cloud root refuses outright.
    void provision(bool objectStore, char const* refs) {
        Presets const presets = Presets::Cloud;
        StartupConfig::instance()->storageOpts.clear();
        {
            Driver d(cloud, dir.path());
            ASSERT_TRUE(d.provision({}, proto::storageencryption::NULL_CIPHER, presets));
        }
        auto header = loadFixedHeader(cloud, StoragePaths(dir.path()).header());
        ASSERT_TRUE(header && *header);
        auto& properties = *(*header)->header.mutable_properties();
        properties["refs"] = refs;
        if (!objectStore) {
            properties["chunk"] = "2199023255552";
            properties["object"] = "65536";
        }
        ASSERT_TRUE(saveHeader(**header, cloud, StoragePaths(dir.path())));
    }

    // A driver as a restarted process has it: fresh objects on the same bucket.
    std::unique_ptr<Driver> driver() {
        auto d = std::make_unique<Driver>(cloud, dir.path());
        auto opened = d->open({});
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().what());
        return d;
    }

    static std::unique_ptr<Object> dataObject(Image const& image, std::int64_t index, std::size_t seed) {
        auto object = std::make_unique<Object>(image, index);
        for (std::size_t i = 0; i < object->blocks.size(); ++i) {
            object->blocks[i].type = 1;
            object->blocks[i].data = test::pattern(static_cast<std::size_t>(image.blockSize()), seed + i);
        }
        return object;
    }

    static void fill(Driver& d, std::shared_ptr<Image> const& image, std::size_t seed) {
        for (std::int64_t index : {0, 1}) ASSERT_TRUE(d.write(image, dataObject(*image, index, seed + index * 64)));
        auto finished = d.finishWrites(*image);
        ASSERT_TRUE(finished) << finished.error().what();
    }

    static void saveRecord(Driver& d, Image& image, std::set<UUID> const& deltaIds) {
        auto info = image.info();
        info.deltaIds = deltaIds;
        info.state = ImageState::Finished;
        auto saved = d.saveImage(info);
        ASSERT_TRUE(saved) << saved.error().what();
    }

    static void expectContent(Driver& d, Image& image, std::size_t seed) {
        for (std::int64_t index : {0, 1}) {
            SCOPED_TRACE(index);
            auto object = d.read(image, index, image.findObject(index * image.objectSize()), ~std::uint64_t{0});
            ASSERT_TRUE(object) << object.error().what();
            auto expected = dataObject(image, index, seed + index * 64);
            ASSERT_EQ(object->blocks.size(), expected->blocks.size());
            for (std::size_t i = 0; i < expected->blocks.size(); ++i) EXPECT_EQ(object->blocks[i].data, expected->blocks[i].data);
        }
    }

    // Base image `parent` and its finished child `id`, both written and recorded.
    void makeChain(UUID const& parent, UUID const& id) {
        auto d = driver();
        auto base = d->createImage(ImageInfo::makeWritable(parent, 1, UUID::null, UUID::random(), 1 << 20, 0));
        ASSERT_TRUE(base) << base.error().what();
        std::shared_ptr<Image> image(std::move(*base));
        fill(*d, image, 1);
        saveRecord(*d, *image, {UUID::null});
        auto created = d->createImage(ImageInfo::makeWritable(id, 2, parent, UUID::random(), 1 << 20, 0));
        ASSERT_TRUE(created) << created.error().what();
        std::shared_ptr<Image> child(std::move(*created));
        fill(*d, child, 1000);
        saveRecord(*d, *child, {parent});
    }

    static ImageInfo ontoNull(Image const& image) {
        auto info = image.info();
        info.parentId = UUID::null;
        info.deltaIds = {UUID::null};
        info.state = ImageState::Writable;
        info.consolidating = true;
        return info;
    }

    std::shared_ptr<test::GenerationStore> store = std::make_shared<test::GenerationStore>();
    vfs::FileSystem cloud{store};
    test::TempDir dir;
};

TEST_F(CloudLifecycle, ObjectStoreConsolidatesInPlaceAndLoadsAfterRestarts) {
    provision(true, "proto");
    if (HasFailure()) return;
    UUID const parent = UUID::random(), id = UUID::random();
    makeChain(parent, id);
    if (HasFailure()) return;
    {
        auto d = driver();
        auto loaded = d->image(id);
        ASSERT_TRUE(loaded) << loaded.error().what();
        EXPECT_EQ((*loaded)->parentId(), parent);
        expectContent(*d, **loaded, 1000);

        auto made = d->createDelta(ontoNull(**loaded));
        ASSERT_TRUE(made) << made.error().what();
        std::shared_ptr<Image> delta(std::move(*made));
        fill(*d, delta, 5000);
        auto committed = d->commitDelta(**loaded, *delta);
        ASSERT_TRUE(committed) << committed.error().what();
        saveRecord(*d, *delta, {UUID::null});
        // No rename on cloud: nothing is ever staged beside the committed delta.
        EXPECT_FALSE(fs::exists(d->paths().imageConsolidating(id, UUID::null)));
    }  // the driver's removals are joined here
    auto d = driver();
    auto loaded = d->image(id);
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_EQ((*loaded)->parentId(), UUID::null);
    expectContent(*d, **loaded, 5000);
    auto refs = d->imageRefs(parent);
    ASSERT_TRUE(refs) << refs.error().what();
    EXPECT_FALSE(refs->children.contains(id));
    EXPECT_FALSE(fs::exists(d->paths().imageParentDep(id, parent)));
    auto base = d->image(parent);
    ASSERT_TRUE(base) << base.error().what();
    expectContent(*d, **base, 1);
}

TEST_F(CloudLifecycle, BlockStoreConsolidationIsRefusedBeforeAnythingIsWritten) {
    provision(false, "proto");
    if (HasFailure()) return;
    UUID const parent = UUID::random(), id = UUID::random();
    makeChain(parent, id);
    if (HasFailure()) return;
    auto d = driver();
    auto loaded = d->image(id);
    ASSERT_TRUE(loaded) << loaded.error().what();
    int const writes = store->nextGeneration;

    auto made = d->createDelta(ontoNull(**loaded));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), make_error_code(proto::errc::UNIMPLEMENTED));
    EXPECT_STREQ(made.error().what(), "Consolidation is not supported for data streams on cloud storage");
    EXPECT_FALSE(fs::exists(d->paths().imageConsolidating(id, UUID::null)));

    // A commit reaching the driver anyway is refused too, leaving the chain as it was.
    Image delta(ontoNull(**loaded));
    auto committed = d->commitDelta(**loaded, delta);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code(), make_error_code(proto::errc::UNIMPLEMENTED));
    EXPECT_EQ(store->nextGeneration, writes);
    EXPECT_FALSE(fs::exists(d->paths().imageParentDep(id, UUID::null)));

    auto again = driver();
    auto reloaded = again->image(id);
    ASSERT_TRUE(reloaded) << reloaded.error().what();
    EXPECT_EQ((*reloaded)->parentId(), parent);
    expectContent(*again, **reloaded, 1000);
}

TEST_F(CloudLifecycle, MarkerFileReferencesAreRefused) {
    provision(true, "file");
    Driver d(cloud, dir.path());
    auto opened = d.open({});
    ASSERT_FALSE(opened);
    EXPECT_STREQ(opened.error().what(), "Unsupported property on non-local storage");
}

}  // namespace
}  // namespace zorv::storage
