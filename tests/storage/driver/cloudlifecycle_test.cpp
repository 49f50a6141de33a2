// Creating, writing, consolidating and loading images on the cloud double, with restarts
// between the steps, and the consolidations and reference modes a cloud root refuses.
#include <gtest/gtest.h>

#include "lifecyclehelpers.h"
#include "common/config/config.h"
#include "clouddouble.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"

namespace zorv::storage {
namespace {

namespace fs = std::filesystem;

using test::Driver;
using test::dataObject;
using test::expectContent;
using test::fill;
using test::saveRecord;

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

    // Room for both objects fill() writes: an object wholly past the image's end has no
    // extent, and reading it would take whichever index entry was written first.
    static constexpr std::int64_t kImageSize = 8 << 20;

    // Base image `parent` and its finished child `id`, both written and recorded.
    void makeChain(UUID const& parent, UUID const& id) {
        auto d = driver();
        auto base = d->createImage(ImageInfo::makeWritable(parent, 1, UUID::null, UUID::random(), kImageSize, 0));
        ASSERT_TRUE(base) << base.error().what();
        std::shared_ptr<Image> image(std::move(*base));
        fill(*d, image, 1);
        saveRecord(*d, *image, {UUID::null});
        auto created = d->createImage(ImageInfo::makeWritable(id, 2, parent, UUID::random(), kImageSize, 0));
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


// ---- two writers of the fixed header ----

encryption::AtRestCredentials pw(std::string const& text) {
    encryption::AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    return credentials;
}

TEST_F(CloudLifecycle, SecondProvisionerOfAnEmptyBucketNeverReplacesTheFirstHeader) {
    StartupConfig::instance()->storageOpts.clear();
    Driver first(cloud, dir.path()), second(cloud, dir.path());
    std::optional<ex::expected<std::shared_ptr<encryption::CipherUtils>>> winner;
    // The other provisioner's header lands while ours is on its way.
    store->interloper = [&] { winner = second.provision(pw("second"), proto::storageencryption::AES_256_GCM_V1,
                                                        Presets::Cloud); };
    auto lost = first.provision(pw("first"), proto::storageencryption::AES_256_GCM_V1, Presets::Cloud);
    ASSERT_TRUE(winner && *winner) << (winner ? (*winner).error().what() : "no second provision");
    ASSERT_FALSE(lost);
    // The store's refusal of the conditional write, under the file layer's write error.
    EXPECT_EQ(lost.error().code(), make_error_code(proto::errc::STORAGE_IO_ERROR));
    EXPECT_EQ(lost.error().systemCode(), make_error_code(proto::errc::PRECONDITION_NOT_MET));

    // The bucket keeps the winner's keys: its credentials open it, the loser's do not.
    Driver reopened(cloud, dir.path());
    auto opened = reopened.open(pw("second"));
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_EQ((*opened)->masterDataKey(), (**winner)->masterDataKey());
    EXPECT_FALSE(Driver(cloud, dir.path()).open(pw("first")));
}

TEST_F(CloudLifecycle, CredentialChangeOverAChangedHeaderFailsAndKeepsTheOtherChange) {
    StartupConfig::instance()->storageOpts.clear();
    {
        Driver d(cloud, dir.path());
        ASSERT_TRUE(d.provision(pw("pw"), proto::storageencryption::AES_256_GCM_V1, Presets::Cloud));
    }
    Driver one(cloud, dir.path()), two(cloud, dir.path());
    ASSERT_TRUE(one.open(pw("pw")));
    ASSERT_TRUE(two.open(pw("pw")));
    std::optional<ex::expected<void>> theirs;
    store->interloper = [&] { theirs = two.addCreds(pw("pw"), pw("theirs"), "two"); };
    auto ours = one.addCreds(pw("pw"), pw("ours"), "one");
    ASSERT_TRUE(theirs && *theirs) << (theirs ? (*theirs).error().what() : "no second change");
    ASSERT_FALSE(ours);
    // The store's refusal of the conditional write, under the file layer's write error.
    EXPECT_EQ(ours.error().code(), make_error_code(proto::errc::STORAGE_IO_ERROR));
    EXPECT_EQ(ours.error().systemCode(), make_error_code(proto::errc::PRECONDITION_NOT_MET));
    EXPECT_TRUE(Driver(cloud, dir.path()).open(pw("theirs")));
    EXPECT_FALSE(Driver(cloud, dir.path()).open(pw("ours")));

    // Each change reloads the header first, so trying again keeps both.
    ASSERT_TRUE(one.addCreds(pw("pw"), pw("ours"), "one"));
    EXPECT_TRUE(Driver(cloud, dir.path()).open(pw("theirs")));
    EXPECT_TRUE(Driver(cloud, dir.path()).open(pw("ours")));
}

}  // namespace
}  // namespace zorv::storage
