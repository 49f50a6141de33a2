#include "os/crypto/crypto.h"

#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "os/crypto/error_util.h"

namespace zorv::crypt {

namespace {

using detail::fail;
using detail::sslError;

// RFC 3394's default initial value. Every wrapped key the system has stored carries it, so it
// is part of the stored format and never changes.
constexpr unsigned char kKeyWrapIV[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

unsigned char* bytes(secure_string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
unsigned char const* bytes(std::string_view s) { return reinterpret_cast<unsigned char const*>(s.data()); }

ex::expected<void> checkKek(secure_string const& kek) {
    if (kek.size() != static_cast<std::size_t>(kKeySize))
        return fail(proto::errc::BAD_PARAMETER, "Key-encryption key must be 32 bytes",
                    Details().size(static_cast<std::int64_t>(kek.size())));
    return {};
}

// No pass phrase is supplied: an encrypted private key fails instead of prompting a terminal.
int refusePassphrase(char*, int, int, void*) { return -1; }

std::unique_ptr<BIO, BioFree> memoryBio(std::string_view pem) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

ex::expected<secure_string> generateRandomBytes(std::int32_t count) {
    // A negative count throws std::length_error here, before anything is drawn.
    secure_string out(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count)), '\0');
    if (count > 0 && RAND_bytes(bytes(out), count) != 1) return sslError("RAND_bytes");
    return out;
}

static ex::expected<secure_string> randomKeyMaterial(int size) {
    secure_string out(static_cast<std::size_t>(size), '\0');
    if (RAND_bytes(bytes(out), size) != 1)
        return fail(proto::errc::STORAGE_ENCRYPTION_ERROR, "RAND_bytes failed");
    return out;
}

ex::expected<secure_string> generateIV() { return randomKeyMaterial(kIVSize); }

ex::expected<secure_string> generateKey() { return randomKeyMaterial(kKeySize); }

ex::expected<secure_string> pbkdf2WithHMAC_SHA1(secure_string const& password, std::string const& salt,
                                                std::uint64_t iterations, std::uint64_t length) {
    secure_string out(static_cast<std::size_t>(length), '\0');
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), bytes(salt),
                               static_cast<int>(salt.size()), static_cast<int>(iterations),
                               static_cast<int>(length), bytes(out)) != 1)
        return sslError("PKCS5_PBKDF2_HMAC_SHA1");
    return out;
}

ex::expected<secure_string> hkdfSha256(secure_string const& key, std::string_view salt,
                                       std::string_view info, std::size_t length) {
    // Fetched once: the lookup walks the provider tables.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return sslError("EVP_KDF_fetch");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return sslError("EVP_KDF_CTX_new");

    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                                    key.size());
    // An empty salt stands for HashLen zero bytes (RFC 5869 2.2), which OpenSSL applies itself.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<char*>(salt.data()), salt.size());
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                        const_cast<char*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();

    secure_string out(length, '\0');
    if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) return sslError("EVP_KDF_derive");
    return out;
}

ex::expected<std::string> keyWrap(secure_string const& kek, std::string_view key) {
    if (auto ok = checkKek(kek); !ok) return ok.error();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return sslError("EVP_CIPHER_CTX_new");
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr,
                           reinterpret_cast<unsigned char const*>(kek.data()), kKeyWrapIV) != 1)
        return sslError("EVP_EncryptInit_ex");
    if (key.size() > static_cast<std::size_t>(INT_MAX - kKeyWrapOverhead)) return sslError("EVP_EncryptUpdate");
    std::string out(key.size() + kKeyWrapOverhead, '\0');
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, bytes(key),
                          static_cast<int>(key.size())) != 1 ||
        written <= 0)
        return sslError("EVP_EncryptUpdate");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

ex::expected<secure_string> keyUnwrap(secure_string const& kek, std::string_view wrapped) {
    if (auto ok = checkKek(kek); !ok) return ok.error();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return sslError("EVP_CIPHER_CTX_new");
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr,
                           reinterpret_cast<unsigned char const*>(kek.data()), kKeyWrapIV) != 1)
        return sslError("EVP_DecryptInit_ex");
    if (wrapped.size() > static_cast<std::size_t>(INT_MAX)) return sslError("EVP_DecryptUpdate");
    secure_string out(wrapped.size(), '\0');
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), bytes(out), &written, bytes(wrapped),
                          static_cast<int>(wrapped.size())) != 1 ||
        written <= 0)
        return sslError("EVP_DecryptUpdate");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

ex::expected<std::string> encryptRsaOaep(std::string_view data, std::string_view publicKeyPem) {
    auto bio = memoryBio(publicKeyPem);
    if (!bio) return sslError("PEM_read_bio_PUBKEY");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refusePassphrase, nullptr));
    if (!key) return sslError("PEM_read_bio_PUBKEY");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
        return sslError("EVP_PKEY_encrypt_init");
    std::size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, bytes(data), data.size()) != 1)
        return sslError("EVP_PKEY_encrypt");
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes(data),
                         data.size()) != 1)
        return sslError("EVP_PKEY_encrypt");
    out.resize(length);
    return out;
}

ex::expected<secure_string> decryptRsaOaep(std::string_view ciphertext, std::string_view privateKeyPem) {
    auto bio = memoryBio(privateKeyPem);
    if (!bio) return sslError("PEM_read_bio_PrivateKey");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
    if (!key) return sslError("PEM_read_bio_PrivateKey");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
        return sslError("EVP_PKEY_decrypt_init");
    std::size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, bytes(ciphertext), ciphertext.size()) != 1)
        return sslError("EVP_PKEY_decrypt");
    secure_string out(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), bytes(out), &length, bytes(ciphertext), ciphertext.size()) != 1)
        return sslError("EVP_PKEY_decrypt");
    out.resize(length);
    return out;
}

namespace openssl {

EVP_CIPHER const* aesWrapCipherFactory(std::int32_t keySize) {
    switch (keySize) {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: return nullptr;
    }
}

EVP_CIPHER const* aesCbcCipher(std::int32_t keySize) {
    switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

EVP_CIPHER const* aesGcmCipher(std::int32_t keySize) {
    switch (keySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
    }
}

}  // namespace openssl

}  // namespace zorv::crypt
