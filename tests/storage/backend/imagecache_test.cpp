// The image cache over real format-3 drivers in a temporary directory: which images pruning
// keeps, drops and garbage-collects, refresh, stop, and the recovery-point and chain caches.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/config/config.h"
#include "storage/backend/imagecache.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"
#include "storage/helpers.h"
#include "storage/repository/filerepositorydriver_v3.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

// Lets a test run work on the driver's I/O pool, as posted writes do.
class PoolDriver : public v3::FileStorageDriver {
public:
    using v3::FileStorageDriver::FileStorageDriver;
    boost::asio::io_context& ioContext() { return m_ioContext; }
};

bool hasCode(Error const& e, proto::errc code) { return e.code() == proto::make_error_code(code); }

class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override { StartupConfig::instance()->storageOpts.clear(); }
    void TearDown() override {
        // The driver's pool threads read the knobs: they are joined before the knobs change.
        close();
        StartupConfig::instance()->storageOpts.clear();
    }

    void open(Presets presets = Presets::Primary) { ASSERT_NO_FATAL_FAILURE(start(presets, false)); }

    // Opens the storage again under other knobs, with no driver thread running while they change.
    void reopen(std::string const& knobs) {
        close();
        StartupConfig::instance()->storageOpts = knobs;
        ASSERT_NO_FATAL_FAILURE(start(Presets::Primary, true));
    }

    void close() {
        if (cache) cache->stop();
        cache.reset();
        repository.reset();
        storage.reset();
    }

    void start(Presets presets, bool existing) {
        auto local = vfs::local::filesystem();
        storage = std::make_shared<PoolDriver>(local, dir.path());
        repository = std::make_shared<v3::FileRepositoryDriver>(local, dir.path());
        auto utils = existing ? storage->open({})
                              : storage->provision({}, proto::storageencryption::NULL_CIPHER, presets);
        ASSERT_TRUE(utils) << utils.error().what();
        ASSERT_TRUE(repository->open(*utils));
        cache = newCache(repository);
    }

    std::unique_ptr<ImageCache> newCache(std::shared_ptr<FileRepositoryDriverBase> repo) {
        return std::make_unique<ImageCache>([this] { return size.load(); }, storage, std::move(repo));
    }

    // A writable image of the storage driver, not yet in any cache.
    std::unique_ptr<Image> created(UUID const& parent = UUID::null) {
        auto made = storage->createImage(
            ImageInfo::makeWritable(UUID::random(), 1, parent, UUID::random(), 1 << 20, 0));
        EXPECT_TRUE(made) << made.error().what();
        return made ? std::move(*made) : nullptr;
    }

    void writeObject(std::shared_ptr<Image> const& image) {
        auto object = std::make_unique<Object>(*image, 0);
        for (auto& block : object->blocks) {
            block.type = 1;
            block.data = test::pattern(static_cast<std::size_t>(image->blockSize()), 7);
        }
        auto written = storage->write(image, std::move(object));
        ASSERT_TRUE(written) << written.error().what();
    }

    // A finished image on storage that no cache has seen.
    UUID stored(UUID const& parent = UUID::null) {
        std::shared_ptr<Image> image = created(parent);
        if (!image) return UUID::null;
        writeObject(image);
        EXPECT_TRUE(storage->finishWrites(*image));
        auto info = image->info();
        info.deltaIds = {parent};
        info.state = ImageState::Finished;
        EXPECT_TRUE(storage->saveImage(info));
        return info.id;
    }

    // A recovery point on storage that references the images.
    UUID point(std::set<UUID> const& images) {
        RecoveryPointInfo info;
        info.id = UUID::random();
        info.endpointId = UUID::random();
        auto record = std::make_shared<RecoveryPoint>(info);
        record->images = images;
        EXPECT_TRUE(repository->createRecoveryPoint(record));
        EXPECT_TRUE(repository->addRecoveryPointReference(images, info.id));
        return info.id;
    }

    bool onStorage(UUID const& id) { return *storage->imageExists(id); }

    bool load(UUID const& id) {
        auto loaded = cache->image(id);
        EXPECT_TRUE(loaded) << loaded.error().what();
        return bool(loaded);
    }

    test::TempDir dir;
    std::atomic<int> size{16};
    std::shared_ptr<PoolDriver> storage;
    std::shared_ptr<v3::FileRepositoryDriver> repository;
    std::unique_ptr<ImageCache> cache;
};

TEST_F(ImageCacheTest, PruneKeepsWhatIsHeldBeingWrittenOrUnsaved) {
    ASSERT_NO_FATAL_FAILURE(open());
    size = 0;
    UUID const loose = stored(), kept = stored(), held = stored();
    point({kept});

    std::shared_ptr<Image> readable = cache->cacheInsert(created());
    writeObject(readable);
    ASSERT_TRUE(storage->finishWrites(*readable));
    readable->finishWrites();
    UUID const readableId = readable->id();
    readable.reset();
    UUID const writableId = cache->cacheInsert(created())->id();
    auto heldImage = *cache->image(held);
    ASSERT_TRUE(load(loose) && load(kept));

    // Everything beyond the limit that only the cache holds goes; only the unreferenced image
    // also leaves storage.
    EXPECT_EQ(cache->prune(), std::make_pair(std::int64_t{2}, std::int64_t{3}));
    EXPECT_FALSE(onStorage(loose));
    EXPECT_TRUE(onStorage(kept));
    EXPECT_EQ(cache->cachedImage(kept), nullptr);
    for (auto const& id : {readableId, writableId, held}) EXPECT_NE(cache->cachedImage(id), nullptr);

    // Within the limit an unreferenced image is collected all the same; a referenced one stays.
    size = 100;
    UUID const loose2 = stored();
    ASSERT_TRUE(load(kept) && load(loose2));
    EXPECT_EQ(cache->prune().first, 1);
    EXPECT_FALSE(onStorage(loose2));
    EXPECT_NE(cache->cachedImage(kept), nullptr);

    // flush ignores the limit but still passes over held, writable and readable images.
    EXPECT_EQ(cache->flush(), std::make_pair(std::int64_t{1}, std::int64_t{3}));
    EXPECT_TRUE(onStorage(kept));
    heldImage.reset();
    EXPECT_EQ(cache->flush().first, 1);
    EXPECT_FALSE(onStorage(held));

    auto active = cache->activeImages();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]->id(), writableId);
    active.clear();

    // Only stop drops the readable and the writable image; neither is referenced.
    cache->stop();
    EXPECT_FALSE(onStorage(readableId));
    EXPECT_FALSE(onStorage(writableId));
    EXPECT_TRUE(onStorage(kept));
}

TEST_F(ImageCacheTest, IdleImmutableImagesHaveTheirFilesClosed) {
    ASSERT_NO_FATAL_FAILURE(open());
    UUID const kept = stored();
    point({kept});
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle);
        ASSERT_NO_FATAL_FAILURE(reopen(idle ? "image_idle_seconds=0" : ""));
        auto local = newCache(repository);
        auto image = *local->image(kept);
        ASSERT_TRUE(storage->read(*image, 0, image->findObject(0), ~std::uint64_t{0}));
        ASSERT_TRUE(image->readIO);
        auto writing = local->cacheInsert(created());
        writeObject(writing);
        image.reset();
        writing.reset();

        EXPECT_EQ(local->prune().first, 0);
        image = local->cachedImage(kept);
        ASSERT_TRUE(image);
        EXPECT_EQ(bool(image->readIO), !idle);
        // An image being written keeps its files however long it idles.
        auto active = local->activeImages();
        ASSERT_EQ(active.size(), 1u);
        EXPECT_TRUE(active[0]->writeState().dataIO);
        image.reset();
        active.clear();
        local->stop();
    }
}

TEST_F(ImageCacheTest, RefreshReloadsOnlyImmutableImages) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto writable = cache->cacheInsert(created());
    EXPECT_EQ(*cache->refresh(writable->id()), writable);

    UUID const loose = stored();
    auto old = *cache->image(loose);
    auto fresh = *cache->refresh(loose);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(cache->cachedImage(loose), fresh);
    // The detached copy leaves memory without touching storage; the cached one still collects.
    old.reset();
    EXPECT_TRUE(onStorage(loose));
    fresh.reset();
    cache->flush();
    EXPECT_FALSE(onStorage(loose));

    auto null = cache->refresh(UUID::null);
    ASSERT_FALSE(null);
    EXPECT_TRUE(hasCode(null.error(), proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(null.error().what(), "The null image was specified.");
}

// A copy dropped from the cache while its holder still reads it may come back from storage
// and gain a point or a child there; releasing the stale copy must not collect the image.
TEST_F(ImageCacheTest, StaleCopiesNeverCollectAnImageThatGainedReferences) {
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        char const* name;
        bool child;
        bool keepNewCopyCached;
    };
    for (auto const& c : {Case{"point, new copy cached", false, true}, Case{"point, new copy pruned", false, false},
                          Case{"child, new copy cached", true, true}}) {
        SCOPED_TRACE(c.name);
        UUID const id = stored();
        auto stale = *cache->image(id);
        cache->invalidate(id);
        auto fresh = *cache->image(id);
        ASSERT_NE(fresh, stale);
        if (c.child) {
            stored(id);
        } else {
            UUID const p = point({id});
            fresh->addRpRef(p);
        }
        if (!c.keepNewCopyCached) {
            fresh.reset();
            cache->invalidate(id);
        }
        stale.reset();
        EXPECT_TRUE(onStorage(id));
    }
}

TEST_F(ImageCacheTest, RemovalDropsTheChildFromItsParent) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Parent cached.
    UUID const parent = stored(), child = stored(parent);
    auto p = *cache->image(parent);
    EXPECT_TRUE(p->children().contains(child));
    ASSERT_TRUE(load(child));
    cache->flush();
    EXPECT_FALSE(onStorage(child));
    EXPECT_FALSE(p->children().contains(child));
    EXPECT_TRUE(onStorage(parent));

    // Parent not cached: the removal loads it.
    UUID const parent2 = stored(), child2 = stored(parent2);
    ASSERT_TRUE(load(child2));
    cache->flush();
    EXPECT_FALSE(onStorage(child2));
    auto p2 = cache->cachedImage(parent2);
    ASSERT_TRUE(p2);
    EXPECT_FALSE(p2->children().contains(child2));

    // After stop a parent that is not cached is left alone.
    UUID const parent3 = stored(), child3 = stored(parent3);
    auto c3 = *cache->image(child3);
    p.reset();
    p2.reset();
    cache->stop();
    c3.reset();
    EXPECT_FALSE(onStorage(child3));
    EXPECT_EQ(cache->cachedImage(parent3), nullptr);
}

TEST_F(ImageCacheTest, StopClosesWritesAndEndsTheDrainWhenEverythingIsHeld) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto writable = cache->cacheInsert(created());
    writeObject(writable);
    ASSERT_TRUE(writable->writeState().dataIO);
    UUID const held = stored();
    auto heldImage = *cache->image(held);

    cache->stop();
    ASSERT_NE(writable->writeStateNoThrow(), nullptr);
    EXPECT_FALSE(writable->writeStateNoThrow()->dataIO);
    EXPECT_FALSE(writable->hashIO);
    EXPECT_EQ(writable->state(), "Invalid");
    EXPECT_EQ(cache->cachedImage(held), nullptr);
    EXPECT_TRUE(cache->activeImages().empty());

    // The holders' releases still collect the unreferenced images.
    UUID const writableId = writable->id();
    writable.reset();
    heldImage.reset();
    EXPECT_FALSE(onStorage(writableId));
    EXPECT_FALSE(onStorage(held));
}

TEST_F(ImageCacheTest, ImagesLoadedWithoutPointReferencesStayOnStorage) {
    ASSERT_NO_FATAL_FAILURE(open());
    size = 0;
    UUID const loose = stored();
    auto bare = newCache(nullptr);
    ASSERT_TRUE(bare->image(loose));
    EXPECT_EQ(bare->prune().first, 1);
    EXPECT_TRUE(onStorage(loose));
    auto point = bare->recoveryPoint(UUID::random());
    EXPECT_FALSE(point);
    EXPECT_FALSE(bare->updateRecoveryChain(UUID::random(), std::make_shared<RecoveryPoint>(RecoveryPointInfo{})));
    bare->stop();

    // A cache that sees the references collects the same image.
    ASSERT_TRUE(load(loose));
    cache->prune();
    EXPECT_FALSE(onStorage(loose));
}

TEST_F(ImageCacheTest, ReleaseOnAnIOPoolThreadHandsTheRemovalOff) {
    ASSERT_NO_FATAL_FAILURE(open());
    UUID const parent = stored(), child = stored(parent);
    auto image = *cache->image(child);
    cache->invalidate(child);
    std::promise<void> released;
    boost::asio::post(storage->ioContext(), [&] {
        image.reset();
        released.set_value();
    });
    released.get_future().wait();
    storage->joinRemovals();
    EXPECT_FALSE(onStorage(child));
    auto p = cache->cachedImage(parent);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->children().contains(child));
}

// An image still held when its cache is gone is only freed when let go: deciding on and running
// its removal needs the cache, so an unreferenced image stays for the start-up checks.
TEST_F(ImageCacheTest, AnImageHeldPastItsCacheIsOnlyFreed) {
    ASSERT_NO_FATAL_FAILURE(open());
    UUID const loose = stored();
    auto image = cache->image(loose);
    ASSERT_TRUE(image) << image.error().what();
    cache->stop();
    cache.reset();
    image->reset();
    storage->joinRemovals();
    EXPECT_TRUE(onStorage(loose));
}

TEST(ImageCacheDeathTest, DroppingAWritableImageEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ImageCache cache([] { return 0; }, nullptr, nullptr);
            auto info = ImageInfo::makeWritable(UUID::random(), 1, UUID::null, UUID::random(), 1 << 20, 4096);
            auto image = cache.cacheInsert(std::make_unique<Image>(info));
            cache.invalidate(image->id());
            image.reset();
        },
        "still writable");
}

class PointCacheTest : public ImageCacheTest, public ::testing::WithParamInterface<Presets> {
protected:
    bool linear() const { return GetParam() == Presets::Cloud; }
};

TEST_P(PointCacheTest, CachedPointsAreCheckedOnStorageOnlyForLinearChains) {
    ASSERT_NO_FATAL_FAILURE(open(GetParam()));
    EXPECT_EQ(storage->linearOnlyChains(), linear());
    UUID const image = stored();
    UUID const id = point({image});
    auto first = cache->recoveryPoint(id);
    ASSERT_TRUE(first) << first.error().what();
    EXPECT_TRUE((*first)->isValid());
    EXPECT_EQ(*cache->recoveryPoint(id), *first);

    ASSERT_TRUE(repository->deleteRecoveryPoint(id));
    auto gone = cache->recoveryPoint(id);
    if (linear()) {
        ASSERT_FALSE(gone);
        EXPECT_TRUE(hasCode(gone.error(), proto::errc::RECOVERY_POINT_NOT_FOUND));
        EXPECT_STREQ(gone.error().what(), "RecoveryPoint does not exist.");
        EXPECT_EQ(gone.error().severity(), proto::Error::SEV_INFO);
        EXPECT_EQ(gone.error().details().at("recovery_point_id"), to_string(id));
        EXPECT_FALSE(cache->pointCacheValidate(id));
    } else {
        ASSERT_TRUE(gone);
        EXPECT_EQ(*gone, *first);
        EXPECT_TRUE(cache->pointCacheValidate(id));
    }

    // Under the caller's lock: an invalid record fails with the lock held, a valid one is
    // returned with it released, a miss is loaded with it held.
    UUID const live = point({image});
    auto invalid = std::make_shared<RecoveryPoint>(RecoveryPointInfo{});
    UUID const marked = UUID::random();
    cache->pointCacheInsert(marked, invalid);
    {
        std::unique_lock lock(cache->pointMutex);
        auto refused = cache->recoveryPointWithLock(lock, marked);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(hasCode(refused.error(), proto::errc::RECOVERY_POINT_NOT_FOUND));
        EXPECT_TRUE(lock.owns_lock());
        auto loaded = cache->recoveryPointWithLock(lock, live);
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(lock.owns_lock());
        auto cachedHit = cache->recoveryPointWithLock(lock, live);
        ASSERT_TRUE(cachedHit);
        EXPECT_EQ(*cachedHit, *loaded);
        EXPECT_FALSE(lock.owns_lock());
    }
    EXPECT_FALSE(cache->pointCacheValidate(marked));
    cache->pointCacheRemove(live);
    cache->pointCacheRemove(live);
    EXPECT_TRUE(cache->pointCacheValidate(live));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PointCacheTest, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](auto const& info) { return info.param == Presets::Cloud ? "Linear" : "Branching"; });

TEST_F(ImageCacheTest, ChainsAreBuiltWalkedAndTrimmedThroughTheCache) {
    ASSERT_NO_FATAL_FAILURE(open(Presets::Cloud));
    UUID const image = stored();
    UUID const chain = UUID::random();
    std::vector<UUID> ids;
    std::vector<std::shared_ptr<RecoveryPoint>> records;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(point({image}));
        records.push_back(*cache->recoveryPoint(ids.back()));
        auto attached = cache->updateRecoveryChain(chain, records.back());
        ASSERT_TRUE(attached) << attached.error().what();
        EXPECT_EQ(records.back()->chainId, chain);
    }
    auto walk = [&](UUID const& id) {
        std::vector<UUID> seen;
        auto walked = cache->recoveryChain(id, [&](UUID const& p) { seen.push_back(p); });
        EXPECT_TRUE(walked) << walked.error().what();
        return seen;
    };
    EXPECT_EQ(walk(chain), ids);
    EXPECT_TRUE(*cache->recoveryChainExists(chain));
    EXPECT_FALSE(*cache->recoveryChainExists(UUID::random()));
    EXPECT_EQ(*cache->allRecoveryChains(), std::vector<UUID>{chain});

    // Attaching again changes nothing; attaching elsewhere is refused.
    ASSERT_TRUE(cache->updateRecoveryChain(chain, records[0]));
    EXPECT_EQ((*cache->cachedRecoveryChain(chain))->points, ids);
    UUID const other = UUID::random();
    auto moved = cache->updateRecoveryChain(other, records[0]);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(hasCode(moved.error(), proto::errc::RECOVERY_POINT_ALREADY_ATTACHED_TO_CHAIN));
    EXPECT_EQ(moved.error().details().at("previous_chain_id"), to_string(chain));
    EXPECT_EQ(moved.error().details().at("new_chain_id"), to_string(other));
    EXPECT_EQ(records[0]->chainId, chain);
    EXPECT_FALSE(*repository->recoveryChainExists(other));

    // The cached walk skips an invalid point and one gone from storage, keeping both listed.
    records[1]->setIsValid(false);
    ASSERT_TRUE(repository->deleteRecoveryPoint(ids[2]));
    EXPECT_EQ(walk(chain), std::vector<UUID>{ids[0]});
    EXPECT_EQ((*cache->cachedRecoveryChain(chain))->points, ids);

    ASSERT_TRUE(cache->deleteRecoveryPointFromChain(chain, ids[0]));
    EXPECT_EQ((*cache->cachedRecoveryChain(chain))->points, (std::vector<UUID>{ids[1], ids[2]}));

    // With the caches emptied the chain is read from storage, and a new point extends what
    // storage holds.
    cache->stop();
    EXPECT_FALSE(cache->cachedRecoveryChain(chain));
    auto fromStorage = walk(chain);
    EXPECT_EQ(fromStorage, (std::vector<UUID>{ids[1], ids[2]}));
    ASSERT_TRUE(cache->cachedRecoveryChain(chain));
    cache->stop();
    UUID const fourth = point({image});
    ASSERT_TRUE(cache->updateRecoveryChain(chain, *cache->recoveryPoint(fourth)));
    EXPECT_EQ((*cache->cachedRecoveryChain(chain))->points, (std::vector<UUID>{ids[1], ids[2], fourth}));
}

}  // namespace
}  // namespace zorv::storage
