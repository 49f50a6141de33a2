// Start-up checks over real format-3 repositories in a temporary directory: what each check
// level removes, repairs and queues, and what it must leave alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "../driver/lifecyclehelpers.h"
#include "common/config/config.h"
#include "storage/backend/consolidationmanager.h"
#include "storage/backend/scanner.h"
#include "storage/repository/filerepositorydriver_v3.h"
#include "storage/repository/refsrecord.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {
namespace {

namespace fs = std::filesystem;
using Stat = Scanner::FSCheckStat;
using test::Driver;

class ScannerTest : public ::testing::Test {
protected:
    virtual Presets preset() const { return Presets::Primary; }

    void SetUp() override {
        StartupConfig::instance()->storageOpts.clear();
        StartupConfig::instance()->gcOpts.clear();
        {
            Driver d(vfs::local::filesystem(), dir.path());
            auto provisioned = d.provision({}, proto::storageencryption::NULL_CIPHER, preset());
            ASSERT_TRUE(provisioned) << provisioned.error().what();
        }
        storage = std::make_shared<Driver>(vfs::local::filesystem(), dir.path());
        auto cipher = storage->open({});
        ASSERT_TRUE(cipher) << cipher.error().what();
        repository = std::make_shared<v3::FileRepositoryDriver>(vfs::local::filesystem(), dir.path());
        auto opened = repository->open(*cipher);
        ASSERT_TRUE(opened) << opened.error().what();
    }
    void TearDown() override { StartupConfig::instance()->gcOpts.clear(); }

    // A written image; finished (with metadata) unless `finish` is false.
    void image(UUID const& id, std::int64_t generation, UUID const& parent, bool finish = true,
               std::set<UUID> deltaIds = {}, std::map<std::string, std::string> const& attributes = {}) {
        auto info = ImageInfo::makeWritable(id, generation, parent, UUID::random(), 1 << 20, 0);
        if (!deltaIds.empty()) info.deltaIds = deltaIds;
        auto created = storage->createImage(info);
        ASSERT_TRUE(created) << created.error().what();
        std::shared_ptr<Image> made(std::move(*created));
        test::fill(*storage, made, seed(id));
        ASSERT_TRUE(storage->closeIO(*made));
        if (!finish) return;
        auto record = made->info();
        record.state = ImageState::Finished;
        for (auto const& [key, value] : attributes) (*record.attributes.mutable_attributes())[key] = value;
        auto saved = storage->saveImage(record);
        ASSERT_TRUE(saved) << saved.error().what();
    }

    void point(UUID const& pointId, std::set<UUID> const& images) {
        fs::create_directories(paths().point(pointId));
        ASSERT_TRUE(repository->addRecoveryPointReference(images, pointId));
    }

    static std::size_t seed(UUID const& id) { return id.data()[0] * 7u + 1; }
    StoragePaths const& paths() const { return storage->paths(); }
    bool present(UUID const& id) const { return fs::exists(paths().image(id)); }

    test::TempDir dir;
    std::shared_ptr<Driver> storage;
    std::shared_ptr<v3::FileRepositoryDriver> repository;
};

TEST_F(ScannerTest, VerdictsAndRemovalsByLevel) {
    UUID const unreferenced = UUID::random(), mutableImage = UUID::random(), referenced = UUID::random();
    UUID const ghost = UUID::random(), oldParent = UUID::random();
    image(unreferenced, 1, UUID::null);
    image(mutableImage, 1, UUID::null, false);
    image(referenced, 1, UUID::null);
    // A point whose backup broke off before the mutable image was finished.
    point(UUID::random(), {referenced, mutableImage});
    // Leftovers of interrupted work on the referenced image: a consolidation delta and a
    // reference from a child that is gone.
    auto deltaInfo = ImageInfo::makeWritable(referenced, 1, oldParent, UUID::random(), 1 << 20, storage->blockSize());
    deltaInfo.consolidating = true;
    auto delta = storage->createDelta(deltaInfo);
    ASSERT_TRUE(delta) << delta.error().what();
    ASSERT_TRUE(storage->closeIO(**delta));
    delta->reset();
    ASSERT_TRUE(storage->addParentRef(ghost, referenced));
    ASSERT_TRUE(fs::exists(paths().imageConsolidating(referenced, oldParent)));

    for (Scanner::FSCheckLevel level : {0, 1}) {
        SCOPED_TRACE(level);
        Scanner scanner(storage, repository, nullptr);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_EQ(stats.size(), 11u);
        EXPECT_EQ(stats[Stat::ImagesScanned], 3);
        EXPECT_EQ(stats[Stat::Unreferenced], 1);
        EXPECT_EQ(stats[Stat::Mutable], 1);
        EXPECT_EQ(stats[Stat::Referenced], 1);
        EXPECT_EQ(stats[Stat::Garbage], 2);
        EXPECT_EQ(stats[Stat::Retained], 1);
        EXPECT_EQ(stats[Stat::UnknownError], 0);
        EXPECT_EQ(stats[Stat::PointsScanned], 1);

        bool const kept = level == 0;
        EXPECT_EQ(present(unreferenced), kept);
        EXPECT_EQ(present(mutableImage), kept);
        EXPECT_EQ(fs::exists(paths().imageConsolidating(referenced, oldParent)), kept);
        EXPECT_EQ(fs::exists(paths().parentImageRef(ghost, referenced)), kept);
        auto loaded = storage->image(referenced);
        ASSERT_TRUE(loaded) << loaded.error().what();
        test::expectContent(*storage, **loaded, seed(referenced));
    }
}

TEST_F(ScannerTest, MissingMetadataIsRebuiltFromTheChild) {
    UUID const parent = UUID::random(), child = UUID::random();
    image(parent, 5, UUID::null);
    image(child, 6, parent, true, {}, {{"name", "disk0"}, {"vm_file_id", "f"}, {"disk.cbt_generation", "7"},
                                       {"hypervisor_change_id", "h"}, {"vmware.change_id", "v"}});
    point(UUID::random(), {child});
    fs::remove(paths().imageMeta(parent));

    {
        Scanner scanner(storage, repository, nullptr);
        auto stats = scanner.performFileSystemChecks(1);
        EXPECT_EQ(stats[Stat::Repaired], 1);
        EXPECT_FALSE(*storage->imageExists(parent)) << "level 1 saves nothing";
    }
    Scanner scanner(storage, repository, nullptr);
    auto stats = scanner.performFileSystemChecks(2);
    EXPECT_EQ(stats[Stat::Repaired], 1);
    EXPECT_EQ(stats[Stat::Referenced], 1);
    EXPECT_EQ(stats[Stat::Retained], 1);
    EXPECT_EQ(stats[Stat::Garbage], 0);

    auto rebuilt = storage->image(parent);
    ASSERT_TRUE(rebuilt) << rebuilt.error().what();
    auto info = (*rebuilt)->info();
    EXPECT_EQ(info.generation, 5) << "one below the child's";
    EXPECT_EQ(info.parentId, UUID::null);
    EXPECT_FALSE((*rebuilt)->hasBadExtents()) << "unenciphered data stays readable";
    std::map<std::string, std::string> attributes(info.attributes.attributes().begin(),
                                                  info.attributes.attributes().end());
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"fsck", "synthesized-meta"}, {"name", "disk0"}}));
    test::expectContent(*storage, **rebuilt, seed(parent));
}

TEST_F(ScannerTest, ImagesOnlyChildrenUseAreQueuedAtLevelThree) {
    UUID const parent = UUID::random(), child = UUID::random();
    image(parent, 1, UUID::null);
    image(child, 2, parent);
    point(UUID::random(), {child});

    for (Scanner::FSCheckLevel level : {2, 3}) {
        SCOPED_TRACE(level);
        ConsolidationManager manager(nullptr);
        manager.setPolicyAge(0);
        Scanner scanner(storage, repository, &manager);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_EQ(stats[Stat::Unreferenced], 1);
        EXPECT_EQ(stats[Stat::Garbage], 1);
        EXPECT_TRUE(present(parent));
        auto chain = manager.nextChain();
        ASSERT_EQ(chain.has_value(), level == 3);
        if (!chain) continue;
        EXPECT_EQ(chain->parent, UUID::null);
        EXPECT_EQ(chain->image, parent);
        EXPECT_EQ(chain->child, child);
    }
}

TEST_F(ScannerTest, ChildWithoutMetadataIsNoDanglingReference) {
    // parent <- middle <- child; middle lost its metadata. Its parent must keep the reference,
    // or the next run would remove the parent that the rebuilt middle image builds on.
    UUID const parent = UUID::random(), middle = UUID::random(), child = UUID::random();
    image(parent, 1, UUID::null);
    image(middle, 2, parent);
    image(child, 3, middle);
    point(UUID::random(), {child});
    fs::remove(paths().imageMeta(middle));

    // Level 1 leaves the middle image without metadata, so every run sees it so.
    for (Scanner::FSCheckLevel level : {1, 1, 2}) {
        Scanner scanner(storage, repository, nullptr);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_EQ(stats[Stat::Unreferenced], 1);
        EXPECT_TRUE(fs::exists(paths().parentImageRef(middle, parent)));
        EXPECT_TRUE(present(parent));
    }
    auto loaded = storage->image(middle);
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_EQ((*loaded)->info().generation, 2);
}

TEST_F(ScannerTest, StrayPointLocksAreRemovedFromLevelTwo) {
    UUID const pointId = UUID::random(), kept = UUID::random();
    image(kept, 1, UUID::null);
    point(pointId, {kept});
    std::set<UUID> const fixed = {RecoveryPointLock::LockIDs::seedDrive, RecoveryPointLock::LockIDs::virtualBoot};
    std::set<UUID> all = fixed;
    for (int i = 0; i < 2; ++i) all.insert(UUID::random());
    for (auto const& lock : all) ASSERT_TRUE(repository->createRecoveryPointLock(pointId, lock));

    auto locks = [&] {
        std::set<UUID> ids;
        auto listed = repository->recoveryPointLocks(pointId);
        EXPECT_TRUE(listed);
        if (listed)
            for (auto const& lock : *listed) ids.insert(UUID(lock.id()));
        return ids;
    };
    for (Scanner::FSCheckLevel level : {1, 3}) {
        SCOPED_TRACE(level);
        Scanner scanner(storage, repository, nullptr);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_EQ(stats[Stat::PointsScanned], 1);
        EXPECT_EQ(stats[Stat::LocksRemoved], 2);
        EXPECT_EQ(locks(), level >= 2 ? fixed : all);
    }
}

// A node checks its repository again when it is provisioned again, re-adopted or reclaimed,
// while jobs may hold locks through it: only the first check in the process removes locks.
TEST_F(ScannerTest, OnlyTheFirstRemovingCheckInTheProcessRemovesLocks) {
    UUID const pointId = UUID::random(), kept = UUID::random();
    image(kept, 1, UUID::null);
    point(pointId, {kept});
    UUID const stray = UUID::random(), held = UUID::random();
    ASSERT_TRUE(repository->createRecoveryPointLock(pointId, stray));
    auto locks = [&] {
        std::set<UUID> ids;
        auto listed = repository->recoveryPointLocks(pointId);
        EXPECT_TRUE(listed);
        if (listed)
            for (auto const& lock : *listed) ids.insert(UUID(lock.id()));
        return ids;
    };
    auto check = [&](Scanner::FSCheckLevel level) {
        Scanner scanner(storage, repository, nullptr, Scanner::LockSweep::FirstRunInProcess);
        return scanner.performFileSystemChecks(level)[Stat::LocksRemoved];
    };
    // A run that removes nothing leaves the sweep to a later one.
    EXPECT_EQ(check(1), 1);
    EXPECT_EQ(locks(), std::set<UUID>{stray});
    EXPECT_EQ(check(3), 1);
    EXPECT_TRUE(locks().empty());

    ASSERT_TRUE(repository->createRecoveryPointLock(pointId, held));
    for (Scanner::FSCheckLevel level : {1, 3}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(check(level), 0);
        EXPECT_EQ(locks(), std::set<UUID>{held});
    }
}

TEST_F(ScannerTest, StaleParentsThatNameEachOtherEndTheRun) {
    UUID const a = UUID::random(), b = UUID::random();
    // Each holds a delta under the other besides its current (base) one.
    image(a, 1, UUID::null, true, {UUID::null, b});
    image(b, 1, UUID::null, true, {UUID::null, a});
    point(UUID::random(), {a, b});

    Scanner scanner(storage, repository, nullptr);
    auto stats = scanner.performFileSystemChecks(0);
    // Both, then the lower one once more as the stale parent of the higher.
    EXPECT_EQ(stats[Stat::ImagesScanned], 3);
    EXPECT_EQ(stats[Stat::Referenced], 3);
}

TEST_F(ScannerTest, StopEndsTheRun) {
    UUID const unreferenced = UUID::random();
    image(unreferenced, 1, UUID::null);
    Scanner scanner(storage, repository, nullptr);
    scanner.stop();
    try {
        scanner.scan();
        FAIL() << "a stopped scan must not finish";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), make_error_code(proto::errc::SERVICE_SHUTTING_DOWN));
    }
    EXPECT_TRUE(present(unreferenced));
}

TEST_F(ScannerTest, ScanFollowsTheKnobAndFlushesTheManager) {
    UUID const parent = UUID::random(), child = UUID::random(), unreferenced = UUID::random();
    image(parent, 1, UUID::null);
    image(child, 2, parent);
    image(unreferenced, 1, UUID::null);
    point(UUID::random(), {child});

    {
        StartupConfig::instance()->gcOpts = "startup_fs_check=0";
        ConsolidationManager manager(nullptr);
        manager.queue(UUID::null, parent, child);
        Scanner(storage, repository, &manager).scan();
        EXPECT_TRUE(present(unreferenced));
        EXPECT_FALSE(manager.nextChain()) << "a disabled scan does not flush";
    }
    StartupConfig::instance()->gcOpts.clear();
    ConsolidationManager manager(nullptr);
    ASSERT_GT(manager.policyAge(), 0);
    Scanner(storage, repository, &manager).scan();
    EXPECT_FALSE(present(unreferenced));
    auto chain = manager.nextChain();
    ASSERT_TRUE(chain) << "queued by the checks and flushed";
    EXPECT_EQ(chain->image, parent);

    Scanner(nullptr, repository, &manager).scan();  // no storage driver: nothing to check
}

// The repository states a kill leaves in point creation, point deletion and consolidation, in
// both kinds of reference (marker files on a block store, "refs" records on an object store).
class InterruptedWorkTest : public ScannerTest, public ::testing::WithParamInterface<Presets> {
protected:
    Presets preset() const override { return GetParam(); }

    // A point as the backend makes it: its record, then (unless cut short) the references.
    void storedPoint(UUID const& pointId, std::set<UUID> const& images, bool reference = true,
                     UUID const& endpoint = UUID::null) {
        RecoveryPointInfo info;
        info.id = pointId;
        info.endpointId = endpoint;
        auto made = std::make_shared<RecoveryPoint>(info);
        made->images = images;
        auto created = repository->createRecoveryPoint(made);
        ASSERT_TRUE(created) << created.error().what();
        if (!reference) return;
        auto referenced = repository->addRecoveryPointReference(images, pointId);
        ASSERT_TRUE(referenced) << referenced.error().what();
    }
    // Takes an image off a point's side only, as a point cut short before listing it.
    void unlist(UUID const& pointId, UUID const& imageId) {
        if (repository->refFiles()) {
            ASSERT_TRUE(fs::remove(paths().pointImageDep(pointId, imageId)));
            return;
        }
        auto changed = refsrecord::change<proto::storagebackend::v2::PointRefs>(
            vfs::local::filesystem(), paths().pointRefs(pointId), [&](auto& refs) {
                proto::storagebackend::v2::PointRefs kept;
                for (auto const& id : refs.image_id())
                    if (UUID(id) != imageId) *kept.add_image_id() = id;
                refs.mutable_image_id()->Swap(kept.mutable_image_id());
            });
        ASSERT_TRUE(changed) << changed.error().what();
    }

    std::set<UUID> naming(UUID const& imageId) {
        auto refs = repository->recoveryPointRefs(imageId);
        return refs ? *refs : std::set<UUID>{};
    }
    std::optional<std::set<UUID>> listed(UUID const& pointId) {
        auto point = repository->recoveryPoint(pointId);
        if (!point) return std::nullopt;
        return (*point)->images;
    }
    bool pointPresent(UUID const& pointId) {
        auto exists = repository->recoveryPointExists(pointId);
        return exists && *exists;
    }
};

TEST_P(InterruptedWorkTest, HalfMadePointsAreCompletedOrRemoved) {
    ASSERT_EQ(repository->refFiles(), GetParam() == Presets::Primary);
    UUID const live = UUID::random(), livePoint = UUID::random();
    image(live, 1, UUID::null);
    storedPoint(livePoint, {live});

    // Listed by its point, but its own side was never written (or was lost).
    UUID const unnamed = UUID::random(), named = UUID::random(), oneSided = UUID::random();
    image(unnamed, 1, UUID::null);
    image(named, 1, UUID::null);
    storedPoint(oneSided, {named, unnamed});
    ASSERT_TRUE(repository->deleteRecoveryPointReference(unnamed, oneSided));
    // Every image side written, the point side only in part.
    UUID const first = UUID::random(), second = UUID::random(), partial = UUID::random();
    image(first, 1, UUID::null);
    image(second, 1, UUID::null);
    storedPoint(partial, {first, second});
    unlist(partial, second);
    // Image sides written, no point side: the point lists nothing. One of its images is kept
    // by the live point as well.
    UUID const orphan = UUID::random(), emptyPoint = UUID::random();
    image(orphan, 1, UUID::null);
    storedPoint(emptyPoint, {orphan, live});
    unlist(emptyPoint, orphan);
    unlist(emptyPoint, live);
    // Stored, never referenced; and a point directory without its record.
    UUID const bare = UUID::random(), noRecord = UUID::random();
    storedPoint(bare, {UUID::random()}, false);
    fs::create_directories(paths().point(noRecord));
    // A deletion cut short after the point went, before its image let go of it.
    UUID const leftOver = UUID::random(), deletedPoint = UUID::random();
    image(leftOver, 1, UUID::null);
    storedPoint(deletedPoint, {leftOver});
    ASSERT_TRUE(repository->deleteRecoveryPoint(deletedPoint));

    for (Scanner::FSCheckLevel level : {0, 1, 1}) {
        SCOPED_TRACE(level);
        Scanner scanner(storage, repository, nullptr);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_EQ(stats[Stat::UnknownError], 0);
        bool const repaired = level >= 1;

        EXPECT_EQ(listed(livePoint), std::set<UUID>{live});
        EXPECT_EQ(naming(live), (repaired ? std::set<UUID>{livePoint} : std::set<UUID>{livePoint, emptyPoint}));
        auto loaded = storage->image(live);
        ASSERT_TRUE(loaded) << loaded.error().what();
        test::expectContent(*storage, **loaded, seed(live));

        EXPECT_EQ(listed(oneSided), (std::set<UUID>{named, unnamed}));
        EXPECT_TRUE(present(unnamed)) << "its point lists it";
        EXPECT_EQ(naming(unnamed), repaired ? std::set<UUID>{oneSided} : std::set<UUID>{});
        EXPECT_EQ(listed(partial), (repaired ? std::set<UUID>{first, second} : std::set<UUID>{first}));
        EXPECT_TRUE(present(first) && present(second));

        EXPECT_EQ(pointPresent(emptyPoint), !repaired);
        EXPECT_EQ(present(orphan), !repaired);
        EXPECT_EQ(pointPresent(bare), !repaired);
        EXPECT_EQ(pointPresent(noRecord), !repaired);
        EXPECT_EQ(present(leftOver), !repaired);
    }
}

TEST_P(InterruptedWorkTest, StaleChildReferenceIsDropped) {
    // base <- parent <- child, and an old parent that still lists the child after the child
    // was moved off it.
    UUID const base = UUID::random(), parent = UUID::random(), child = UUID::random(), old = UUID::random();
    image(base, 1, UUID::null);
    image(parent, 2, base);
    image(child, 3, parent);
    image(old, 1, UUID::null);
    storedPoint(UUID::random(), {child});
    ASSERT_TRUE(storage->addParentRef(child, old));
    ASSERT_TRUE(storage->imageRefs(old)->children.contains(child));

    for (Scanner::FSCheckLevel level : {0, 1}) {
        SCOPED_TRACE(level);
        Scanner scanner(storage, repository, nullptr);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_EQ(stats[Stat::UnknownError], 0);
        EXPECT_EQ(present(old), level == 0);
        if (level == 0) {
            EXPECT_TRUE(storage->imageRefs(old)->children.contains(child));
        }
        for (auto const& kept : {base, parent, child}) EXPECT_TRUE(present(kept));
        EXPECT_EQ(storage->imageRefs(parent)->children, std::set<UUID>{child});
        auto loaded = storage->image(child);
        ASSERT_TRUE(loaded) << loaded.error().what();
        EXPECT_EQ((*loaded)->parentId(), parent);
    }
}

TEST_P(InterruptedWorkTest, ConsolidationStoppedAfterItsCommitLeavesTheChildOnItsNewParent) {
    if (GetParam() != Presets::Primary) GTEST_SKIP() << "records name one parent only";
    // base <- old <- child, consolidated onto base: the new delta is in place and base lists the
    // child, but the old parent still lists it and the old delta is still there.
    UUID const base = UUID::random(), old = UUID::random(), child = UUID::random();
    image(base, 1, UUID::null);
    image(old, 2, base);
    image(child, 3, old);
    storedPoint(UUID::random(), {child});
    std::filesystem::copy(paths().imageParentDep(child, old), paths().imageParentDep(child, base),
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(storage->addParentRef(child, base));

    for (Scanner::FSCheckLevel level : {0, 1}) {
        SCOPED_TRACE(level);
        Scanner scanner(storage, repository, nullptr);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_EQ(stats[Stat::UnknownError], 0);
        EXPECT_EQ(present(old), level == 0) << "the old parent keeps nothing once it lets go of the child";
        EXPECT_EQ(storage->imageRefs(base)->children.contains(child), true);
        auto loaded = storage->image(child);
        ASSERT_TRUE(loaded) << loaded.error().what();
        EXPECT_EQ((*loaded)->parentId(), base);
    }
}

// A point whose creation stopped between its references and the chain step: rolled back with
// the images nothing else keeps, unless a lock pins it or its chain cannot be read.
TEST_P(InterruptedWorkTest, PointNoChainNamesIsRolledBack) {
    enum class Chain { Names, LacksIt, OwnReferenceOnly, NoneForItsSet, Unreadable };
    struct Case {
        char const* name;
        Chain chain;
        UUID lock;
        bool rolledBack;
    };
    std::vector<Case> const cases{
        {"its set's chain names it", Chain::Names, UUID::null, false},
        {"its set's chain lacks it", Chain::LacksIt, UUID::null, true},
        {"it names its chain, which lacks it", Chain::OwnReferenceOnly, UUID::null, true},
        {"its set has no chain yet", Chain::NoneForItsSet, UUID::null, true},
        {"a seed-drive lock pins it", Chain::LacksIt, RecoveryPointLock::LockIDs::seedDrive, false},
        {"a virtual-boot lock pins it", Chain::NoneForItsSet, RecoveryPointLock::LockIDs::virtualBoot, false},
        {"its chain cannot be read", Chain::Unreadable, UUID::null, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        UUID const set = UUID::random(), chained = UUID::random(), shared = UUID::random();
        UUID const cut = UUID::random(), own = UUID::random(), base = UUID::random(), delta = UUID::random();
        // A point the chain names, sharing an image with the cut one and holding the parent of
        // another.
        image(shared, 1, UUID::null);
        image(base, 1, UUID::null);
        UUID const chainedSet = c.chain == Chain::NoneForItsSet ? UUID::random() : set;
        storedPoint(chained, {shared, base}, true, chainedSet);
        ASSERT_TRUE(repository->createRecoveryChain(chainedSet));
        ASSERT_TRUE(repository->continueRecoveryChain(chainedSet, chained));
        // The cut point: an image of its own, a delta on the other point's image, and the
        // shared one.
        image(own, 1, UUID::null);
        image(delta, 2, base);
        storedPoint(cut, {own, delta, shared}, true, set);
        if (c.chain == Chain::Names) {
            ASSERT_TRUE(repository->continueRecoveryChain(set, cut));
        }
        if (c.chain == Chain::OwnReferenceOnly) {
            ASSERT_TRUE(repository->continueRecoveryChain(set, cut));
            ASSERT_TRUE(repository->deleteRecoveryPointFromChain(set, cut));
        }
        if (c.chain == Chain::Unreadable) {
            if (repository->refFiles()) {
                fs::remove_all(paths().chain(set));
                std::ofstream(paths().chain(set)) << "not a chain";
            } else {
                std::ofstream(paths().chainRefs(set), std::ios::trunc) << "not a record";
            }
        }
        if (c.lock != UUID::null) {
            ASSERT_TRUE(repository->createRecoveryPointLock(cut, c.lock));
        }

        for (Scanner::FSCheckLevel level : {0, 1}) {
            SCOPED_TRACE(level);
            Scanner scanner(storage, repository, nullptr);
            auto stats = scanner.performFileSystemChecks(level);
            bool const gone = c.rolledBack && level >= 1;
            EXPECT_EQ(pointPresent(cut), !gone);
            EXPECT_EQ(present(own), !gone);
            EXPECT_EQ(present(delta), !gone);
            EXPECT_TRUE(present(base) && present(shared)) << "another point keeps them";
            EXPECT_EQ(naming(shared), (gone ? std::set<UUID>{chained} : std::set<UUID>{chained, cut}));
            EXPECT_EQ(listed(chained), (std::set<UUID>{shared, base}));
            if (!gone) {
                EXPECT_EQ(listed(cut), (std::set<UUID>{own, delta, shared}));
            }
        }
    }
}

TEST_P(InterruptedWorkTest, ALaterCheckInTheProcessKeepsAPointNoChainNamesYet) {
    // A point a service of this process is still making looks like one cut short: only the
    // process's first check of the repository may roll it back.
    UUID const set = UUID::random(), made = UUID::random(), own = UUID::random();
    auto check = [&] {
        Scanner scanner(storage, repository, nullptr, Scanner::LockSweep::FirstRunInProcess);
        scanner.performFileSystemChecks(3);
    };
    // The fixture's repository is new to this process, so the first check is the process's first.
    UUID const first = UUID::random(), firstImage = UUID::random();
    image(firstImage, 1, UUID::null);
    storedPoint(first, {firstImage}, true, UUID::random());
    check();
    EXPECT_FALSE(pointPresent(first));
    image(own, 1, UUID::null);
    storedPoint(made, {own}, true, set);
    check();
    EXPECT_TRUE(pointPresent(made));
    EXPECT_TRUE(present(own));
}

// Records overwritten with noise: whatever a check level, each image or point whose record
// does not parse counts malformed and is named, and nothing of it (nor of what it names) is
// removed or rewritten. The images around them keep their verdicts.
TEST_P(InterruptedWorkTest, RecordsThatDoNotParseAreMalformedAndKept) {
    auto noise = [](fs::path const& path, unsigned seed) {
        std::mt19937 random(seed);
        std::string bytes(200, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(out) << path;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    UUID const healthy = UUID::random(), badMeta = UUID::random(), badRefs = UUID::random();
    UUID const parent = UUID::random(), child = UUID::random(), underBadPoint = UUID::random();
    UUID const healthyPoint = UUID::random(), badPoint = UUID::random(), badPointRefs = UUID::random();
    image(healthy, 1, UUID::null);
    image(badMeta, 1, UUID::null);
    image(badRefs, 1, UUID::null);
    // A parent that only its child uses would be queued for consolidation.
    image(parent, 1, UUID::null);
    image(child, 2, parent);
    image(underBadPoint, 1, UUID::null);
    storedPoint(healthyPoint, {healthy, badMeta, badRefs, child});
    storedPoint(badPoint, {underBadPoint});
    storedPoint(badPointRefs, {underBadPoint});
    // A point directory without its record, which only the image with unreadable references
    // names: no check can tell that nothing names it.
    UUID const noRecord = UUID::random();
    fs::create_directories(paths().point(noRecord));
    ASSERT_TRUE(repository->addRecoveryPointReference({badRefs}, noRecord));

    std::set<UUID> badImages{badMeta, parent};
    std::set<UUID> badPoints{badPoint};
    noise(paths().imageMeta(badMeta), 1);
    noise(paths().imageMeta(parent), 2);
    noise(paths().pointMeta(badPoint), 3);
    // Only an object store keeps its references in records.
    if (!repository->refFiles()) {
        noise(paths().imageRefs(badRefs), 4);
        noise(paths().pointRefs(badPointRefs), 5);
        badImages.insert(badRefs);
        badPoints.insert(badPointRefs);
    }
    auto slurp = [](fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::map<fs::path, std::string> before;
    for (auto const& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file() && entry.path().filename() != ".qyre.storage.lock") before[entry.path()] = slurp(entry.path());

    // Level 3 is the start-up check's: the parent is no chain to consolidate either.
    for (Scanner::FSCheckLevel level : {0, 1, 2, 3}) {
        SCOPED_TRACE(level);
        ConsolidationManager manager(nullptr);
        manager.setPolicyAge(0);
        Scanner scanner(storage, repository, &manager);
        auto stats = scanner.performFileSystemChecks(level);
        EXPECT_FALSE(manager.nextChain());
        EXPECT_EQ(stats[Stat::Malformed], static_cast<std::int64_t>(badImages.size() + badPoints.size()));
        EXPECT_EQ(scanner.malformedImages(), badImages);
        EXPECT_EQ(scanner.malformedPoints(), badPoints);
        EXPECT_EQ(stats[Stat::UnknownError], 0);
        EXPECT_EQ(stats[Stat::Garbage], 0);
        // healthy, child, underBadPoint, and badRefs on a block store.
        EXPECT_EQ(stats[Stat::Referenced], repository->refFiles() ? 4 : 3);
        EXPECT_EQ(stats[Stat::Retained], stats[Stat::Referenced] + static_cast<std::int64_t>(badImages.size()));
        EXPECT_TRUE(fs::exists(paths().point(noRecord)));
        for (auto const& [path, bytes] : before) {
            ASSERT_TRUE(fs::exists(path)) << path << " was removed";
            EXPECT_TRUE(slurp(path) == bytes) << path << " was rewritten";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, InterruptedWorkTest, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](::testing::TestParamInfo<Presets> const& info) {
                             return std::string(info.param == Presets::Cloud ? "ObjectStore" : "BlockStore");
                         });

}  // namespace
}  // namespace zorv::storage
