/*
 * Saves recovery point records under four cipher suites and loads them back, with and without
 * attributes. Each record is also parsed straight from disk, which shows when the inner data and
 * its hash are stored. Only AES_256_GCM_V1 enciphers here, and the other suites serve as the
 * contrast.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/crypto/storageencryption.h"
#include "os/crypto/crypto.h"
#include "storage/engine/cipherutils.h"
#include "storage/helpers.h"
#include "storage/repository/pointrecord.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using test::TempDir;

// Sets a random master metadata key of 32 bytes for every suite, so the suite is the only thing
// that differs between the runs.
std::shared_ptr<encryption::CipherUtils> makeCipherUtils(proto::storageencryption::CipherSuite suite) {
    auto utils = std::make_shared<encryption::CipherUtils>(suite);
    utils->setMasterMetaKey(*crypt::generateRandomBytes(32));
    return utils;
}

TEST(PointRecord, AttributesRoundTripUnderEverySuite) {
    using S = proto::storageencryption::CipherSuite;
    for (S suite : {proto::storageencryption::NULL_CIPHER, proto::storageencryption::XX_HASH_V1,
                    proto::storageencryption::AES_256_GMAC_V1, proto::storageencryption::AES_256_GCM_V1}) {
        SCOPED_TRACE(suite);
        TempDir dir;
        auto fs = vfs::local::filesystem();
        StoragePaths paths(dir.path());
        auto utils = makeCipherUtils(suite);
        // One key serves both points of a suite. Generating it must succeed even for the suites
        // that do not encipher.
        auto key = utils->generateMetaKey();
        ASSERT_TRUE(key);
        for (bool withAttributes : {false, true}) {
            RecoveryPointInfo info;
            info.id = UUID::random();
            info.endpointId = UUID::random();
            info.metaKey = key->key;
            info.wrappedMetaKey = key->wrapped;
            // The explicit length keeps the zero byte in the middle, so the round trip also proves
            // that values are not cut at a zero.
            if (withAttributes) (*info.attributes.mutable_attributes())["k"] = std::string("v\0v", 3);
            std::filesystem::create_directories(paths.point(info.id));
            ASSERT_TRUE(pointrecord::save(fs, paths, *utils, info));

            proto::storagebackend::v2::RecoveryPoint stored;
            ASSERT_TRUE(stored.ParseFromString(test::readAll(paths.pointMeta(info.id))));
            bool enciphers = suite == proto::storageencryption::AES_256_GCM_V1;
            // The hash needs both conditions: an enciphering suite and attributes to encipher. A
            // point without attributes stores neither a hash nor inner data, whatever the suite.
            EXPECT_EQ(stored.cipher().inner_hash().empty(), !(enciphers && withAttributes));
            EXPECT_EQ(stored.inner_data().empty(), !withAttributes);

            auto loaded = pointrecord::load(fs, paths, *utils, info.id);
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->attributes.attributes_size(), withAttributes ? 1 : 0);
            if (withAttributes) {
                EXPECT_EQ(loaded->attributes.attributes().at("k"), std::string("v\0v", 3));
            }
            EXPECT_EQ(loaded->endpointId, info.endpointId);
            // The metadata key comes back only under the enciphering suite, and there even for a
            // point without attributes.
            EXPECT_EQ(loaded->metaKey.empty(), !enciphers);

            if (enciphers && withAttributes) {
                // A changed byte of the enciphered inner record is refused.
                stored.mutable_inner_data()->back() ^= 1;
                // The outer record is serialized again after the change, so it still parses and
                // the refusal has to come from the inner data.
                test::writeAll(paths.pointMeta(info.id), stored.SerializeAsString());
                EXPECT_FALSE(pointrecord::load(fs, paths, *utils, info.id));
            }
        }
    }
}

}  // namespace
}  // namespace zorv::storage
