// Image ciphers: key data of every type, wrong passwords, the refused type, buffer rules, and
// the password key derivation that stored images depend on.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "vfs/zbk/crypt.h"

namespace vfs::zbk {
namespace {

secure_string secret(std::string const& s) { return secure_string(s.data(), s.size()); }

// The values repeat after 256 bytes, so neighbouring 16-byte cipher blocks differ. Only the low
// byte of the seed has an effect.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + seed);
    return s;
}

TEST(ZbkCrypt, PasswordKeyIsDigestOfUtf16Units) {
    // "ab" as UTF-16LE is 61 00 62 00; MD5 and SHA-1 of those four bytes.
    auto md5 = makeKey(secret("ab"), ENCRYPT_AES_128);
    auto aes256 = makeKey(secret("ab"), ENCRYPT_AES_256);
    unsigned char units[] = {0x61, 0, 0x62, 0};
    unsigned char m[16], s[20];
    EVP_Digest(units, 4, m, nullptr, EVP_md5(), nullptr);
    EVP_Digest(units, 4, s, nullptr, EVP_sha1(), nullptr);
    EXPECT_EQ(std::string(md5.data(), md5.size()), std::string(reinterpret_cast<char*>(m), 16));
    // MD5 alone fills a 16-byte key. The 32-byte key is all 20 bytes of SHA-1 followed by the
    // first 12 of MD5.
    ASSERT_EQ(aes256.size(), 32u);
    EXPECT_EQ(std::string(aes256.data(), 20), std::string(reinterpret_cast<char*>(s), 20));
    EXPECT_EQ(std::string(aes256.data() + 20, 12), std::string(reinterpret_cast<char*>(m), 12));
    // A character beyond the basic plane counts as its surrogate pair: U+1F600 is D83D DE00.
    unsigned char pair[] = {0x3D, 0xD8, 0x00, 0xDE};
    EVP_Digest(pair, 4, m, nullptr, EVP_md5(), nullptr);
    auto emoji = makeKey(secret("\xF0\x9F\x98\x80"), ENCRYPT_AES_128);
    EXPECT_EQ(std::string(emoji.data(), emoji.size()), std::string(reinterpret_cast<char*>(m), 16));
    // This byte opens a two-byte UTF-8 sequence that never ends. The conversion must throw instead
    // of deriving a key from part of a password.
    EXPECT_THROW(makeKey(secret("\xC3"), ENCRYPT_AES_128), std::range_error);
}

TEST(ZbkCrypt, EncrypterAndDecrypterRoundTripEveryMadeType) {
    for (EncryptionType type : {ENCRYPT_AES_128_UNVALIDATED, ENCRYPT_AES_128, ENCRYPT_AES_256}) {
        SCOPED_TRACE(type);
        Encrypter enc(secret("pässword"), type);
        std::string keyData = enc.keyData();
        // The unvalidated type stores a 16-byte key field and two zero bytes. The others store the
        // key field, 16 or 32 bytes long, followed by two 16-byte blocks used for validation.
        EXPECT_EQ(keyData.size(), type == ENCRYPT_AES_128_UNVALIDATED ? 18u : type == ENCRYPT_AES_256 ? 64u : 48u);
        if (type == ENCRYPT_AES_128_UNVALIDATED) {
            EXPECT_EQ(keyData.substr(16), std::string(2, '\0'));
        }
        size_t check = type == ENCRYPT_AES_256 ? 32 : 16;
        if (type != ENCRYPT_AES_128_UNVALIDATED) {
            EXPECT_NE(keyData.substr(check, 16), keyData.substr(check + 16, 16));
        }
        // Key data differs between two objects made with the same password, so a Decrypter needs
        // the key data of the very Encrypter that wrote the bytes.
        EXPECT_NE(Encrypter(secret("pässword"), type).keyData(), keyData);

        Decrypter dec(secret("pässword"), secret(keyData), type);
        // The last position does not fit in 32 bits, so the IV has to be made from the full 64-bit
        // value.
        for (uint64_t position : {0ull, 4096ull, 1ull << 40}) {
            std::string plain = bytes(4096, static_cast<int>(position));
            std::string data = plain;
            auto iv = ivAt(position);
            enc.encrypt(data, iv);
            EXPECT_NE(data, plain);
            iv = ivAt(position);
            dec.decrypt(data, iv);
            EXPECT_EQ(data, plain);
        }
    }
}

TEST(ZbkCrypt, WrongPasswordAndBadKeyData) {
    for (EncryptionType type : {ENCRYPT_AES_128, ENCRYPT_AES_256}) {
        Encrypter enc(secret("right"), type);
        try {
            // Validation happens in the constructor, so a wrong password is reported before any
            // data is decrypted, and the message must not repeat the password.
            Decrypter(secret("wrong"), secret(enc.keyData()), type);
            FAIL() << "accepted a wrong password";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "key data failed validation");
            EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
        }
    }
    // Type 1 cannot tell: the wrong key decrypts to other bytes.
    Encrypter one(secret("right"), ENCRYPT_AES_128_UNVALIDATED);
    // Construction succeeds because the 18 bytes of key data contain nothing to check the password
    // against.
    Decrypter wrong(secret("wrong"), secret(one.keyData()), ENCRYPT_AES_128_UNVALIDATED);
    std::string plain = bytes(64, 1), data = plain;
    auto iv = ivAt(0);
    one.encrypt(data, iv);
    wrong.decrypt(data, iv);
    EXPECT_NE(data, plain);

    // Each length is tied to its type: 47 and 49 sit on either side of the 48 that AES-128 needs,
    // and that same 48 is wrong for AES-256. The last two cases use 48 so that the type and not
    // the length is what gets refused.
    struct Case {
        EncryptionType type;
        size_t length;
        char const* message;
    } const cases[] = {
        {ENCRYPT_AES_128, 47, "invalid key data length for encryption type"},
        {ENCRYPT_AES_128, 49, "invalid key data length for encryption type"},
        {ENCRYPT_AES_256, 48, "invalid key data length for encryption type"},
        {ENCRYPT_AES_128_UNVALIDATED, 16, "invalid key data length for encryption type"},
        {UNENCRYPTED, 48, "unsupported encryption type"},
        {5, 48, "unsupported encryption type"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.length);
        try {
            Decrypter(secret("pw"), secret(std::string(c.length, 'k')), c.type);
            FAIL();
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ZbkCrypt, EncrypterRefusesRc4AndUnknownTypes) {
    // RC4 can be read but not written: Encrypter refuses the type that Decrypter accepts in the
    // next test.
    for (EncryptionType type : {EncryptionType(UNENCRYPTED), EncryptionType(ENCRYPT_RC4_128), EncryptionType(9)}) {
        try {
            Encrypter(secret("pw"), type);
            FAIL();
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "unsupported encryption type");
        }
    }
}

// Type 3 key data made by hand: the check block XORed with RC4's first 16 keystream bytes.
TEST(ZbkCrypt, Rc4ImagesDecryptFromTheKeystreamAfterCheckAndIv) {
    std::string key = bytes(16, 9);
    std::string keyData(48, '\0');
    // The layout is the key in bytes 0 to 15, the check block in 16 to 31 and the enciphered check
    // block in 32 to 47.
    keyData.replace(0, 16, key);
    keyData.replace(16, 16, bytes(16, 3));
    // Keystream of the whole run: 16 check bytes, 16 IV bytes, then the data.
    std::string stream(16 + 16 + 64, '\0');
    {
        ContextPtr ctx(EVP_CIPHER_CTX_new());
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), detail::legacyRc4(), nullptr,
                                     reinterpret_cast<unsigned char const*>(key.data()), nullptr),
                  1);
        int n = 0;
        auto* p = reinterpret_cast<unsigned char*>(stream.data());
        // The buffer holds only zeros, and XOR with zero changes nothing, so encrypting it in
        // place leaves the bare keystream.
        EVP_EncryptUpdate(ctx.get(), p, &n, p, static_cast<int>(stream.size()));
    }
    for (int i = 0; i < 16; ++i) keyData[32 + i] = static_cast<char>(keyData[16 + i] ^ stream[i]);
    {
        Aes128 wrap(makeKey(secret("rc4pw"), ENCRYPT_RC4_128));
        std::array<char, 16> iv{};
        // Only the key field is wrapped, under the key derived from the password and with a zero
        // IV. The check blocks stay as they are.
        wrap.encrypt(std::span<char>(keyData.data(), 16), iv);
    }
    Decrypter dec(secret("rc4pw"), secret(keyData), ENCRYPT_RC4_128);
    std::string plain = bytes(64, 5);
    for (uint64_t position : {0ull, 777ull}) {
        std::string data = plain;
        // Data starts at keystream byte 32, since the check block and the IV have used up the
        // first 32. Starting at 0 would give the wrong bytes.
        for (size_t i = 0; i < data.size(); ++i) data[i] ^= stream[32 + i];
        auto iv = ivAt(position);
        dec.decrypt(data, iv);
        EXPECT_EQ(data, plain) << "the IV's bytes never change the keystream";
    }
    // Another password unwraps a different RC4 key, whose keystream no longer matches the stored
    // check block.
    EXPECT_THROW(Decrypter(secret("other"), secret(keyData), ENCRYPT_RC4_128), std::runtime_error);
}

TEST(ZbkCrypt, BufferRules) {
    Encrypter enc(secret("pw"), ENCRYPT_AES_256);
    Decrypter dec(secret("pw"), secret(enc.keyData()), ENCRYPT_AES_256);
    // Ten bytes are not a multiple of the 16-byte AES block, and nothing pads them, so both
    // directions have to refuse.
    std::string ten(10, 'x');
    auto iv = ivAt(0);
    try {
        enc.encrypt(ten, iv);
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "buffer size must align with cipher block size");
    }
    EXPECT_THROW(dec.decrypt(ten, iv), std::runtime_error);
    std::string empty;
    // Zero is a multiple of the block size, so an empty buffer is accepted and stays empty.
    enc.encrypt(empty, iv);
    EXPECT_TRUE(empty.empty());
    // An empty front object passes any buffer through.
    Encrypter none;
    Decrypter noneDec;
    // Without a key there is no block size to respect, so even ten bytes pass through unchanged.
    none.encrypt(ten, iv);
    noneDec.decrypt(ten, iv);
    EXPECT_EQ(ten, std::string(10, 'x'));
    EXPECT_TRUE(none.keyData().empty());

    // CBC runs through one buffer only: two halves at the same IV differ in the second block.
    std::string whole = bytes(32, 2), a = whole.substr(0, 16), b = whole.substr(16);
    enc.encrypt(whole, iv);
    // All three calls use the same IV, and encrypting must leave it as it was, or the first halves
    // would not match. In the whole buffer the second block is chained to the first ciphertext
    // block; alone, it is chained to the IV.
    enc.encrypt(a, iv);
    enc.encrypt(b, iv);
    EXPECT_EQ(whole.substr(0, 16), a);
    EXPECT_NE(whole.substr(16), b);
}

TEST(ZbkCrypt, ManyThreadsShareOneDecrypter) {
    // Both objects are shared by eight threads, while buffers and IVs belong to one thread each.
    // Cipher state carried over between calls would mix up the data of different threads.
    Encrypter enc(secret("pw"), ENCRYPT_AES_128);
    Decrypter dec(secret("pw"), secret(enc.keyData()), ENCRYPT_AES_128);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string plain = bytes(1024, t * 1000 + i), data = plain;
                auto iv = ivAt(static_cast<uint64_t>(i) * 512);
                enc.encrypt(data, iv);
                iv = ivAt(static_cast<uint64_t>(i) * 512);
                dec.decrypt(data, iv);
                // Mismatches are counted in an atomic and checked once after the joins, so the
                // threads themselves make no test assertions.
                if (data != plain) ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vfs::zbk
