#include "common/crypto/xxhashciphersuite.h"

#include <charconv>

#include "os/crypto/error_util.h"
#include "os/crypto/hasher.h"
#include "os/hex.h"
#include "storageencryption.pb.h"

namespace zorv::encryption {

namespace {

// This suite has always answered unsupported operations with this code; callers may test it.
[[noreturn]] void unsupported(source_location where = ZORV_HERE) {
    throw crypt::detail::fail(proto::errc::CANCEL_NOT_SUPPORTED, "", {}, where);
}

}  // namespace

int XXHASHCipherSuite::keySize() const { unsupported(); }
int XXHASHCipherSuite::passwordSaltSize() const { unsupported(); }
int XXHASHCipherSuite::passwordIterations() const { unsupported(); }
int XXHASHCipherSuite::masterDigestSaltSize() const { unsupported(); }
int XXHASHCipherSuite::masterDigestIterations() const { unsupported(); }

proto::storageencryption::CipherSuite XXHASHCipherSuite::toProto() const { return proto::storageencryption::XX_HASH_V1; }

ex::expected<CipherSuite::EncryptResult> XXHASHCipherSuite::encrypt(secure_string const&, gsl::span<gsl::byte const>) {
    unsupported();
}

ex::expected<std::string> XXHASHCipherSuite::decrypt(secure_string const&, gsl::span<gsl::byte const>,
                                                     std::string const&) {
    unsupported();
}

ex::expected<secure_string> XXHASHCipherSuite::dataEncryptionKey(secure_string const&, std::uint64_t) {
    unsupported();
}

ex::expected<secure_string> XXHASHCipherSuite::generateImageKey() { return secure_string(); }

std::string XXHASHCipherSuite::hashExtent(gsl::span<gsl::byte const> block, std::int64_t blockIndex) {
    // One hasher per thread: its state is on the heap, and the block path allocates nothing.
    thread_local XXHash hasher;
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, blockIndex).ptr;
    hasher.reset();
    hasher.update(block);
    hasher.update(gsl::as_bytes(gsl::make_span(digits, static_cast<std::size_t>(end - digits))));
    return hasher.digest();
}

ex::expected<std::string> XXHASHCipherSuite::encryptBlock(secure_string const&, std::uint64_t blockIndex,
                                                          gsl::span<gsl::byte> block) {
    return hashExtent(block, static_cast<std::int64_t>(blockIndex));
}

ex::expected<void> XXHASHCipherSuite::decryptBlock(secure_string const&, std::uint64_t blockIndex,
                                                   gsl::span<gsl::byte> block, std::string const& hash) {
    auto const index = static_cast<std::int64_t>(blockIndex);
    auto actual = hashExtent(block, index);
    if (hash == actual) return {};
    Details details;
    details.blockIndex(index);
    details["expected_hash"] = util::hex(hash);
    details["actual_hash"] = util::hex(actual);
    return crypt::detail::fail(proto::errc::DATA_CORRUPTION, "", details);
}

}  // namespace zorv::encryption
