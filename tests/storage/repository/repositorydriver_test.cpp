/*
 * Runs the version 1 file repository driver against a temporary directory on the local file
 * system. The parameterized tests run twice, once for each way of storing memberships, and expect
 * the same results from both. They follow a point through its life: creation, references from its
 * images, chain membership, locks and deletion. Results come back as expected-like values, so a
 * test checks success before it dereferences one or looks at its error. The last test uses the
 * plain driver after provision() and reads the stored record directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/crypto/storageencryption.h"
#include "os/crypto/crypto.h"
#include "storage/engine/cipherutils.h"
#include "storage/helpers.h"
#include "storage/repository/filerepositorydriver_v1.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using test::TempDir;
namespace errors = proto::errors;

// The base's operations in either membership form.
class TestDriver : public v1::FileRepositoryDriver {
public:
    // The base constructor has finished when m_refFiles is assigned, and a base member cannot be
    // named in this initializer list. The value is in place before the fixture calls open().
    TestDriver(vfs::FileSystem const& fs, std::filesystem::path const& root, bool refFiles)
        : v1::FileRepositoryDriver(fs, root) {
        m_refFiles = refFiles;
    }
};

// Each call sets a new random 32-byte master key, so two results do not share one.
std::shared_ptr<encryption::CipherUtils> makeCipherUtils(proto::storageencryption::CipherSuite suite) {
    auto utils = std::make_shared<encryption::CipherUtils>(suite);
    utils->setMasterMetaKey(*crypt::generateRandomBytes(32));
    return utils;
}

bool hasCode(Error const& e, proto::errc code) { return e.code() == proto::make_error_code(code); }

// The bool parameter becomes m_refFiles: true runs under the suffix Markers, false under Records.
class RepositoryDriverTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        driver = std::make_shared<TestDriver>(fs, dir.path(), GetParam());
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on an
        // opened driver.
        ASSERT_TRUE(driver->open(makeCipherUtils(proto::storageencryption::AES_256_GCM_V1)));
    }

    // Builds a point in memory only, with a random id; nothing is stored until
    // createRecoveryPoint() gets it. The image ids need no stored image behind them. An empty set
    // is accepted here, which the refusal test relies on.
    std::shared_ptr<RecoveryPoint> newPoint(std::set<UUID> images) {
        RecoveryPointInfo info;
        info.id = UUID::random();
        info.endpointId = UUID::random();
        info.createTime.set_seconds(1234);
        (*info.attributes.mutable_attributes())["label"] = "weekly";
        auto point = std::make_shared<RecoveryPoint>(info);
        point->images = std::move(images);
        return point;
    }

    // Members are destroyed in reverse order, so the driver goes before the file system and the
    // directory it works on.
    TempDir dir;
    vfs::FileSystem fs = vfs::local::filesystem();
    std::shared_ptr<TestDriver> driver;
};

TEST_P(RepositoryDriverTest, PointIsCreatedReadAndDeleted) {
    // SetUp alone must have produced these top directories, since no point or chain has been
    // stored yet.
    for (auto const* top : {"set", "point", "image"}) EXPECT_TRUE(std::filesystem::is_directory(dir / top));
    UUID a = UUID::random(), b = UUID::random();
    auto point = newPoint({a, b});
    ASSERT_TRUE(driver->createRecoveryPoint(point));
    // newPoint() leaves the key empty; creation generates it and writes it into the caller's own
    // object.
    EXPECT_EQ(point->info.metaKey.size(), 32u);
    EXPECT_TRUE(*driver->recoveryPointExists(point->info.id));
    // Links each image back to the point. recoveryPointRefs(a) below reads that link in the other
    // direction, from image to points.
    ASSERT_TRUE(driver->addRecoveryPointReference(point->images, point->info.id));

    auto meta = driver->recoveryPointMetadata(point->info.id);
    ASSERT_TRUE(meta);
    // The metadata call leaves images empty although the point has two; recoveryPoint() is the
    // call that loads them too.
    EXPECT_TRUE((*meta)->images.empty());
    EXPECT_EQ((*meta)->info.attributes.attributes().at("label"), "weekly");

    auto full = driver->recoveryPoint(point->info.id);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)->images, (std::set<UUID>{a, b}));
    EXPECT_EQ(*driver->recoveryPointRefs(a), std::set<UUID>{point->info.id});

    // A second point may contain the same image a. Only the repeated point id, tried next, is
    // answered with EXISTS.
    auto again = driver->createRecoveryPoint(newPoint({a}));
    ASSERT_TRUE(again);
    auto dup = point;
    auto exists = driver->createRecoveryPoint(dup);
    ASSERT_FALSE(exists);
    EXPECT_TRUE(hasCode(exists.error(), errors::EXISTS));

    // Just the reference from a is removed. The one from b still stands, and deleting the point
    // succeeds all the same.
    ASSERT_TRUE(driver->deleteRecoveryPointReference(a, point->info.id));
    EXPECT_TRUE(driver->recoveryPointRefs(a)->empty());
    ASSERT_TRUE(driver->deleteRecoveryPoint(point->info.id));
    EXPECT_FALSE(*driver->recoveryPointExists(point->info.id));
    auto gone = driver->recoveryPointMetadata(point->info.id);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(hasCode(gone.error(), errors::RECOVERY_POINT_NOT_FOUND));
    // Deleting is not idempotent: the second attempt on the same id reports a failure.
    EXPECT_FALSE(driver->deleteRecoveryPoint(point->info.id));
}

TEST_P(RepositoryDriverTest, EmptyPointIsRefusedBeforeStorageIsTouched) {
    auto point = newPoint({});
    auto created = driver->createRecoveryPoint(point);
    ASSERT_FALSE(created);
    EXPECT_TRUE(hasCode(created.error(), errors::RECOVERY_POINT_HAS_NO_IMAGES));
    // A bare directory is enough for recoveryPointExists() to answer true, so a refused creation
    // must not leave one behind.
    EXPECT_FALSE(std::filesystem::exists(driver->paths().point(point->info.id)));
}

TEST_P(RepositoryDriverTest, HalfCreatedPointCanBeDeleted) {
    UUID id = UUID::random();
    // A directory without metadata stands for a creation that was cut short. The point counts as
    // existing, reading its metadata fails, and deletion still has to clear it away.
    std::filesystem::create_directories(driver->paths().point(id));
    EXPECT_TRUE(*driver->recoveryPointExists(id));
    EXPECT_FALSE(driver->recoveryPointMetadata(id));
    ASSERT_TRUE(driver->deleteRecoveryPoint(id));
    EXPECT_FALSE(std::filesystem::exists(driver->paths().point(id)));
}

TEST_P(RepositoryDriverTest, ChainsAreExtendedWalkedAndListed) {
    UUID chain = UUID::random();
    // A chain that was not created is an error, while one created without members gives a
    // successful, empty walk further down.
    auto walk = driver->recoveryChain(chain, [](UUID const&) {});
    ASSERT_FALSE(walk);
    EXPECT_TRUE(hasCode(walk.error(), errors::MACHINE_NOT_FOUND));

    EXPECT_FALSE(*driver->recoveryChainExists(chain));
    ASSERT_TRUE(driver->createRecoveryChain(chain));
    // Repeating the creation of a chain succeeds, unlike repeating that of a point.
    ASSERT_TRUE(driver->createRecoveryChain(chain));
    EXPECT_TRUE(*driver->recoveryChainExists(chain));
    // Made, with no member yet (with records: no record yet): an empty walk.
    std::set<UUID> none;
    auto empty = driver->recoveryChain(chain, [&](UUID const& id) { none.insert(id); });
    ASSERT_TRUE(empty) << empty.error().what();
    EXPECT_TRUE(none.empty());

    std::vector<std::shared_ptr<RecoveryPoint>> points;
    for (int i = 0; i < 3; ++i) {
        points.push_back(newPoint({UUID::random()}));
        ASSERT_TRUE(driver->createRecoveryPoint(points.back()));
        ASSERT_TRUE(driver->addRecoveryPointReference(points.back()->images, points.back()->info.id));
        // Membership is added last, once the point and its references are stored, so the chain
        // does not name a point that cannot be read yet.
        ASSERT_TRUE(driver->continueRecoveryChain(chain, points.back()->info.id));
    }
    std::set<UUID> seen;
    ASSERT_TRUE(driver->recoveryChain(chain, [&](UUID const& id) { seen.insert(id); }));
    EXPECT_EQ(seen.size(), 3u);
    // The point was built without a chain id, so the value read back comes from its membership in
    // the chain.
    EXPECT_EQ((*driver->recoveryPoint(points[1]->info.id))->chainId, chain);

    // Takes out the middle one of three members; the walk must still reach those added before and
    // after it.
    ASSERT_TRUE(driver->deleteRecoveryPointFromChain(chain, points[1]->info.id));
    seen.clear();
    ASSERT_TRUE(driver->recoveryChain(chain, [&](UUID const& id) { seen.insert(id); }));
    EXPECT_EQ(seen, (std::set<UUID>{points[0]->info.id, points[2]->info.id}));

    // A visitor's "point not found" (a member deleted since the listing began) skips the
    // member in both forms; any other failure ends the walk.
    seen.clear();
    // The visitor reports by throwing, and the walk catches the error. With points 0 and 2 left,
    // skipping point 0 must still deliver point 2.
    auto skipping = driver->recoveryChain(chain, [&](UUID const& id) {
        if (id == points[0]->info.id)
            throw Error(proto::make_error_code(errors::RECOVERY_POINT_NOT_FOUND), "gone");
        seen.insert(id);
    });
    EXPECT_TRUE(skipping) << skipping.error().what();
    EXPECT_EQ(seen, std::set<UUID>{points[2]->info.id});
    auto failing = driver->recoveryChain(chain, [&](UUID const&) {
        throw Error(proto::make_error_code(errors::STORAGE_IO_ERROR), "broken");
    });
    ASSERT_FALSE(failing);
    // The visitor's error comes back as the result of the walk, with its code unchanged, and does
    // not escape as an exception.
    EXPECT_EQ(failing.error().code(), proto::make_error_code(errors::STORAGE_IO_ERROR));

    // A stray file among the fan-out directories and a name that is not an id are passed over.
    UUID other = UUID::random();
    ASSERT_TRUE(driver->createRecoveryChain(other));
    test::writeAll(dir / "set" / "stray", "x");
    test::writeAll(driver->paths().chain(other).parent_path() / "not-an-id", "");
    auto all = driver->allRecoveryChains();
    ASSERT_TRUE(all);
    // Comparing as sets keeps the test independent of the order in which directories are listed.
    EXPECT_EQ(std::set<UUID>(all->begin(), all->end()), (std::set<UUID>{chain, other}));
}

TEST_P(RepositoryDriverTest, LocksSurviveConcurrentChanges) {
    auto point = newPoint({UUID::random()});
    ASSERT_TRUE(driver->createRecoveryPoint(point));
    ASSERT_TRUE(driver->addRecoveryPointReference(point->images, point->info.id));
    UUID pointId = point->info.id;

    UUID given = UUID::random();
    // An id passed by the caller is used for the lock as it is; UUID::null, as the threads below
    // pass, asks the driver to choose one.
    EXPECT_EQ(*driver->createRecoveryPointLock(pointId, given), given);
    // Removing a lock id the point does not have counts as success.
    EXPECT_TRUE(driver->removeRecoveryPointLock(pointId, UUID::random()));

    constexpr int kThreads = 8;
    // Each thread writes only its own element, so no mutex is needed, and the vector is not
    // resized while they run. A failed creation leaves its slot at the default id, which the
    // comparison with the listed locks would reveal.
    std::vector<UUID> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto lock = driver->createRecoveryPointLock(pointId, UUID::null);
            if (lock) made[t] = *lock;
        });
    }
    for (auto& t : threads) t.join();
    auto locks = driver->recoveryPointLocks(pointId);
    ASSERT_TRUE(locks);
    std::set<UUID> listed;
    for (auto const& lock : *locks) {
        listed.insert(UUID(lock.id()));
        EXPECT_EQ(UUID(lock.recovery_point_id()), pointId);
    }
    std::set<UUID> expected(made.begin(), made.end());
    expected.insert(given);
    EXPECT_EQ(listed, expected);
    // Eight generated ids and the given one make 9. Any duplicate among them would collapse in the
    // set and lower the count.
    EXPECT_EQ(expected.size(), kThreads + 1u);

    // Removing locks from several threads at once loses none of the others.
    threads.clear();
    // Threads 0, 2, 4 and 6 remove their locks, so 4 generated locks and the given one remain: 8 /
    // 2 + 1 = 5.
    for (int t = 0; t < kThreads; t += 2)
        threads.emplace_back([&, t] { EXPECT_TRUE(driver->removeRecoveryPointLock(pointId, made[t])); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(driver->recoveryPointLocks(pointId)->size(), kThreads / 2 + 1);

    // Locks go with the point; the point and its references are still readable before that.
    EXPECT_EQ((*driver->recoveryPoint(pointId))->images, point->images);
    // Five locks are still held here, and they do not stop the deletion.
    ASSERT_TRUE(driver->deleteRecoveryPoint(pointId));
    EXPECT_FALSE(std::filesystem::exists(driver->paths().point(pointId)));
}

INSTANTIATE_TEST_SUITE_P(Forms, RepositoryDriverTest, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "Markers" : "Records"; });

TEST(V1RecoveryPoint, RecordHoldsNoKeysAndReadsBackTheAskedId) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    v1::FileRepositoryDriver driver(fs, dir.path());
    auto utils = driver.provision({}, proto::storageencryption::AES_256_GCM_V1, Presets{});
    ASSERT_TRUE(utils);
    // AES is requested, yet the returned utilities use the hash suite, and the keys of the point
    // created below read back empty.
    EXPECT_EQ((*utils)->suite(), proto::storageencryption::XX_HASH_V1);

    RecoveryPointInfo info;
    info.id = UUID::random();
    info.endpointId = UUID::random();
    auto point = std::make_shared<RecoveryPoint>(info);
    point->images.insert(UUID::random());
    ASSERT_TRUE(driver.createRecoveryPoint(point));
    auto loaded = driver.recoveryPointInfo(info.id);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->metaKey.empty());
    EXPECT_TRUE(loaded->wrappedMetaKey.empty());
    EXPECT_EQ(loaded->attributes.attributes_size(), 0);
    proto::storagebackend::v1::RecoveryPoint stored;
    ASSERT_TRUE(stored.ParseFromString(test::readAll(driver.paths().pointMeta(info.id))));
    // info sets neither attributes nor a creation time. The stored record leaves the attributes
    // field out but carries a creation time anyway.
    EXPECT_FALSE(stored.has_attributes());
    EXPECT_TRUE(stored.has_create_time());

    // A record whose stored id differs still reads back under the id asked for.
    UUID other = UUID::random();
    std::filesystem::create_directories(driver.paths().point(other));
    std::filesystem::copy_file(driver.paths().pointMeta(info.id), driver.paths().pointMeta(other));
    // The copied record still holds info.id inside, so the id of the result has to come from the
    // argument.
    EXPECT_EQ(driver.recoveryPointInfo(other)->id, other);
}

}  // namespace
}  // namespace zorv::storage
