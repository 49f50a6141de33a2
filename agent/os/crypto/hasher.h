#pragma once

// Streaming digests over data fed in pieces. Digests are raw bytes, never hex text.

#include <string>

#include <gsl/span>

struct XXH64_state_s;
struct evp_md_ctx_st;
struct evp_md_st;

class Hasher {
public:
    virtual ~Hasher() = default;
    // Forgets everything fed so far.
    virtual void reset() = 0;
    virtual void update(gsl::span<gsl::byte const> data) = 0;
    // The digest of everything fed since the last reset; resets afterwards.
    virtual std::string digest() = 0;
};

// XXH64 with seed 0. The 64-bit value is returned least significant byte first (not xxHash's
// canonical big-endian form): stored block hashes depend on this order.
class XXHash final : public Hasher {
public:
    XXHash();
    ~XXHash() override;
    XXHash(XXHash const&) = delete;
    XXHash& operator=(XXHash const&) = delete;

    void reset() override;
    void update(gsl::span<gsl::byte const> data) override;
    std::string digest() override;

private:
    XXH64_state_s* state_;
};

namespace zorv::crypt::detail {
// One OpenSSL message-digest context bound to an algorithm; throws the OpenSSL error named
// after the failed call.
class EvpDigest {
public:
    explicit EvpDigest(evp_md_st const* md);
    ~EvpDigest();
    EvpDigest(EvpDigest const&) = delete;
    EvpDigest& operator=(EvpDigest const&) = delete;

    void reset();
    void update(gsl::span<gsl::byte const> data);
    std::string digest();

private:
    evp_md_st const* md_;
    evp_md_ctx_st* ctx_;
};
}  // namespace zorv::crypt::detail

#define ZORV_EVP_HASHER(NAME)                                                     \
    class NAME final : public Hasher {                                            \
    public:                                                                       \
        NAME();                                                                   \
        void reset() override { impl_.reset(); }                                  \
        void update(gsl::span<gsl::byte const> data) override { impl_.update(data); } \
        std::string digest() override { return impl_.digest(); }                  \
                                                                                  \
    private:                                                                      \
        zorv::crypt::detail::EvpDigest impl_;                                     \
    };

ZORV_EVP_HASHER(SHA1Hash)
ZORV_EVP_HASHER(SHA256Hash)
ZORV_EVP_HASHER(MD5Hash)

#undef ZORV_EVP_HASHER
