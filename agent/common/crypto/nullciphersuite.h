#pragma once

// Protects nothing: blocks are stored as they are, with no hash, and every check succeeds.

#include "common/crypto/ciphersuite.h"

namespace zorv::encryption {

class NullCipherSuite final : public CipherSuite {
public:
    int version() const override { return 1; }
    bool supportsEncryption() const override { return false; }
    int keySize() const override { return 0; }
    int hashSize() const override { return 0; }
    std::string name() const override { return "NULL"; }
    int passwordSaltSize() const override;
    int passwordIterations() const override;
    int masterDigestSaltSize() const override;
    int masterDigestIterations() const override;
    proto::storageencryption::CipherSuite toProto() const override;

    ex::expected<EncryptResult> encrypt(secure_string const& key, gsl::span<gsl::byte const> buffer) override;
    ex::expected<std::string> decrypt(secure_string const& key, gsl::span<gsl::byte const> stored,
                                      std::string const& hash) override;
    // Adds no hashes.
    ex::expected<void> encryptExtent(proto::storage::ExtentData& extent, secure_string const& key,
                                     std::int64_t blockSize) override;
    ex::expected<std::string> encryptBlock(secure_string const& key, std::uint64_t blockIndex,
                                           gsl::span<gsl::byte> block) override;
    ex::expected<void> decryptBlock(secure_string const& key, std::uint64_t blockIndex, gsl::span<gsl::byte> block,
                                    std::string const& hash) override;
    ex::expected<secure_string> generateImageKey() override;
    ex::expected<secure_string> dataEncryptionKey(secure_string const& key, std::uint64_t blockIndex) override;
};

}  // namespace zorv::encryption
