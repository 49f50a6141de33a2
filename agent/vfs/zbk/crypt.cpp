/*
 * Turns a password into a key, wraps or unwraps the per-image key with it, and encrypts or
 * decrypts image buffers in place. Encrypter builds the key data: a random image key encrypted
 * under the password key and, except for type 1, a check block stored plain and then encrypted
 * under the image key. Decrypter takes the same steps backwards and compares the two check copies
 * before it accepts the key. Both finish in dataCipher, which picks the cipher for later buffers.
 * The AES ciphers restart from the caller's IV on each call in a per-thread context, while QVRC4
 * clones one primed context per buffer.
 */
#include "vfs/zbk/crypt.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "os/crypto/crypto.h"
#include "os/crypto/hasher.h"
#include "os/errors/library_errors.h"
#include "vfs/zbk/utf16.h"

namespace zorv::crypt {

template <size_t N>
void fillRandom(std::array<char, N>& out) {
    auto bytes = generateRandomBytes(static_cast<int32_t>(N)).value();
    // The copy below is as long as the generated bytes, not as the array, so a longer result would
    // run past the end of out.
    if (bytes.size() != N) throw std::length_error("short random bytes");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
}
// The template body is in this file and the header declares these two sizes extern, so a new size
// needs its own line here or it will not link.
template void fillRandom<16>(std::array<char, 16>&);
template void fillRandom<32>(std::array<char, 32>&);

}  // namespace zorv::crypt

namespace vfs::zbk {

namespace {

constexpr size_t kBlock = 16;

// The location comes in as an argument so that the error carries the place of the failed call and
// not this helper's.
[[noreturn]] void sslFail(char const* message, zorv::source_location where) {
    throw zorv::openssl::lastError(message, zorv::proto::Error::SEV_ERROR, where);
}

// Wipes a fixed-size temporary when it goes out of scope.
template <size_t N>
struct SecretBlock {
    std::array<char, N> bytes{};
    // OPENSSL_cleanse is used because a compiler may drop a plain memset of an object that is
    // about to die. It also runs when an exception leaves the scope.
    ~SecretBlock() { OPENSSL_cleanse(bytes.data(), N); }
};

// Image key plus two 16-byte check copies: 16 + 16 + 16 = 48, and 32 + 16 + 16 = 64 for AES-256.
// Of type 1's 18 bytes the first 16 are the key; Encrypter leaves the last two zero and Decrypter
// does not look at them.
size_t keyDataLength(EncryptionType type) {
    switch (type) {
    case ENCRYPT_AES_128_UNVALIDATED: return 18;
    case ENCRYPT_AES_128:
    case ENCRYPT_RC4_128: return 48;
    case ENCRYPT_AES_256: return 64;
    default: throw std::runtime_error("unsupported encryption type");
    }
}

// Gives 16 for an unknown type as well, so both constructors call keyDataLength first, which
// throws for those.
size_t imageKeyLength(EncryptionType type) { return type == ENCRYPT_AES_256 ? 32 : 16; }

// The plain check copy directly follows the image key, and the encrypted copy follows 16 bytes
// later.
size_t checkOffset(EncryptionType type) { return type == ENCRYPT_AES_256 ? 32 : 16; }

// One block-aligned AES-CBC pass over key data with the all-zero key-data IV.
void keyDataPass(EncryptionType type, secure_string const& key, std::span<char> bytes, bool encrypting) {
    std::array<char, 16> iv{};
    if (type == ENCRYPT_AES_256) {
        Aes256 cipher(key);
        encrypting ? cipher.encrypt(bytes, iv) : cipher.decrypt(bytes, iv);
    } else {
        // Type 3 comes here too: its image key is wrapped with AES-128, and RC4 serves just its
        // check block and data.
        Aes128 cipher(key);
        encrypting ? cipher.encrypt(bytes, iv) : cipher.decrypt(bytes, iv);
    }
}

// Plain RC4 from the start of the keystream over the bytes; returns the context that ran, so
// that the data cipher continues from where the check block ended.
ContextPtr rc4Pass(secure_string const& key, std::span<char> bytes) {
    ContextPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) sslFail("EVP_CIPHER_CTX_new", ZORV_HERE);
    // The call is told no key length and reads RC4's default of 16 bytes, so the key must hold at
    // least that many.
    if (EVP_EncryptInit_ex(ctx.get(), detail::legacyRc4(), nullptr,
                           reinterpret_cast<unsigned char const*>(key.data()), nullptr) != 1)
        sslFail("EVP_EncryptInit_ex", ZORV_HERE);
    int out = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(bytes.data()), &out,
                          reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        sslFail("EVP_EncryptUpdate", ZORV_HERE);
    return ctx;
}

// The rc4 context matters for type 3 alone; AES callers may pass an empty one. QVRC4 clones it, so
// the caller's context may be freed afterwards.
std::unique_ptr<Cipher> dataCipher(EncryptionType type, secure_string const& imageKey, ContextPtr const& rc4) {
    switch (type) {
    case ENCRYPT_AES_128_UNVALIDATED:
    case ENCRYPT_AES_128: return std::make_unique<Aes128>(imageKey);
    case ENCRYPT_AES_256: return std::make_unique<Aes256>(imageKey);
    case ENCRYPT_RC4_128: return std::make_unique<QVRC4>(imageKey, rc4);
    default: throw std::runtime_error("unsupported encryption type");
    }
}

void checkBlocks(std::span<char> buffer) {
    // Padding is off in the AES ciphers, so a partial last block would fail there. 4096 bytes
    // pass, 4100 throw, and an empty buffer passes. The rule holds for RC4 buffers as well, though
    // a stream cipher would not need it.
    if (buffer.size() % kBlock != 0) throw std::runtime_error("buffer size must align with cipher block size");
}

}  // namespace

secure_string makeKey(secure_string const& password, EncryptionType type) {
    std::u16string units = detail::toUtf16(std::string_view(password.data(), password.size()));
    secure_string bytes(units.size() * 2, '\0');
    for (size_t i = 0; i < units.size(); ++i) {
        // Low byte first whatever the host's byte order, so 'A' becomes 41 00 in hex and the
        // hashes come out the same on each machine.
        bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    OPENSSL_cleanse(units.data(), units.size() * 2);
    auto data = gsl::span<gsl::byte const>(reinterpret_cast<gsl::byte const*>(bytes.data()), bytes.size());
    MD5Hash md5;
    md5.update(data);
    std::string digest = md5.digest();
    secure_string key;
    if (type == ENCRYPT_AES_256) {
        SHA1Hash sha1;
        sha1.update(data);
        std::string sha = sha1.digest();
        key.assign(sha.data(), sha.size());
        // 20 bytes of SHA-1 and the first 12 of the 16 MD5 bytes make the 32 that Aes256 insists
        // on.
        key.append(digest.data(), 12);
        OPENSSL_cleanse(sha.data(), sha.size());
    } else {
        key.assign(digest.data(), digest.size());
    }
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

// Defined here because the header only forward-declares the OpenSSL context type.
void Deleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The copy includes the position in the keystream, which QVRC4 relies on. Failure and a null
// argument give an empty pointer and not an exception, so callers must test the result.
ContextPtr clone(evp_cipher_ctx_st const* context) {
    ContextPtr copy(EVP_CIPHER_CTX_new());
    if (!copy || !context || EVP_CIPHER_CTX_copy(copy.get(), context) != 1) return {};
    return copy;
}

namespace detail {

evp_cipher_st const* legacyRc4() {
    struct Legacy {
        OSSL_LIB_CTX* ctx = nullptr;
        OSSL_PROVIDER* legacy = nullptr;
        OSSL_PROVIDER* base = nullptr;
        EVP_CIPHER* rc4 = nullptr;
        Legacy() {
            ctx = OSSL_LIB_CTX_new();
            if (!ctx) return;
            legacy = OSSL_PROVIDER_load(ctx, "legacy");
            // Once a provider is loaded explicitly into a library context, OpenSSL no longer adds
            // the default one by itself, so both are loaded by name.
            base = OSSL_PROVIDER_load(ctx, "default");
            if (legacy && base) rc4 = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
        }
        ~Legacy() {
            // The cipher goes before the providers and they go before the context they live in.
            // Members left null by a constructor that stopped early are harmless here.
            EVP_CIPHER_free(rc4);
            if (base) OSSL_PROVIDER_unload(base);
            if (legacy) OSSL_PROVIDER_unload(legacy);
            OSSL_LIB_CTX_free(ctx);
        }
    };
    // Initialized once even when threads race. The constructor does not throw, so a failed load is
    // kept too, and later calls report it again without a new attempt.
    static Legacy const instance;
    if (!instance.rc4) sslFail("EVP_CIPHER_fetch RC4", ZORV_HERE);
    return instance.rc4;
}

}  // namespace detail

evp_cipher_st const* aes128() { return EVP_aes_128_cbc(); }
evp_cipher_st const* aes256() { return EVP_aes_256_cbc(); }

Cipher::Cipher(secure_string key) : key_(std::move(key)) {}

Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

template <int Bits, CipherFunction Function>
evp_cipher_st const* OpenSSLCipher<Bits, Function>::evpCipher() {
    // One value per instantiation. If Function throws, the static stays unset and the next call
    // asks again.
    static evp_cipher_st const* const cipher = Function();
    return cipher;
}

template <int Bits, CipherFunction Function>
evp_cipher_ctx_st* OpenSSLCipher<Bits, Function>::threadContext() {
    // Each thread has one context per instantiation, freed when the thread ends. It is null if the
    // allocation failed, which encrypt and decrypt check.
    static thread_local ContextPtr context(EVP_CIPHER_CTX_new());
    return context.get();
}

template <int Bits, CipherFunction Function>
void OpenSSLCipher<Bits, Function>::encrypt(std::span<char> buffer, std::span<char> iv) const {
    static_assert(Bits == 128 || Bits == 256);
    auto* ctx = threadContext();
    // The reset drops what an earlier pass left behind, including one that threw halfway.
    if (!ctx || EVP_CIPHER_CTX_reset(ctx) != 1) sslFail("EVP_CIPHER_CTX_reset", ZORV_HERE);
    // EVP reads Bits / 8 bytes from the key pointer without knowing its real size, so a shorter
    // key must be stopped here.
    if (key_.size() * 8 != Bits) throw std::runtime_error("invalid key length for cipher");
    if (EVP_EncryptInit_ex(ctx, evpCipher(), nullptr, reinterpret_cast<unsigned char const*>(key_.data()),
                           reinterpret_cast<unsigned char const*>(iv.data())) != 1)
        sslFail("EVP_EncryptInit_ex", ZORV_HERE);
    // Without padding the output is exactly as long as the input, which working in place requires.
    // 32 bytes in give out = 32 and tail = 0.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int out = 0;
    auto* data = reinterpret_cast<unsigned char*>(buffer.data());
    if (!buffer.empty() && EVP_EncryptUpdate(ctx, data, &out, data, static_cast<int>(buffer.size())) != 1)
        sslFail("EVP_EncryptUpdate", ZORV_HERE);
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx, data + out, &tail) != 1) sslFail("EVP_EncryptFinal_ex", ZORV_HERE);
}

template <int Bits, CipherFunction Function>
void OpenSSLCipher<Bits, Function>::decrypt(std::span<char> buffer, std::span<char> iv) const {
    auto* ctx = threadContext();
    if (!ctx || EVP_CIPHER_CTX_reset(ctx) != 1) sslFail("EVP_CIPHER_CTX_reset", ZORV_HERE);
    if (key_.size() * 8 != Bits) throw std::runtime_error("invalid key length for cipher");
    if (EVP_DecryptInit_ex(ctx, evpCipher(), nullptr, reinterpret_cast<unsigned char const*>(key_.data()),
                           reinterpret_cast<unsigned char const*>(iv.data())) != 1)
        sslFail("EVP_DecryptInit_ex", ZORV_HERE);
    // With padding on, the update would hold back the last block and the final call would look for
    // padding bytes that encrypt does not write.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int out = 0;
    auto* data = reinterpret_cast<unsigned char*>(buffer.data());
    if (!buffer.empty() && EVP_DecryptUpdate(ctx, data, &out, data, static_cast<int>(buffer.size())) != 1)
        sslFail("EVP_DecryptUpdate", ZORV_HERE);
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx, data + out, &tail) != 1) sslFail("EVP_DecryptFinal_ex", ZORV_HERE);
}

// The member definitions are in this file, so each instantiation used elsewhere must be listed.
// The RC4 one is the base class of QVRC4.
template class OpenSSLCipher<128, &aes128>;
template class OpenSSLCipher<256, &aes256>;
template class OpenSSLCipher<128, &detail::legacyRc4>;

QVRC4::QVRC4(secure_string key, ContextPtr const& primed) : PlainRc4(std::move(key)) {
    if (!primed) throw std::runtime_error("uninitialized encrypter");
    primed_ = clone(primed.get());
    if (!primed_) throw std::runtime_error("failed to copy initial EVP context state");
}

// Works on a clone, so primed_ stays at its starting point and each buffer meets the same
// keystream. With the 16 check bytes already consumed and a 16-byte IV, the first data byte uses
// keystream byte 32, counted from 0.
void QVRC4::run(std::span<char> buffer, std::span<char> iv, bool encrypting) const {
    if (!primed_) throw std::runtime_error("uninitialized encrypter");
    ContextPtr ctx = clone(primed_.get());
    if (!ctx) throw std::runtime_error("failed to copy EVP context");
    // RC4 is its own inverse: both directions continue the primed keystream.
    int out = 0;
    auto* ivBytes = reinterpret_cast<unsigned char*>(iv.data());
    auto* data = reinterpret_cast<unsigned char*>(buffer.data());
    // The IV is overwritten in place. Its length moves the keystream forward, but its contents do
    // not affect the data bytes. The direction comes from the context, so the flag just selects
    // the error text.
    if (EVP_CipherUpdate(ctx.get(), ivBytes, &out, ivBytes, static_cast<int>(iv.size())) != 1)
        sslFail(encrypting ? "QVRC4::EVP_EncryptUpdate iv" : "QVRC4::EVP_DecryptUpdate iv", ZORV_HERE);
    if (!buffer.empty() && EVP_CipherUpdate(ctx.get(), data, &out, data, static_cast<int>(buffer.size())) != 1)
        sslFail(encrypting ? "QVRC4::EVP_EncryptUpdate buffer" : "QVRC4::EVP_DecryptUpdate buffer", ZORV_HERE);
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), data + buffer.size(), &tail) != 1)
        sslFail(encrypting ? "QVRC4::EVP_EncryptFinal_ex" : "QVRC4::EVP_DecryptFinal_ex", ZORV_HERE);
}

void QVRC4::encrypt(std::span<char> buffer, std::span<char> iv) const { run(buffer, iv, true); }
void QVRC4::decrypt(std::span<char> buffer, std::span<char> iv) const { run(buffer, iv, false); }

Encrypter::Encrypter(secure_string const& password, EncryptionType type) {
    if (type == ENCRYPT_RC4_128) throw std::runtime_error("unsupported encryption type");
    // Throws for UNENCRYPTED and unknown types; an Encrypter that passes data through is made with
    // the default constructor.
    size_t length = keyDataLength(type);
    size_t keyLength = imageKeyLength(type);
    secure_string data(length, '\0');
    SecretBlock<32> imageKey;
    if (keyLength == 32) {
        zorv::crypt::fillRandom(imageKey.bytes);
    } else {
        // fillRandom exists for arrays of 16 and 32 bytes, so the short key is drawn into its own
        // block and copied over.
        SecretBlock<16> shortKey;
        zorv::crypt::fillRandom(shortKey.bytes);
        std::memcpy(imageKey.bytes.data(), shortKey.bytes.data(), 16);
    }
    std::memcpy(data.data(), imageKey.bytes.data(), keyLength);
    // Taken before the first bytes of data are wrapped in place below; the check block and the
    // data cipher need the unwrapped key.
    secure_string key(imageKey.bytes.data(), keyLength);
    if (type != ENCRYPT_AES_128_UNVALIDATED) {
        SecretBlock<16> check;
        zorv::crypt::fillRandom(check.bytes);
        size_t at = checkOffset(type);
        std::memcpy(data.data() + at, check.bytes.data(), 16);
        std::memcpy(data.data() + at + 16, check.bytes.data(), 16);
        // Encrypted under the image key, not the password key, so that a match on reading proves
        // the unwrapped key. For AES-256 the key lies at 0 to 31, the plain check at 32 to 47 and
        // the encrypted one at 48 to 63.
        keyDataPass(type, key, std::span<char>(data.data() + at + 16, 16), true);
    }
    secure_string passwordKey = makeKey(password, type);
    keyDataPass(type, passwordKey, std::span<char>(data.data(), keyLength), true);
    cipher_ = dataCipher(type, key, ContextPtr());
    keyData_ = std::move(data);
}

Encrypter::~Encrypter() { OPENSSL_cleanse(keyData_.data(), keyData_.size()); }

void Encrypter::encrypt(std::span<char> buffer, std::span<char> iv) const {
    // Comes before the size check, so without a cipher a buffer of any length is left as it is.
    if (!cipher_) return;
    checkBlocks(buffer);
    cipher_->encrypt(buffer, iv);
}

std::string Encrypter::keyData() const { return std::string(keyData_.data(), keyData_.size()); }

Decrypter::Decrypter(secure_string const& password, secure_string const& keyData, EncryptionType type) {
    secure_string data = keyData;
    // Must precede the steps below, which index into the data at offsets fixed by the type.
    if (data.size() != keyDataLength(type)) throw std::runtime_error("invalid key data length for encryption type");
    size_t keyLength = imageKeyLength(type);
    secure_string passwordKey = makeKey(password, type);
    // A wrong password raises no error here but yields a different key. The check block below
    // detects that; type 1 has none, so its key is taken as it comes.
    keyDataPass(type, passwordKey, std::span<char>(data.data(), keyLength), false);
    secure_string key(data.data(), keyLength);
    ContextPtr rc4;
    if (type != ENCRYPT_AES_128_UNVALIDATED) {
        size_t at = checkOffset(type);
        std::span<char> check(data.data() + at + 16, 16);
        // The context that decrypted the check block is kept because the data cipher continues its
        // keystream from there.
        if (type == ENCRYPT_RC4_128)
            rc4 = rc4Pass(key, check);
        else
            keyDataPass(type, key, check, false);
        if (CRYPTO_memcmp(check.data(), data.data() + at, 16) != 0)
            throw std::runtime_error("key data failed validation");
    }
    cipher_ = dataCipher(type, key, rc4);
    keyData_ = std::move(data);
}

// After construction keyData_ holds the unwrapped image key, so it is wiped and not just freed.
Decrypter::~Decrypter() { OPENSSL_cleanse(keyData_.data(), keyData_.size()); }

void Decrypter::decrypt(std::span<char> buffer, std::span<char> iv) const {
    if (!cipher_) return;
    checkBlocks(buffer);
    cipher_->decrypt(buffer, iv);
}

// Position 0x1234 gives the bytes 34 12 in hex and then fourteen zeros. Images use position 0 for
// the protected sectors and the lowest run start for a chunk.
std::array<char, 16> ivAt(uint64_t position) {
    std::array<char, 16> iv{};
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<char>((position >> (8 * i)) & 0xFF);
    return iv;
}

}  // namespace vfs::zbk
