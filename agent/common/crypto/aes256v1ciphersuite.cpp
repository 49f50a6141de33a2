/*
 * Seals and opens storage blocks with AES-256-GCM, or only authenticates them under a fixed key in
 * the GMAC suite. The block methods take a data key from the suite's blockKey() and a nonce from
 * the block index, then hand both to seal() or open(); the buffer methods use the caller's key and
 * store a random nonce in front of the ciphertext. Both paths run on OpenSSL contexts kept per
 * thread, which prepare() sets up or reuses, and a failed operation marks its slot so that the
 * next one starts from a reset. Derived data keys are kept in a cache that threads share under a
 * mutex.
 */
#include "common/crypto/aes256v1ciphersuite.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "os/crypto/crypto.h"
#include "os/crypto/error_util.h"
#include "storageencryption.pb.h"

namespace zorv::encryption {

namespace {

using crypt::detail::fail;
using crypt::detail::sslError;

constexpr int kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// First 4 bytes of every block nonce. Part of the stored format, shared by every writer and
// reader of a repository: it never changes.
constexpr unsigned char kNoncePrefix[4] = {0x5a, 0x42, 0x4b, 0x31};

// Key of the GMAC suite. Part of the stored format and public by design (GMAC guards against
// accidents, not tampering): it never changes.
constexpr std::uint64_t kGmacKeyPieces[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL,
                                             0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};

// Builds the 12-byte nonce: the 4-byte prefix, then the index as 8 bytes, lowest first. Index 258
// (0x102) gives 02 01 and six zero bytes after the prefix. Distinct indexes give distinct nonces,
// and reader and writer must agree on this layout or the tag check fails.
std::string blockIndexNonce(unsigned long blockIndex) {
    std::string nonce(reinterpret_cast<char const*>(kNoncePrefix), sizeof kNoncePrefix);
    nonce.resize(12);
    std::uint64_t value = blockIndex;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return nonce;
}

// Fetched once: an implicit fetch on every initialisation costs a provider lookup per block.
EVP_CIPHER const* aes256gcm() {
    // Initialised once even when threads race for it, and kept for the life of the process. A
    // failed fetch falls back to the built-in cipher object.
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
}

// This thread's cipher contexts, one per direction, bound to AES-256-GCM once. Every operation
// sets key and nonce afresh, which restarts the GCM state; a context that saw a failure is
// reset completely before its next use.
struct ThreadEVPContext {
    // The flags tell prepare() how much can be reused: ready means the cipher and nonce length are
    // set, keyed means that key matches the schedule in ctx. Clearing ready is enough to discard
    // both, since the rebuild clears keyed as well.
    struct Slot {
        EVP_CIPHER_CTX* ctx = nullptr;
        bool ready = false;
        std::size_t ivLength = 0;
        // The key the context is scheduled with: blocks of one data key then only change the
        // nonce, which spares the key and GHASH set-up per block. The context holds the
        // schedule anyway, so this copy exposes nothing more.
        bool keyed = false;
        unsigned char key[kKeySize] = {};

        // Runs when the thread ends. OPENSSL_cleanse is not optimised away as a plain memset could
        // be, and freeing a null context is allowed for a slot that was never used.
        ~Slot() {
            OPENSSL_cleanse(key, sizeof key);
            EVP_CIPHER_CTX_free(ctx);
        }
    };
    Slot encrypt;
    Slot decrypt;
};

// The contexts need no lock because each thread has its own; the reference must therefore not be
// handed to another thread.
ThreadEVPContext& threadContext() {
    thread_local ThreadEVPContext contexts;
    return contexts;
}

unsigned char const* ubytes(std::string_view s) { return reinterpret_cast<unsigned char const*>(s.data()); }

// Reports stored data that does not verify, as distinct from sslError(), which reports a failing
// library call.
Error corruption(char const* message, std::uint64_t blockIndex, std::string const& why) {
    return fail(proto::errc::DATA_CORRUPTION, message,
                Details().blockIndex(static_cast<std::int64_t>(blockIndex)).why(why));
}

// Must run before prepare(), which compares and copies kKeySize bytes of the key without looking
// at its length.
ex::expected<void> checkKey(std::string_view key) {
    if (key.size() != kKeySize)
        return fail(proto::errc::BAD_PARAMETER, "AES-256 key must be 32 bytes",
                    Details().size(static_cast<std::int64_t>(key.size())));
    return {};
}

// Readies a slot for one operation under this key and nonce.
ex::expected<EVP_CIPHER_CTX*> prepare(ThreadEVPContext::Slot& slot, bool encrypting, std::string_view key,
                                      std::string_view nonce) {
    // A null cipher, key or nonce leaves that part of the context as it was set before, which lets
    // the steps below be made one at a time.
    auto init = [&](EVP_CIPHER const* cipher, unsigned char const* k, unsigned char const* iv) {
        return encrypting ? EVP_EncryptInit_ex(slot.ctx, cipher, nullptr, k, iv)
                          : EVP_DecryptInit_ex(slot.ctx, cipher, nullptr, k, iv);
    };
    char const* initName = encrypting ? "EVP_EncryptInit_ex" : "EVP_DecryptInit_ex";
    if (!slot.ctx && !(slot.ctx = EVP_CIPHER_CTX_new())) return sslError(initName);
    // A full set-up is needed on first use, after a failure, and when the nonce length differs
    // from the last one.
    if (!slot.ready || slot.ivLength != nonce.size()) {
        // Cleared before the work starts, so that an error return halfway leaves the slot to be
        // rebuilt.
        slot.ready = false;
        slot.keyed = false;
        EVP_CIPHER_CTX_reset(slot.ctx);
        if (init(aes256gcm(), nullptr, nullptr) != 1) return sslError(initName);
        // The nonce length has to be set after the cipher is chosen and before the nonce is given,
        // hence an init without key and nonce first.
        if (EVP_CIPHER_CTX_ctrl(slot.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
            return sslError("EVP_CIPHER_CTX_ctrl (set ivlen)");
        EVP_CIPHER_CTX_set_padding(slot.ctx, 0);
        slot.ivLength = nonce.size();
        slot.ready = true;
    }
    // Compared in constant time, because both sides are secret keys.
    bool const sameKey = slot.keyed && CRYPTO_memcmp(slot.key, key.data(), kKeySize) == 0;
    // With the same key only the nonce is passed, which restarts GCM and keeps the key schedule.
    if (init(nullptr, sameKey ? nullptr : ubytes(key), ubytes(nonce)) != 1) {
        slot.ready = false;
        return sslError(initName);
    }
    if (!sameKey) {
        // Recorded only once the init has succeeded, so that the copy never names a key the
        // context does not hold.
        std::memcpy(slot.key, key.data(), kKeySize);
        slot.keyed = true;
    }
    return slot.ctx;
}

// Feeds the input in pieces OpenSSL's int lengths can count.
template <typename Update>
bool feed(gsl::span<gsl::byte const> input, Update update) {
    // 2^30 fits an int, whose largest value is 2^31 - 1. An input of 2.5 GiB goes through in three
    // pieces: two of 1 GiB and one of 0.5 GiB.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    std::size_t done = 0;
    // The body runs before the test, so an empty input still makes one update call, with length 0.
    do {
        std::size_t n = std::min(kPiece, input.size() - done);
        if (!update(reinterpret_cast<unsigned char const*>(input.data()) + done, done, static_cast<int>(n)))
            return false;
        done += n;
    } while (done < input.size());
    return true;
}

}  // namespace

AES256V1CipherSuiteCommon::AES256V1CipherSuiteCommon() : cipher(EVP_aes_256_gcm()) {
    // keyIndex() multiplies by this size, so it also decides which data key a block gets.
    blockSize = 65536;
    setBlockIndexNonceGenerator(blockIndexNonce);
}

AES256V1CipherSuiteCommon::~AES256V1CipherSuiteCommon() = default;

// Returns the tag and, in an enciphering suite, writes the ciphertext to output, which must hold
// at least as many bytes as input. Both spans may be the same memory, as encryptBlock() uses them.
// Afterwards output is cut to the bytes written.
ex::expected<std::string> AES256V1CipherSuiteCommon::seal(std::string_view key, std::string_view nonce,
                                                          gsl::span<gsl::byte const> input,
                                                          gsl::span<gsl::byte>& output) {
    if (auto ok = checkKey(key); !ok) return ok.error();
    auto& slot = threadContext().encrypt;
    auto ctx = prepare(slot, true, key, nonce);
    if (!ctx) return ctx.error();
    bool const enciphering = supportsEncryption();
    std::size_t written = 0;
    bool ok = feed(input, [&](unsigned char const* in, std::size_t offset, int n) {
        int len = 0;
        // GCM takes input given with a null output as additional authenticated data: the tag
        // covers it, but no ciphertext is produced. That is how the same code computes a GMAC.
        unsigned char* out = enciphering ? reinterpret_cast<unsigned char*>(output.data()) + offset : nullptr;
        if (EVP_EncryptUpdate(ctx.value(), out, &len, in, n) != 1) return false;
        if (enciphering) written += static_cast<std::size_t>(len);
        return true;
    });
    if (!ok) {
        slot.ready = false;
        return sslError("EVP_EncryptUpdate");
    }
    if (enciphering && written < output.size()) output = output.first(written);
    int finalLength = 0;
    // GCM has no bytes left to write at the end, but the call still wants a place to put them.
    unsigned char scratch[16];
    if (EVP_EncryptFinal_ex(ctx.value(), scratch, &finalLength) != 1) {
        slot.ready = false;
        return sslError("EVP_EncryptFinal_ex");
    }
    std::string tag(static_cast<std::size_t>(hashSize()), '\0');
    // The tag exists only after the final call, so this step cannot move up.
    if (EVP_CIPHER_CTX_ctrl(ctx.value(), EVP_CTRL_GCM_GET_TAG, hashSize(), tag.data()) != 1) {
        slot.ready = false;
        return sslError("EVP_CIPHER_CTX_ctrl (get tag)");
    }
    return tag;
}

// In an enciphering suite the plaintext is written before the tag is checked at the end. Output
// counts as valid only if this returns success; after an error the caller must discard it, and a
// block opened in place has already been overwritten.
ex::expected<void> AES256V1CipherSuiteCommon::open(std::string_view key, std::string_view nonce,
                                                   std::uint64_t blockIndex, gsl::span<gsl::byte const> input,
                                                   gsl::span<gsl::byte> output, std::string const& tag) {
    if (auto ok = checkKey(key); !ok) return ok;
    // Only a whole tag is checked: a short one would let a forged block pass by chance.
    if (tag.size() != static_cast<std::size_t>(hashSize()))
        return corruption("EVP_CIPHER_CTX_ctrl (set tag)", blockIndex,
                          "tag is " + std::to_string(tag.size()) + " bytes, expected " +
                              std::to_string(hashSize()));
    auto& slot = threadContext().decrypt;
    auto ctx = prepare(slot, false, key, nonce);
    if (!ctx) return ctx.error();
    bool const enciphering = supportsEncryption();
    bool ok = feed(input, [&](unsigned char const* in, std::size_t offset, int n) {
        int len = 0;
        unsigned char* out = enciphering ? reinterpret_cast<unsigned char*>(output.data()) + offset : nullptr;
        return EVP_DecryptUpdate(ctx.value(), out, &len, in, n) == 1;
    });
    if (!ok) {
        slot.ready = false;
        return sslError("EVP_DecryptUpdate");
    }
    // The expected tag must be in the context before the final call, which compares it. The cast
    // is needed because the control call takes a non-const pointer, though it only reads the tag
    // here.
    if (EVP_CIPHER_CTX_ctrl(ctx.value(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<char*>(tag.data())) != 1) {
        slot.ready = false;
        return corruption("EVP_CIPHER_CTX_ctrl (set tag)", blockIndex, ::zorv::openssl::lastErrorString());
    }
    int finalLength = 0;
    unsigned char scratch[16];
    // A wrong key, a wrong block index or a changed byte in the data or tag shows up here, and so
    // is reported as corruption.
    if (EVP_DecryptFinal_ex(ctx.value(), scratch, &finalLength) != 1) {
        slot.ready = false;
        return corruption("EVP_DecryptFinal_ex", blockIndex, ::zorv::openssl::lastErrorString());
    }
    return {};
}

// Uses the given key as it is, while encryptBlock() goes through blockKey() first. Data written by
// one cannot be read by the other's counterpart unless the keys happen to match.
ex::expected<std::string> AES256V1CipherSuiteCommon::encrypt(secure_string const& key, std::uint64_t blockIndex,
                                                             gsl::span<gsl::byte const> input,
                                                             gsl::span<gsl::byte>& output) {
    auto nonce = nonceFromBlockIndex(blockIndex);
    return seal(std::string_view(key.data(), key.size()), nonce, input, output);
}

ex::expected<void> AES256V1CipherSuiteCommon::decrypt(secure_string const& key, std::uint64_t blockIndex,
                                                      gsl::span<gsl::byte const> input, gsl::span<gsl::byte> output,
                                                      std::string const& tag) {
    auto nonce = nonceFromBlockIndex(blockIndex);
    return open(std::string_view(key.data(), key.size()), nonce, blockIndex, input, output, tag);
}

ex::expected<std::string> AES256V1CipherSuiteCommon::encryptBlock(secure_string const& key, std::uint64_t blockIndex,
                                                                  gsl::span<gsl::byte> block) {
    // Filled only when blockKey() succeeds, so the early return below has nothing to wipe.
    unsigned char dataKey[32];
    if (auto ok = blockKey(key, blockIndex, dataKey); !ok) return ok.error();
    auto nonce = nonceFromBlockIndex(blockIndex);
    // The result is held in a variable so that the data key is wiped on success and failure alike
    // before returning.
    auto tag = seal(std::string_view(reinterpret_cast<char*>(dataKey), sizeof dataKey), nonce, block, block);
    OPENSSL_cleanse(dataKey, sizeof dataKey);
    return tag;
}

ex::expected<void> AES256V1CipherSuiteCommon::decryptBlock(secure_string const& key, std::uint64_t blockIndex,
                                                           gsl::span<gsl::byte> block, std::string const& hash) {
    unsigned char dataKey[32];
    if (auto ok = blockKey(key, blockIndex, dataKey); !ok) return ok;
    auto nonce = nonceFromBlockIndex(blockIndex);
    auto result = open(std::string_view(reinterpret_cast<char*>(dataKey), sizeof dataKey), nonce, blockIndex,
                       block, block, hash);
    OPENSSL_cleanse(dataKey, sizeof dataKey);
    return result;
}

// Deciphers from input to output in one pass, which spares a copy. Spans of unequal size go to the
// base class, because open() writes as many bytes as it reads and does not check the room in
// output.
ex::expected<void> AES256V1CipherSuiteCommon::decryptBlockInto(secure_string const& key, std::uint64_t blockIndex,
                                                               gsl::span<gsl::byte> input, gsl::span<gsl::byte> output,
                                                               std::string const& hash) {
    // An authenticating suite writes no output: its block is checked where it is, then copied.
    if (!supportsEncryption() || input.size() != output.size())
        return CipherSuite::decryptBlockInto(key, blockIndex, input, output, hash);
    unsigned char dataKey[32];
    if (auto ok = blockKey(key, blockIndex, dataKey); !ok) return ok;
    auto nonce = nonceFromBlockIndex(blockIndex);
    auto result = open(std::string_view(reinterpret_cast<char*>(dataKey), sizeof dataKey), nonce, blockIndex,
                       input, output, hash);
    OPENSSL_cleanse(dataKey, sizeof dataKey);
    return result;
}

ex::expected<CipherSuite::EncryptResult> AES256V1CipherSuiteCommon::encrypt(secure_string const& key,
                                                                            gsl::span<gsl::byte const> buffer) {
    // There is no block index to build a nonce from, so a random one is drawn and stored for the
    // reader.
    auto nonce = crypt::generateRandomBytes(static_cast<std::int32_t>(kNonceSize));
    if (!nonce) return nonce.error();
    // The layout is the nonce followed by the ciphertext; the tag is returned beside it. A
    // 100-byte buffer gives kNonceSize + 100 bytes.
    std::string stored(kNonceSize + buffer.size(), '\0');
    std::memcpy(stored.data(), nonce.value().data(), kNonceSize);
    // Points into the string, so seal() writes the ciphertext in place; the string must not be
    // resized until that is done.
    gsl::span<gsl::byte> output(reinterpret_cast<gsl::byte*>(stored.data()) + kNonceSize, buffer.size());
    auto tag = seal(std::string_view(key.data(), key.size()),
                    std::string_view(nonce.value().data(), nonce.value().size()), buffer, output);
    if (!tag) return tag.error();
    stored.resize(kNonceSize + output.size());
    return EncryptResult(std::move(stored), std::move(tag.value()));
}

ex::expected<std::string> AES256V1CipherSuiteCommon::decrypt(secure_string const& key,
                                                             gsl::span<gsl::byte const> stored,
                                                             std::string const& hash) {
    // Exactly kNonceSize bytes is accepted: it is an empty message, whose tag is still checked.
    if (stored.size() < kNonceSize)
        return corruption("Encrypted buffer too short", 0,
                          "holds " + std::to_string(stored.size()) + " bytes, less than its nonce");
    std::string out(stored.size() - kNonceSize, '\0');
    // The 0 is a block index used only in error reports; the nonce comes from the front of the
    // stored bytes.
    auto ok = open(std::string_view(key.data(), key.size()),
                   std::string_view(reinterpret_cast<char const*>(stored.data()), kNonceSize), 0,
                   stored.subspan(kNonceSize), gsl::as_writable_bytes(gsl::make_span(out)), hash);
    if (!ok) return ok.error();
    return out;
}

// ---- AES-256-GCM ----

AES256GCMV1CipherSuite::AES256GCMV1CipherSuite() = default;
AES256GCMV1CipherSuite::~AES256GCMV1CipherSuite() = default;

proto::storageencryption::CipherSuite AES256GCMV1CipherSuite::toProto() const {
    return proto::storageencryption::AES_256_GCM_V1;
}

// Consecutive blocks share a data key, chosen by their byte offset. If bytesPerDataKey were
// 1048576, blocks 0 to 15 of 65536 bytes would use key 0 and block 16, at offset 1048576, key 1.
std::uint64_t AES256GCMV1CipherSuite::keyIndex(std::uint64_t blockIndex) const {
    return blockIndex * static_cast<std::uint64_t>(blockSize) / static_cast<std::uint64_t>(bytesPerDataKey);
}

// Derives the data key from the caller's key, with the index as an 8-byte salt, lowest byte first,
// and the label "image". Salt order and label determine the key, so changing either makes blocks
// already written unreadable.
ex::expected<secure_string> AES256GCMV1CipherSuite::derive(secure_string const& key, std::uint64_t index) {
    if (auto ok = checkKey(std::string_view(key.data(), key.size())); !ok) return ok.error();
    std::string salt(8, '\0');
    for (int i = 0; i < 8; ++i) salt[i] = static_cast<char>((index >> (8 * i)) & 0xff);
    auto derived = crypt::hkdfSha256(key, salt, "image", key.size());
    if (!derived) {
        // Keeps the code of the underlying error and replaces its message.
        Error error(derived.error().code(), "Failed to set data encryption key", proto::Error::SEV_ERROR, ZORV_HERE);
        return error;
    }
    return derived;
}

// The same key as blockKey() gives, but returned in a secure_string; the copy on the stack is
// wiped before returning.
ex::expected<secure_string> AES256GCMV1CipherSuite::dataEncryptionKey(secure_string const& key,
                                                                      std::uint64_t blockIndex) {
    unsigned char out[32];
    if (auto ok = blockKey(key, blockIndex, out); !ok) return ok.error();
    secure_string result(reinterpret_cast<char*>(out), sizeof out);
    OPENSSL_cleanse(out, sizeof out);
    return result;
}

ex::expected<void> AES256GCMV1CipherSuite::blockKey(secure_string const& key, std::uint64_t blockIndex,
                                                    unsigned char (&out)[32]) {
    auto const index = keyIndex(blockIndex);
    // Views the key instead of copying it, so a cache hit makes no further copy of the secret. The
    // key is part of the lookup because one index under two different keys gives two different
    // data keys.
    std::pair<std::uint64_t, std::string_view> const probe(index, std::string_view(key.data(), key.size()));
    {
        std::lock_guard lock(keyCacheMutex);
        auto found = keyCache.find(probe);
        if (found != keyCache.end()) {
            // Copied while the lock is held, since another thread may replace this entry through
            // insert_or_assign() below.
            std::memcpy(out, found->second.data(), sizeof out);
            return {};
        }
    }
    // Derived outside the lock; a racing thread derives the same key, so either copy may win.
    auto derived = derive(key, index);
    if (!derived) return derived.error();
    // Has to come before the move into the cache, which empties derived.
    std::memcpy(out, derived.value().data(), sizeof out);
    std::lock_guard lock(keyCacheMutex);
    keyCache.insert_or_assign(CacheKey(index, key), std::move(derived.value()));
    return {};
}

// ---- AES-256-GMAC ----

AES256GMACV1CipherSuite::AES256GMACV1CipherSuite() {
    // Lays the four numbers out highest byte first, the reverse of the order used for nonces and
    // salts: the first piece begins 24 3f 6a 88. Four pieces of 8 bytes give the 32 that
    // checkKey() demands.
    fixedKey.reserve(32);
    for (std::uint64_t piece : kGmacKeyPieces)
        for (int i = 7; i >= 0; --i) fixedKey.push_back(static_cast<char>((piece >> (8 * i)) & 0xff));
}

AES256GMACV1CipherSuite::~AES256GMACV1CipherSuite() = default;

proto::storageencryption::CipherSuite AES256GMACV1CipherSuite::toProto() const {
    return proto::storageencryption::AES_256_GMAC_V1;
}

ex::expected<CipherSuite::EncryptResult> AES256GMACV1CipherSuite::encrypt(secure_string const&,
                                                                          gsl::span<gsl::byte const>) {
    // Leaves by an exception, not through the expected return value as the block methods do, so
    // checking the result does not catch it.
    throw fail(proto::errc::CIPHER_OPERATION_NOT_SUPPORTED, "");
}

ex::expected<std::string> AES256GMACV1CipherSuite::decrypt(secure_string const&, gsl::span<gsl::byte const>,
                                                           std::string const&) {
    throw fail(proto::errc::CIPHER_OPERATION_NOT_SUPPORTED, "");
}

ex::expected<secure_string> AES256GMACV1CipherSuite::dataEncryptionKey(secure_string const&, std::uint64_t) {
    return fixedKey;
}

// Ignores the caller's key and the index, so blocks are authenticated under one key whatever key
// is passed, and only the nonce ties a tag to its block index. The copy needs no length check, as
// the constructor fills fixedKey with exactly 32 bytes.
ex::expected<void> AES256GMACV1CipherSuite::blockKey(secure_string const&, std::uint64_t, unsigned char (&out)[32]) {
    std::memcpy(out, fixedKey.data(), sizeof out);
    return {};
}

}  // namespace zorv::encryption
