#pragma once

// Cryptographic building blocks of the storage side, all on OpenSSL: random bytes, keys,
// PBKDF2, HKDF, AES key wrap and RSA-OAEP. Failures come back in the result, never thrown.

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "os/errors/expected.h"
#include "os/zallocator.h"

namespace zorv::crypt {

// A key in clear and in its wrapped form; keys are told apart by their wrapped form, and one
// with an empty wrapped form counts as no key.
struct SymmetricKey {
    secure_string key;
    std::string wrapped;
};

constexpr int kIVSize = 16;
constexpr int kKeySize = 32;
// The wrap adds one 8-byte integrity block.
constexpr int kKeyWrapOverhead = 8;

// A negative count throws std::length_error.
ex::expected<secure_string> generateRandomBytes(std::int32_t count);
ex::expected<secure_string> generateIV();
ex::expected<secure_string> generateKey();

// PBKDF2 (RFC 8018) with HMAC-SHA-1.
ex::expected<secure_string> pbkdf2WithHMAC_SHA1(secure_string const& password, std::string const& salt,
                                                std::uint64_t iterations, std::uint64_t length);

// HKDF (RFC 5869, extract then expand) with SHA-256.
ex::expected<secure_string> hkdfSha256(secure_string const& key, std::string_view salt,
                                       std::string_view info, std::size_t length);

// AES-256 key wrap (RFC 3394, no padding) under a 32-byte key-encryption key. The key to wrap
// must be a multiple of 8 bytes and at least 16.
ex::expected<std::string> keyWrap(secure_string const& kek, std::string_view key);
ex::expected<secure_string> keyUnwrap(secure_string const& kek, std::string_view wrapped);

// RSA-OAEP with OpenSSL's default parameters (SHA-1, MGF1 with SHA-1, empty label). The public
// key is a PEM SubjectPublicKeyInfo, the private key an unencrypted PEM private key.
ex::expected<std::string> encryptRsaOaep(std::string_view data, std::string_view publicKeyPem);
ex::expected<secure_string> decryptRsaOaep(std::string_view ciphertext, std::string_view privateKeyPem);

namespace openssl {
// 16, 24 and 32 bytes select AES-128, -192 and -256; any other size gives null.
EVP_CIPHER const* aesWrapCipherFactory(std::int32_t keySize);
EVP_CIPHER const* aesCbcCipher(std::int32_t keySize);
EVP_CIPHER const* aesGcmCipher(std::int32_t keySize);
}  // namespace openssl

}  // namespace zorv::crypt
