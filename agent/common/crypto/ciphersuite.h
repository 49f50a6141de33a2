#pragma once

// Per-block protection of a stored image or repository. A suite protects one block in place
// under its block index and hands back a per-block hash (tag or checksum), checks it again,
// protects whole buffers and files, and derives the key of each block.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gsl/span>

#include "os/errors/expected.h"
#include "os/zallocator.h"

namespace zorv::proto::storageencryption {
enum CipherSuite : int;
}
namespace zorv::proto::storage {
class ExtentData;
}

namespace zorv::encryption {

class CipherSuite {
public:
    // The stored form and the hash kept beside it.
    using EncryptResult = std::pair<std::string, std::string>;
    using NonceGenerator = std::function<std::string(unsigned long)>;

    CipherSuite();
    virtual ~CipherSuite();
    CipherSuite(CipherSuite const&) = delete;
    CipherSuite& operator=(CipherSuite const&) = delete;

    virtual int version() const = 0;
    // Stored blocks and buffers are ciphertext.
    virtual bool supportsEncryption() const = 0;
    // Image key length in bytes.
    virtual int keySize() const = 0;
    // Per-block hash length in bytes.
    virtual int hashSize() const = 0;
    virtual std::string name() const = 0;
    virtual int passwordSaltSize() const = 0;
    virtual int passwordIterations() const = 0;
    virtual int masterDigestSaltSize() const = 0;
    virtual int masterDigestIterations() const = 0;
    virtual proto::storageencryption::CipherSuite toProto() const = 0;

    // Whole buffers (metadata records, protected files).
    virtual ex::expected<EncryptResult> encrypt(secure_string const& key,
                                                gsl::span<gsl::byte const> buffer) = 0;
    virtual ex::expected<std::string> decrypt(secure_string const& key,
                                              gsl::span<gsl::byte const> stored,
                                              std::string const& hash) = 0;

    // Protects every block of the extent in place and appends one hash per block to `hashes`.
    virtual ex::expected<void> encryptExtent(proto::storage::ExtentData& extent,
                                             secure_string const& key, std::int64_t blockSize);
    // Checks (and deciphers) every block in place; clears `hashes` on success only.
    virtual ex::expected<void> decryptExtent(proto::storage::ExtentData& extent,
                                             secure_string const& key, std::int64_t blockSize);

    virtual ex::expected<std::string> encryptBlock(secure_string const& key, std::uint64_t blockIndex,
                                                   gsl::span<gsl::byte> block) = 0;
    virtual ex::expected<void> decryptBlock(secure_string const& key, std::uint64_t blockIndex,
                                            gsl::span<gsl::byte> block, std::string const& hash) = 0;
    // decryptBlock from `input` into `output` (as long as it), so that a reader that wants the
    // plain block elsewhere copies nothing; `input` is left as it was or deciphered in place.
    // The same checks and errors; after a failed check `output` holds what decryptBlock would
    // have left in the block.
    virtual ex::expected<void> decryptBlockInto(secure_string const& key, std::uint64_t blockIndex,
                                                gsl::span<gsl::byte> input, gsl::span<gsl::byte> output,
                                                std::string const& hash);

    // keySize() random bytes.
    virtual ex::expected<secure_string> generateImageKey();

    virtual ex::expected<std::string> readFile(secure_string const& key, std::filesystem::path const& path,
                                               std::string const& hash);
    // Returns the hash the reader must present.
    virtual ex::expected<std::string> writeFile(secure_string const& key, std::filesystem::path const& path,
                                                std::string const& contents);

    // Not synchronised: call only before the suite is shared.
    virtual void setBlockIndexNonceGenerator(NonceGenerator generator);
    // Throws std::bad_function_call when no generator is installed.
    virtual std::string nonceFromBlockIndex(unsigned long blockIndex);

    // The key that protects the given block.
    virtual ex::expected<secure_string> dataEncryptionKey(secure_string const& key,
                                                          std::uint64_t blockIndex) = 0;

    // UNSPECIFIED and NULL_CIPHER give the null suite; an unknown value throws BAD_PARAMETER.
    static std::shared_ptr<CipherSuite> createCipherSuite(proto::storageencryption::CipherSuite suite,
                                                          std::int64_t blockSize);
    static std::string suiteToString(proto::storageencryption::CipherSuite suite);
    static proto::storageencryption::CipherSuite suiteFromString(std::string const& name);
    // Offers the suites named by the ENCRYPT_OPTS knob `knobKey` (comma-separated), or the
    // agent's usual XX_HASH_V1, AES_256_GCM_V1, AES_256_GMAC_V1 when the knob is empty.
    // Defined in common/crypto/supportedciphers.h, which needs the start-up configuration.
    template <typename Request>
    static void addSupportedCiphersWithOverride(Request& request, std::string const& knobKey,
                                                std::string const& description);

    // Bytes per block; only the GCM suite reads it, to place a block's data key.
    std::int64_t blockSize = 65536;

protected:
    NonceGenerator nonceGenerator;
    // One derived data key covers this much image data.
    std::int64_t const bytesPerDataKey = std::int64_t{1} << 36;
};

using CipherSuitePtr = std::shared_ptr<CipherSuite>;

}  // namespace zorv::encryption
