/*
 * Creates keys for images and metadata and wraps or unwraps them under one of two master keys. The
 * public key operations first ask the suite whether it enciphers and, if not, succeed with an
 * empty result. Otherwise they take m_mutex and pass the master key to generateLocked, wrap or
 * unwrap, which check its length before use. The same mutex guards the setters, so a master key
 * cannot change in the middle of an operation. m_suite is set only in the constructor and is read
 * without the lock.
 */
#include "storage/engine/cipherutils.h"

#include "common/crypto/ciphersuite.h"
#include "storageencryption.pb.h"

namespace zorv::encryption {

namespace {

Error insufficient(std::string const& message) {
    return Error(make_error_code(proto::errc::INSUFFICIENT_STORAGE_CREDS), message, proto::Error::SEV_ERROR);
}

// A master key that reaches the wrap primitives must be a whole AES-256 key; a shorter one
// would be read past its end.
bool usableMasterKey(secure_string const& key) { return key.size() == static_cast<std::size_t>(crypt::kKeySize); }

}  // namespace

CipherUtils::CipherUtils(proto::storageencryption::CipherSuite const& suite)
    : m_suite(CipherSuite::createCipherSuite(suite, 65536)) {}

secure_string CipherUtils::masterDataKey() const {
    std::lock_guard lock(m_mutex);
    return m_masterDataKey;
}

secure_string CipherUtils::masterMetaKey() const {
    std::lock_guard lock(m_mutex);
    return m_masterMetaKey;
}

// A key of any length is accepted here; a wrong length shows only when the key is used, as
// INSUFFICIENT_STORAGE_CREDS.
void CipherUtils::setMasterDataKey(secure_string const& key) {
    std::lock_guard lock(m_mutex);
    m_masterDataKey = key;
}

void CipherUtils::setMasterMetaKey(secure_string const& key) {
    std::lock_guard lock(m_mutex);
    m_masterMetaKey = key;
}

proto::storageencryption::CipherSuite CipherUtils::suite() const { return m_suite->toProto(); }

// An empty key is the successful answer for a suite that does not encipher, so callers must not
// read emptiness as failure.
ex::expected<crypt::SymmetricKey> CipherUtils::generateDataKey() {
    if (!m_suite->supportsEncryption()) return crypt::SymmetricKey{};
    std::lock_guard lock(m_mutex);
    return generateLocked(m_masterDataKey);
}

ex::expected<crypt::SymmetricKey> CipherUtils::generateMetaKey() {
    if (!m_suite->supportsEncryption()) return crypt::SymmetricKey{};
    std::lock_guard lock(m_mutex);
    return generateLocked(m_masterMetaKey);
}

// The master key comes from the caller, yet the lock is still taken, because generateLocked
// expects it and calls the suite.
ex::expected<crypt::SymmetricKey> CipherUtils::generateKey(secure_string const& masterKey) {
    if (!m_suite->supportsEncryption()) return crypt::SymmetricKey{};
    std::lock_guard lock(m_mutex);
    return generateLocked(masterKey);
}

// The caller must hold m_mutex: masterKey may refer to a member that a setter would overwrite, and
// locking again here would deadlock.
ex::expected<crypt::SymmetricKey> CipherUtils::generateLocked(secure_string const& masterKey) {
    if (!usableMasterKey(masterKey)) return insufficient("Failed to generate a new key.");
    auto key = m_suite->generateImageKey();
    if (!key) return key.error();
    // The new key is wrapped before it is moved into the result, since the view passed here points
    // into its buffer.
    auto wrapped = crypt::keyWrap(masterKey, std::string_view(key->data(), key->size()));
    if (!wrapped) return wrapped.error();
    return crypt::SymmetricKey{std::move(*key), std::move(*wrapped)};
}

// Runs under the caller's lock, like generateLocked. The message names the operation in the error
// for an unusable master key.
ex::expected<std::string> CipherUtils::wrap(secure_string const& masterKey, secure_string const& key,
                                            char const* message) {
    if (!usableMasterKey(masterKey)) return insufficient(message);
    return crypt::keyWrap(masterKey, std::string_view(key.data(), key.size()));
}

ex::expected<std::string> CipherUtils::dataKeyWrap(secure_string const& key) {
    if (!m_suite->supportsEncryption()) return std::string();
    std::lock_guard lock(m_mutex);
    return wrap(m_masterDataKey, key, "Failed to wrap a data key.");
}

ex::expected<std::string> CipherUtils::metaKeyWrap(secure_string const& key) {
    if (!m_suite->supportsEncryption()) return std::string();
    std::lock_guard lock(m_mutex);
    return wrap(m_masterMetaKey, key, "Failed to wrap a metadata key.");
}

// The length check covers an unset master key too: its size is 0, so the call ends here and
// keyUnwrap is not reached.
ex::expected<secure_string> CipherUtils::unwrap(secure_string const& masterKey, std::string const& wrapped,
                                                char const* message) {
    if (!usableMasterKey(masterKey)) return insufficient(message);
    return crypt::keyUnwrap(masterKey, wrapped);
}

// The wrapped bytes must come from dataKeyWrap or generateDataKey under the same master key;
// metadata keys go through metaKeyUnwrap instead.
ex::expected<secure_string> CipherUtils::dataKeyUnwrap(std::string const& wrapped) {
    if (!m_suite->supportsEncryption()) return secure_string();
    std::lock_guard lock(m_mutex);
    return unwrap(m_masterDataKey, wrapped, "Failed to unwrap a data key.");
}

ex::expected<secure_string> CipherUtils::metaKeyUnwrap(std::string const& wrapped) {
    if (!m_suite->supportsEncryption()) return secure_string();
    std::lock_guard lock(m_mutex);
    return unwrap(m_masterMetaKey, wrapped, "Failed to unwrap a metadata key.");
}

}  // namespace zorv::encryption
