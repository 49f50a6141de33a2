/*
 * Checks the crypto wrappers against published vectors where they exist, and by round trips and
 * forced failures elsewhere. Most operations return a result that holds either the value or an
 * error, whose text names the OpenSSL call that failed. Key material travels as secure_string, so
 * secret and plain convert to and from ordinary strings for the comparisons.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <memory>

#include "crypto_test_util.h"
#include "os/command.h"
#include "os/crypto/crypto.h"

namespace zorv::crypt {
namespace {

using test::tohex;
using test::unhex;

secure_string secret(std::string const& s) { return secure_string(s.begin(), s.end()); }
// Copies the bytes into an ordinary string, which suits test values that are no real secrets.
std::string plain(secure_string const& s) { return std::string(s.begin(), s.end()); }

TEST(RandomBytes, SizesAndFreshness) {
    auto iv1 = generateIV(), iv2 = generateIV();
    auto k1 = generateKey(), k2 = generateKey();
    ASSERT_TRUE(iv1 && iv2 && k1 && k2);
    EXPECT_EQ(iv1.value().size(), 16u);
    EXPECT_EQ(k1.value().size(), 32u);
    EXPECT_NE(iv1.value(), iv2.value());
    EXPECT_NE(k1.value(), k2.value());
    // Zero bytes is a valid request with an empty result, whereas a negative count throws and is
    // not reported through the result.
    auto none = generateRandomBytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.value().empty());
    EXPECT_THROW(generateRandomBytes(-1), std::length_error);
}

// RFC 6070.
TEST(Pbkdf2, Rfc6070Vectors) {
    // The 25-byte case needs a second SHA-1 output block, since one gives 20. The last row passes
    // explicit lengths because its strings contain a zero byte, where a plain literal would end.
    struct Case {
        std::string password, salt;
        std::uint64_t iterations, length;
        char const* hex;
    } const cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (auto const& c : cases) {
        auto key = pbkdf2WithHMAC_SHA1(secret(c.password), c.salt, c.iterations, c.length);
        ASSERT_TRUE(key);
        EXPECT_EQ(tohex(plain(key.value())), c.hex) << c.password << " / " << c.iterations;
    }
}

// RFC 5869 appendix A, SHA-256 cases 1 and 3.
TEST(Hkdf, Rfc5869Vectors) {
    auto ikm = secret(std::string(22, '\x0b'));
    // Salt comes before info. The 42 bytes asked for exceed one SHA-256 output of 32, so the
    // expansion has to run a second round and cut it to 10 bytes.
    auto okm = hkdfSha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(tohex(plain(okm.value())),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    okm = hkdfSha256(ikm, "", "", 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(tohex(plain(okm.value())),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 3394 sections 4.3, 4.5 and 4.6: 256-bit key-encryption key.
TEST(KeyWrap, Rfc3394Vectors) {
    auto kek = secret(unhex("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397"));
    struct Case {
        char const* key;
        char const* wrapped;
    } const cases[] = {
        {"00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"00112233445566778899AABBCCDDEEFF0001020304050607",
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    // Wrapping adds 8 bytes: keys of 16, 24 and 32 bytes become 24, 32 and 40. No randomness is
    // involved, so the output can be compared byte for byte.
    for (auto const& c : cases) {
        auto wrapped = keyWrap(kek, unhex(c.key));
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped.value(), unhex(c.wrapped));
        auto unwrapped = keyUnwrap(kek, wrapped.value());
        ASSERT_TRUE(unwrapped);
        EXPECT_EQ(plain(unwrapped.value()), unhex(c.key));
    }
}

TEST(KeyWrap, Failures) {
    auto kek = generateKey().value();
    auto key = generateKey().value();
    auto wrapped = keyWrap(kek, std::string_view(key.data(), key.size()));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped.value().size(), 40u);

    auto otherKek = generateKey().value();
    // Key wrap carries an integrity value that is checked on unwrapping, so a wrong key is an
    // error and not a garbage key.
    auto wrong = keyUnwrap(otherKek, wrapped.value());
    ASSERT_FALSE(wrong);
    EXPECT_STREQ(wrong.error().what(), "EVP_DecryptUpdate");
    auto damaged = wrapped.value();
    // One flipped bit is enough to fail the same check.
    damaged[20] ^= 1;
    ASSERT_FALSE(keyUnwrap(kek, damaged));

    // Key wrap works on 8-byte units: 12 is no multiple of 8 and fails, while 24 is three units
    // and passes.
    auto odd = keyWrap(kek, std::string(12, 'k'));
    ASSERT_FALSE(odd);
    EXPECT_STREQ(odd.error().what(), "EVP_EncryptUpdate");
    auto k24 = keyWrap(kek, std::string(24, 'k'));
    ASSERT_TRUE(k24);
    EXPECT_EQ(k24.value().size(), 32u);

    // Only a 32-byte key-encryption key is taken, in either direction.
    for (std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
        auto shortKek = secret(std::string(size, 'x'));
        // The wrapped key has a valid length, and the unwrap below gets intact data, so only the
        // size of shortKek can be the cause. The sizes include ones above 32.
        auto w = keyWrap(shortKek, std::string(32, 'k'));
        ASSERT_FALSE(w);
        EXPECT_EQ(test::codeOf(w.error()), proto::errc::BAD_PARAMETER);
        auto u = keyUnwrap(shortKek, wrapped.value());
        ASSERT_FALSE(u);
        EXPECT_EQ(test::codeOf(u.error()), proto::errc::BAD_PARAMETER);
    }
}

struct RsaKeys {
    std::string publicPem, privatePem;
};

// Makes a fresh 2048-bit pair and writes both halves as PEM. The private half is written without a
// cipher or passphrase, so it can be read back without one.
RsaKeys makeRsaKeys() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    auto pem = [&](bool priv) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (priv)
            PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        else
            PEM_write_bio_PUBKEY(bio.get(), key.get());
        char* data = nullptr;
        // data points into memory owned by the BIO, so the bytes are copied into a string before
        // the BIO is freed on return.
        long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    };
    return {pem(false), pem(true)};
}

TEST(RsaOaep, RoundTripLimitsAndBadKeys) {
    // Static because generating an RSA key is slow; repeated runs in one process share the pair.
    static RsaKeys const keys = makeRsaKeys();
    // 214 bytes is the most that fits: OAEP with SHA-1 takes 2 * 20 + 2 = 42 of the 256 bytes of a
    // 2048-bit modulus. One byte more must fail in the encrypt call.
    std::string data(214, 'd');
    auto cipher = encryptRsaOaep(data, keys.publicPem);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher.value().size(), 256u);
    auto clear = decryptRsaOaep(cipher.value(), keys.privatePem);
    ASSERT_TRUE(clear);
    EXPECT_EQ(plain(clear.value()), data);

    auto tooLong = encryptRsaOaep(std::string(215, 'd'), keys.publicPem);
    ASSERT_FALSE(tooLong);
    EXPECT_STREQ(tooLong.error().what(), "EVP_PKEY_encrypt");

    auto noKey = encryptRsaOaep(data, "not a key");
    ASSERT_FALSE(noKey);
    EXPECT_STREQ(noKey.error().what(), "PEM_read_bio_PUBKEY");

    // Passes a well-formed PEM of the wrong kind, so the failure comes while loading the key,
    // before any decryption.
    auto publicAsPrivate = decryptRsaOaep(cipher.value(), keys.publicPem);
    ASSERT_FALSE(publicAsPrivate);
    EXPECT_STREQ(publicAsPrivate.error().what(), "PEM_read_bio_PrivateKey");

    auto damaged = cipher.value();
    // A changed ciphertext no longer unpads to valid OAEP, so the error comes from the decryption
    // itself.
    damaged[10] ^= 1;
    auto bad = decryptRsaOaep(damaged, keys.privatePem);
    ASSERT_FALSE(bad);
    EXPECT_STREQ(bad.error().what(), "EVP_PKEY_decrypt");
}

// Sizes are in bytes, so 32 selects AES-256. Comparing pointers works because OpenSSL returns the
// same object for a cipher at each call. A size without a cipher gives null, which callers must
// check for.
TEST(CipherLookups, KeySizes) {
    EXPECT_EQ(openssl::aesWrapCipherFactory(32), EVP_aes_256_wrap());
    EXPECT_EQ(openssl::aesCbcCipher(16), EVP_aes_128_cbc());
    EXPECT_EQ(openssl::aesGcmCipher(24), EVP_aes_192_gcm());
    for (int size : {0, 8, 64}) {
        EXPECT_EQ(openssl::aesWrapCipherFactory(size), nullptr);
        EXPECT_EQ(openssl::aesCbcCipher(size), nullptr);
        EXPECT_EQ(openssl::aesGcmCipher(size), nullptr);
    }
}

}  // namespace
}  // namespace zorv::crypt
