/*
 * Provides the parts of a cipher suite that do not depend on the algorithm. Extents are cut into
 * blocks, and each block goes to the virtual encryptBlock or decryptBlock under its index in the
 * whole image, while hashes are matched to blocks by their position in the extent. Files go
 * through the virtual whole-buffer calls, or straight to disk when the suite does not encrypt. The
 * factory maps the protobuf enum to a concrete suite, and a two-way table serves the name lookups.
 * Failures come back as ex::expected values, except in createCipherSuite, which throws.
 */
#include "common/crypto/ciphersuite.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>

#include "common/crypto/aes256v1ciphersuite.h"
#include "common/crypto/nullciphersuite.h"
#include "common/crypto/xxhashciphersuite.h"
#include "os/crypto/crypto.h"
#include "os/crypto/error_util.h"
#include "os/file.h"
#include "storage.pb.h"
#include "storageencryption.pb.h"

namespace zorv::encryption {

namespace detail {

using SuiteNames = boost::bimap<boost::bimaps::set_of<proto::storageencryption::CipherSuite>,
                                boost::bimaps::set_of<std::string_view>>;

// Both sides of the bimap are unique, so a second entry with the same enum value or the same name
// would be dropped by insert. The views point at string literals and so never dangle.
SuiteNames const CipherSuiteNames = [] {
    SuiteNames names;
    names.insert({proto::storageencryption::UNSPECIFIED, "(unspecified)"});
    names.insert({proto::storageencryption::NULL_CIPHER, "NULL"});
    names.insert({proto::storageencryption::XX_HASH_V1, "XX-HASH"});
    names.insert({proto::storageencryption::AES_256_GCM_V1, "AES-256-GCM-V1"});
    names.insert({proto::storageencryption::AES_256_GMAC_V1, "AES-256-GMAC-V1"});
    return names;
}();

}  // namespace detail

namespace {

using crypt::detail::fail;

// Blocks are placed by their index, so an extent has to be cut into whole blocks.
ex::expected<void> checkExtentShape(proto::storage::ExtentData const& extent, std::int64_t blockSize) {
    // Has to come first: a zero size would divide by zero below, and a negative one would turn
    // into a huge unsigned divisor.
    if (blockSize <= 0)
        return fail(proto::errc::BAD_PARAMETER, "Invalid block size", Details().blockSize(blockSize));
    // With 65536-byte blocks, 100000 bytes leave a remainder of 34464 and are refused.
    if (extent.data().size() % static_cast<std::uint64_t>(blockSize) != 0)
        return fail(proto::errc::BAD_PARAMETER, "Extent is not a whole number of blocks",
                    Details()
                        .offset(extent.offset())
                        .size(static_cast<std::int64_t>(extent.data().size()))
                        .blockSize(blockSize));
    return {};
}

// A view into the string, not a copy, so the suite's changes land in the extent itself. The string
// must not be resized while the span is in use, and k must be below data.size() / blockSize.
gsl::span<gsl::byte> blockOf(std::string& data, std::int64_t k, std::int64_t blockSize) {
    return gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(data.data()) + k * blockSize,
                                static_cast<std::size_t>(blockSize));
}

}  // namespace

CipherSuite::CipherSuite() = default;
CipherSuite::~CipherSuite() = default;

ex::expected<void> CipherSuite::encryptExtent(proto::storage::ExtentData& extent, secure_string const& key,
                                              std::int64_t blockSize) {
    // An empty extent succeeds whatever the block size, and its hashes stay as they are.
    if (extent.data().empty()) return {};
    if (auto ok = checkExtentShape(extent, blockSize); !ok) return ok;
    std::string& data = *extent.mutable_data();
    auto const blocks = static_cast<std::int64_t>(data.size()) / blockSize;
    for (std::int64_t k = 0; k < blocks; ++k) {
        // The index counts from the start of the image, not of the extent: with offset 131072 and
        // 65536-byte blocks, k = 1 gives 196608 / 65536 = 3. Decryption must arrive at the same
        // number.
        auto const index = (extent.offset() + k * blockSize) / blockSize;
        auto hash = encryptBlock(key, static_cast<std::uint64_t>(index), blockOf(data, k, blockSize));
        // Stops at the first failure; blocks before it are already protected and their hashes
        // appended.
        if (!hash) return hash.error();
        extent.add_hashes(std::move(hash.value()));
    }
    return {};
}

ex::expected<void> CipherSuite::decryptExtent(proto::storage::ExtentData& extent, secure_string const& key,
                                              std::int64_t blockSize) {
    // Leftover hashes are dropped here too, so success leaves none behind in either case.
    if (extent.data().empty()) {
        extent.clear_hashes();
        return {};
    }
    if (auto ok = checkExtentShape(extent, blockSize); !ok) return ok;
    std::string& data = *extent.mutable_data();
    auto const blocks = static_cast<std::int64_t>(data.size()) / blockSize;
    // An lvalue of the same type as a stored hash, so the conditional below binds a reference
    // instead of copying a string per block.
    static std::string const missing;
    for (std::int64_t k = 0; k < blocks; ++k) {
        auto const index = (extent.offset() + k * blockSize) / blockSize;
        // A missing hash reads as empty: only the null suite accepts that.
        auto const& hash = k < extent.hashes_size() ? extent.hashes(static_cast<int>(k)) : missing;
        auto ok = decryptBlock(key, static_cast<std::uint64_t>(index), blockOf(data, k, blockSize), hash);
        // Earlier blocks have already been processed in place by now, so after an error the extent
        // is neither wholly stored nor wholly plain.
        if (!ok) return ok;
    }
    extent.clear_hashes();
    return {};
}

// Fallback for suites without a direct path: works in place on the input, then copies. The copy is
// made even when the check failed, because callers are promised the same bytes decryptBlock would
// have left.
ex::expected<void> CipherSuite::decryptBlockInto(secure_string const& key, std::uint64_t blockIndex,
                                                 gsl::span<gsl::byte> input, gsl::span<gsl::byte> output,
                                                 std::string const& hash) {
    auto ok = decryptBlock(key, blockIndex, input, hash);
    std::memcpy(output.data(), input.data(), std::min(input.size(), output.size()));
    return ok;
}

ex::expected<secure_string> CipherSuite::generateImageKey() { return crypt::generateRandomBytes(keySize()); }

ex::expected<std::string> CipherSuite::readFile(secure_string const& key, std::filesystem::path const& path,
                                                std::string const& hash) {
    auto bytes = file::read(path);
    if (!bytes) return bytes.error();
    // Must precede decrypt, since the GMAC suite does not support whole buffers. The hash goes
    // unchecked on this path.
    if (!supportsEncryption()) return bytes;
    return decrypt(key, gsl::as_bytes(gsl::make_span(bytes.value())), hash);
}

ex::expected<std::string> CipherSuite::writeFile(secure_string const& key, std::filesystem::path const& path,
                                                 std::string const& contents) {
    if (!supportsEncryption()) {
        auto written = file::write(path, contents);
        if (!written) return written.error();
        // The empty hash matches readFile, which ignores its hash argument for these suites.
        return std::string();
    }
    auto sealed = encrypt(key, gsl::as_bytes(gsl::make_span(contents)));
    if (!sealed) return sealed.error();
    auto written = file::write(path, sealed.value().first);
    if (!written) return written.error();
    // Handed out only once the write has succeeded; without it the file cannot be verified on
    // reading.
    return std::move(sealed.value().second);
}

void CipherSuite::setBlockIndexNonceGenerator(NonceGenerator generator) { nonceGenerator = std::move(generator); }

std::string CipherSuite::nonceFromBlockIndex(unsigned long blockIndex) { return nonceGenerator(blockIndex); }

std::shared_ptr<CipherSuite> CipherSuite::createCipherSuite(proto::storageencryption::CipherSuite suite,
                                                            std::int64_t blockSize) {
    std::shared_ptr<CipherSuite> created;
    switch (suite) {
    case proto::storageencryption::UNSPECIFIED:
    case proto::storageencryption::NULL_CIPHER:
        created = std::make_shared<NullCipherSuite>();
        break;
    case proto::storageencryption::XX_HASH_V1:
        created = std::make_shared<XXHASHCipherSuite>();
        break;
    case proto::storageencryption::AES_256_GCM_V1:
        created = std::make_shared<AES256GCMV1CipherSuite>();
        break;
    case proto::storageencryption::AES_256_GMAC_V1:
        created = std::make_shared<AES256GMACV1CipherSuite>();
        break;
    default:
        throw fail(proto::errc::BAD_PARAMETER, "Unknown cipher suite",
                   Details().actual(static_cast<std::uint64_t>(static_cast<int>(suite))));
    }
    // The extent calls take their own blockSize argument and do not consult this field, so callers
    // have to keep the two equal.
    created->blockSize = blockSize;
    return created;
}

std::string CipherSuite::suiteToString(proto::storageencryption::CipherSuite suite) {
    auto found = detail::CipherSuiteNames.left.find(suite);
    // A value missing from the table gets the same text as UNSPECIFIED, so the text alone cannot
    // tell them apart.
    return std::string(found != detail::CipherSuiteNames.left.end() ? found->second : "(unspecified)");
}

proto::storageencryption::CipherSuite CipherSuite::suiteFromString(std::string const& name) {
    auto found = detail::CipherSuiteNames.right.find(name);
    return found != detail::CipherSuiteNames.right.end() ? found->second : proto::storageencryption::UNSPECIFIED;
}

}  // namespace zorv::encryption
