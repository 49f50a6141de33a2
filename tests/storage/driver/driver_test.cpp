// The format-3 driver on real temporary roots: provisioning, opening, properties, compression,
// credentials through the driver, and the base's checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "../helpers.h"
#include "headerproperty.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/vfs/target/bucket.h"
#include "vfs/google/bucketseam.h"

namespace zorv::storage {
namespace {

namespace pb = proto::storagebackend;
using encryption::AtRestCredentials;

constexpr auto kGcm = proto::storageencryption::AES_256_GCM_V1;

// Reduces an Error to its numeric value, so it compares directly with the proto::errc enumerators.
// The error category takes no part in the comparison.
int code(Error const& error) { return error.code().value(); }

// Only the password is set; all other credential fields keep their defaults. The text is copied
// through iterators because secure_string is a different type from std::string.
AtRestCredentials password(std::string const& text) {
    AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    return credentials;
}

class V3Driver : public ::testing::Test {
protected:
    // Each call builds a new, unopened driver on the same root, so whatever a second driver knows
    // about the repository must have come from disk.
    std::unique_ptr<v3::FileStorageDriver> driver(vfs::FileSystem fs = vfs::local::filesystem()) {
        return std::make_unique<v3::FileStorageDriver>(fs, dir.path());
    }
    // Rewrites the stored header with one property changed.
    void setProperty(std::string const& key, std::string const& value) { test::setHeaderProperty(dir.path(), key, value); }
    // Each test gets its own fixture and so its own root. Drivers local to a test body are
    // destroyed before this directory is.
    test::TempDir dir;
};

TEST_F(V3Driver, CloudPresetOnLocalRootCreatesObjectDirectories) {
    auto d = driver();
    // The id stays null until provision or open has succeeded; other tests use this to tell an
    // unopened driver.
    EXPECT_EQ(d->id(), UUID::null);
    auto utils = d->provision(password("pw"), kGcm, Presets::Cloud);
    ASSERT_TRUE(utils) << utils.error().what();
    EXPECT_TRUE(d->objectStore());
    EXPECT_EQ(d->chunkSize(), 0);
    EXPECT_EQ(d->objectSize(), 4194304);
    EXPECT_EQ(d->compression(), proto::storageencoding::COMPRESS_ZSTD);
    EXPECT_FALSE(d->refFiles());
    EXPECT_TRUE(d->linearOnlyChains());
    // 0 and 255 are the two ends of a one-byte prefix, so the first and last directory stand for
    // the whole range.
    for (int prefix : {0, 255}) EXPECT_TRUE(std::filesystem::is_directory(d->paths().objectDir(prefix)));
    for (auto name : {"image", "object", "gc"}) EXPECT_TRUE(std::filesystem::is_directory(dir / name));
    EXPECT_TRUE(std::filesystem::exists(dir / "0000000000000000.qyre.storage"));

    // A second driver opens the same repository with the same keys and id.
    auto reopened = driver();
    auto opened = reopened->open(password("pw"));
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_EQ(reopened->id(), d->id());
    EXPECT_EQ((*opened)->masterDataKey(), (*utils)->masterDataKey());
    EXPECT_EQ(code(driver()->open(password("wrong")).error()), proto::errc::INCORRECT_STORAGE_PASSWORD);
    // Provisioning an existing root opens it; presets are ignored then.
    auto again = driver();
    // Presets::None on a new root gives no object store, so objectStore() still being true below
    // shows that the settings came from the stored header.
    ASSERT_TRUE(again->provision(password("pw"), kGcm, Presets::None));
    EXPECT_EQ(again->id(), d->id());
    EXPECT_TRUE(again->objectStore());
}

TEST_F(V3Driver, PropertiesBecomeSettings) {
    // The provisioning driver is a temporary and is gone after this statement. Every value checked
    // below is therefore read from the header by another driver.
    ASSERT_TRUE(driver()->provision({}, proto::storageencryption::NULL_CIPHER, Presets::Archival));
    {
        auto d = driver();
        ASSERT_TRUE(d->open({}));
        EXPECT_EQ(d->objectSize(), 65536);  // no object store: object size is the block size
        EXPECT_EQ(d->chunkSize(), 2199023255552);
    }
    // Stored values are adjusted when read: block 65535 is raised to 65536, block 0 becomes 1, and
    // chunk 0 becomes INT64_MAX, which means no practical chunk limit.
    struct Case {
        char const* key;
        char const* value;
        std::int64_t block;
        std::int64_t chunk;
    } cases[] = {{"block", "65535", 65536, 2199023255552}, {"block", "0", 1, 2199023255552}, {"chunk", "0", 65536, INT64_MAX}};
    for (auto const& c : cases) {
        // The cases share one header, so both properties are reset before one is overridden.
        // Without this, the block value of 0 from the second case would still be there in the
        // chunk case, which expects 65536.
        setProperty("block", "65536");
        setProperty("chunk", "2199023255552");
        setProperty(c.key, c.value);
        auto d = driver();
        ASSERT_TRUE(d->open({})) << c.key << "=" << c.value;
        EXPECT_EQ(d->blockSize(), c.block) << c.key << "=" << c.value;
        EXPECT_EQ(d->chunkSize(), c.chunk) << c.key << "=" << c.value;
    }
}

TEST_F(V3Driver, PropertyThatDoesNotFitLeavesDriverUnopened) {
    ASSERT_TRUE(driver()->provision({}, proto::storageencryption::NULL_CIPHER, Presets::Primary));
    // 1073741825 is 2^30 + 1: it fits 32 signed bits, but the next power of two, 2^31, does not.
    // The second value has 23 digits, while the largest 64-bit integer has 19. The third is empty,
    // so there is no number to parse.
    for (auto [key, value] : {std::pair{"block", "1073741825"}, {"object", "99999999999999999999999"}, {"block", ""}}) {
        setProperty("block", "65536");
        setProperty("object", "65536");
        setProperty(key, value);
        auto d = driver();
        auto opened = d->open({});
        ASSERT_FALSE(opened) << key << "=" << value;
        EXPECT_EQ(code(opened.error()), proto::errc::INCOMPATIBLE_STORAGE_VERSION);
        EXPECT_EQ(opened.error().details().at("key"), key);
        EXPECT_EQ(opened.error().details().at("value"), value);
        // A refused open must leave no partial state: the driver has neither cipher utils nor an
        // id, even though the header itself could be read.
        EXPECT_FALSE(d->cipherUtils());
        EXPECT_EQ(d->id(), UUID::null);
    }
}

TEST_F(V3Driver, CompressionChangesTheStoredProperty) {
    auto d = driver();
    ASSERT_TRUE(d->provision({}, proto::storageencryption::XX_HASH_V1, Presets::None));
    EXPECT_EQ(d->compression(), proto::storageencoding::COMPRESS_OFF);
    ASSERT_TRUE(d->setCompression(proto::storageencoding::COMPRESS_ON));
    EXPECT_EQ(d->compression(), proto::storageencoding::COMPRESS_ZSTD);
    auto header = d->loadHeader();
    // Two checks in one: the load may fail, and a load that succeeds may still hold no header.
    ASSERT_TRUE(header && *header);
    // The header keeps the symbolic "on", not "zstd". The concrete algorithm is chosen when the
    // property is read, which is why compression() reports COMPRESS_ZSTD here and after reopening.
    EXPECT_EQ((*header)->header.properties().at("compression"), "on");
    auto reopened = driver();
    ASSERT_TRUE(reopened->open({}));
    EXPECT_EQ(reopened->compression(), proto::storageencoding::COMPRESS_ZSTD);
}

// A compression change is a header change like a credential change: it waits for the lock
// file that another process holds, and a lock file that does not open fails the change.
TEST_F(V3Driver, HeaderChangesHoldTheLockFile) {
    auto d = driver();
    ASSERT_TRUE(d->provision(password("pw"), kGcm, Presets::None));
    auto const lockPath = dir / ".qyre.storage.lock";
    // Reads the property back from disk and not from the driver's memory. On failure it returns an
    // empty string, so the caller's comparison fails without dereferencing a missing header. It is
    // also called while the lock path is a directory, so reading the header must not need the
    // lock.
    auto stored = [&] {
        auto header = d->loadHeader();
        EXPECT_TRUE(header && *header);
        return (header && *header) ? (*header)->header.properties().at("compression") : std::string();
    };
    {
        // flock belongs to the open file description, so this separate open conflicts with the
        // driver's own descriptor within one process just as another process would.
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        // The change blocks while the lock is held, so it runs on its own thread and the test
        // watches it through the future.
        auto changed = std::async(std::launch::async, [&] { return d->setCompression(proto::storageencoding::COMPRESS_LZ4); });
        // A timeout is the expected result here. The 300 ms must stay shorter than the driver's
        // own lock wait, or the change would already have given up.
        EXPECT_EQ(changed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the header changed while another held its lock";
        ::close(fd);
        // Closing the only descriptor released the lock, so the waiting change can now finish and
        // must succeed.
        ASSERT_TRUE(changed.get());
        EXPECT_EQ(stored(), "lz4");
    }
    {
        // A holder that never lets go: the change gives up at the wait's end, naming the file,
        // and the header stays as it was.
        auto const wait = FileStorageDriverBase::headerLockWait();
        // The wait is a static setting shared by all drivers in the process, so the old value is
        // saved first and put back before the result is asserted.
        FileStorageDriverBase::setHeaderLockWait(std::chrono::milliseconds(200));
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        auto changed = std::async(std::launch::async, [&] { return d->setCompression(proto::storageencoding::COMPRESS_ZSTD); });
        // 30 seconds is far above the 200 ms bound, to allow for slow machines. The outcome is
        // kept in a bool so that the lock is released before any assertion returns: the future's
        // destructor waits for the thread, which could hang if the lock were still held.
        bool const ended = changed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ::close(fd);
        FileStorageDriverBase::setHeaderLockWait(wait);
        ASSERT_TRUE(ended) << "the change waited past its bound";
        auto failed = changed.get();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().details().at("path"), lockPath.string());
        EXPECT_EQ(stored(), "lz4");
    }

    std::filesystem::remove(lockPath);
    // A directory cannot be opened for writing, even by root, whom permission bits would not stop.
    // The child inside keeps a plain remove from clearing the path.
    std::filesystem::create_directories(lockPath / "in-the-way");
    std::vector<std::pair<char const*, std::function<ex::expected<void>()>>> changes = {
        {"compression", [&] { return d->setCompression(proto::storageencoding::COMPRESS_ZSTD); }},
        {"change", [&] { return d->changeCreds(password("pw"), password("new")); }},
        {"add", [&] { return d->addCreds(password("pw"), password("other"), "other"); }},
        {"delete", [&] { return d->deleteCreds(password("pw")); }},
    };
    // The changes run one after another on the same repository. Each must fail without effect, or
    // "pw" would no longer be valid for the next one.
    for (auto const& [name, change] : changes) {
        SCOPED_TRACE(name);
        auto failed = change();
        ASSERT_FALSE(failed) << "a header change went on without its lock";
        EXPECT_EQ(failed.error().details().at("path"), lockPath.string());
    }
    EXPECT_EQ(stored(), "lz4");
    // The original password still opens the repository, so neither the change nor the deletion got
    // through. It also shows that opening does not depend on the lock file.
    EXPECT_TRUE(driver()->open(password("pw")));
}

TEST_F(V3Driver, RefsFileRefusedOnCloud) {
    test::Faulty cloud;
    // The flags make the driver treat the file system as a cloud store, while its files still land
    // in the real temporary directory, where std::filesystem can check them.
    cloud.impl->cloud = true;
    cloud.impl->local = false;
    auto d = driver(cloud.fs);
    auto provisioned = d->provision({}, proto::storageencryption::NULL_CIPHER, Presets::None);
    ASSERT_FALSE(provisioned);
    EXPECT_STREQ(provisioned.error().what(), "Unsupported property on non-local storage");
    // The file remains after the refusal, so the property is rejected only after it has been
    // written. The second half therefore needs a fresh directory, since provisioning this one
    // again would open what is there.
    EXPECT_TRUE(std::filesystem::exists(dir / ".qyre.storage"));
    test::TempDir other;
    // The variable shares its name with the proto namespace. Lookup of a name before :: ignores
    // variables, so proto::storageencryption on the next line still means the namespace.
    v3::FileStorageDriver proto(cloud.fs, other.path());
    ASSERT_TRUE(proto.provision({}, proto::storageencryption::NULL_CIPHER, Presets::Cloud));
    EXPECT_FALSE(proto.refFiles());
    // No object directories on a cloud store.
    EXPECT_FALSE(std::filesystem::exists(proto.paths().objectDir(0)));
}

TEST_F(V3Driver, RedirectIgnoredWhenRootHasItsOwnHeader) {
    ASSERT_TRUE(driver()->provision(password("pw"), kGcm, Presets::None));
    auto redirected = std::make_unique<v3::FileStorageDriver>(vfs::local::filesystem(), dir.path(), "some-bucket");
    auto opened = redirected->provision(password("pw"), kGcm, Presets::None);
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_TRUE(redirected->redirect().empty());
    std::set<std::string> headers;
    // The extension of ".qyre.storage" is ".storage", while a ".qyre.storage.lock" file has
    // ".lock" and is not counted. A count of one shows that the redirect added no second header.
    for (auto const& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().extension() == ".storage") headers.insert(e.path().filename());
    }
    EXPECT_EQ(headers.size(), 1u);
}

TEST_F(V3Driver, RedirectedRepositoryKeepsItsIdAcrossOpens) {
    test::TempDir elsewhere;
    // One bucket object, backed by a second temporary directory, serves every open in this test,
    // so what the first driver stores is there for the later ones.
    auto bucket = std::make_shared<vfs::target::test::RootedBucket>(elsewhere.path());
    vfs::google::bucketseam::setOpener([&](std::string const& name, vfs::FileSystem const&) {
        EXPECT_EQ(name, "elsewhere");
        return vfs::FileSystem(std::static_pointer_cast<vfs::detail::FileSystemBase>(bucket));
    });
    // Clears the opener even when an ASSERT returns early. It is declared after the bucket, so it
    // is destroyed first, and the opener never outlives the variable it captures by reference.
    struct Restore {
        ~Restore() { vfs::google::bucketseam::setOpener({}); }
    } restore;
    auto first = std::make_unique<v3::FileStorageDriver>(vfs::local::filesystem(), dir.path(), "gs://elsewhere");
    auto provisioned = first->provision(password("pw"), kGcm, Presets::None);
    ASSERT_TRUE(provisioned) << provisioned.error().what();
    UUID const id = first->id();
    EXPECT_NE(id, UUID::null);
    // Opened again through the root, and provisioned again with the same redirect.
    auto again = driver();
    auto opened = again->open(password("pw"));
    ASSERT_TRUE(opened) << opened.error().what();
    // This driver was built without a redirect, so it can only have learned the target from the
    // root directory.
    EXPECT_EQ(again->redirect(), "gs://elsewhere");
    EXPECT_EQ(again->id(), id);
    auto second = std::make_unique<v3::FileStorageDriver>(vfs::local::filesystem(), dir.path(), "gs://elsewhere");
    ASSERT_TRUE(second->provision(password("pw"), kGcm, Presets::None));
    EXPECT_EQ(second->id(), id);
}

TEST_F(V3Driver, RedirectToUnknownBucketFailsNamingIt) {
    // A double through the seam: the default opener would ask the real service.
    vfs::google::bucketseam::setOpener([](std::string const& bucket, vfs::FileSystem const&) -> vfs::FileSystem {
        // The opener reports failure by throwing, and provision must turn that into a failed
        // result with the code and the bucket detail intact.
        Error error(make_error_code(proto::errc::VFS_STORAGE_NOT_SUPPORTED), "No such bucket", proto::Error::SEV_ERROR);
        error.details().bucket(bucket);
        throw error;
    });
    // The opener is process-wide, so without this the failing double would stay in place for later
    // tests.
    struct Restore {
        ~Restore() { vfs::google::bucketseam::setOpener({}); }
    } restore;
    auto d = std::make_unique<v3::FileStorageDriver>(vfs::local::filesystem(), dir.path(), "gs://elsewhere");
    auto provisioned = d->provision(password("pw"), kGcm, Presets::None);
    ASSERT_FALSE(provisioned);
    EXPECT_EQ(code(provisioned.error()), proto::errc::VFS_STORAGE_NOT_SUPPORTED);
    EXPECT_EQ(provisioned.error().details().at("bucket"), "elsewhere");
}

TEST_F(V3Driver, CredentialOperationsThroughTheDriver) {
    auto d = driver();
    // Nothing has been provisioned yet, so the failure must be about the missing header and name
    // the root, not blame the password.
    auto missing = d->testCreds(password("pw"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(code(missing.error()), proto::errc::STORAGE_DIRECTORY_NOT_FOUND);
    EXPECT_STREQ(missing.error().what(), "Missing header");
    EXPECT_EQ(missing.error().details().at("path"), dir.path().string());

    ASSERT_TRUE(d->provision(password("pw"), kGcm, Presets::None));
    ASSERT_TRUE(d->changeCreds(password("pw"), password("new")));
    EXPECT_FALSE(d->testCreds(password("pw")));
    EXPECT_TRUE(driver()->open(password("new")));
}

TEST_F(V3Driver, ConcurrentCredentialAdditionsAreAllKept) {
    ASSERT_TRUE(driver()->provision(password("pw"), kGcm, Presets::None));
    // Two drivers of one root, as two processes would hold it.
    auto first = driver();
    // Separate driver objects share no memory, so the additions can only be coordinated through
    // the files in the root.
    auto second = driver();
    ASSERT_TRUE(first->open(password("pw")));
    ASSERT_TRUE(second->open(password("pw")));
    constexpr int perWriter = 3;
    std::vector<std::thread> writers;
    for (auto* d : {first.get(), second.get()}) {
        // Both captures are by value because the loop variable changes while the first thread
        // runs. The drivers themselves outlive the threads, which are joined below.
        writers.emplace_back([d, tag = d == first.get() ? "a" : "b"] {
            for (int i = 0; i < perWriter; ++i) {
                std::string name = std::string(tag) + std::to_string(i);
                auto added = d->addCreds(password("pw"), password(name), name);
                // EXPECT lets the writer go on to its next name; an ASSERT would return from the
                // lambda only, not from the test.
                EXPECT_TRUE(added) << added.error().what();
            }
        });
    }
    // All six additions must be finished before checking. No fatal assertion may come between
    // starting and joining, since destroying a joinable thread terminates the process.
    for (auto& w : writers) w.join();
    auto check = driver();
    for (auto tag : {"a", "b"}) {
        for (int i = 0; i < perWriter; ++i) {
            // Checks a0 to a2 and b0 to b2. If one driver wrote back a header it had read before
            // the other's addition, that other credential would be missing here.
            EXPECT_TRUE(check->testCreds(password(std::string(tag) + std::to_string(i)))) << tag << i;
        }
    }
}

TEST_F(V3Driver, HealthAndImageChecks) {
    auto d = driver();
    EXPECT_EQ(code(d->checkHealth().error()), proto::errc::DEVICE_UNMOUNTED);
    ASSERT_TRUE(driver()->provision({}, proto::storageencryption::NULL_CIPHER, Presets::None));
    // Opened, not provisioned: the device is recorded by open too.
    ASSERT_TRUE(d->open({}));
    EXPECT_TRUE(d->checkHealth());

    // With 4096-byte blocks, an object of 4096 holds one block and is accepted, while 8192 holds
    // two and needs an object store, which this root lacks. A zero block size has its own message.
    struct Case {
        std::int32_t block;
        std::int64_t object;
        char const* error;
    } cases[] = {{4096, 4096, nullptr},
                 {4096, 8192, "Object store is required for multi-block objects"},
                 {0, 0, "Image block size is set to zero"}};
    for (auto const& c : cases) {
        auto info = ImageInfo::makeWritable(UUID::random(), 0, UUID::null, UUID::random(), 1 << 20, c.block);
        info.objectSize = c.object;
        auto valid = d->validateImageInfo(info);
        if (!c.error) {
            EXPECT_TRUE(valid);
            EXPECT_EQ(info.compression, proto::storageencoding::COMPRESS_OFF);
            continue;
        }
        ASSERT_FALSE(valid);
        EXPECT_STREQ(valid.error().what(), c.error);
        // Both refusals share one code, so the message above is what tells them apart.
        EXPECT_EQ(code(valid.error()), proto::errc::INVALID_BLOCK_ALIGNMENT);
        EXPECT_EQ(valid.error().details().at("object_size"), std::to_string(c.object));
    }
    test::TempDir objects;
    auto store = std::make_unique<v3::FileStorageDriver>(vfs::local::filesystem(), objects.path());
    ASSERT_TRUE(store->provision({}, proto::storageencryption::NULL_CIPHER, Presets::Cloud));
    auto info = ImageInfo::makeWritable(UUID::random(), 0, UUID::null, UUID::random(), 1 << 20, 4096);
    // 262144 / 4096 is exactly 64 blocks, the largest object accepted. The 266240 below is one
    // block more, 65, and is refused.
    info.objectSize = 262144;
    EXPECT_TRUE(store->validateImageInfo(info));
    info.objectSize = 266240;
    EXPECT_STREQ(store->validateImageInfo(info).error().what(), "Max of 64 blocks per object");
}

TEST(DriverBase, MissingLocalRootIsRefused) {
    test::TempDir dir;
    v3::FileStorageDriver d(vfs::local::filesystem(), dir / "absent");
    auto provisioned = d.provision({}, proto::storageencryption::NULL_CIPHER, Presets::None);
    ASSERT_FALSE(provisioned);
    EXPECT_STREQ(provisioned.error().what(), "Root directory does not exist.");
    // Provisioning must not create the root itself, so a mistyped path leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(DriverBase, DeltaPathsOfAConsolidation) {
    test::TempDir dir;
    v3::FileStorageDriver stream(vfs::local::filesystem(), dir.path());
    ASSERT_TRUE(stream.provision({}, proto::storageencryption::NULL_CIPHER, Presets::Primary));
    auto info = ImageInfo::makeWritable(UUID::random(), 1, UUID::random(), UUID::random(), 1 << 20, 65536);
    // Set before the Image is built from info, since the delta path below depends on it.
    info.consolidating = true;
    Image image(info);
    // Without an object store, the hashes of a consolidating image live in its consolidation
    // directory.
    EXPECT_EQ(stream.deltaHashesPath(image), stream.paths().imageConsolidating(info.id, info.parentId) / "hashes");
    test::TempDir other;
    v3::FileStorageDriver objects(vfs::local::filesystem(), other.path());
    ASSERT_TRUE(objects.provision({}, proto::storageencryption::NULL_CIPHER, Presets::Cloud));
    // The same image on an object store uses the ordinary hashes path for its id and parent, even
    // though it is marked as consolidating.
    EXPECT_EQ(objects.deltaHashesPath(image), objects.paths().hashes(info.id, info.parentId));
}

}  // namespace
}  // namespace zorv::storage
