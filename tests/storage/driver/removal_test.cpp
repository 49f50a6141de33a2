// Removal of deltas and images on real temporary repositories: the gc rename of block stores,
// file-by-file removal in object stores and on cloud, and that object files which another
// live delta still names survive removal, also after a restart.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "../helpers.h"
#include "headerproperty.h"
#include "common/config/config.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"
#include "storage/hashio.h"

namespace zorv::storage {
namespace {

constexpr std::int32_t kBlock = 4096;
namespace fs = std::filesystem;

class Driver : public v3::FileStorageDriver {
public:
    using v3::FileStorageDriver::FileStorageDriver;
    boost::asio::io_context& ioContext() { return m_ioContext; }
};

class Removal : public ::testing::Test {
protected:
    void SetUp() override { StartupConfig::instance()->storageOpts.clear(); }

    std::unique_ptr<Driver> driver(Presets presets, vfs::FileSystem fileSystem = vfs::local::filesystem(),
                                   proto::storageencryption::CipherSuite suite = proto::storageencryption::NULL_CIPHER) {
        auto d = std::make_unique<Driver>(fileSystem, dir.path());
        bool const opened = fs::exists(dir.path() / "image");
        auto ready = opened ? d->open({}) : d->provision({}, suite, presets);
        EXPECT_TRUE(ready) << (ready ? "" : ready.error().what());
        return d;
    }

    // Changes one header property of the provisioned repository; takes effect on open.
    void setProperty(std::string const& key, std::string const& value) { test::setHeaderProperty(dir.path(), key, value); }

    static void writeFile(fs::path const& path) {
        fs::create_directories(path.parent_path());
        test::writeAll(path, "x");
    }

    // A committed object-store delta with its meta record: own objects, then index entries
    // copied from other deltas as consolidation leaves them.
    void objectDelta(Driver& d, UUID const& id, UUID const& parent, std::vector<std::int64_t> const& own,
                     std::vector<ObjectIndirect> const& copied = {}) {
        auto info = ImageInfo::makeWritable(id, 1, parent, UUID::random(), std::int64_t{1} << 30, kBlock);
        info.objectSize = kBlock;
        fs::create_directories(d.paths().image(id));
        ASSERT_TRUE(d.saveImage(info));
        Image image(info);
        image.setCipherSuite(d.cipherUtils()->cipherSuite());
        fs::create_directories(d.paths().hashes(id, parent).parent_path());
        d.makeWriteIO(image);
        ASSERT_TRUE(d.makeHashIO(image, true));
        for (auto index : own) {
            Object object(image, index);
            object.blocks[0].type = 1;
            object.blocks[0].data = "data";
            auto saved = d.saveObject(image, object);
            ASSERT_TRUE(saved) << saved.error().what();
            ASSERT_TRUE(d.saveObjectIndirect(*image.hashIO, *saved));
        }
        for (auto const& entry : copied) ASSERT_TRUE(d.saveObjectIndirect(*image.hashIO, entry));
        ASSERT_TRUE(image.hashIO->close());
    }

    static ObjectIndirect entryOf(UUID const& id, UUID const& parent, std::int64_t index) {
        return ObjectIndirect{1, index, id, parent, 40, -1};
    }

    bool objectExists(Driver& d, UUID const& id, UUID const& parent, std::int64_t index) {
        return fs::exists(d.paths().object(index, id, parent));
    }

    test::TempDir dir;
};

template <typename Predicate>
bool eventually(Predicate&& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST_F(Removal, BlockStoreDeltaGoesThroughGc) {
    test::Faulty faulty;
    auto d = driver(Presets::Primary, faulty.fs);
    ASSERT_FALSE(d->objectStore());
    UUID const id = UUID::random(), parent = UUID::random();
    struct Case {
        bool consolidating;
        int failRenames;
    };
    for (auto c : {Case{true, 0}, Case{false, 0}, Case{false, 1}}) {
        SCOPED_TRACE(testing::Message() << c.consolidating << " " << c.failRenames);
        auto source = c.consolidating ? d->paths().imageConsolidating(id, parent) : d->paths().imageParentDep(id, parent);
        fs::create_directories(source);
        writeFile(source / "data.0");
        faulty.impl->failRenames = c.failRenames;
        d->removeDelta(id, parent, c.consolidating, nullptr);
        if (c.failRenames == 0) {
            EXPECT_FALSE(fs::exists(source));  // one rename, before any removal
        }
        EXPECT_TRUE(eventually([&] { return !fs::exists(source) && !fs::exists(d->paths().imageDeleting(id, parent)); }));
    }
    // A whole image: moved into gc under a fresh name, then emptied.
    fs::create_directories(d->paths().imageParentDep(id, parent));
    d->removeImage(id, nullptr);
    EXPECT_FALSE(fs::exists(d->paths().image(id)));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(d->paths().gc()); }));
}

TEST_F(Removal, CloudBlockStoreRemovesDataFilesUntilTheFirstMissing) {
    test::Faulty faulty;
    faulty.impl->cloud = true;
    faulty.impl->local = false;
    driver(Presets::Cloud, faulty.fs);
    {
        // The same properties, but data kept in a stream per delta.
        StoragePaths paths(dir.path());
        auto header = loadFixedHeader(faulty.fs, paths.header());
        ASSERT_TRUE(header && *header);
        (*header)->header.mutable_properties()->erase("chunk");
        (*header)->header.mutable_properties()->erase("object");
        ASSERT_TRUE(saveHeader(**header, faulty.fs, paths));
    }
    auto d = driver(Presets::Cloud, faulty.fs);
    ASSERT_FALSE(d->objectStore());
    UUID const id = UUID::random(), parent = UUID::random();
    for (long j : {0, 1, 2, 4}) writeFile(d->paths().data(id, parent, j));
    writeFile(d->paths().extents(id, parent));
    d->removeDelta(id, parent, false, nullptr);
    for (long j : {0, 1, 2}) EXPECT_FALSE(fs::exists(d->paths().data(id, parent, j))) << j;
    EXPECT_FALSE(fs::exists(d->paths().extents(id, parent)));
    // File 4 lies past the gap, so the directory stays with it.
    EXPECT_TRUE(fs::exists(d->paths().data(id, parent, 4)));
}

TEST_F(Removal, ObjectsNamedByAnotherLiveDeltaSurvive) {
    UUID const a = UUID::random(), b = UUID::random(), c = UUID::random();
    {
        auto d = driver(Presets::Cloud);
        ASSERT_TRUE(d->objectStore());
        objectDelta(*d, b, a, {0, 1, 2, 3});
        // C was consolidated over B onto A: it names B's objects 1 and 2.
        objectDelta(*d, c, a, {7}, {entryOf(b, a, 1), entryOf(b, a, 2)});
    }
    // After a restart nothing is known in memory about the transfer.
    auto d = driver(Presets::Cloud);
    d->removeDelta(b, a, false, nullptr);
    EXPECT_FALSE(objectExists(*d, b, a, 0));
    EXPECT_TRUE(objectExists(*d, b, a, 1));
    EXPECT_TRUE(objectExists(*d, b, a, 2));
    EXPECT_FALSE(objectExists(*d, b, a, 3));
    EXPECT_FALSE(fs::exists(d->paths().imageParentDep(b, a)));

    // Once no other delta names them, removing C takes them along with its own.
    d->removeDelta(c, a, false, nullptr);
    for (std::int64_t n : {1, 2}) EXPECT_FALSE(objectExists(*d, b, a, n)) << n;
    EXPECT_FALSE(objectExists(*d, c, a, 7));
}

TEST_F(Removal, RemovingTheCopyKeepsTheOwnersObjects) {
    auto d = driver(Presets::Cloud);
    UUID const a = UUID::random(), b = UUID::random(), c = UUID::random();
    objectDelta(*d, b, a, {0, 1});
    objectDelta(*d, c, a, {}, {entryOf(b, a, 0), entryOf(b, a, 1)});
    d->removeDelta(c, a, false, nullptr);
    EXPECT_TRUE(objectExists(*d, b, a, 0));
    EXPECT_TRUE(objectExists(*d, b, a, 1));
}

TEST_F(Removal, TransferredObjectsAndTheEndOfTheWalk) {
    auto d = driver(Presets::Cloud);
    UUID const a = UUID::random(), b = UUID::random();
    // An all-zero entry ends the walk: object 5, named after it, is never reached.
    objectDelta(*d, b, a, {1, 2}, {ObjectIndirect{0, 0, UUID::null, UUID::null, 0, -1}, entryOf(b, a, 5)});
    writeFile(d->paths().object(5, b, a));
    d->weakObjects().pendingTransfer({b, a}, 2);
    d->weakObjects().commitTransfers();
    d->removeDelta(b, a, false, nullptr);
    EXPECT_FALSE(objectExists(*d, b, a, 1));
    EXPECT_TRUE(objectExists(*d, b, a, 2));
    EXPECT_TRUE(objectExists(*d, b, a, 5));
    EXPECT_FALSE(d->weakObjects().isTransferred({b, a}, 2));
}

// An image still being written has a delta directory and no meta record yet: it names only
// its own objects and must not hold up the removal of others.
TEST_F(Removal, AnImageBeingWrittenDoesNotBlockRemoval) {
    auto d = driver(Presets::Cloud);
    UUID const a = UUID::random(), b = UUID::random(), c = UUID::random(), writing = UUID::random();
    objectDelta(*d, b, a, {0, 1});
    objectDelta(*d, c, a, {}, {entryOf(b, a, 1)});
    fs::create_directories(d->paths().imageParentDep(writing, a));
    d->removeDelta(b, a, false, nullptr);
    EXPECT_FALSE(objectExists(*d, b, a, 0));
    EXPECT_TRUE(objectExists(*d, b, a, 1));
}

// Another delta's index that fails to load past its first page (a damaged page) may name any
// object on the pages not read: the removal keeps every object.
TEST_F(Removal, AnUnreadablePageOfAnotherIndexKeepsEveryObject) {
    auto d = driver(Presets::Cloud, vfs::local::filesystem(), proto::storageencryption::XX_HASH_V1);
    UUID const a = UUID::random(), b = UUID::random(), c = UUID::random();
    objectDelta(*d, b, a, {0, 1, 2});
    // Object 1 of B is named only on C's second page.
    std::vector<ObjectIndirect> copied(1024, entryOf(b, a, 0));
    copied.push_back(entryOf(b, a, 1));
    objectDelta(*d, c, a, {}, copied);
    auto hashes = d->paths().hashes(c, a);
    std::string bytes = test::readAll(hashes);
    auto const pages = static_cast<std::size_t>(fs::file_size(d->paths().hashes(b, a)) - 52);
    ASSERT_EQ(bytes.size(), 52 + 2 * pages);
    bytes[52 + pages + 10] ^= 1;
    test::writeAll(hashes, bytes);

    d->removeDelta(b, a, false, nullptr);
    for (std::int64_t n : {0, 1, 2}) EXPECT_TRUE(objectExists(*d, b, a, n)) << n;
}

// The removed delta's own index: a page that does not load keeps every object too.
TEST_F(Removal, AnUnreadablePageOfTheOwnIndexKeepsEveryObject) {
    auto d = driver(Presets::Cloud, vfs::local::filesystem(), proto::storageencryption::XX_HASH_V1);
    UUID const a = UUID::random(), b = UUID::random();
    std::vector<ObjectIndirect> copied(1024, entryOf(b, a, 0));
    copied.push_back(entryOf(b, a, 1));
    objectDelta(*d, b, a, {0}, copied);
    writeFile(d->paths().object(1, b, a));
    auto hashes = d->paths().hashes(b, a);
    std::string bytes = test::readAll(hashes);
    std::size_t const page = (bytes.size() - 52) / 2;
    bytes[52 + page + 10] ^= 1;
    test::writeAll(hashes, bytes);

    d->removeDelta(b, a, false, nullptr);
    EXPECT_TRUE(objectExists(*d, b, a, 0));
    EXPECT_TRUE(objectExists(*d, b, a, 1));
}

TEST_F(Removal, ObjectStoreImageInBothReferenceModes) {
    for (bool refFiles : {false, true}) {
        SCOPED_TRACE(refFiles);
        {
            auto d = driver(Presets::Cloud);
            if (refFiles) setProperty("refs", "file");
        }
        auto d = driver(Presets::Cloud);
        ASSERT_EQ(d->refFiles(), refFiles);
        UUID const a = UUID::random(), b = UUID::random(), lost = UUID::random();
        for (UUID const& id : {b, lost}) objectDelta(*d, id, a, {0, 1});
        ASSERT_TRUE(d->saveImageRefsToProto(b, ImageInfo::makeWritable(b, 1, a, UUID::random(), 1, kBlock)));
        d->removeImage(b, nullptr);
        EXPECT_FALSE(objectExists(*d, b, a, 0));
        EXPECT_FALSE(objectExists(*d, b, a, 1));
        EXPECT_FALSE(fs::exists(d->paths().image(b)));

        // Without a references record there is no delta to remove: its objects stay.
        if (!refFiles) {
            d->removeImage(lost, nullptr);
            EXPECT_TRUE(objectExists(*d, lost, a, 0));
            EXPECT_FALSE(fs::exists(d->paths().imageMeta(lost)));
        }
        d.reset();
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
    }
}

TEST_F(Removal, PoolThreadHandsTheWorkOff) {
    auto d = driver(Presets::Cloud);
    UUID const a = UUID::random(), b = UUID::random();
    objectDelta(*d, b, a, {0, 1});
    std::promise<void> posted;
    boost::asio::post(d->ioContext(), [&] {
        d->deleteDelta(b, a);
        posted.set_value();
    });
    posted.get_future().wait();
    d->joinRemovals();
    EXPECT_FALSE(objectExists(*d, b, a, 0));
    EXPECT_FALSE(objectExists(*d, b, a, 1));
}

TEST_F(Removal, DeletingAnImageWaitsForItsQueuedWrites) {
    auto d = driver(Presets::Cloud);
    auto info = ImageInfo::makeWritable(UUID::random(), 1, UUID::random(), UUID::random(), std::int64_t{1} << 30, kBlock);
    info.objectSize = 16 * kBlock;
    fs::create_directories(d->paths().hashes(info.id, info.parentId).parent_path());
    ASSERT_TRUE(d->saveImage(info));
    ASSERT_TRUE(d->saveImageRefsToProto(info.id, info));
    auto image = std::make_shared<Image>(info);
    image->setCipherSuite(d->cipherUtils()->cipherSuite());
    d->makeWriteIO(*image);
    ASSERT_TRUE(d->makeHashIO(*image, true));
    for (std::int64_t index = 0; index < 32; ++index) {
        auto object = std::make_unique<Object>(*image, index);
        for (auto& block : object->blocks) {
            block.type = 1;
            block.data = test::pattern(kBlock, static_cast<std::size_t>(index));
        }
        ASSERT_TRUE(d->write(image, std::move(object)));
    }
    d->deleteImage(*image);
    EXPECT_FALSE(fs::exists(d->paths().image(info.id)));
    for (std::int64_t index = 0; index < 32; ++index)
        EXPECT_FALSE(fs::exists(d->paths().object(index, info.id, info.parentId))) << index;
}

}  // namespace
}  // namespace zorv::storage
