// Format-3 image records, delta records and extent maps on real temporary roots, and the
// choice among an image's candidate parents.
#include <gtest/gtest.h>

#include "../helpers.h"
#include "common/crypto/ciphersuite.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {
namespace {

namespace pb = proto::storagebackend;
using proto::storageencryption::CipherSuite;

constexpr auto kGcm = proto::storageencryption::AES_256_GCM_V1;
constexpr auto kNull = proto::storageencryption::NULL_CIPHER;

int code(Error const& error) { return error.code().value(); }

// Used for the suites that encipher; open() hands over empty credentials instead when the suite is
// kNull.
encryption::AtRestCredentials password() {
    encryption::AtRestCredentials credentials;
    credentials.password = secure_string("pw");
    return credentials;
}

// Tests that need an odd or damaged record first let the driver save a valid one, then change it
// with readRecord and writeRecord and load it again through the driver, so that one field at a
// time differs from what the driver itself writes.
class ImageMeta : public ::testing::Test {
protected:
    // A new repository on a root of its own.
    v3::FileStorageDriver& open(CipherSuite suite) {
        // Earlier roots stay in the list, so a test that opens one repository per suite never
        // pulls a directory from under the driver being replaced.
        dirs.push_back(std::make_unique<test::TempDir>());
        driver = std::make_unique<v3::FileStorageDriver>(vfs::local::filesystem(), dirs.back()->path());
        // An expectation only, so a failed provision is reported but the driver is still returned.
        EXPECT_TRUE(driver->provision(suite == kNull ? encryption::AtRestCredentials{} : password(), suite,
                                      Presets::None));
        // The reference is good until the next open(), which destroys this driver.
        return *driver;
    }
    StoragePaths const& paths() { return driver->paths(); }

    // A writable image of 1 MiB on the null parent, generation 3. The keys come from the current
    // driver, so open() has to run first.
    ImageInfo newInfo(std::int32_t block = 4096, std::int64_t object = 4096) {
        auto info = ImageInfo::makeWritable(UUID::random(), 3, UUID::null, UUID::random(), 1 << 20, block);
        info.objectSize = object;
        // A failed key generation throws here through value() and ends the test.
        info.imageKey = driver->cipherUtils()->generateDataKey().value();
        info.metaKey = driver->cipherUtils()->generateMetaKey().value();
        info.compression = proto::storageencoding::COMPRESS_ZSTD;
        (*info.attributes.mutable_attributes())["name"] = "disk0";
        // Made up front because the tests write the record straight away, either through saveImage
        // or through writeRecord.
        std::filesystem::create_directories(paths().imageMeta(info.id).parent_path());
        return info;
    }

    // Reads the stored message without the driver, so inner_data is seen as it lies on disk, still
    // enciphered under kGcm. A failed load is reported and an empty message returned.
    pb::v2::Image readRecord(UUID const& id) {
        pb::v2::Image record;
        EXPECT_TRUE(loadProtoFromFile(record, vfs::local::filesystem(), paths().imageMeta(id)));
        return record;
    }
    // Goes round the driver, so sizes and keys reach the disk that saveImage would not have
    // produced from the info. A failed assertion leaves only this helper; the calling test runs
    // on.
    void writeRecord(UUID const& id, pb::v2::Image const& record) {
        ASSERT_TRUE(saveProtoToFile(record, vfs::local::filesystem(), paths().imageMeta(id), -1, nullptr, {}));
    }
    // A committed delta record of the image on the parent.
    void writeDep(UUID const& id, UUID const& parent) {
        // The message has no fields set: for the choice of a parent it is enough that the record
        // exists.
        auto path = paths().imageDepMeta(id, parent);
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(saveProtoToFile(pb::v2::ImageDep{}, vfs::local::filesystem(), path, -1, nullptr, {}));
    }

    // Declared before the driver and therefore destroyed after it, so the driver's destructor
    // still finds its root.
    std::vector<std::unique_ptr<test::TempDir>> dirs;
    std::unique_ptr<v3::FileStorageDriver> driver;
};

// The same image goes through a clear and an enciphering repository. Loaded values must match in
// both; only the stored form of the inner record may differ.
TEST_F(ImageMeta, ImageRecordRoundTripsUnderEverySuite) {
    for (auto suite : {kNull, kGcm}) {
        SCOPED_TRACE(suite);
        auto& d = open(suite);
        // Objects of four blocks, so that object size and block size cannot be mistaken for each
        // other.
        auto info = newInfo(4096, 16384);
        ASSERT_TRUE(d.saveImage(info));
        auto child = UUID::random();
        // The references are passed in: parent candidates first, then children. The random child
        // is written nowhere, so finding it in the loaded image shows that children come from this
        // argument and not from the record.
        auto loaded = d.image(info.id, {{UUID::null}, {child}, {}, false});
        ASSERT_TRUE(loaded) << loaded.error().what();
        EXPECT_EQ(loaded->generation, 3);
        EXPECT_EQ(loaded->volumeId, info.volumeId);
        EXPECT_EQ(loaded->size, 1 << 20);
        EXPECT_EQ(loaded->blockSize, 4096);
        EXPECT_EQ(loaded->objectSize, 16384);
        EXPECT_EQ(loaded->compression, proto::storageencoding::COMPRESS_ZSTD);
        // The info was made with makeWritable, but a stored record that is not foreign loads as
        // Finished.
        EXPECT_EQ(loaded->state, ImageState::Finished);
        EXPECT_EQ(loaded->parentId, UUID::null);
        EXPECT_EQ(loaded->children, std::set<UUID>{child});
        EXPECT_EQ(loaded->imageKey.key, info.imageKey.key);
        EXPECT_EQ(loaded->imageKey.wrapped, info.imageKey.wrapped);
        EXPECT_EQ(loaded->metaKey.key, info.metaKey.key);
        // With a single attribute the map has only one serialized order, so comparing bytes is
        // sound.
        EXPECT_EQ(loaded->attributes.SerializeAsString(), info.attributes.SerializeAsString());

        // Only the inner record is enciphered, and only when the suite enciphers.
        auto record = readRecord(info.id);
        pb::v2::Image::InnerData inner;
        *inner.mutable_attributes() = info.attributes;
        // Both checks compare two conditions: under kNull the stored bytes equal the clear
        // serialization and there is no hash; under kGcm the bytes differ and a hash is present.
        EXPECT_EQ(record.inner_data() == inner.SerializeAsString(), suite == kNull);
        EXPECT_EQ(record.cipher().inner_hash().empty(), suite == kNull);
        EXPECT_EQ(UUID(record.id()), info.id);
    }
}

// A non-foreign record needs a block size and an object size that is a multiple of it. An object
// size of 16384 is four blocks of 4096; 6144 leaves a remainder of 2048 and is refused; 0/0 is
// refused too, since falling back to the block size still gives 0.
TEST_F(ImageMeta, ObjectSizeAndBlockAlignment) {
    auto& d = open(kNull);
    struct Case {
        std::int32_t block;
        std::int32_t object;
        bool foreign;
        std::int64_t loadedObject;  // 0: refused
    } cases[] = {
        {4096, 0, false, 4096},      // 0 stands for the block size
        {4096, 16384, false, 16384},
        {0, 0, false, 0},
        {4096, 6144, false, 0},
        {0, 12345, true, 12345},     // foreign images are not checked
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.block << "/" << c.object << (c.foreign ? " foreign" : ""));
        auto info = newInfo();
        ASSERT_TRUE(d.saveImage(info));
        auto record = readRecord(info.id);
        record.set_block_size(c.block);
        record.set_object_size(c.object);
        // Touching the mutable submessage is enough to make it present, and presence alone marks
        // the image as foreign.
        if (c.foreign) record.mutable_foreign_volume();
        writeRecord(info.id, record);
        auto loaded = d.image(info.id, {{UUID::null}, {}, {}, false});
        if (c.loadedObject == 0) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(code(loaded.error()), proto::errc::INVALID_BLOCK_ALIGNMENT);
            EXPECT_STREQ(loaded.error().what(), "Object size must be multiple of block size");
            // The error carries the size as stored, so the 0/0 case reports 0.
            EXPECT_EQ(loaded.error().details().at("object_size"), std::to_string(c.object));
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().what();
        EXPECT_EQ(loaded->objectSize, c.loadedObject);
        EXPECT_EQ(loaded->state, c.foreign ? ImageState::Foreign : ImageState::Finished);
        // The null parent was offered as a candidate in every case, but a foreign image takes no
        // delta ids from the candidates.
        EXPECT_EQ(loaded->deltaIds.empty(), c.foreign);
        if (c.object == 0) {
            // Loading replaced the 0 by the block size, and saving the loaded info writes the
            // resolved 4096 back.
            ASSERT_TRUE(d.saveImage(*loaded));
            EXPECT_EQ(readRecord(info.id).object_size(), 4096);
        }
    }
    // No record was ever written for this id.
    EXPECT_EQ(code(d.image(UUID::random(), {{UUID::null}, {}, {}, false}).error()), proto::errc::IMAGE_NOT_FOUND);
}

// The metadata key guards the inner record, so losing it fails the load. The data key is not
// needed to read the record, and an image whose data key cannot be unwrapped still loads, with
// that key left empty.
TEST_F(ImageMeta, KeysAndInnerRecordOnLoad) {
    auto& d = open(kGcm);
    // Index 14 exists because the enciphered inner data is padded to at least 16 bytes. The false
    // hash has 16 bytes, the suite's hash size, so it is its value and not its length that is
    // wrong.
    struct Case {
        char const* what;
        std::function<void(pb::v2::Image&)> damage;
        bool loads;
    } cases[] = {
        {"data key that does not unwrap", [](pb::v2::Image& r) { r.mutable_cipher()->set_image_key("junk"); }, true},
        {"metadata key that does not unwrap", [](pb::v2::Image& r) { r.mutable_cipher()->set_meta_key("junk"); },
         false},
        {"flipped inner byte", [](pb::v2::Image& r) { (*r.mutable_inner_data())[14] ^= 1; }, false},
        {"inner hash of another record", [](pb::v2::Image& r) { r.mutable_cipher()->set_inner_hash(std::string(16, 'h')); },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = newInfo();
        ASSERT_TRUE(d.saveImage(info));
        auto record = readRecord(info.id);
        c.damage(record);
        writeRecord(info.id, record);
        auto loaded = d.image(info.id, {{UUID::null}, {}, {}, false});
        ASSERT_EQ(bool(loaded), c.loads);
        if (c.loads) {
            // The empty key is the only trace of the failed unwrapping in the loaded info; the
            // attributes are still deciphered.
            EXPECT_TRUE(loaded->imageKey.key.empty());
            EXPECT_EQ(loaded->attributes.attributes().at("name"), "disk0");
        }
    }
}

// Zero bytes after the message count as padding, anything that does not parse is corruption. The
// clear repository lets the test store chosen bytes directly, because no hash has to match them.
TEST_F(ImageMeta, InnerRecordIsParsedStrictlyBeyondItsPadding) {
    auto& d = open(kNull);
    pb::v2::Image::InnerData inner;
    (*inner.mutable_attributes()->mutable_attributes())["name"] = "disk1";
    // The third case cuts the message after 8 bytes, fewer than its length prefix promises. The
    // fourth announces a field of 0x7f, that is 127, bytes and supplies 3.
    struct Case {
        std::string innerData;
        bool cipherSet;
        bool loads;
    } cases[] = {
        {inner.SerializeAsString() + std::string(5, '\0'), true, true},
        {inner.SerializeAsString(), false, true},  // no cipher: empty keys under a suite that does not encipher
        {inner.SerializeAsString().substr(0, 8), true, false},
        {std::string("\x0a\x7f", 2) + "abc", true, false},
    };
    for (auto const& c : cases) {
        auto info = newInfo();
        ASSERT_TRUE(d.saveImage(info));
        auto record = readRecord(info.id);
        record.set_inner_data(c.innerData);
        // Drops the wrapped keys together with the hash, which a suite that does not encipher can
        // do without.
        if (!c.cipherSet) record.clear_cipher();
        writeRecord(info.id, record);
        auto loaded = d.image(info.id, {{UUID::null}, {}, {}, false});
        ASSERT_EQ(bool(loaded), c.loads);
        if (!c.loads) {
            EXPECT_EQ(code(loaded.error()), proto::errc::DATA_CORRUPTION);
            continue;
        }
        EXPECT_EQ(loaded->attributes.attributes().at("name"), "disk1");
        if (!c.cipherSet) {
            EXPECT_TRUE(loaded->metaKey.wrapped.empty() && loaded->imageKey.wrapped.empty());
        }
    }
}

// Two candidates differ in generation, delta record and image record. A candidate counts only if
// the child has a delta record on it and its own image record loads, since the generation is read
// from there. With generations 7 and 5 the second wins, but if its delta record or image record is
// missing the choice falls back to 7.
TEST_F(ImageMeta, ParentIsTheLowestGenerationWithACommittedDelta) {
    auto& d = open(kNull);
    struct Case {
        char const* what;
        std::int64_t generations[2];
        bool dep[2];
        bool record[2];
        int chosen;  // index into the sorted candidates; -1: none valid
    } cases[] = {
        {"lower generation wins", {7, 5}, {true, true}, {true, true}, 1},
        {"equal generations keep the first", {4, 4}, {true, true}, {true, true}, 0},
        {"unfinished delta is skipped", {7, 5}, {true, false}, {true, true}, 0},
        {"unreadable image record is skipped", {7, 5}, {true, true}, {true, false}, 0},
        {"no valid candidate", {7, 5}, {false, true}, {true, false}, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto child = newInfo();
        std::vector<UUID> candidates{UUID::random(), UUID::random()};
        // Sorted so that index 0 and 1 match the order in which the std::set below is walked; the
        // tie between equal generations is decided by that order.
        std::sort(candidates.begin(), candidates.end());
        for (int i = 0; i < 2; ++i) {
            auto parent = newInfo();
            parent.id = candidates[i];
            parent.generation = c.generations[i];
            if (c.record[i]) {
                // newInfo made a directory for the id it drew, which has been replaced since.
                std::filesystem::create_directories(paths().imageMeta(parent.id).parent_path());
                ASSERT_TRUE(d.saveImage(parent));
            }
            if (c.dep[i]) writeDep(child.id, parent.id);
        }
        std::set<UUID> set(candidates.begin(), candidates.end());
        // Runs before the child is saved: resolving uses the child's delta records and the
        // parents' image records, not the child's own record.
        auto resolved = d.resolveParent(child.id, set);
        ASSERT_TRUE(d.saveImage(child));
        // Loading applies the same choice, so its result or error must agree with resolveParent.
        auto loaded = d.image(child.id, {set, {}, {}, false});
        if (c.chosen < 0) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(code(resolved.error()), proto::errc::IMAGE_HAS_NO_PARENT);
            EXPECT_EQ(code(loaded.error()), proto::errc::IMAGE_HAS_NO_PARENT);
            continue;
        }
        ASSERT_TRUE(resolved);
        EXPECT_EQ(*resolved, candidates[c.chosen]);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->parentId, candidates[c.chosen]);
        // The candidates that lost stay in deltaIds; choosing a parent does not narrow the set.
        EXPECT_EQ(loaded->deltaIds, set);
    }
    // One candidate, or the null parent among them, is taken without looking.
    auto lone = UUID::random();
    // Neither id has anything on disk, so a value returned from these shortcuts does not prove
    // that the parent exists or that its delta is complete.
    EXPECT_EQ(d.resolveParent(UUID::random(), {lone}).value(), lone);
    EXPECT_EQ(d.resolveParent(UUID::random(), {lone, UUID::null}).value(), UUID::null);
}

// Under kGcm the delta record is needed to read the map, under kNull the map is read on its own.
// The empty map is tried as well, with no keys and no extents.
TEST_F(ImageMeta, ExtentMapRoundTripsAndNeedsItsRecordOnlyWhenEnciphered) {
    for (auto suite : {kNull, kGcm}) {
        SCOPED_TRACE(suite);
        auto& d = open(suite);
        for (bool empty : {false, true}) {
            auto info = newInfo();
            if (empty) info.imageKey = {};
            Image image(info);
            image.setCipherSuite(d.cipherUtils()->cipherSuite());
            ImageExtents stored;
            if (!empty) {
                stored.keys = {info.imageKey, d.cipherUtils()->generateDataKey().value()};
                // Gaps are kept: the first extent ends at 8192, the second covers 16384 to 20480,
                // the third starts at 40960. Key index 1 points at the second entry of keys, and
                // the middle extent has none.
                stored.extents = {{0, 8192, {100, 0u}}, {16384, 4096, {200, std::nullopt}}, {40960, 4096, {300, 1u}}};
            }
            image.setExtentsFromStorage(stored);
            std::filesystem::create_directories(d.deltaExtentsPath(image).parent_path());
            // Besides the map this writes the delta record: the load below needs that record under
            // kGcm, and nothing else here creates it.
            auto hash = d.saveExtents(image);
            ASSERT_TRUE(hash) << hash.error().what();
            EXPECT_EQ(hash->empty(), suite == kNull);

            auto loaded = d.extents(d.cipherUtils()->cipherSuite(), info);
            ASSERT_TRUE(loaded) << loaded.error().what();
            ASSERT_EQ(loaded->extents.size(), stored.extents.size());
            ASSERT_EQ(loaded->keys.size(), stored.keys.size());
            for (std::size_t i = 0; i < stored.keys.size(); ++i) {
                EXPECT_EQ(loaded->keys[i].key, stored.keys[i].key);
                EXPECT_EQ(loaded->keys[i].wrapped, stored.keys[i].wrapped);
            }
            for (std::size_t i = 0; i < stored.extents.size(); ++i) {
                EXPECT_EQ(loaded->extents[i].offset, stored.extents[i].offset);
                EXPECT_EQ(loaded->extents[i].length, stored.extents[i].length);
                EXPECT_EQ(loaded->extents[i].locator.fileDelta, stored.extents[i].locator.fileDelta);
                // An extent without a key index is stored with index 0.
                EXPECT_EQ(loaded->extents[i].locator.keyIndex, stored.extents[i].locator.keyIndex.value_or(0));
            }
            if (empty) continue;

            // Only the record goes, the map itself stays in place.
            std::filesystem::remove(paths().imageDepMeta(info.id, info.parentId));
            auto withoutRecord = d.extents(d.cipherUtils()->cipherSuite(), info);
            EXPECT_EQ(bool(withoutRecord), suite == kNull);
            if (suite == kNull) continue;
            // The error names the absent record rather than the map.
            EXPECT_EQ(withoutRecord.error().details().at("path"), paths().imageDepMeta(info.id, info.parentId).native());
            // Saving again brings the record back, so the failure after the flipped byte is due to
            // the map's contents and not to the absent record.
            ASSERT_TRUE(d.saveExtents(image));
            auto contents = test::readAll(paths().extents(info.id, info.parentId));
            contents[20] ^= 1;
            test::writeAll(paths().extents(info.id, info.parentId), contents);
            EXPECT_FALSE(d.extents(d.cipherUtils()->cipherSuite(), info));
        }
    }
}

// The bytes are written in the clear, which works because a kNull repository needs neither hash
// nor delta record to load a map.
TEST_F(ImageMeta, StoredExtentMapsThatDoNotFit) {
    auto& d = open(kNull);
    auto key = d.cipherUtils()->generateDataKey().value();
    // One key, one offset, one file delta and one key index, with a chosen number of lengths. Only
    // one length fits: 0 and 2 make the parallel arrays disagree. With a single key, index 0 is
    // the last valid one, so index 1 points past the keys.
    auto map = [&](int lengths, std::uint32_t keyIndex) {
        pb::v2::ExtentMap m;
        m.add_data_encryption_keys(key.wrapped);
        m.add_offsets(0);
        m.add_file_deltas(0);
        m.add_key_indexes(keyIndex);
        for (int i = 0; i < lengths; ++i) m.add_lengths(4096);
        return m.SerializeAsString();
    };
    struct Case {
        char const* what;
        std::string bytes;
        int error;  // 0: loads
    } cases[] = {
        {"key index past the keys", map(1, 1), 0},
        {"arrays differ in length", map(0, 0), proto::errc::DATA_CORRUPTION},
        {"longer array", map(2, 0), proto::errc::DATA_CORRUPTION},
        {"not a map", std::string("\xff\xff\xff", 3), proto::errc::DATA_CORRUPTION},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = newInfo();
        auto path = paths().extents(info.id, info.parentId);
        std::filesystem::create_directories(path.parent_path());
        test::writeAll(path, c.bytes);
        auto loaded = d.extents(d.cipherUtils()->cipherSuite(), info);
        if (c.error) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(code(loaded.error()), c.error);
            EXPECT_EQ(loaded.error().details().at("path"), path.native());
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().what();
        ASSERT_EQ(loaded->extents.size(), 1u);
        // An index past the keys does not fail the map; the extent loads without a key index.
        EXPECT_FALSE(loaded->extents[0].locator.keyIndex);
        EXPECT_EQ(loaded->keys[0].key, key.key);
    }
    // newInfo makes a directory but no map, so opening the file fails before the null suite could
    // matter.
    auto missing = d.extents(nullptr, newInfo());
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().what(), "Failed to open metadata for read");
}

}  // namespace
}  // namespace zorv::storage
