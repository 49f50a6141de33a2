#pragma once

// Integrity only: an 8-byte XXH64 per block over the block and its index, so a damaged block
// and one read back at the wrong place are both caught. No key, no encryption.

#include "common/crypto/ciphersuite.h"

namespace zorv::encryption {

class XXHASHCipherSuite final : public CipherSuite {
public:
    int version() const override { return 1; }
    bool supportsEncryption() const override { return false; }
    int keySize() const override;
    int hashSize() const override { return 8; }
    std::string name() const override { return "XX-HASH"; }
    int passwordSaltSize() const override;
    int passwordIterations() const override;
    int masterDigestSaltSize() const override;
    int masterDigestIterations() const override;
    proto::storageencryption::CipherSuite toProto() const override;

    ex::expected<EncryptResult> encrypt(secure_string const& key, gsl::span<gsl::byte const> buffer) override;
    ex::expected<std::string> decrypt(secure_string const& key, gsl::span<gsl::byte const> stored,
                                      std::string const& hash) override;
    ex::expected<std::string> encryptBlock(secure_string const& key, std::uint64_t blockIndex,
                                           gsl::span<gsl::byte> block) override;
    ex::expected<void> decryptBlock(secure_string const& key, std::uint64_t blockIndex, gsl::span<gsl::byte> block,
                                    std::string const& hash) override;
    ex::expected<secure_string> generateImageKey() override;
    ex::expected<secure_string> dataEncryptionKey(secure_string const& key, std::uint64_t blockIndex) override;

private:
    static std::string hashExtent(gsl::span<gsl::byte const> block, std::int64_t blockIndex);
};

}  // namespace zorv::encryption
