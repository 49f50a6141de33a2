// Inner encryption of image and recovery point records, with every cipher suite.
#include <gtest/gtest.h>

#include "common/crypto/ciphersuite.h"
#include "os/errors/error.h"
#include "storage/driver/innerrecords.h"
#include "storageencryption.pb.h"

namespace zorv::storage {
namespace {

namespace pb = proto::storagebackend::v2;
namespace se = proto::storageencryption;
using encryption::CipherUtils;

// 32 bytes, the key length of AES-256. Different fill characters give different keys.
secure_string key(char fill) { return secure_string(32, fill); }

// The clear bytes an inner record has before it is enciphered, without any padding.
std::string attributesBytes(std::string const& name) {
    pb::Image::InnerData inner;
    (*inner.mutable_attributes()->mutable_attributes())["name"] = name;
    return inner.SerializeAsString();
}

// Clear data is filled with zero bytes up to the next multiple of 16 before it is enciphered: 2
// bytes become 16, 16 stay 16, and 17 become 32.
TEST(InnerRecords, GcmPadsToWholeUnitsAndRoundTrips) {
    CipherUtils utils(se::AES_256_GCM_V1);
    ASSERT_EQ(utils.cipherSuite()->hashSize(), 16);
    struct Case {
        std::size_t clear;
        std::size_t padded;
    };
    for (auto c : {Case{2, 16}, Case{16, 16}, Case{17, 32}}) {
        std::string clear(c.clear, '\x07');
        pb::Image record;
        record.set_inner_data(clear);
        ASSERT_TRUE(utils.encryptInner(record, key('k')));
        // Only the first clear.size() bytes are compared; the padded record may be longer, and the
        // length alone would then make the strings differ.
        EXPECT_NE(record.inner_data().substr(0, clear.size()), clear) << c.clear;
        EXPECT_FALSE(record.cipher().inner_hash().empty());

        // The suite's own decryption shows what was enciphered: the padded clear bytes.
        auto const* data = reinterpret_cast<gsl::byte const*>(record.inner_data().data());
        auto plain = utils.cipherSuite()->decrypt(key('k'), {data, record.inner_data().size()},
                                                  record.cipher().inner_hash());
        ASSERT_TRUE(plain) << c.clear;
        EXPECT_EQ(*plain, clear + std::string(c.padded - c.clear, '\0')) << c.clear;

        ASSERT_TRUE(utils.decryptInner(record, key('k')));
        // The padding is not removed on the way back. Whoever parses the result must accept
        // trailing zero bytes, as innerRecord does.
        EXPECT_EQ(record.inner_data(), *plain) << c.clear;
    }
}

TEST(InnerRecords, TwoEncryptionsOfOneRecordDiffer) {
    // A fresh nonce per call: the same key enciphers many records.
    CipherUtils utils(se::AES_256_GCM_V1);
    pb::RecoveryPoint a, b;
    a.set_inner_data(attributesBytes("x"));
    b.set_inner_data(attributesBytes("x"));
    ASSERT_TRUE(utils.encryptInner(a, key('k')));
    ASSERT_TRUE(utils.encryptInner(b, key('k')));
    EXPECT_NE(a.inner_data(), b.inner_data());
}

TEST(InnerRecords, AttributesSurviveARecordRoundTrip) {
    CipherUtils utils(se::AES_256_GCM_V1);
    pb::RecoveryPoint record;
    record.set_inner_data(attributesBytes("disk0"));
    ASSERT_TRUE(utils.encryptInner(record, key('k')));

    pb::RecoveryPoint stored;
    // Passing through the serialized form shows that everything decryption needs besides the key,
    // the hash included, travels inside the record.
    ASSERT_TRUE(stored.ParseFromString(record.SerializeAsString()));
    ASSERT_TRUE(utils.decryptInner(stored, key('k')));
    auto inner = innerRecord(stored);
    ASSERT_TRUE(inner) << inner.error().what();
    EXPECT_EQ(inner->attributes().attributes().at("name"), "disk0");
}

// With nothing to encipher, no padding is added and no cipher submessage appears. Parsing the
// empty data then gives a default inner record and not an error.
TEST(InnerRecords, EmptyInnerDataStaysEmptyWithoutHash) {
    CipherUtils utils(se::AES_256_GCM_V1);
    pb::Image record;
    ASSERT_TRUE(utils.encryptInner(record, key('k')));
    EXPECT_TRUE(record.inner_data().empty());
    EXPECT_FALSE(record.has_cipher());
    auto inner = innerRecord(record);
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->has_attributes());
}

// The hash and GMAC suites can detect changes but do not hide data, so they behave like the null
// suite here. Comparing the whole serialized record would also reveal an added hash or an empty
// cipher submessage.
TEST(InnerRecords, SuitesThatDoNotEncipherLeaveRecordsAlone) {
    for (auto suite : {se::NULL_CIPHER, se::XX_HASH_V1, se::AES_256_GMAC_V1}) {
        CipherUtils utils(suite);
        pb::Image record;
        record.set_inner_data(attributesBytes("plain"));
        std::string before = record.SerializeAsString();
        // No key at all: the key is not consulted.
        ASSERT_TRUE(utils.encryptInner(record, {})) << suite;
        EXPECT_EQ(record.SerializeAsString(), before) << suite;
        ASSERT_TRUE(utils.decryptInner(record, {})) << suite;
        EXPECT_EQ(record.SerializeAsString(), before) << suite;
    }
}

// A wrong key, a changed byte and an absent hash each fail authentication, and the caller keeps
// the enciphered bytes instead of half-deciphered ones.
TEST(InnerRecords, DecryptionFailuresLeaveTheRecordUnchanged) {
    CipherUtils utils(se::AES_256_GCM_V1);
    pb::Image record;
    record.set_inner_data(attributesBytes("secret"));
    ASSERT_TRUE(utils.encryptInner(record, key('k')));
    std::string stored = record.inner_data();

    EXPECT_FALSE(utils.decryptInner(record, key('o')));  // another key
    EXPECT_EQ(record.inner_data(), stored);

    // A copy, so that the next case starts again from the intact record.
    pb::Image tampered = record;
    tampered.mutable_inner_data()->at(0) ^= 1;
    EXPECT_FALSE(utils.decryptInner(tampered, key('k')));

    pb::Image hashless = record;
    hashless.clear_cipher();
    EXPECT_FALSE(utils.decryptInner(hashless, key('k')));
    EXPECT_EQ(hashless.inner_data(), stored);
    // The cipher submessage was cleared above and is present again after the failed call. What
    // stays unchanged is therefore the inner data, not the presence of every field.
    EXPECT_TRUE(hashless.has_cipher());
}

// The first input announces 5 bytes and holds 1. The second is a complete record followed by a
// byte that is not zero and so does not pass as padding.
TEST(InnerRecords, DamagedInnerRecordIsDataCorruption) {
    for (std::string bytes : {std::string("\x0a\x05\x01", 3), attributesBytes("a") + "\x01"}) {
        pb::Image record;
        record.set_inner_data(bytes);
        auto inner = innerRecord(record);
        ASSERT_FALSE(inner);
        EXPECT_EQ(inner.error().code(), proto::make_error_code(proto::errc::DATA_CORRUPTION));
    }
}

}  // namespace
}  // namespace zorv::storage
