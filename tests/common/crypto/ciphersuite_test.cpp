/*
 * Checks the cipher suites through their common interface, using a table that states for each one
 * whether it enciphers and how long its block hash is. The data goes down several paths: whole
 * extents, single blocks, buffers that carry their own nonce, and files. The AES suites are also
 * compared with OpenSSL called directly, so that a mistake made alike in both directions, which a
 * round trip would hide, still shows. In the suites that hash, the block index takes part in the
 * check, so writing and reading must name the same one.
 */
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <set>

#include "common/crypto/aes256v1ciphersuite.h"
#include "common/crypto/ciphersuite.h"
#include "common/crypto/storageencryption.h"
#include "crypto_test_util.h"
#include "os/command.h"
#include "os/crypto/crypto.h"
#include "storage.pb.h"
#include "storageencryption.pb.h"
#include "storagenode.pb.h"

namespace zorv::encryption {
namespace {

using proto::storageencryption::AES_256_GCM_V1;
using proto::storageencryption::AES_256_GMAC_V1;
using proto::storageencryption::NULL_CIPHER;
using proto::storageencryption::UNSPECIFIED;
using proto::storageencryption::XX_HASH_V1;
using test::Shape;
using Suite = proto::storageencryption::CipherSuite;

constexpr std::int64_t kBlock = 65536;

// The spans borrow the string's memory: suites work on the block in place, and the string must
// neither be resized nor go away while a span is in use.
gsl::span<gsl::byte> bytes(std::string& s) { return gsl::as_writable_bytes(gsl::make_span(s)); }
gsl::span<gsl::byte const> cbytes(std::string const& s) { return gsl::as_bytes(gsl::make_span(s)); }
std::string plain(secure_string const& s) { return std::string(s.begin(), s.end()); }

template <typename F>
Error thrown(F&& f) {
    try {
        f();
    } catch (Error const& e) {
        return e;
    }
    ADD_FAILURE() << "no zorv::Error thrown";
    return Error();
}

// What a suite promises. encrypts is about hiding the data and not about checking it:
// AES-256-GMAC-V1 has a 16-byte tag for each block but leaves the block readable. hashSize is in
// bytes.
struct SuiteCase {
    Suite suite;
    char const* name;
    bool encrypts;
    int hashSize;
};

SuiteCase const kSuites[] = {
    {NULL_CIPHER, "NULL", false, 0},
    {XX_HASH_V1, "XX-HASH", false, 8},
    {AES_256_GCM_V1, "AES-256-GCM-V1", true, 16},
    {AES_256_GMAC_V1, "AES-256-GMAC-V1", false, 16},
};

// The key is empty for the NULL and XX-HASH suites, which have none to generate.
secure_string imageKeyFor(CipherSuite& suite) { return suite.generateImageKey().value(); }

TEST(CipherSuiteFactory, ValuesNamesAndSizes) {
    for (auto const& c : kSuites) {
        auto suite = CipherSuite::createCipherSuite(c.suite, 4096);
        EXPECT_EQ(suite->toProto(), c.suite);
        EXPECT_EQ(suite->name(), c.name);
        EXPECT_EQ(suite->supportsEncryption(), c.encrypts);
        EXPECT_EQ(suite->hashSize(), c.hashSize);
        EXPECT_EQ(suite->version(), 1);
        EXPECT_EQ(suite->blockSize, 4096);
        EXPECT_EQ(CipherSuite::suiteToString(CipherSuite::suiteFromString(c.name)), c.name);
    }
    // UNSPECIFIED is accepted and gives the NULL suite, while a number outside the enum, such as
    // 5, throws.
    EXPECT_EQ(CipherSuite::createCipherSuite(UNSPECIFIED, kBlock)->toProto(), NULL_CIPHER);
    auto e = thrown([] { CipherSuite::createCipherSuite(static_cast<Suite>(5), kBlock); });
    EXPECT_EQ(test::codeOf(e), proto::errc::BAD_PARAMETER);
    EXPECT_STREQ(e.what(), "Unknown cipher suite");
    EXPECT_EQ(e.details().at("actual"), "5");
    // Names are matched with their case. The text printed for an unknown suite leads back to
    // UNSPECIFIED, so parsing does not throw on it.
    EXPECT_EQ(CipherSuite::suiteFromString("aes-256-gcm-v1"), UNSPECIFIED);
    EXPECT_EQ(CipherSuite::suiteFromString("(unspecified)"), UNSPECIFIED);
    EXPECT_EQ(CipherSuite::suiteToString(static_cast<Suite>(7)), "(unspecified)");

    // Only the AES suites are asked for password and digest parameters; the other two throw for
    // the password salt size.
    for (auto s : {AES_256_GCM_V1, AES_256_GMAC_V1}) {
        auto suite = CipherSuite::createCipherSuite(s, kBlock);
        EXPECT_EQ(suite->keySize(), 32);
        EXPECT_EQ(suite->passwordSaltSize(), 64);
        EXPECT_EQ(suite->passwordIterations(), 10000);
        EXPECT_EQ(suite->masterDigestSaltSize(), 32);
        EXPECT_EQ(suite->masterDigestIterations(), 10000);
    }
}

TEST(CipherSuiteFactory, UnsupportedOperationsThrowTheirSuitesCode) {
    auto xx = CipherSuite::createCipherSuite(XX_HASH_V1, kBlock);
    auto null = CipherSuite::createCipherSuite(NULL_CIPHER, kBlock);
    secure_string key;
    std::string data(10, 'd');
    // The two suites answer with different codes for what they cannot do: CANCEL_NOT_SUPPORTED
    // from XX-HASH and CIPHER_OPERATION_NOT_SUPPORTED from NULL. Code that handles one does not
    // cover the other.
    for (auto const& e : {thrown([&] { xx->keySize(); }), thrown([&] { xx->passwordSaltSize(); }),
                          thrown([&] { xx->encrypt(key, cbytes(data)); }),
                          thrown([&] { xx->decrypt(key, cbytes(data), ""); }),
                          thrown([&] { xx->dataEncryptionKey(key, 0); })})
        EXPECT_EQ(test::codeOf(e), proto::errc::CANCEL_NOT_SUPPORTED);
    for (auto const& e : {thrown([&] { null->passwordSaltSize(); }), thrown([&] { null->dataEncryptionKey(key, 0); })})
        EXPECT_EQ(test::codeOf(e), proto::errc::CIPHER_OPERATION_NOT_SUPPORTED);
    // The suites differ here as well: NULL reports a key size of 0, where XX-HASH throws.
    EXPECT_EQ(null->keySize(), 0);
    EXPECT_TRUE(xx->generateImageKey().value().empty());
    EXPECT_TRUE(null->generateImageKey().value().empty());
}

// Three blocks at byte offset 196608: block indexes 3, 4 and 5.
proto::storage::ExtentData makeExtent(Shape shape) {
    proto::storage::ExtentData extent;
    extent.set_offset(3 * kBlock);
    extent.set_data(test::makeBlock(shape, 3 * kBlock, 42));
    return extent;
}

TEST(CipherSuiteBlocks, ExtentsRoundTripInEverySuite) {
    for (auto const& c : kSuites)
        for (auto shape : {Shape::Random, Shape::Zero, Shape::Text}) {
            auto suite = CipherSuite::createCipherSuite(c.suite, kBlock);
            auto key = imageKeyFor(*suite);
            auto extent = makeExtent(shape);
            auto const clear = extent.data();
            // A hash already present shows that encryptExtent appends to the list and does not
            // replace it.
            extent.add_hashes("kept");
            ASSERT_TRUE(suite->encryptExtent(extent, key, kBlock)) << c.name;
            EXPECT_EQ(extent.data() != clear, c.encrypts) << c.name;
            // The extent holds three blocks, so a hashing suite ends with 1 + 3 = 4 entries and
            // NULL stays at 1.
            int const added = c.suite == NULL_CIPHER ? 0 : 3;
            ASSERT_EQ(extent.hashes_size(), 1 + added) << c.name;
            EXPECT_EQ(extent.hashes(0), "kept");
            for (int k = 0; k < added; ++k) {
                EXPECT_EQ(extent.hashes(1 + k).size(), static_cast<std::size_t>(c.hashSize));
                // Each block checks alone under its own index 3 + k, in place and into a buffer
                // of its own.
                std::string block = extent.data().substr(k * kBlock, kBlock);
                // The filler makes an output buffer that was not written, or only in part, show up
                // in the comparison.
                std::string into(kBlock, '\x5a');
                EXPECT_TRUE(suite->decryptBlockInto(key, 3 + k, bytes(block), bytes(into), extent.hashes(1 + k)))
                    << c.name;
                EXPECT_EQ(into, clear.substr(k * kBlock, kBlock)) << c.name;
                // The stored block is cut out again, because the call above received it as a
                // writable span and may have changed it.
                block = extent.data().substr(k * kBlock, kBlock);
                EXPECT_TRUE(suite->decryptBlock(key, 3 + k, bytes(block), extent.hashes(1 + k))) << c.name;
                EXPECT_EQ(block, clear.substr(k * kBlock, kBlock));
            }
            // decryptExtent pairs the first hash with the first block, so the extra entry in front
            // has to go or each block would be checked against its neighbour's hash.
            extent.mutable_hashes()->erase(extent.mutable_hashes()->begin());
            ASSERT_TRUE(suite->decryptExtent(extent, key, kBlock)) << c.name;
            EXPECT_EQ(extent.data(), clear) << c.name;
            EXPECT_EQ(extent.hashes_size(), 0);
        }
}

TEST(CipherSuiteBlocks, ShortLastBlockThroughEncryptBlock) {
    for (auto const& c : kSuites) {
        auto suite = CipherSuite::createCipherSuite(c.suite, kBlock);
        auto key = imageKeyFor(*suite);
        // 1000 bytes in a suite set up for 65536: a short block keeps its length, with no padding,
        // and needs only its own length and index to be read back.
        auto const clear = test::makeBlock(Shape::Text, 1000);
        auto block = clear;
        auto hash = suite->encryptBlock(key, 9, bytes(block));
        ASSERT_TRUE(hash) << c.name;
        EXPECT_EQ(block.size(), clear.size());
        ASSERT_TRUE(suite->decryptBlock(key, 9, bytes(block), hash.value())) << c.name;
        EXPECT_EQ(block, clear) << c.name;
    }
}

TEST(CipherSuiteBlocks, CorruptionIsCaughtWhereTheSuitePromisesIt) {
    enum Damage { FlippedByte, MovedBlock, WrongKey, FlippedHash };
    struct Case {
        Damage damage;
        char const* what;
    } const damages[] = {{FlippedByte, "flipped byte"}, {MovedBlock, "moved block"},
                         {WrongKey, "wrong key"}, {FlippedHash, "flipped hash"}};
    // Runs 4 suites against 4 kinds of damage. GCM must notice all four, GMAC and XX-HASH three
    // each, and NULL none, so 10 of the 16 pairs end in an error.
    for (auto const& c : kSuites)
        for (auto const& d : damages) {
            auto suite = CipherSuite::createCipherSuite(c.suite, kBlock);
            auto key = imageKeyFor(*suite);
            auto block = test::makeBlock(Shape::Random, kBlock);
            auto hash = suite->encryptBlock(key, 11, bytes(block)).value();
            std::uint64_t index = 11;
            switch (d.damage) {
            case FlippedByte: block[777] ^= 1; break;
            // The data stays as it was and is only read under another index, as if it had been
            // stored in the wrong place.
            case MovedBlock: index = 12; break;
            case WrongKey: key = imageKeyFor(*suite); break;
            case FlippedHash:
                // The NULL suite has no hash to flip, so for it this case is an ordinary read that
                // succeeds.
                if (!hash.empty()) hash[0] ^= 1;
                break;
            }
            // GMAC and XX-HASH do not use the image key, so a wrong one goes unnoticed there. Only
            // GCM turns it into an error.
            bool const detectable = c.suite == AES_256_GCM_V1 ||
                                    (c.suite != NULL_CIPHER && d.damage != WrongKey);
            // Deciphered into a buffer of its own, the block fails the same way and leaves there
            // what the check in place leaves in the block.
            std::string stored = block;
            // Both ways of reading get the same damaged input. The comparison further down also
            // holds when the check fails, so it fixes what a caller finds in the buffer after an
            // error.
            std::string into(kBlock, '\x5a');
            auto intoResult = suite->decryptBlockInto(key, index, bytes(stored), bytes(into), hash);
            auto result = suite->decryptBlock(key, index, bytes(block), hash);
            EXPECT_EQ(!result, detectable) << c.name << ": " << d.what;
            EXPECT_EQ(!intoResult, detectable) << c.name << ": " << d.what;
            EXPECT_EQ(into, block) << c.name << ": " << d.what;
            for (auto const* r : {&result, &intoResult}) {
                if (*r) continue;
                EXPECT_EQ(test::codeOf(r->error()), proto::errc::DATA_CORRUPTION) << c.name;
                // The error names the index that was asked for, so the moved block reports 12 and
                // not the 11 it was written under.
                EXPECT_EQ(r->error().details().at("block_index"), std::to_string(index)) << c.name;
            }
        }
}

TEST(CipherSuiteBlocks, TagsMustBeWhole) {
    for (auto s : {AES_256_GCM_V1, AES_256_GMAC_V1}) {
        auto suite = CipherSuite::createCipherSuite(s, kBlock);
        auto key = imageKeyFor(*suite);
        auto block = test::makeBlock(Shape::Text, kBlock);
        auto hash = suite->encryptBlock(key, 0, bytes(block)).value();
        // Sizes below 16 cut the tag short and 17 adds one byte: for 12, the first 12 bytes and
        // nothing more; for 17, all 16 and an "x". OpenSSL itself takes GCM tags from 1 to 16
        // bytes, so the short ones are refused only because the suite insists on the full length.
        for (std::size_t size : {0u, 1u, 12u, 15u, 17u}) {
            auto wrong = hash.substr(0, std::min<std::size_t>(size, 16)) + std::string(size > 16 ? 1 : 0, 'x');
            auto r = suite->decryptBlock(key, 0, bytes(block), wrong);
            ASSERT_FALSE(r) << size;
            EXPECT_EQ(test::codeOf(r.error()), proto::errc::DATA_CORRUPTION);
            EXPECT_STREQ(r.error().what(), "EVP_CIPHER_CTX_ctrl (set tag)");
        }
        // A whole tag under the wrong index gets past the length check and fails later, in the
        // final comparison, which the different message shows.
        auto r = suite->decryptBlock(key, 1, bytes(block), hash);
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().what(), "EVP_DecryptFinal_ex");
        EXPECT_EQ(r.error().details().at("block_index"), "1");
    }
}

TEST(CipherSuiteBlocks, XXHashVectorAndMismatchDetails) {
    auto suite = CipherSuite::createCipherSuite(XX_HASH_V1, kBlock);
    std::string abc = "abc";
    auto hash = suite->encryptBlock({}, 0, bytes(abc)).value();
    // A fixed expected value: a change of byte order or of the way the index enters the hash would
    // make stored blocks unreadable, and a round trip alone would not reveal it.
    EXPECT_EQ(test::tohex(hash), "5fafc97990efedc0");
    EXPECT_EQ(abc, "abc");
    EXPECT_TRUE(suite->decryptBlock({}, 0, bytes(abc), hash));
    // The same bytes under index 1 give another hash. The error carries both values, and the
    // actual one is what encryptBlock would return for index 1.
    auto r = suite->decryptBlock({}, 1, bytes(abc), hash);
    ASSERT_FALSE(r);
    EXPECT_EQ(test::codeOf(r.error()), proto::errc::DATA_CORRUPTION);
    EXPECT_EQ(r.error().details().at("block_index"), "1");
    EXPECT_EQ(r.error().details().at("expected_hash"), "5fafc97990efedc0");
    EXPECT_EQ(r.error().details().at("actual_hash"), test::tohex(suite->encryptBlock({}, 1, bytes(abc)).value()));
    // An empty stored hash counts as a mismatch and does not switch the check off.
    auto empty = suite->decryptBlock({}, 0, bytes(abc), "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().details().at("expected_hash"), "");
}

TEST(CipherSuiteExtents, ShapeErrorsAndMissingHashes) {
    for (auto const& c : kSuites) {
        auto suite = CipherSuite::createCipherSuite(c.suite, kBlock);
        auto key = imageKeyFor(*suite);

        // No data means no blocks: nothing is added on encryption, and decryption succeeds and
        // drops a leftover hash without comparing it.
        proto::storage::ExtentData empty;
        ASSERT_TRUE(suite->encryptExtent(empty, key, kBlock));
        EXPECT_EQ(empty.hashes_size(), 0);
        empty.add_hashes("stale");
        ASSERT_TRUE(suite->decryptExtent(empty, key, kBlock));
        EXPECT_EQ(empty.hashes_size(), 0);

        proto::storage::ExtentData ragged;
        // 65537 bytes are one block and one byte more. An extent has to be a whole number of
        // blocks, unlike a single block given to encryptBlock.
        ragged.set_data(std::string(kBlock + 1, 'r'));
        auto r = suite->decryptExtent(ragged, key, kBlock);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(test::codeOf(r.error()), proto::errc::BAD_PARAMETER);
        // For NULL the length is checked here in the reading direction only.
        if (c.suite != NULL_CIPHER) {
            auto w = suite->encryptExtent(ragged, key, kBlock);
            ASSERT_FALSE(w) << c.name;
            EXPECT_EQ(test::codeOf(w.error()), proto::errc::BAD_PARAMETER);
        }

        // Hashes for two of three blocks: the missing one reads as empty.
        auto extent = makeExtent(Shape::Text);
        ASSERT_TRUE(suite->encryptExtent(extent, key, kBlock));
        // NULL produced no hashes, so there is none to remove; the other suites go from three to
        // two. The third block then fails its check.
        if (extent.hashes_size() == 3) extent.mutable_hashes()->RemoveLast();
        auto const kept = extent.hashes_size();
        auto d = suite->decryptExtent(extent, key, kBlock);
        EXPECT_EQ(static_cast<bool>(d), c.suite == NULL_CIPHER) << c.name;
        if (!d) {
            EXPECT_EQ(extent.hashes_size(), kept) << "a failed check keeps the hashes";
        }
    }
}

TEST(CipherSuiteKeys, KeysThatReachAesMustBe32Bytes) {
    auto gcm = CipherSuite::createCipherSuite(AES_256_GCM_V1, kBlock);
    std::string block(kBlock, 'b');
    // Covers an empty key, the 16 bytes that would suit AES-128, and one byte to either side of
    // 32. A wrong length is reported as an error and is neither padded nor cut.
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        secure_string key(size, 'k');
        auto r = gcm->encryptBlock(key, 0, bytes(block));
        ASSERT_FALSE(r) << size;
        EXPECT_EQ(test::codeOf(r.error()), proto::errc::BAD_PARAMETER);
        auto w = gcm->encrypt(key, cbytes(block));
        ASSERT_FALSE(w) << size;
        EXPECT_EQ(test::codeOf(w.error()), proto::errc::BAD_PARAMETER);
    }
    // The refused calls must not have touched the block, so the key is checked before anything is
    // written in place.
    EXPECT_EQ(block, std::string(kBlock, 'b'));
    // Suites that do not encipher ignore their (empty) keys.
    for (auto s : {AES_256_GMAC_V1, XX_HASH_V1, NULL_CIPHER}) {
        auto suite = CipherSuite::createCipherSuite(s, kBlock);
        auto hash = suite->encryptBlock({}, 0, bytes(block));
        ASSERT_TRUE(hash);
        EXPECT_TRUE(suite->decryptBlock({}, 0, bytes(block), hash.value()));
    }
}

TEST(CipherSuiteKeys, GcmDataKeysPer64GiB) {
    auto gcm = CipherSuite::createCipherSuite(AES_256_GCM_V1, kBlock);
    auto key = imageKeyFor(*gcm);
    auto k0 = gcm->dataEncryptionKey(key, 0).value();
    EXPECT_EQ(k0.size(), 32u);
    EXPECT_NE(k0, key);
    // One data key serves 1048576 blocks, and 1048576 x 65536 bytes are 64 GiB. Block 1048575 is
    // the last under the first key and 1048576 the first under the next.
    EXPECT_EQ(gcm->dataEncryptionKey(key, 1048575).value(), k0);
    EXPECT_NE(gcm->dataEncryptionKey(key, 1048576).value(), k0);
    // Another suite of the same block size reads what this one wrote.
    auto other = CipherSuite::createCipherSuite(AES_256_GCM_V1, kBlock);
    // The data key follows from the image key and the block index alone. Nothing random from the
    // suite object goes into it, or data could not be read after a restart.
    EXPECT_EQ(other->dataEncryptionKey(key, 5).value(), k0);
    std::string block = test::makeBlock(Shape::Text, kBlock), clear = block;
    auto hash = gcm->encryptBlock(key, 1048576, bytes(block)).value();
    ASSERT_TRUE(other->decryptBlock(key, 1048576, bytes(block), hash));
    EXPECT_EQ(block, clear);

    auto gmac = CipherSuite::createCipherSuite(AES_256_GMAC_V1, kBlock);
    auto fixed = gmac->dataEncryptionKey(key, 0).value();
    EXPECT_EQ(fixed.size(), 32u);
    // The GMAC suite gives the same key for another image key and a distant index, which is why a
    // wrong image key does not show in its checks.
    EXPECT_EQ(gmac->dataEncryptionKey(secure_string(32, 'z'), 99999999).value(), fixed);
}

// Reference AES-256-GCM on a fresh context, to check the suite's reused per-thread contexts.
std::pair<std::string, std::string> referenceGcm(secure_string const& key, std::string const& nonce,
                                                 std::string const& clear, bool aadOnly) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The nonce length can be set only once the cipher is chosen and must be set before the nonce
    // is loaded, hence the two init calls around this line.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<unsigned char const*>(key.data()),
                       reinterpret_cast<unsigned char const*>(nonce.data()));
    std::string out(clear.size(), '\0');
    int len = 0;
    // Without an output buffer OpenSSL takes the input as additional authenticated data: it goes
    // into the tag but is not enciphered. This is the GMAC case, and the clear text is returned
    // unchanged.
    EVP_EncryptUpdate(ctx.get(), aadOnly ? nullptr : reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<unsigned char const*>(clear.data()), static_cast<int>(clear.size()));
    // For GCM this writes no more data but completes the tag, which can be read only afterwards.
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
    std::string tag(16, '\0');
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    return {aadOnly ? clear : out, tag};
}

TEST(CipherSuiteBlocks, BlocksMatchReferenceAesGcm) {
    for (auto s : {AES_256_GCM_V1, AES_256_GMAC_V1}) {
        auto suite = CipherSuite::createCipherSuite(s, kBlock);
        auto key = secure_string(32, '\x5c');
        // Neighbouring indexes must get nonces of their own, 1048576 is the first block under the
        // second GCM data key, and the last value has eight different bytes, so a wrong byte order
        // shows.
        for (std::uint64_t index : {0ull, 1ull, 2ull, 1048576ull, 0x0102030405060708ull}) {
            auto const clear = test::makeBlock(Shape::Random, 4096, static_cast<unsigned>(index));
            auto block = clear;
            auto tag = suite->encryptBlock(key, index, bytes(block)).value();
            auto nonce = suite->nonceFromBlockIndex(index);
            ASSERT_EQ(nonce.size(), 12u);
            // The index fills the last 8 of the 12 nonce bytes, lowest byte first:
            // 0x0102030405060708 ends the nonce with 08 07 06 05 04 03 02 01.
            EXPECT_EQ(nonce.substr(4), std::string(reinterpret_cast<char const*>(&index), 8));  // little-endian
            auto ref = referenceGcm(suite->dataEncryptionKey(key, index).value(), nonce, clear,
                                    s == AES_256_GMAC_V1);
            EXPECT_EQ(block, ref.first) << index;
            EXPECT_EQ(tag, ref.second) << index;
        }
    }
}

TEST(CipherSuiteKeys, GcmDataKeyMatchesOpensslKdf) {
    auto gcm = CipherSuite::createCipherSuite(AES_256_GCM_V1, kBlock);
    auto key = imageKeyFor(*gcm);
    // Block 3145745 divided by 1048576 gives 3, and the remainder 17 must not matter. The salt
    // below is that 3 as eight little-endian bytes.
    std::uint64_t const blockIndex = 3 * 1048576 + 17;  // key index 3
    auto ours = gcm->dataEncryptionKey(key, blockIndex).value();
    auto run = runCommand(std::filesystem::path("/usr/bin/openssl"), "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                          "-kdfopt", "hexkey:" + test::tohex(plain(key)), "-kdfopt", "hexsalt:0300000000000000",
                          "-kdfopt", "info:image", "HKDF");
    // The openssl program may be absent or too old to have the kdf command, and that says nothing
    // about the suite, so the test is skipped.
    if (!run || run.value().second != 0) GTEST_SKIP() << "openssl kdf is not available";
    auto text = run.value().first;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EXPECT_EQ(test::unhex(text), plain(ours));
}

TEST(CipherSuiteBuffers, FreshNonceEveryCall) {
    auto gcm = CipherSuite::createCipherSuite(AES_256_GCM_V1, kBlock);
    auto key = imageKeyFor(*gcm);
    std::string const buffer = test::makeBlock(Shape::Text, 1000);
    std::set<std::string> nonces;
    // The same key and text are sealed 50 times. Repeating a nonce under one key breaks GCM, and a
    // set of 50 entries proves that no two were equal.
    for (int i = 0; i < 50; ++i) {
        auto sealed = gcm->encrypt(key, cbytes(buffer)).value();
        // The sealed buffer is the nonce followed by the cipher text, with the tag returned
        // separately. The nonce must travel with the data because here no block index exists to
        // derive it from.
        ASSERT_EQ(sealed.first.size(), AES256V1CipherSuiteCommon::kNonceSize + buffer.size());
        EXPECT_EQ(sealed.second.size(), 16u);
        nonces.insert(sealed.first.substr(0, AES256V1CipherSuiteCommon::kNonceSize));
        EXPECT_EQ(gcm->decrypt(key, cbytes(sealed.first), sealed.second).value(), buffer);
    }
    EXPECT_EQ(nonces.size(), 50u);

    auto sealed = gcm->encrypt(key, cbytes(buffer)).value();
    auto wrongKey = gcm->decrypt(imageKeyFor(*gcm), cbytes(sealed.first), sealed.second);
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(test::codeOf(wrongKey.error()), proto::errc::DATA_CORRUPTION);
    EXPECT_STREQ(wrongKey.error().what(), "EVP_DecryptFinal_ex");
    // A buffer has no position, so its errors report index 0.
    EXPECT_EQ(wrongKey.error().details().at("block_index"), "0");
    auto tampered = sealed.first;
    tampered[3] ^= 1;  // inside the nonce
    EXPECT_FALSE(gcm->decrypt(key, cbytes(tampered), sealed.second));
    EXPECT_FALSE(gcm->decrypt(key, cbytes(sealed.first), sealed.second.substr(0, 1)));
    // Input that is too short comes back as data corruption in the result, like any other damage.
    auto tooShort = gcm->decrypt(key, cbytes(sealed.first.substr(0, 5)), sealed.second);
    ASSERT_FALSE(tooShort);
    EXPECT_EQ(test::codeOf(tooShort.error()), proto::errc::DATA_CORRUPTION);

    // An empty buffer is still sealed with a nonce and a tag, and opens to an empty string.
    auto emptySealed = gcm->encrypt(key, {}).value();
    EXPECT_EQ(gcm->decrypt(key, cbytes(emptySealed.first), emptySealed.second).value(), "");

    auto null = CipherSuite::createCipherSuite(NULL_CIPHER, kBlock);
    auto copy = null->encrypt({}, cbytes(buffer)).value();
    EXPECT_EQ(copy.first, buffer);
    EXPECT_EQ(copy.second, "");
    // NULL returns its input as it is and pays no attention to the tag.
    EXPECT_EQ(null->decrypt({}, cbytes(buffer), "anything").value(), buffer);
}

using CipherSuiteFiles = test::TempDirTest;

TEST_F(CipherSuiteFiles, ProtectedFiles) {
    std::string const content = test::makeBlock(Shape::Text, 5000);
    for (auto const& c : kSuites) {
        auto suite = CipherSuite::createCipherSuite(c.suite, kBlock);
        auto key = imageKeyFor(*suite);
        auto path = dir / c.name;
        auto hash = suite->writeFile(key, path, content);
        ASSERT_TRUE(hash) << c.name;
        auto const size = std::filesystem::file_size(path);
        // Only the enciphering suite protects files: it puts the nonce in front of the content and
        // returns a 16-byte tag. XX-HASH and GMAC, which do hash blocks, write the plain content
        // here and return an empty hash.
        if (c.encrypts) {
            EXPECT_EQ(hash.value().size(), 16u);
            EXPECT_EQ(size, content.size() + AES256V1CipherSuiteCommon::kNonceSize);
            // The wrong tag has the full 16 bytes, so it is the comparison that rejects it and not
            // the length check.
            auto wrong = suite->readFile(key, path, std::string(16, 'x'));
            ASSERT_FALSE(wrong);
            EXPECT_EQ(test::codeOf(wrong.error()), proto::errc::DATA_CORRUPTION);
        } else {
            EXPECT_EQ(hash.value(), "");
            EXPECT_EQ(size, content.size());
        }
        EXPECT_EQ(suite->readFile(key, path, hash.value()).value(), content) << c.name;
        if (!c.encrypts) {
            // Without a stored hash there is nothing to compare, so whatever the caller passes is
            // ignored.
            EXPECT_EQ(suite->readFile(key, path, "whatever").value(), content);
        }
    }
    auto gcm = CipherSuite::createCipherSuite(AES_256_GCM_V1, kBlock);
    // A missing file is reported through the result and not by an exception.
    EXPECT_FALSE(gcm->readFile(imageKeyFor(*gcm), dir / "missing", std::string(16, 'x')));
}

TEST(Credentials, FromProto) {
    proto::storagenode::AtRestCredentials message;
    auto none = fromProto(message);
    EXPECT_FALSE(none.password || none.publicKey || none.privateKey || none.rawKey);

    message.mutable_symmetric()->set_password("pw");
    auto symmetric = fromProto(message);
    ASSERT_TRUE(symmetric.password);
    EXPECT_EQ(plain(*symmetric.password), "pw");
    EXPECT_FALSE(symmetric.publicKey || symmetric.privateKey);

    // The message still had its symmetric part when this was set. The result must hold no
    // password, so the two kinds of credentials do not mix.
    message.mutable_asymmetric()->set_public_key("pub");
    message.mutable_asymmetric()->set_private_key("priv");
    auto asymmetric = fromProto(message);
    EXPECT_FALSE(asymmetric.password);
    EXPECT_EQ(plain(*asymmetric.publicKey), "pub");
    EXPECT_EQ(plain(*asymmetric.privateKey), "priv");

    AtRestCredentials copy;
    // Assignment replaces the whole object: a raw key set earlier must not survive next to the
    // copied key pair.
    copy.rawKey = secure_string("raw");
    copy = asymmetric;
    EXPECT_FALSE(copy.rawKey);
    EXPECT_EQ(plain(*copy.publicKey), "pub");
}

}  // namespace
}  // namespace zorv::encryption
