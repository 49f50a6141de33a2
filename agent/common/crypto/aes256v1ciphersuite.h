#pragma once

// AES-256 suites on OpenSSL's AES-256-GCM with 12-byte nonces and 16-byte tags:
//  - GCM enciphers every block in place under a data key derived from the image key, one data
//    key per 64 GiB of image data;
//  - GMAC leaves blocks as they are and authenticates them under one fixed, public key: it
//    catches damaged or misplaced blocks but keeps nothing secret.

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <openssl/types.h>

#include "common/crypto/ciphersuite.h"

namespace zorv::encryption {

class AES256V1CipherSuiteCommon : public CipherSuite {
public:
    ~AES256V1CipherSuiteCommon() override;

    int keySize() const override { return 32; }
    int hashSize() const override { return 16; }
    int passwordSaltSize() const override { return 64; }
    int passwordIterations() const override { return 10000; }
    int masterDigestSaltSize() const override { return 32; }
    int masterDigestIterations() const override { return 10000; }

    // Whole buffers are stored as a fresh random nonce followed by the ciphertext; the tag is
    // the hash. A fresh nonce per call keeps one key from ever sealing two texts under the same
    // nonce, however often a record is rewritten.
    ex::expected<EncryptResult> encrypt(secure_string const& key, gsl::span<gsl::byte const> buffer) override;
    ex::expected<std::string> decrypt(secure_string const& key, gsl::span<gsl::byte const> stored,
                                      std::string const& hash) override;

    ex::expected<std::string> encryptBlock(secure_string const& key, std::uint64_t blockIndex,
                                           gsl::span<gsl::byte> block) override;
    ex::expected<void> decryptBlock(secure_string const& key, std::uint64_t blockIndex, gsl::span<gsl::byte> block,
                                    std::string const& hash) override;
    ex::expected<void> decryptBlockInto(secure_string const& key, std::uint64_t blockIndex, gsl::span<gsl::byte> input,
                                        gsl::span<gsl::byte> output, std::string const& hash) override;

    // One block under the nonce of its index; input and output may be the same bytes. The
    // output span is shortened if the cipher writes fewer bytes.
    ex::expected<std::string> encrypt(secure_string const& key, std::uint64_t blockIndex,
                                      gsl::span<gsl::byte const> input, gsl::span<gsl::byte>& output);
    // On a tag mismatch the output holds unverified plaintext, which the caller must discard.
    ex::expected<void> decrypt(secure_string const& key, std::uint64_t blockIndex, gsl::span<gsl::byte const> input,
                               gsl::span<gsl::byte> output, std::string const& tag);

    // Size of the nonce stored in front of a whole buffer.
    static constexpr std::size_t kNonceSize = 12;

protected:
    AES256V1CipherSuiteCommon();

    // The data key of a block, copied into `out` (32 bytes) so that the block path allocates
    // nothing; the caller wipes it.
    virtual ex::expected<void> blockKey(secure_string const& key, std::uint64_t blockIndex,
                                        unsigned char (&out)[32]) = 0;

private:
    ex::expected<std::string> seal(std::string_view key, std::string_view nonce, gsl::span<gsl::byte const> input,
                                   gsl::span<gsl::byte>& output);
    ex::expected<void> open(std::string_view key, std::string_view nonce, std::uint64_t blockIndex,
                            gsl::span<gsl::byte const> input, gsl::span<gsl::byte> output, std::string const& tag);

    EVP_CIPHER const* cipher;
};

class AES256GCMV1CipherSuite final : public AES256V1CipherSuiteCommon {
public:
    AES256GCMV1CipherSuite();
    ~AES256GCMV1CipherSuite() override;

    int version() const override { return 1; }
    bool supportsEncryption() const override { return true; }
    std::string name() const override { return "AES-256-GCM-V1"; }
    proto::storageencryption::CipherSuite toProto() const override;

    // HKDF-SHA256 of the image key, salt = key index (8 bytes little-endian), info = "image".
    ex::expected<secure_string> dataEncryptionKey(secure_string const& key, std::uint64_t blockIndex) override;

protected:
    ex::expected<void> blockKey(secure_string const& key, std::uint64_t blockIndex, unsigned char (&out)[32]) override;

private:
    using CacheKey = std::pair<std::uint64_t, secure_string>;
    // Looks up by (index, key bytes) without copying the key into a secure string.
    struct CacheLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(A const& a, B const& b) const {
            if (a.first != b.first) return a.first < b.first;
            return std::string_view(a.second.data(), a.second.size()) <
                   std::string_view(b.second.data(), b.second.size());
        }
    };

    std::uint64_t keyIndex(std::uint64_t blockIndex) const;
    ex::expected<secure_string> derive(secure_string const& key, std::uint64_t index);

    std::mutex keyCacheMutex;
    std::map<CacheKey, secure_string, CacheLess> keyCache;
};

class AES256GMACV1CipherSuite final : public AES256V1CipherSuiteCommon {
public:
    AES256GMACV1CipherSuite();
    ~AES256GMACV1CipherSuite() override;

    int version() const override { return 1; }
    bool supportsEncryption() const override { return false; }
    std::string name() const override { return "AES-256-GMAC-V1"; }
    proto::storageencryption::CipherSuite toProto() const override;

    // Nothing here is secret, so whole buffers are not supported: callers use them only behind
    // supportsEncryption().
    ex::expected<EncryptResult> encrypt(secure_string const& key, gsl::span<gsl::byte const> buffer) override;
    ex::expected<std::string> decrypt(secure_string const& key, gsl::span<gsl::byte const> stored,
                                      std::string const& hash) override;
    using AES256V1CipherSuiteCommon::decrypt;
    using AES256V1CipherSuiteCommon::encrypt;

    // The fixed key, whatever the arguments.
    ex::expected<secure_string> dataEncryptionKey(secure_string const& key, std::uint64_t blockIndex) override;

protected:
    ex::expected<void> blockKey(secure_string const& key, std::uint64_t blockIndex, unsigned char (&out)[32]) override;

private:
    secure_string fixedKey;
};

}  // namespace zorv::encryption
