// The data path on real temporary repositories: object files and their index entries, the
// block store, the I/O pool's growth, shrinking and per-image throttling, how failed or
// abandoned queued writes are reported, reads, splicing and the record of taken-over objects.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <thread>

#include "../helpers.h"
#include "headerproperty.h"
#include "common/config/config.h"
#include "storage/dataio.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/driver/weakobjects.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/hashio.h"

namespace zorv::storage {
namespace {

namespace pb = proto::storagebackend;
using namespace std::chrono_literals;

constexpr auto kNull = proto::storageencryption::NULL_CIPHER;
constexpr auto kGcm = proto::storageencryption::AES_256_GCM_V1;
// Blocks of exactly this many bytes read back as COMPRESS_OFF and shorter ones as COMPRESS_LZ4, so
// the lengths chosen in the tests also choose the expected compression.
constexpr std::int32_t kBlock = 4096;

// Reduces an error to its number, so that it compares directly with a proto::errc enumerator. The
// error category plays no part in these comparisons.
int code(Error const& error) { return error.code().value(); }

// Polls the predicate on the calling thread every 5 ms for up to 20 seconds. The predicate runs
// many times, so it must bear repetition and take whatever lock its data needs. The long limit
// costs time only when the condition fails.
template <typename Predicate>
bool eventually(Predicate&& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more try after the deadline, for a condition that came true during the last sleep or
    // while the thread was not scheduled.
    return done();
}

// Holds posted writes until opened, so that tests see the queue at a known moment.
struct Gate {
    // The gate stays open for good: threads that arrive later go straight through, because pass()
    // tests the flag before it sleeps.
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        cv.notify_all();
    }
    // Counts the caller before it blocks, so arrived() reports how many calls have reached the
    // gate so far, not how many are still held there. A test can therefore wait for a store to be
    // under way before its next step.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.wait(lock, [&] { return opened; });
    }
    int arrived() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    int waiting = 0;
};

// The format-3 driver with hooks to slow, fail or count object stores.
class HookedDriver : public v3::FileStorageDriver {
public:
    using v3::FileStorageDriver::FileStorageDriver;
    // Pool threads call the saveObject override, which uses hook. They must stop while this part
    // of the object still exists; left to the base destructor, a thread could meet destroyed
    // members.
    ~HookedDriver() override { stopPool(); }

    // An error returned by the hook takes the place of the store, so no object file is written. An
    // empty optional lets the real store run. An exception from the hook leaves this method as it
    // is, which one test uses on purpose.
    ex::expected<ObjectIndirect> saveObject(Image& image, Object const& object) override {
        if (hook) {
            if (auto failure = hook(object)) return *failure;
        }
        return v3::FileStorageDriver::saveObject(image, object);
    }
    // Counts the calls instead of writing an extent map, so a test can tell whether finishWrites
    // got as far as committing the delta. A test that needs a real extent map has to use the plain
    // v3 driver.
    ex::expected<std::string> saveExtents(Image const&) const override {
        ++extentsSaved;
        return std::string();
    }

    // Runs on whichever thread performs the store, possibly on several at once, so captured state
    // needs a lock or atomics. Set it before the first write, as nothing guards the function
    // object itself.
    std::function<std::optional<Error>(Object const&)> hook;
    mutable std::atomic<int> extentsSaved{0};
};

// Gives each test a fresh root directory and helpers that build images by hand, without
// createImage. The usual path is provisioned(), writable(), write(), then closeIO() or
// finishWrites(), then reopenForRead() before entries are loaded directly.
class WritePath : public ::testing::Test {
protected:
    // The startup options belong to the whole process. They are cleared on both sides of a test,
    // so knobs set by one test cannot reach the next, even when it ends early.
    void SetUp() override { StartupConfig::instance()->storageOpts.clear(); }
    void TearDown() override { StartupConfig::instance()->storageOpts.clear(); }

    std::unique_ptr<HookedDriver> provisioned(Presets presets, proto::storageencryption::CipherSuite suite = kNull,
                                              vfs::FileSystem fs = vfs::local::filesystem()) {
        auto d = std::make_unique<HookedDriver>(fs, dir.path());
        encryption::AtRestCredentials credentials;
        if (suite == kGcm) credentials.password = secure_string("pw");
        auto utils = d->provision(credentials, suite, presets);
        // ASSERT macros cannot be used in a function that returns a value, so a failure is
        // recorded here and the driver is returned regardless.
        if (!utils) ADD_FAILURE() << "provision: " << code(utils.error()) << " " << utils.error().what();
        return d;
    }

    // A writable delta with its data writer and hash index, as image creation leaves it.
    std::shared_ptr<Image> writable(FileStorageDriverBase& d, std::int64_t objectSize, std::int32_t blockSize = kBlock,
                                    std::int64_t size = std::int64_t{1} << 30) {
        // The random parent makes this a delta with its own directory, though no parent image
        // exists. Nothing here reads through to the parent.
        auto info = ImageInfo::makeWritable(UUID::random(), 1, UUID::random(), UUID::random(), size, blockSize);
        // The object size over the block size gives the number of blocks in an object: 3 * kBlock
        // makes objects of three blocks, and kBlock makes the one-block objects that the block
        // store tests use.
        info.objectSize = objectSize;
        info.compression = proto::storageencoding::COMPRESS_LZ4;
        // Only an encrypted repository needs a key for the image. The image receives the driver's
        // cipher suite below, so key and suite match.
        if (d.cipherUtils()->suite() == kGcm) info.metaKey = *d.cipherUtils()->generateMetaKey();
        auto image = std::make_shared<Image>(info);
        image->setCipherSuite(d.cipherUtils()->cipherSuite());
        // This image never went through createImage, so its directory has to exist before the hash
        // index is created in it.
        std::filesystem::create_directories(d.paths().hashes(info.id, info.parentId).parent_path());
        d.makeWriteIO(*image);
        auto hashes = d.makeHashIO(*image, true);
        EXPECT_TRUE(hashes) << hashes.error().what();
        return image;
    }

    // The same length for all blocks; the other overload does the work.
    static std::unique_ptr<Object> dataObject(Image const& image, std::int64_t index, std::size_t bytes = 100) {
        return dataObject(image, index, [bytes](std::size_t) { return bytes; });
    }
    // Builds an object whose blocks are all in state 1, with a length chosen per block. The data
    // stands for the stored form, so it is compared byte for byte after a read and never
    // decompressed.
    static std::unique_ptr<Object> dataObject(Image const& image, std::int64_t index,
                                              std::function<std::size_t(std::size_t)> const& bytes) {
        auto object = std::make_unique<Object>(image, index);
        for (std::size_t i = 0; i < object->blocks.size(); ++i) {
            object->blocks[i].type = 1;
            // The seed differs for each block of an image with up to 64 blocks per object: block 2
            // of object 1 gets 66. Data taken from the wrong object or the wrong place in a file
            // then fails the comparison.
            object->blocks[i].data = test::pattern(bytes(i), static_cast<std::size_t>(index * 64 + i));
        }
        return object;
    }

    // Reopens the image's index for reading, as a later read does.
    static void reopenForRead(FileStorageDriverBase& d, Image& image) {
        d.makeReadIO(image);
        auto hashes = d.makeHashIO(image, false);
        ASSERT_TRUE(hashes) << hashes.error().what();
    }

    // Drivers are locals of the test bodies, so they and their pool threads are gone before this
    // directory is removed.
    test::TempDir dir;
};

// Pins the stored layout byte by byte, for the object file first and then for its index entry. A
// change that breaks this test also breaks the reading of repositories that already exist.
TEST_F(WritePath, ObjectFileAndEntryBytes) {
    auto d = provisioned(Presets::Cloud);
    auto image = writable(*d, 3 * kBlock);
    Object object(*image, 5);
    object.blocks[0].type = 1;
    object.blocks[0].corrupt = true;
    object.blocks[0].hash = "0123456789abcdef";
    object.blocks[0].data = "abc";
    object.blocks[2].type = 3;
    auto saved = d->saveObject(*image, object);
    ASSERT_TRUE(saved) << saved.error().what();
    // Bits 0 and 2 are set. Block 1 was never given a state, so it stays out of the mask.
    EXPECT_EQ(saved->blockMask, 0b101u);
    // An 8-byte head, three records of 24 bytes and the three bytes of "abc" make 83.
    EXPECT_EQ(saved->size, 8 + 3 * 24 + 3);

    std::string expected("pqo3\x03\x02\x01\x03", 8);  // 3 blocks, LZ4 (2), NULL suite (1), version 3
    // A record holds the state, the corrupt flag, a zero byte, the hash length (0x10 is 16),
    // sixteen bytes of hash and the data size with its high byte first. Lengths are passed
    // explicitly because the literals contain zero bytes.
    expected += std::string("\x01\x01\x00\x10", 4) + "0123456789abcdef" + std::string("\x00\x00\x00\x03", 4);
    // The block without a state still takes a whole record of zeros, which keeps record i at 8 +
    // 24 * i.
    expected += std::string(24, '\0');
    expected += std::string("\x03\x00\x00\x00", 4) + std::string(16, '\0') + std::string(4, '\0');
    expected += "abc";
    EXPECT_EQ(test::readAll(d->paths().object(5, image->id(), image->parentId())), expected);

    auto entry = d->saveObjectIndirect(*image->hashIO, *saved);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, 0);
    auto span = image->hashIO->loadIndex(0);
    ASSERT_TRUE(span);
    // Two 8-byte numbers, two 16-byte ids and a 4-byte size add up to 52.
    ASSERT_EQ(span->size(), 52u);  // no async delete: no generation field
    std::string bytes(span->data(), span->size());
    // The object index and the block mask 0b101 are both 5 here, each stored in eight bytes with
    // the high byte first.
    std::string head("\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\x05", 16);
    EXPECT_EQ(bytes.substr(0, 16), head);
    EXPECT_EQ(bytes.substr(16, 16), std::string(reinterpret_cast<char const*>(image->id().data()), 16));
    EXPECT_EQ(bytes.substr(32, 16), std::string(reinterpret_cast<char const*>(image->parentId().data()), 16));
    // 0x53 is 83, the size of the object file. A reader learns from the entry how long the file
    // ought to be.
    EXPECT_EQ(bytes.substr(48, 4), std::string("\0\0\0\x53", 4));
    auto loaded = d->loadObjectIndirect(*image->hashIO, 0);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->blockMask, saved->blockMask);
    EXPECT_EQ(loaded->imageId, image->id());
    EXPECT_EQ(loaded->parentId, image->parentId());
    EXPECT_EQ(loaded->size, saved->size);
    // With no generation field in the entry, the loaded value is -1 and not 0.
    EXPECT_EQ(loaded->generation, -1);

    // Data under a state that holds none, an oversized hash or block: refused, nothing written.
    for (auto change : std::vector<std::function<void(Object::Block&)>>{
             [](auto& b) { b.type = 2, b.data = "x"; },
             [](auto& b) { b.type = 1, b.hash = std::string(17, 'h'); },
             [](auto& b) { b.type = 1, b.data = std::string(kBlock + 1, 'x'); }}) {
        // Index 6 has not been used before, so a file under that name could only come from the
        // refused store.
        Object bad(*image, 6);
        change(bad.blocks[1]);
        auto refused = d->saveObject(*image, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(code(refused.error()), proto::errc::INVALID_OR_MISSING_PARAMETER);
        EXPECT_FALSE(std::filesystem::exists(d->paths().object(6, image->id(), image->parentId())));
    }
}

// The property is changed in the stored header, which the first driver has already dealt with. A
// second driver opens the repository to take it up.
TEST_F(WritePath, AsyncDeleteEntriesCarryTheGeneration) {
    auto d = provisioned(Presets::Cloud);
    ASSERT_NO_FATAL_FAILURE(test::setHeaderProperty(dir.path(), "async-delete", "on"));
    auto reopened = std::make_unique<HookedDriver>(vfs::local::filesystem(), dir.path());
    ASSERT_TRUE(reopened->open({}));
    auto image = writable(*reopened, kBlock);
    auto entry = reopened->saveObjectIndirect(*image->hashIO, ObjectIndirect{1, 3, image->id(), UUID::null, 99, 77});
    ASSERT_TRUE(entry);
    auto loaded = reopened->loadObjectIndirect(*image->hashIO, *entry);
    ASSERT_TRUE(loaded);
    // The 52 bytes of the plain entry plus 8 for the generation. The entry size is fixed per
    // index, so the two forms cannot be mixed in one file.
    EXPECT_EQ(image->hashIO->infoSize(), 60);
    EXPECT_EQ(loaded->generation, 77);
}

TEST_F(WritePath, QueuedObjectsReadBackInEveryReadMode) {
    auto d = provisioned(Presets::Cloud, kGcm);
    // With 64 blocks of 32768 bytes, an object covers 2 MiB and fills the 64-bit block mask to its
    // last bit.
    constexpr std::int32_t block = 32768;
    auto image = writable(*d, 64 * block, block);
    // Object 0: every block full. Object 1: blocks 11 to 49 of 2 bytes, so the gap between
    // blocks 10 and 50 is short enough to be fetched with them.
    auto sizeOf = [](std::int64_t index, std::size_t i) -> std::size_t {
        // In object 1 the blocks between 10 and 50 take 39 * 2 = 78 bytes; in object 0 the same
        // gap is 39 * 32768 = 1277952 bytes. That difference makes the same mask take two
        // different read paths.
        return index == 1 && i >= 11 && i <= 49 ? 2 : block;
    };
    ASSERT_TRUE(d->write(image, dataObject(*image, 0, block)));
    ASSERT_TRUE(d->write(image, dataObject(*image, 1, [&](std::size_t i) { return sizeOf(1, i); })));
    // No block has a state, yet the object is written like the others: it gets a file and an index
    // entry, and it counts for the resume offset.
    auto sparse = std::make_unique<Object>(*image, 2);
    ASSERT_TRUE(d->write(image, std::move(sparse)));
    ASSERT_TRUE(d->closeIO(*image));
    // Closing the I/O does not finish the image; it stays writable.
    EXPECT_TRUE(image->writable());
    // Object 0 gives 64 full blocks, object 1 gives 25 full blocks and 39 of two bytes, and the
    // sparse one nothing. Heads and records are not counted, only block data.
    EXPECT_EQ(image->writeState().bytesStored, 64 * block + 25 * block + 39 * 2);
    EXPECT_EQ(image->writeState().resumeOffset(), 3 * 64 * block);
    // Head and records alone: 8 + 64 * 24 = 1544 bytes.
    EXPECT_EQ(std::filesystem::file_size(d->paths().object(2, image->id(), image->parentId())), 8u + 64 * 24);

    reopenForRead(*d, *image);
    auto extents = image->extents();
    struct Case {
        std::int64_t index;
        std::uint64_t wanted;
    };
    // Whole file, two-pass without and with a bridged gap, prefix only, metadata only.
    for (auto const& c : {Case{0, ~0ull}, Case{0, (1ull << 10) | (1ull << 50)}, Case{1, (1ull << 10) | (1ull << 50)},
                          Case{1, 0xf0f0f0f0f0f0f0f0ull}, Case{0, 1ull << 2}, Case{0, 0}, Case{1, 0}}) {
        SCOPED_TRACE(testing::Message() << "object " << c.index << " wanted " << std::hex << c.wanted);
        auto locator = image->findObject(c.index * 64 * block);
        // fileDelta is the distance in bytes between an object's place in the image and its
        // entry's place in the index, counted in whole objects. Object 1 stored as entry 0 has a
        // delta of one object size, and 1 - 1 gives entry 0 again. Pool threads may finish stores
        // in another order than they were queued, so the entry number has to be derived.
        std::int64_t e = c.index - locator.fileDelta / image->objectSize();
        auto entry = d->loadObjectIndirect(*image->hashIO, e);
        ASSERT_TRUE(entry) << entry.error().what();
        EXPECT_EQ(entry->objectIndex, c.index);
        Object object(*image, c.index);
        auto loaded = d->loadObject(*image, *entry, object, c.wanted);
        ASSERT_TRUE(loaded) << loaded.error().what();
        for (std::size_t i = 0; i < 64; ++i) {
            auto const& b = object.blocks[i];
            // State, size and compression are filled in for every block, whether or not its data
            // was wanted.
            EXPECT_EQ(b.type, 1);
            std::size_t bytes = sizeOf(c.index, i);
            EXPECT_EQ(b.storedSize, static_cast<std::int64_t>(bytes));
            EXPECT_EQ(b.compression, bytes == block ? proto::storageencoding::COMPRESS_OFF
                                                    : proto::storageencoding::COMPRESS_LZ4);
            // Blocks fetched only to bridge a gap must not show up: in object 1, blocks 11 to 49
            // are read along with 10 and 50, but their data stays empty.
            if (c.wanted >> i & 1) {
                EXPECT_EQ(b.data, test::pattern(bytes, static_cast<std::size_t>(c.index * 64 + i))) << i;
            } else {
                EXPECT_TRUE(b.data.empty()) << i;
            }
        }
    }
    // A sparse object has nothing to read.
    auto entry = d->loadObjectIndirect(*image->hashIO, 2);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->blockMask, 0u);
    Object object(*image, 2);
    // With the file gone, the load can succeed only if an empty mask makes it return without
    // opening anything.
    std::filesystem::remove(d->paths().object(2, image->id(), image->parentId()));
    EXPECT_TRUE(d->loadObject(*image, *entry, object, ~0ull));
}

// Damages one field at a time in an otherwise good file and expects the particular code and
// message for it. INCOMPATIBLE_STORAGE_VERSION and DATA_CORRUPTION are told apart, so the order of
// the checks in the reader matters.
TEST_F(WritePath, DamagedObjectFilesAreRefused) {
    auto d = provisioned(Presets::Cloud);
    auto image = writable(*d, 4 * kBlock);
    ASSERT_TRUE(d->write(image, dataObject(*image, 0)));
    ASSERT_TRUE(d->closeIO(*image));
    reopenForRead(*d, *image);
    auto entry = d->loadObjectIndirect(*image->hashIO, 0);
    ASSERT_TRUE(entry);
    auto path = d->paths().object(0, image->id(), image->parentId());
    std::string const good = test::readAll(path);
    // The head, four records and four blocks of 100 bytes make 504. The offsets used below hold
    // only for this layout.
    ASSERT_EQ(good.size(), 8u + 4 * 24 + 400);

    // Position of a byte within the record of block i. Field 0 is the state, 3 the hash length,
    // and 20 to 23 the data size with the high byte first; the hash length of block 1 is thus at 8
    // + 24 + 3 = 35.
    auto rec = [](int i, int field) { return static_cast<std::size_t>(8 + 24 * i + field); };
    struct Case {
        char const* name;
        std::function<void(std::string&)> damage;
        int code;
        char const* message;
    };
    auto constexpr incompatible = proto::errc::INCOMPATIBLE_STORAGE_VERSION;
    auto constexpr corrupt = proto::errc::DATA_CORRUPTION;
    // The size of block 3 starts as 100, or 0x64. "too large" makes it 0x100164, far above the
    // 4096 of a block. "past end" makes it 0x164, or 356: allowed for a block, but 300 + 356
    // passes the 400 bytes of data. "short record" makes it 99, so the sizes add up to 399 and one
    // byte is left over. "5 blocks" is within the mask's 64 but over the four that this image's
    // objects hold.
    std::vector<Case> cases = {
        {"magic", [](auto& s) { s[0] = 'x'; }, incompatible, "Object has bad magic"},
        {"suite", [](auto& s) { s[6] = 3; }, incompatible, "Object uses unsupported encryption"},
        {"65 blocks", [](auto& s) { s[4] = 65; }, incompatible, "Object has too many blocks"},
        {"5 blocks", [](auto& s) { s[4] = 5; }, incompatible, "Object has too many blocks"},
        {"state 5", [&](auto& s) { s[rec(1, 0)] = 5; }, corrupt, "Object has block in unknown state"},
        {"zero with data", [&](auto& s) { s[rec(1, 0)] = 3; }, corrupt, "Object has block in unknown state"},
        {"hash 17", [&](auto& s) { s[rec(1, 3)] = 17; }, corrupt, "Invalid block hash size"},
        {"too large", [&](auto& s) { s[rec(3, 21)] = 0x10, s[rec(3, 22)] = 0x01; }, incompatible,
         "Object has too-large block"},
        {"past end", [&](auto& s) { s[rec(3, 22)] = 0x01; }, incompatible, "Object has block that exceeds object data"},
        {"short record", [&](auto& s) { s[rec(3, 23)] = 99; }, corrupt, "Invalid block offset"},
        {"truncated", [](auto& s) { s.resize(s.size() - 1); }, corrupt, "Object file is truncated"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        // The index entry is left alone and still says 504 bytes, which is how a file cut by one
        // byte is noticed.
        c.damage(bytes);
        test::writeAll(path, bytes);
        // Damage in the head or the records has to be found even when no block data is asked for.
        for (std::uint64_t wanted : {~0ull, 0ull}) {
            if (std::string(c.name) == "truncated" && wanted == 0) continue;  // the head alone is intact
            Object object(*image, 0);
            auto loaded = d->loadObject(*image, *entry, object, wanted);
            ASSERT_FALSE(loaded);
            EXPECT_EQ(code(loaded.error()), c.code);
            EXPECT_STREQ(loaded.error().what(), c.message);
        }
    }
    // With the good bytes back, the same entry loads again, so the refusals above came from the
    // damage alone.
    test::writeAll(path, good);
    Object object(*image, 0);
    EXPECT_TRUE(d->loadObject(*image, *entry, object, ~0ull));
    ObjectIndirect small = *entry;
    // One byte less than the 8-byte head, so the size is refused before there is anything to
    // parse.
    small.size = 7;
    auto bad = d->loadObject(*image, small, object, ~0ull);
    ASSERT_FALSE(bad);
    EXPECT_STREQ(bad.error().what(), "Object has bad size");
}

// Sizes come from a stored index: one above what a block or an object can hold is damage,
// refused before a buffer of that size is made.
TEST_F(WritePath, StoredSizesAboveTheBlockOrObjectBoundAreRefused) {
    {
        auto d = provisioned(Presets::Cloud);
        auto image = writable(*d, 4 * kBlock);
        ASSERT_TRUE(d->write(image, dataObject(*image, 0)));
        ASSERT_TRUE(d->closeIO(*image));
        reopenForRead(*d, *image);
        auto entry = d->loadObjectIndirect(*image->hashIO, 0);
        ASSERT_TRUE(entry);
        // The largest file that four blocks allow: 8 + 4 * (24 + 4096) = 16488. This assumes that
        // stored data never exceeds the block size, which saveObject enforces when writing.
        std::int64_t const bound = 8 + 4 * (24 + kBlock);
        // One byte over the bound, and the highest value that the entry's four size bytes can
        // hold.
        for (std::int64_t size : {bound + 1, std::int64_t{0xffffffff}}) {
            SCOPED_TRACE("object size " + std::to_string(size));
            ObjectIndirect damaged = *entry;
            damaged.size = size;
            // Whole object, metadata only and a single block: the bound has to be checked before
            // the way of reading is chosen.
            for (std::uint64_t wanted : {~0ull, 0ull, 1ull}) {
                Object object(*image, 0);
                auto loaded = d->loadObject(*image, damaged, object, wanted);
                ASSERT_FALSE(loaded);
                EXPECT_EQ(code(loaded.error()), proto::errc::DATA_CORRUPTION);
                EXPECT_STREQ(loaded.error().what(), "Object is larger than its blocks allow");
            }
        }
        Object object(*image, 0);
        EXPECT_TRUE(d->loadObject(*image, *entry, object, ~0ull));
    }
    // The first driver ended with its scope, so nothing has files open here and the same root can
    // be provisioned anew with another layout.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    auto d = provisioned(Presets::Primary);
    // The rest of the test is about loadBlock, which needs a block store, so the preset's choice
    // is checked first.
    ASSERT_FALSE(d->objectStore());
    auto image = writable(*d, kBlock);
    auto object = std::make_unique<Object>(*image, 0);
    object->blocks[0].type = 1;
    object->blocks[0].data = test::pattern(kBlock);
    ASSERT_TRUE(d->write(image, std::move(object)));
    ASSERT_TRUE(d->closeIO(*image));
    reopenForRead(*d, *image);
    // Stored sizes are signed here, so a negative one has to be refused as well as one above the
    // block size.
    for (std::int32_t size : {kBlock + 1, -1, std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE("block size " + std::to_string(size));
        Object::Block block;
        auto loaded = d->loadBlock(*image, BlockIndirect{1, false, "h", 0, size}, block);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(code(loaded.error()), proto::errc::DATA_CORRUPTION);
        EXPECT_STREQ(loaded.error().what(), "Invalid block data size");
    }
    Object::Block block;
    // A size equal to the block size is the largest accepted. The hash in this hand-made entry was
    // never written with the block, and the load does not object to it.
    ASSERT_TRUE(d->loadBlock(*image, BlockIndirect{1, false, "h", 0, kBlock}, block));
    EXPECT_EQ(block.data, test::pattern(kBlock));
}

TEST_F(WritePath, BlockStoreWritesAtOnceAcrossDataFiles) {
    {
        auto d = provisioned(Presets::None);
        // Data files of 6000 bytes are no multiple of the 4096-byte block, which makes blocks run
        // across file boundaries. The driver that provisioned is dropped, and a new one reads the
        // changed header.
        ASSERT_NO_FATAL_FAILURE(test::setHeaderProperty(dir.path(), "chunk", "6000"));
    }
    auto d = std::make_unique<HookedDriver>(vfs::local::filesystem(), dir.path());
    ASSERT_TRUE(d->open({}));
    ASSERT_FALSE(d->objectStore());
    // The image ends at 40860. Object 9 starts at 36864, so it is cut short at 3996 bytes.
    std::int64_t const size = 10 * kBlock - 100;
    auto image = writable(*d, kBlock, kBlock, size);
    std::vector<std::int32_t> states = {1, 2, 1, 3, 1};
    for (std::size_t i = 0; i < states.size(); ++i) {
        auto object = std::make_unique<Object>(*image, static_cast<std::int64_t>(i));
        object->blocks[0].type = states[i];
        if (states[i] == 1) object->blocks[0].data = test::pattern(kBlock, i);
        object->blocks[0].hash = "h" + std::to_string(i);
        ASSERT_TRUE(d->write(image, std::move(object)));
        // No waiting is needed: the block store writes within the call, so the resume offset has
        // moved by the time write() returns.
        EXPECT_EQ(image->writeState().resumeOffset(), static_cast<std::int64_t>(i + 1) * kBlock);
    }
    // Objects 5 to 8 are skipped and never written. The resume offset follows the furthest object
    // written and does not stop at such gaps.
    auto last = std::make_unique<Object>(*image, 9);
    last->blocks[0].type = 1;
    last->blocks[0].data = "tail";
    ASSERT_TRUE(d->write(image, std::move(last)));
    EXPECT_EQ(image->writeState().resumeOffset(), size);  // never past the image's end
    EXPECT_EQ(image->writeState().bytesStored, 3 * kBlock + 4);

    // A block the index cannot hold is refused before an entry is taken.
    long next = image->hashIO->nextIndex();
    auto refused = d->saveBlockIndirect(*image, BlockIndirect{1, false, std::string(17, 'h'), 0, 1});
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().what(), "Invalid block hash size");
    EXPECT_EQ(image->hashIO->nextIndex(), next);
    ASSERT_TRUE(d->finishWrites(*image));
    // This finish reached the commit of the extent map exactly once.
    EXPECT_EQ(d->extentsSaved, 1);

    reopenForRead(*d, *image);
    for (std::int64_t i : {0, 1, 2, 3, 4, 9}) {
        SCOPED_TRACE(i);
        auto locator = image->findObject(i * kBlock);
        // Object 9 was the sixth one written and has entry 5. Its delta is four objects, and 9 - 4
        // = 5.
        std::int64_t e = i - locator.fileDelta / image->objectSize();
        auto entry = d->loadBlockIndirect(*image, e);
        ASSERT_TRUE(entry) << entry.error().what();
        Object::Block block;
        ASSERT_TRUE(d->loadBlock(*image, *entry, block));
        if (i == 9) {
            EXPECT_EQ(block.data, "tail");
            EXPECT_EQ(block.compression, proto::storageencoding::COMPRESS_LZ4);
            continue;
        }
        EXPECT_EQ(block.type, states[i]);
        if (states[i] == 1) {
            EXPECT_EQ(block.data, test::pattern(kBlock, i));
            EXPECT_EQ(block.hash, "h" + std::to_string(i));
            EXPECT_EQ(block.compression, proto::storageencoding::COMPRESS_OFF);
        } else {
            EXPECT_EQ(entry->offset, 0);  // trim and zero blocks keep no place
            EXPECT_TRUE(block.data.empty());
        }
    }
    // Three full blocks and "tail" in data files of 6000 bytes.
    EXPECT_EQ(std::filesystem::file_size(d->paths().data(image->id(), image->parentId(), 0)), 6000u);
    // The data adds up to 3 * 4096 + 4 = 12292 bytes. Two files take 12000 of them, and the third,
    // number 2, holds the remaining 292.
    EXPECT_EQ(std::filesystem::file_size(d->paths().data(image->id(), image->parentId(), 2)), 3 * 4096u + 4 - 12000);
}

// A write to the block store fails in the call itself, and the caller gets the error at once. The
// image is aborted with it, so the next write is refused for the state of the image and not with
// the first error again.
TEST_F(WritePath, BlockStoreFailureAbortsTheImage) {
    auto d = provisioned(Presets::None);
    auto image = writable(*d, kBlock);
    auto object = std::make_unique<Object>(*image, 0);
    object->blocks[0].type = 7;
    auto written = d->write(image, std::move(object));
    ASSERT_FALSE(written);
    EXPECT_STREQ(written.error().what(), "Invalid block state");
    EXPECT_EQ(image->state(), "Aborted");
    auto again = d->write(image, dataObject(*image, 1));
    ASSERT_FALSE(again);
    EXPECT_EQ(code(again.error()), proto::errc::IMAGE_NOT_WRITABLE);
}

TEST_F(WritePath, PoolGrowsToItsBoundAndShrinksWhenIdle) {
    // Both cases use the object store presets and differ in what the file system claims to be. The
    // local one is expected to stop at two threads, the cloud one at the limit set by its option.
    struct Case {
        bool cloud;
        char const* knobs;
        int bound;
    };
    for (auto const& c : {Case{false, "thread_backoff_ms=20", 2},
                          Case{true, "thread_backoff_ms=20;max_object_storage_upload_threads=3", 3}}) {
        SCOPED_TRACE(c.knobs);
        StartupConfig::instance()->storageOpts = c.knobs;
        test::TempDir root;
        test::Faulty faulty;
        // The files still lie in a local temporary directory; only the answers about cloud and
        // local change.
        faulty.impl->cloud = c.cloud;
        faulty.impl->local = !c.cloud;
        auto d = std::make_unique<HookedDriver>(faulty.fs, root.path());
        ASSERT_TRUE(d->provision({}, kNull, Presets::Cloud));
        // Objects are spread over 256 directories, which are created up front so that stores to
        // any of them find theirs in place.
        for (int prefix = 0; prefix < 256; ++prefix) std::filesystem::create_directories(d->paths().objectDir(prefix));
        // Busy handlers: the pool grows while they keep it busy, and no further than its bound.
        std::atomic<int> peak{0};
        std::atomic<bool> release{false};
        d->hook = [&](Object const&) -> std::optional<Error> {
            int size = d->poolSize();
            // Raises the peak to this size unless it is already as high. A failed exchange reloads
            // seen, so the loop ends once this thread has stored its value or another has stored
            // one at least as large.
            for (int seen = peak; size > seen && !peak.compare_exchange_weak(seen, size);) {
            }
            // Stores are slow only until the bound is reached. At 4 ms each, 2000 stores would
            // take 8 seconds on one thread; afterwards they run at full speed.
            std::this_thread::sleep_for(peak < c.bound ? 4ms : 0ms);
            return std::nullopt;
        };
        auto image = writable(*d, kBlock);
        int const count = 2000;
        for (int i = 0; i < count; ++i) ASSERT_TRUE(d->write(image, dataObject(*image, i)));
        // Waits for the queued stores, so the hook no longer runs when the locals it captured go
        // out of scope.
        ASSERT_TRUE(d->closeIO(*image));
        EXPECT_EQ(peak, c.bound);
        EXPECT_LE(d->poolSize(), c.bound);
        // With a backoff of 20 ms the idle threads leave soon, and one is kept.
        EXPECT_TRUE(eventually([&] { return d->poolSize() == 1; }));
        EXPECT_EQ(image->writeState().bytesStored, count * 100);
    }
}

// The limit is tested before a new object is added, so the queue may pass it by one object. With
// 100-byte objects and a limit of 250, object 2 finds 200 queued and is let in, which makes 300;
// object 3 finds 300 and has to wait.
TEST_F(WritePath, WritersWaitWhileTheImageHasTooManyBytesQueued) {
    StartupConfig::instance()->storageOpts = "max_image_upload_bytes=250";
    auto d = provisioned(Presets::Cloud);
    Gate gate;
    // No store ends before the gate opens, so no bytes are given back and the numbers below stay
    // still.
    d->hook = [&](Object const&) -> std::optional<Error> {
        gate.pass();
        return std::nullopt;
    };
    auto image = writable(*d, kBlock);
    auto& state = image->writeState();
    ASSERT_TRUE(d->write(image, dataObject(*image, 0)));
    ASSERT_TRUE(d->write(image, dataObject(*image, 1)));
    // The same object number again while it is queued: accepted, nothing queued.
    ASSERT_TRUE(d->write(image, dataObject(*image, 1)));
    ASSERT_TRUE(d->write(image, dataObject(*image, 2)));  // 200 bytes queued were within the bound
    {
        // Pool threads change these fields too. The 300 bytes also show that the repeated object 1
        // was not counted twice.
        std::lock_guard lock(state.writeMutex);
        EXPECT_EQ(state.bytesInFlight, 300);
        EXPECT_EQ(state.inFlight, (std::set<std::int64_t>{0, 1, 2}));
    }
    std::atomic<bool> done{false};
    // This write blocks, so it needs a thread of its own while the test goes on to open the gate.
    std::thread writer([&] {
        EXPECT_TRUE(d->write(image, dataObject(*image, 3)));
        done = true;
    });
    EXPECT_TRUE(eventually([&] { return gate.arrived() >= 1; }));
    // Time for a write that fails to wait to get through and be seen. On a slow machine the pause
    // could miss such a write, but it cannot fail a correct one.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    gate.open();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    writer.join();
    ASSERT_TRUE(d->closeIO(*image));
    // Four objects of 100 bytes; the repeated one was stored once.
    EXPECT_EQ(state.bytesStored, 400);
    EXPECT_EQ(state.bytesInFlight, 0);
}

TEST_F(WritePath, FailedQueuedWriteHoldsTheResumeOffsetAndFailsClose) {
    auto d = provisioned(Presets::Cloud);
    // Only object 9 fails. The error arises on a pool thread after write() has returned success,
    // so the caller learns of it when it closes.
    d->hook = [&](Object const& object) -> std::optional<Error> {
        if (object.index == 9) return Error(make_error_code(proto::errc::STORAGE_IO_ERROR), "injected");
        return std::nullopt;
    };
    auto image = writable(*d, kBlock);
    ASSERT_TRUE(d->write(image, dataObject(*image, 9)));
    // Object 12 must come after the failure is on record, or the test would not show that a later
    // success leaves the resume offset alone.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(image->writeState().writeMutex);
        return image->writeState().writeErrors.count(9) == 1;
    }));
    ASSERT_TRUE(d->write(image, dataObject(*image, 12)));
    // Pool threads update the bookkeeping under the write state's mutex.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(image->writeState().writeMutex);
        return image->writeState().bytesStored == 100;
    }));
    // Object 12 is stored, yet the offset stays at 9 * 4096 = 36864. A client resuming there sends
    // the failed object again, where a higher offset would skip it.
    EXPECT_EQ(image->writeState().resumeOffset(), 9 * kBlock);
    auto closed = d->closeIO(*image);
    ASSERT_FALSE(closed);
    EXPECT_EQ(code(closed.error()), proto::errc::STORAGE_IO_ERROR);
    // The details name the image and the place of the failed object, since the close is far
    // removed from the write that caused the error.
    EXPECT_EQ(closed.error().details().at("offset"), std::to_string(9 * kBlock));
    EXPECT_EQ(closed.error().details().at("image_id"), to_string(image->id()));
    EXPECT_EQ(image->state(), "Aborted");
    // Once the image is aborted nothing can be resumed, so the offset falls back to 0. The state
    // is reached through the variant that does not throw.
    EXPECT_EQ(image->writeStateNoThrow()->resumeOffset(), 0);
    // The failed close still lets go of the index.
    EXPECT_FALSE(image->hashIO);
}

TEST_F(WritePath, AbandonedAndThrowingWritesNeverHangOrKillThePool) {
    auto d = provisioned(Presets::Cloud);
    Gate gate;
    d->hook = [&](Object const& object) -> std::optional<Error> {
        // An exception on a pool thread that nobody catches would end the process. It has to
        // become a recorded write error like any other.
        if (object.index == 100) throw std::runtime_error("boom");
        gate.pass();
        return std::nullopt;
    };
    auto aborted = writable(*d, kBlock);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(d->write(aborted, dataObject(*aborted, i)));
    // One store is now held inside the hook while others may still be queued, so the abort below
    // meets writes in both conditions.
    EXPECT_TRUE(eventually([&] { return gate.arrived() >= 1; }));
    // The abort has to come before the gate opens; the other way round, the stores could finish
    // first and nothing would be abandoned.
    aborted->abort();
    gate.open();
    EXPECT_TRUE(d->closeIO(*aborted));  // returns once the queued writes gave their bytes back
    EXPECT_EQ(aborted->writeStateNoThrow()->bytesInFlight, 0);
    EXPECT_TRUE(aborted->writeStateNoThrow()->inFlight.empty());

    auto image = writable(*d, kBlock);
    // The gate is open by now, so object 101 passes while object 100 throws. The close reports the
    // offset of the one that threw, 100 * 4096 = 409600.
    ASSERT_TRUE(d->write(image, dataObject(*image, 100)));
    ASSERT_TRUE(d->write(image, dataObject(*image, 101)));
    auto closed = d->closeIO(*image);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().details().at("offset"), std::to_string(100 * kBlock));
    // A third image on the same driver shows that the pool survived both the abort and the
    // exception.
    auto later = writable(*d, kBlock);
    ASSERT_TRUE(d->write(later, dataObject(*later, 0)));
    EXPECT_TRUE(d->finishWrites(*later));
}

TEST_F(WritePath, FinishWritesStopsAtAFailedSync) {
    // Declared before the driver, which uses its file system, and so destroyed after it.
    test::Faulty faulty;
    auto d = std::make_unique<HookedDriver>(faulty.fs, dir.path());
    ASSERT_TRUE(d->provision({}, kNull, Presets::None));
    auto image = writable(*d, kBlock);
    ASSERT_TRUE(d->write(image, dataObject(*image, 0)));
    // Enough to fail whatever syncs one finish makes, retries included.
    faulty.impl->failSyncs = 1000;
    auto finished = d->finishWrites(*image);
    faulty.impl->failSyncs = 0;
    ASSERT_FALSE(finished);
    EXPECT_EQ(image->state(), "Aborted");
    // The extent map is what commits the delta, so it must not be saved when the data may not have
    // reached the disk.
    EXPECT_EQ(d->extentsSaved, 0);
    EXPECT_TRUE(image->hashIO);  // the I/O was not closed

    // Once the syncs work again, the format's own extent map lets the same repository finish.
    auto plain = std::make_unique<v3::FileStorageDriver>(vfs::local::filesystem(), dir.path());
    ASSERT_TRUE(plain->open({}));
    auto other = writable(*plain, kBlock);
    ASSERT_TRUE(plain->write(other, dataObject(*other, 0)));
    EXPECT_TRUE(plain->finishWrites(*other));
}

// The data and the hash index are synced side by side at the finish: a failure of either
// sync alone fails the finish, even though the index is synced once more as it closes (a
// second sync after a failed one may report success for data that never reached the disk).
TEST_F(WritePath, FinishWritesFailsWhenOneSyncBesideTheOtherFails) {
    // Pairs a layout with the file whose sync is to fail. The cloud preset appears only with the
    // hash index, as the object store keeps its data in object files and has no data stream to
    // sync.
    struct Case {
        Presets presets;
        char const* file;
    };
    for (auto const& c : {Case{Presets::None, "hashes"}, Case{Presets::Primary, "hashes"},
                          Case{Presets::Cloud, "hashes"}, Case{Presets::None, "data"},
                          Case{Presets::Primary, "data"}}) {
        SCOPED_TRACE(std::string(c.file) + " of preset " + std::to_string(static_cast<int>(c.presets)));
        test::TempDir root;
        test::Faulty faulty;
        faulty.impl->failSyncsName = c.file;
        auto d = std::make_unique<HookedDriver>(faulty.fs, root.path());
        ASSERT_TRUE(d->provision({}, kNull, c.presets));
        // One object is one block in a block store, while the object store groups four here.
        std::int64_t const objectSize = c.presets == Presets::Cloud ? 4 * kBlock : kBlock;
        auto image = writable(*d, objectSize);
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(d->write(image, dataObject(*image, i)));
        // Armed only now, so that syncs during the writes cannot use it up. A single failure is
        // the hard case: the later sync of the same file succeeds, and the first error has to be
        // kept regardless.
        faulty.impl->failSyncsNamed = 1;
        auto finished = d->finishWrites(*image);
        // The counter drops when the chosen sync fails. If it stayed at 1, the finish would have
        // failed for some other reason, or not at all.
        EXPECT_EQ(faulty.impl->failSyncsNamed, 0) << "the sync of the file never ran";
        ASSERT_FALSE(finished);
        EXPECT_EQ(image->state(), "Aborted");
        EXPECT_EQ(d->extentsSaved, 0) << "the delta was committed over a failed sync";
    }
}

// A format without object files or a block store of its own: the base's data hooks.
class BareDriver : public FileStorageDriverBase {
public:
    using FileStorageDriverBase::FileStorageDriverBase;
    // These overrides only make the class concrete, and the test calls none of them. The object
    // operations are deliberately not overridden.
    ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(encryption::AtRestCredentials const&,
                                                                     proto::storageencryption::CipherSuite,
                                                                     Presets) override {
        return nullptr;
    }
    ex::expected<std::shared_ptr<encryption::CipherUtils>> open(encryption::AtRestCredentials const&) override {
        return nullptr;
    }
    ex::expected<std::optional<Header>> loadHeader() const override { return std::optional<Header>(); }
    ex::expected<void> saveHeader(Header const&) override { return {}; }
    std::unique_ptr<HashIO> createHashIO(std::string_view, std::filesystem::path const&) override { return nullptr; }
};

TEST_F(WritePath, BaseObjectOperationsFailAsIncompatible) {
    BareDriver d(vfs::local::filesystem(), dir.path());
    Image image(ImageInfo::makeWritable(UUID::random(), 1, UUID::random(), UUID::random(), kBlock, kBlock));
    HashIO hashes(HashIO::Version::V3, vfs::local::filesystem(), dir / "hashes", 52, nullptr, "");
    Object object(image, 0);
    // Taking error() from each result relies on the call having failed. The arguments are mere
    // placeholders: the base refuses before an entry or a file matters.
    std::vector<Error> errors = {d.loadObjectIndirect(hashes, 0).error(), d.saveObjectIndirect(hashes, {}).error(),
                                 d.loadObject(image, {}, object, 1).error(), d.saveObject(image, object).error()};
    for (auto const& error : errors) {
        EXPECT_EQ(code(error), proto::errc::INCOMPATIBLE_STORAGE_VERSION);
        EXPECT_STREQ(error.what(), "");
    }
}

TEST(WeakObjects, TransfersCountOnlyOnceCommitted) {
    WeakObjects weak;
    WeakObjects::Delta d{UUID::random(), UUID::random()};
    // Same image, different parent. A transfer is recorded per pair, so the two must not be mixed
    // up.
    WeakObjects::Delta other{d.first, UUID::random()};
    EXPECT_FALSE(weak.isTransferred(d, 5));
    // Noting the same object twice is harmless.
    weak.pendingTransfer(d, 5);
    weak.pendingTransfer(d, 5);
    weak.pendingTransfer(d, 6);
    weak.pendingTransfer(other, 1);
    EXPECT_FALSE(weak.isTransferred(d, 5));
    // Commits what is pending for both deltas at once; object 1 of the other delta is looked up at
    // the end.
    weak.commitTransfers();
    EXPECT_TRUE(weak.isTransferred(d, 5));
    EXPECT_TRUE(weak.isTransferred(d, 6));
    EXPECT_FALSE(weak.isTransferred(d, 7));
    // A reset does not forget committed transfers. Only erase does, and just for the delta it is
    // given.
    weak.reset();
    weak.commitTransfers();  // nothing pending any more: nothing changes
    EXPECT_TRUE(weak.isTransferred(d, 6));
    weak.erase(d);
    EXPECT_FALSE(weak.isTransferred(d, 5));
    EXPECT_TRUE(weak.isTransferred(other, 1));
}

TEST_F(WritePath, SplicedObjectsReadTheSourceFiles) {
    auto d = provisioned(Presets::Cloud);
    auto source = writable(*d, 4 * kBlock);
    for (int i : {4, 2}) ASSERT_TRUE(d->write(source, dataObject(*source, i)));
    // The queued stores must be finished before the source's extents are looked up below, or an
    // object might not have its entry yet.
    ASSERT_TRUE(d->closeIO(*source));
    auto target = writable(*d, 4 * kBlock);
    // Occupies entry 0 of the target. Objects 2 and 4 then get entries 1 and 2, so entry numbers
    // differ from object numbers and between the source and the target.
    ASSERT_TRUE(d->saveObjectIndirect(*target->hashIO, ObjectIndirect{}));  // the target's entries start at 1

    std::map<std::int64_t, Image::ExtentLocator> moved;
    for (std::int64_t index : {2, 4}) {
        auto locator = source->findObject(index * 4 * kBlock);
        // Only an entry is written to the target. It keeps the ids of the source, and the returned
        // locator says where the object is found in the target from now on.
        auto spliced = d->splice(*source, index, locator, *target);
        ASSERT_TRUE(spliced) << spliced.error().what();
        moved[index] = *spliced;
    }
    // Object 2 at entry 1 is one object apart, object 4 at entry 2 is two apart, so the deltas are
    // 16384 and 32768.
    EXPECT_NE(moved[2].fileDelta, moved[4].fileDelta);
    WeakObjects::Delta delta{source->id(), source->parentId()};
    // The transfer is only pending until it is committed. Counting it earlier would treat the
    // source's file as taken over while the target could still fail.
    EXPECT_FALSE(d->weakObjects().isTransferred(delta, 2));
    d->weakObjects().commitTransfers();
    EXPECT_TRUE(d->weakObjects().isTransferred(delta, 2));
    EXPECT_TRUE(d->weakObjects().isTransferred(delta, 4));
    EXPECT_FALSE(d->weakObjects().isTransferred(delta, 3));
    ASSERT_TRUE(d->closeIO(*target));

    // The target has no object files of its own; its entries name the source's.
    for (std::int64_t index : {2, 4}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(std::filesystem::exists(d->paths().object(index, target->id(), target->parentId())));
        // Asks for blocks 1 and 2 only. The locator from splice leads to the target's entry, and
        // the ids in that entry lead to the source's file. The closed target needs no
        // reopenForRead here.
        auto object = d->read(*target, index, moved[index], 0b0110);
        ASSERT_TRUE(object) << object.error().what();
        EXPECT_TRUE(object->blocks[0].data.empty());
        EXPECT_EQ(object->blocks[1].data, test::pattern(100, static_cast<std::size_t>(index * 64 + 1)));
        EXPECT_EQ(object->blocks[2].data, test::pattern(100, static_cast<std::size_t>(index * 64 + 2)));
        auto meta = d->readMeta(*target, index, moved[index]);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->blocks[3].storedSize, 100);
        EXPECT_TRUE(meta->blocks[3].data.empty());
    }
}

// Unlike object files, blocks in a stream cannot be shared by naming the source, so splice copies
// the bytes and writes an entry with the new offset.
TEST_F(WritePath, SplicedBlocksAreCopiedIntoTheTargetStream) {
    auto d = provisioned(Presets::None);
    auto source = writable(*d, kBlock);
    std::vector<std::int32_t> states = {1, 2, 1, 3};
    for (std::size_t i = 0; i < states.size(); ++i) {
        auto object = std::make_unique<Object>(*source, static_cast<std::int64_t>(i));
        object->blocks[0].type = states[i];
        // Lengths of 1000 and 1002 differ, so a block read with the other one's offset or size
        // would be noticed.
        if (states[i] == 1) object->blocks[0].data = test::pattern(1000 + i, i);
        object->blocks[0].hash = "hash" + std::to_string(i);
        ASSERT_TRUE(d->write(source, std::move(object)));
    }
    ASSERT_TRUE(d->finishWrites(*source));
    auto target = writable(*d, kBlock);
    // Puts 13 bytes at the front of the target, so the copied blocks cannot keep the offsets they
    // had in the source.
    auto first = std::make_unique<Object>(*target, 9);
    first->blocks[0].type = 1;
    first->blocks[0].data = "already there";
    ASSERT_TRUE(d->write(target, std::move(first)));

    std::map<std::int64_t, Image::ExtentLocator> moved;
    // Out of order on purpose: object 2 lands at offset 13 and object 0 at 1015, the reverse of
    // the source. Objects 1 and 3 have no data and only get entries.
    for (std::int64_t index : {2, 1, 0, 3}) {
        auto spliced = d->splice(*source, index, source->findObject(index * kBlock), *target);
        ASSERT_TRUE(spliced) << spliced.error().what();
        moved[index] = *spliced;
    }
    ASSERT_TRUE(d->finishWrites(*target));
    // 13 + 1002 + 1000 = 2015 bytes, with nothing for the two blocks that hold no data.
    EXPECT_EQ(std::filesystem::file_size(d->paths().data(target->id(), target->parentId(), 0)), 13u + 1002 + 1000);
    for (std::int64_t index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        auto object = d->read(*target, index, moved[index], 0);  // the mask plays no part here
        ASSERT_TRUE(object) << object.error().what();
        auto const& block = object->blocks[0];
        EXPECT_EQ(block.type, states[index]);
        if (states[index] == 1) {
            EXPECT_EQ(block.data, test::pattern(1000 + index, index));
            EXPECT_EQ(block.hash, "hash" + std::to_string(index));
        }
        auto meta = d->readMeta(*target, index, moved[index]);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->blocks[0].type, states[index]);
        // Metadata reports the stored length without loading the data, and 0 for states without
        // any.
        EXPECT_EQ(meta->blocks[0].storedSize, states[index] == 1 ? 1000 + index : 0);
        EXPECT_TRUE(meta->blocks[0].data.empty());
    }
    // Object 9 was written normally and is found through the target's own extents. The splices
    // after it must not have disturbed it.
    auto still = d->read(*target, 9, target->findObject(9 * kBlock), 1);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->blocks[0].data, "already there");
}

TEST_F(WritePath, SpliceBlocksCopiesThroughMemoryWhereTheKernelCannot) {
    // The copy is run on a file system that calls itself local and on one that does not, and the
    // result has to be the same.
    for (bool local : {true, false}) {
        // 1 MiB and one byte more: a copy made in pieces of a power of two up to 1 MiB has a last
        // piece of a single byte in the second case.
        for (std::int64_t length : {1048576, 1048577}) {
            SCOPED_TRACE(testing::Message() << "local " << local << " length " << length);
            test::TempDir root;
            test::Faulty faulty;
            faulty.impl->local = local;
            StoragePaths paths(root.path());
            UUID image = UUID::random();
            UUID parent = UUID::random();
            UUID other = UUID::random();
            std::filesystem::create_directories(paths.imageParentDep(image, parent));
            std::filesystem::create_directories(paths.imageParentDep(other, parent));
            // With files of 700000 bytes, source and target both run into a second file, so the
            // copy has to cross a boundary on each side.
            DataIOStream from(faulty.fs, paths, image, parent, 700000, DataIO::Type::Write);
            // Twenty extra bytes leave ten before and ten after the copied range, so a copy that
            // starts or ends at the wrong place shows.
            std::string bytes = test::pattern(static_cast<std::size_t>(length) + 20, 3);
            ASSERT_TRUE(from.write(0, std::span<char const>(bytes.data(), bytes.size())));
            ASSERT_TRUE(from.sync());
            DataIOStream to(faulty.fs, paths, other, parent, 700000, DataIO::Type::Write);
            ASSERT_TRUE(to.write(0, std::span<char const>("head", 4)));
            // The offsets 10 and 4 keep the file boundaries apart: the source changes file after
            // 699990 copied bytes, the target after 699996. A piece therefore has to stop at
            // whichever boundary comes first.
            ASSERT_TRUE(spliceBlocks(from, 10, to, 4, length));
            ASSERT_TRUE(to.close());
            // The target's bytes lie in files 0 and 1; joined in that order they form the whole
            // stream, including the four bytes written before the copy.
            std::string copied = test::readAll(paths.data(other, parent, 0)) + test::readAll(paths.data(other, parent, 1));
            EXPECT_EQ(copied, "head" + bytes.substr(10, static_cast<std::size_t>(length)));
        }
    }
}

}  // namespace
}  // namespace zorv::storage
