/*
 * Saves extent maps through the version 1 and version 2 storage drivers, loads them back and
 * checks that altered or inconsistent maps are refused. `sample` supplies both the map to save and
 * the one to compare with. In the round trip, provisioning comes first because it returns the
 * utilities that generate the keys, and the image needs its suite and extents before
 * `saveExtents`. The second test bypasses saving and writes a malformed map straight to the path
 * the driver reads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/crypto/ciphersuite.h"
#include "common/crypto/storageencryption.h"
#include "storage/engine/cipherutils.h"
#include "storage/helpers.h"
#include "storage/repository/filedriver_v1.h"
#include "storage/repository/filedriver_v2.h"
#include "storagebackend_v2.pb.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using encryption::AtRestCredentials;
using test::TempDir;
namespace enc = proto::storageencryption;

// The second extent starts at 131072, beyond the end of the first at 65536, so the map has a gap,
// while its file delta of 65536 leaves none. With any key given, both extents refer to index 0;
// with none, the index stays unset.
ImageExtents sample(std::vector<crypt::SymmetricKey> keys) {
    ImageExtents extents;
    extents.keys = std::move(keys);
    std::optional<std::uint32_t> key;
    if (!extents.keys.empty()) key = 0;
    extents.extents = {{0, 65536, {0, key}}, {131072, 196608, {65536, key}}};
    return extents;
}

// Extent maps of formats 1 and 2 saved from an image and loaded back, enciphered and not.
TEST(ExtentMaps, RoundTripInVersionsOneAndTwo) {
    auto fs = vfs::local::filesystem();
    struct Case {
        int version;
        enc::CipherSuite suite;
    };
    for (auto const& c : {Case{1, enc::XX_HASH_V1}, Case{2, enc::XX_HASH_V1}, Case{2, enc::AES_256_GCM_V1}}) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " suite " << c.suite);
        TempDir dir;
        AtRestCredentials creds;
        // Only the enciphered case sets a password; the others provision with default credentials.
        if (c.suite == enc::AES_256_GCM_V1) creds.password = secure_string("pw");
        std::shared_ptr<encryption::CipherUtils> utils;
        std::unique_ptr<FileStorageDriverBase> driver;
        // The version chosen here must match the static casts further down, which check nothing at
        // run time.
        if (c.version == 1) {
            driver = std::make_unique<v1::FileStorageDriver>(fs, dir.path());
        } else {
            driver = std::make_unique<v2::FileStorageDriver>(fs, dir.path());
        }
        auto provisioned = driver->provision(creds, c.suite, Presets::None);
        ASSERT_TRUE(provisioned) << provisioned.error();
        utils = *provisioned;

        auto info = ImageInfo::makeWritable(UUID::random(), 1, UUID::random(), UUID::random(), 1 << 20, 65536);
        auto metaKey = utils->generateMetaKey();
        auto dataKey = utils->generateDataKey();
        ASSERT_TRUE(metaKey && dataKey);
        // The keys are set before the image is built from `info`, and the same `info` is passed to
        // `extents` when loading, so saving and loading work from the same keys.
        info.metaKey = *metaKey;
        info.imageKey = *dataKey;
        Image image(info);
        auto suite = encryption::CipherSuite::createCipherSuite(c.suite, 65536);
        image.setCipherSuite(suite);
        // The version 1 case saves a map without keys, so its loaded extents must have no key
        // index. Both version 2 cases carry the data key, whatever their suite.
        bool withKeys = c.version == 2;
        image.setExtentsFromStorage(sample(withKeys ? std::vector{*dataKey} : std::vector<crypt::SymmetricKey>{}));
        std::filesystem::create_directories(driver->deltaExtentsPath(image).parent_path());

        auto hash = driver->saveExtents(image);
        auto loaded = c.version == 1 ? static_cast<v1::FileStorageDriver&>(*driver).extents(suite, info)
                                     : static_cast<v2::FileStorageDriver&>(*driver).extents(suite, info);
        ASSERT_TRUE(hash) << hash.error();
        // Saving yields a hash only under the AES suite; for the other suite an empty string is
        // the expected success.
        EXPECT_EQ(hash->empty(), c.suite != enc::AES_256_GCM_V1);
        ASSERT_TRUE(loaded) << loaded.error();
        // Keys do not change offsets, lengths or deltas, so a sample without keys serves for all
        // cases, and the key index is checked on its own.
        auto expected = sample({});
        ASSERT_EQ(loaded->extents.size(), expected.extents.size());
        for (std::size_t i = 0; i < expected.extents.size(); ++i) {
            EXPECT_EQ(loaded->extents[i].offset, expected.extents[i].offset);
            EXPECT_EQ(loaded->extents[i].length, expected.extents[i].length);
            EXPECT_EQ(loaded->extents[i].locator.fileDelta, expected.extents[i].locator.fileDelta);
            EXPECT_EQ(loaded->extents[i].locator.keyIndex.has_value(), withKeys);
        }
        if (withKeys) {
            // Format 2 keeps the clear key, handed back as both forms.
            ASSERT_EQ(loaded->keys.size(), 1u);
            EXPECT_TRUE(loaded->keys[0].key == dataKey->key);
            EXPECT_EQ(loaded->keys[0].wrapped, std::string(dataKey->key.begin(), dataKey->key.end()));
        }
        if (c.suite == enc::AES_256_GCM_V1) {
            std::string raw = test::readAll(driver->deltaExtentsPath(image));
            std::string clear(dataKey->key.begin(), dataKey->key.end());
            // The data key is stored inside the map, so finding its bytes in the file would mean
            // that the map was written in the clear.
            EXPECT_EQ(raw.find(clear), std::string::npos);
            // A map that no longer matches its recorded hash is refused.
            raw.back() ^= 1;
            // One bit of the last byte differs and the length is the same, so a check of the size
            // alone would accept this file.
            test::writeAll(driver->deltaExtentsPath(image), raw);
            EXPECT_FALSE(static_cast<v2::FileStorageDriver&>(*driver).extents(suite, info));
        }
    }
}

TEST(ExtentMaps, UnequalArraysAreCorruption) {
    auto fs = vfs::local::filesystem();
    TempDir dir;
    v2::FileStorageDriver driver(fs, dir.path());
    ASSERT_TRUE(driver.provision({}, enc::XX_HASH_V1, Presets::None));
    auto info = ImageInfo::makeWritable(UUID::random(), 1, UUID::random(), UUID::random(), 1 << 20, 65536);
    StoragePaths paths(dir.path());
    std::filesystem::create_directories(paths.extents(info.id, info.parentId).parent_path());
    // Two offsets stand against one length, one delta and one key index. The arrays are matched by
    // position, so the second offset has no partners.
    proto::storagebackend::v2::ExtentMap map;
    map.add_offsets(0);
    map.add_offsets(65536);
    map.add_lengths(65536);
    map.add_file_deltas(0);
    map.add_key_indexes(0);
    test::writeAll(paths.extents(info.id, info.parentId), map.SerializeAsString());
    // An empty dependency record is put beside the map, so that its absence cannot be what makes
    // the load fail.
    test::writeAll(paths.imageDepMeta(info.id, info.parentId), proto::storagebackend::v2::ImageDep().SerializeAsString());
    auto loaded = driver.extents(encryption::CipherSuite::createCipherSuite(enc::XX_HASH_V1, 65536), info);
    ASSERT_FALSE(loaded);
    // The exact code separates a detected mismatch from other failures, such as a file that was
    // not found.
    EXPECT_EQ(loaded.error().code(), proto::make_error_code(proto::errc::DATA_CORRUPTION));
}

}  // namespace
}  // namespace zorv::storage
