// Ciphers of zbk images: the password key, the key data that wraps the per-image key, and
// the in-place data ciphers of chunks and protected sectors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "os/zallocator.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace zorv::crypt {
// Fills the array from generateRandomBytes; its error is thrown.
template <size_t N>
void fillRandom(std::array<char, N>& out);
extern template void fillRandom<16>(std::array<char, 16>&);
extern template void fillRandom<32>(std::array<char, 32>&);
}  // namespace zorv::crypt

namespace vfs::zbk {

using zorv::secure_string;

// The values of the image header's encryption field.
using EncryptionType = uint32_t;
enum : EncryptionType {
    UNENCRYPTED = 0,
    ENCRYPT_AES_128_UNVALIDATED = 1,
    ENCRYPT_AES_128 = 2,
    ENCRYPT_RC4_128 = 3,
    ENCRYPT_AES_256 = 4,
};

// The key derived from a password: MD5 of its UTF-16LE units, or for AES-256 the SHA-1
// followed by the MD5, cut to 32 bytes. Stored images depend on exactly this derivation.
secure_string makeKey(secure_string const& password, EncryptionType type);

struct Deleter {
    void operator()(evp_cipher_ctx_st* ctx) const;
};
using ContextPtr = std::unique_ptr<evp_cipher_ctx_st, Deleter>;

// A new context holding a copy of the given one's state; empty when the copy fails.
ContextPtr clone(evp_cipher_ctx_st const* context);

namespace detail {
// RC4 fetched once from the legacy provider in a library context of our own, so that the
// process default (which other programs hosting this code own) is never changed.
evp_cipher_st const* legacyRc4();
}  // namespace detail

class Cipher {
public:
    explicit Cipher(secure_string key);
    virtual ~Cipher();
    Cipher(Cipher const&) = delete;
    Cipher& operator=(Cipher const&) = delete;

    virtual void decrypt(std::span<char> buffer, std::span<char> iv) const = 0;
    virtual void encrypt(std::span<char> buffer, std::span<char> iv) const = 0;

protected:
    secure_string key_;
};

using CipherFunction = evp_cipher_st const* (*)();

// A cipher whose every buffer is one independent EVP pass from the given IV, in the calling
// thread's own context, so that one object serves many threads.
template <int Bits, CipherFunction Function>
class OpenSSLCipher : public Cipher {
public:
    using Cipher::Cipher;

    void decrypt(std::span<char> buffer, std::span<char> iv) const override;
    void encrypt(std::span<char> buffer, std::span<char> iv) const override;

    static evp_cipher_st const* evpCipher();
    static evp_cipher_ctx_st* threadContext();
};

evp_cipher_st const* aes128();
evp_cipher_st const* aes256();

using Aes128 = OpenSSLCipher<128, &aes128>;
using Aes256 = OpenSSLCipher<256, &aes256>;
using PlainRc4 = OpenSSLCipher<128, &detail::legacyRc4>;

// The RC4 data cipher of type 3 images: every buffer continues one keystream from the same
// primed point, after running over the IV's 16 bytes.
class QVRC4 : public PlainRc4 {
public:
    QVRC4(secure_string key, ContextPtr const& primed);

    void decrypt(std::span<char> buffer, std::span<char> iv) const override;
    void encrypt(std::span<char> buffer, std::span<char> iv) const override;

private:
    void run(std::span<char> buffer, std::span<char> iv, bool encrypting) const;

    ContextPtr primed_;
};

// Makes the key data of new images and encrypts their buffers. Empty: passes data through.
class Encrypter {
public:
    Encrypter() = default;
    // Type 3 is refused: one keystream over every buffer would let two chunks give away each
    // other's contents.
    Encrypter(secure_string const& password, EncryptionType type);
    ~Encrypter();
    Encrypter(Encrypter&&) noexcept = default;
    Encrypter& operator=(Encrypter&&) noexcept = default;

    void encrypt(std::span<char> buffer, std::span<char> iv) const;
    std::string keyData() const;

private:
    std::unique_ptr<Cipher> cipher_;
    secure_string keyData_;
};

// Unwraps and checks the image key of stored images, all four types. Empty: passes data through.
class Decrypter {
public:
    Decrypter() = default;
    Decrypter(secure_string const& password, secure_string const& keyData, EncryptionType type);
    ~Decrypter();
    Decrypter(Decrypter&&) noexcept = default;
    Decrypter& operator=(Decrypter&&) noexcept = default;

    void decrypt(std::span<char> buffer, std::span<char> iv) const;
    bool empty() const { return !cipher_; }

private:
    std::unique_ptr<Cipher> cipher_;
    secure_string keyData_;
};

// The 16-byte IV of a buffer at a position of the image: the position little-endian, then zeros.
std::array<char, 16> ivAt(uint64_t position);

}  // namespace vfs::zbk
