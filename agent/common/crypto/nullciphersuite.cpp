#include "common/crypto/nullciphersuite.h"

#include "os/crypto/error_util.h"
#include "storageencryption.pb.h"

namespace zorv::encryption {

namespace {
[[noreturn]] void unsupported(source_location where = ZORV_HERE) {
    throw crypt::detail::fail(proto::errc::CIPHER_OPERATION_NOT_SUPPORTED, "", {}, where);
}
}  // namespace

int NullCipherSuite::passwordSaltSize() const { unsupported(); }
int NullCipherSuite::passwordIterations() const { unsupported(); }
int NullCipherSuite::masterDigestSaltSize() const { unsupported(); }
int NullCipherSuite::masterDigestIterations() const { unsupported(); }

proto::storageencryption::CipherSuite NullCipherSuite::toProto() const { return proto::storageencryption::NULL_CIPHER; }

ex::expected<CipherSuite::EncryptResult> NullCipherSuite::encrypt(secure_string const&,
                                                                  gsl::span<gsl::byte const> buffer) {
    return EncryptResult(std::string(reinterpret_cast<char const*>(buffer.data()), buffer.size()), std::string());
}

ex::expected<std::string> NullCipherSuite::decrypt(secure_string const&, gsl::span<gsl::byte const> stored,
                                                   std::string const&) {
    return std::string(reinterpret_cast<char const*>(stored.data()), stored.size());
}

ex::expected<void> NullCipherSuite::encryptExtent(proto::storage::ExtentData&, secure_string const&, std::int64_t) {
    return {};
}

ex::expected<std::string> NullCipherSuite::encryptBlock(secure_string const&, std::uint64_t, gsl::span<gsl::byte>) {
    return std::string();
}

ex::expected<void> NullCipherSuite::decryptBlock(secure_string const&, std::uint64_t, gsl::span<gsl::byte>,
                                                 std::string const&) {
    return {};
}

ex::expected<secure_string> NullCipherSuite::generateImageKey() { return secure_string(); }

ex::expected<secure_string> NullCipherSuite::dataEncryptionKey(secure_string const&, std::uint64_t) {
    unsupported();
}

}  // namespace zorv::encryption
