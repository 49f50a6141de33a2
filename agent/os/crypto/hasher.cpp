#include "os/crypto/hasher.h"

#include <cstdint>
#include <new>

#include <openssl/evp.h>
#include <xxhash.h>

#include "os/crypto/error_util.h"

XXHash::XXHash() : state_(XXH64_createState()) {
    if (!state_) throw std::bad_alloc();
    reset();
}

XXHash::~XXHash() { XXH64_freeState(state_); }

void XXHash::reset() { XXH64_reset(state_, 0); }

void XXHash::update(gsl::span<gsl::byte const> data) {
    if (data.data() == nullptr) return;
    XXH64_update(state_, data.data(), data.size());
}

std::string XXHash::digest() {
    std::uint64_t value = XXH64_digest(state_);
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    reset();
    return out;
}

namespace zorv::crypt::detail {

EvpDigest::EvpDigest(evp_md_st const* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw ::zorv::openssl::lastError("EVP_MD_CTX_new", proto::Error::SEV_ERROR, ZORV_HERE);
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
        auto error = ::zorv::openssl::lastError("EVP_DigestInit_ex", proto::Error::SEV_ERROR, ZORV_HERE);
        EVP_MD_CTX_free(ctx_);
        throw error;
    }
}

EvpDigest::~EvpDigest() { EVP_MD_CTX_free(ctx_); }

void EvpDigest::reset() {
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1)
        throw ::zorv::openssl::lastError("EVP_DigestInit_ex", proto::Error::SEV_ERROR, ZORV_HERE);
}

void EvpDigest::update(gsl::span<gsl::byte const> data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1)
        throw ::zorv::openssl::lastError("EVP_DigestUpdate", proto::Error::SEV_ERROR, ZORV_HERE);
}

std::string EvpDigest::digest() {
    std::string out(static_cast<std::size_t>(EVP_MD_get_size(md_)), '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
        throw ::zorv::openssl::lastError("EVP_DigestFinal_ex", proto::Error::SEV_ERROR, ZORV_HERE);
    out.resize(len);
    reset();
    return out;
}

}  // namespace zorv::crypt::detail

SHA1Hash::SHA1Hash() : impl_(EVP_sha1()) {}
SHA256Hash::SHA256Hash() : impl_(EVP_sha256()) {}
MD5Hash::MD5Hash() : impl_(EVP_md5()) {}
