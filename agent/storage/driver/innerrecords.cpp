/*
 * Enciphers and deciphers the serialized inner bytes of a record in place, and parses the clear
 * bytes into a typed message. When writing, encryptInner pads the bytes, enciphers them and stores
 * the new hash beside them. When reading, decryptInner has to run before innerRecord, which parses
 * inner_data as it stands. Failures come back as expected values, and the record gets new bytes
 * only after the cipher step has succeeded.
 */
#include "storage/driver/innerrecords.h"

#include <string>

#include <gsl/span>

#include "common/crypto/ciphersuite.h"
#include "common/proto/innerrecord.h"

namespace zorv::encryption {

namespace {

// The view borrows the string's buffer, so the string must outlive it and stay unchanged
// meanwhile.
gsl::span<gsl::byte const> bytesOf(std::string const& s) {
    return {reinterpret_cast<gsl::byte const*>(s.data()), s.size()};
}

}  // namespace

template <typename Record>
ex::expected<void> CipherUtils::encryptInner(Record& record, secure_string const& key) const {
    if (!m_suite->supportsEncryption()) return {};
    std::string bytes = record.inner_data();
    if (bytes.empty()) return {};
    // Padded to whole hash-size units, as readers of existing records expect.
    auto unit = static_cast<std::size_t>(m_suite->hashSize());
    // With a unit of 32, 40 bytes leave a remainder of 8 and get 24 zeros, making 64; 64 bytes get
    // none. The test for zero keeps the modulo defined.
    if (unit > 0 && bytes.size() % unit != 0) bytes.append(unit - bytes.size() % unit, '\0');
    ex::expected<CipherSuite::EncryptResult> enciphered = [&] {
        std::lock_guard lock(m_mutex);
        return m_suite->encrypt(key, bytesOf(bytes));
    }();
    if (!enciphered) return enciphered.error();
    record.set_inner_data(std::move(enciphered->first));
    record.mutable_cipher()->set_inner_hash(std::move(enciphered->second));
    return {};
}

template <typename Record>
ex::expected<void> CipherUtils::decryptInner(Record& record, secure_string const& key) const {
    if (!m_suite->supportsEncryption()) return {};
    std::string stored = record.inner_data();
    // mutable_cipher() creates the cipher message when the record has none, and the hash is then
    // empty.
    std::string hash = record.mutable_cipher()->inner_hash();
    ex::expected<std::string> clear = [&] {
        std::lock_guard lock(m_mutex);
        return m_suite->decrypt(key, bytesOf(stored), hash);
    }();
    if (!clear) return clear.error();
    record.set_inner_data(std::move(*clear));
    return {};
}

// The template bodies live in this source file, so a further record type needs its own pair of
// lines here, or its callers fail to link.
template ex::expected<void> CipherUtils::encryptInner(proto::storagebackend::v2::Image&, secure_string const&) const;
template ex::expected<void> CipherUtils::decryptInner(proto::storagebackend::v2::Image&, secure_string const&) const;
template ex::expected<void> CipherUtils::encryptInner(proto::storagebackend::v2::RecoveryPoint&,
                                                      secure_string const&) const;
template ex::expected<void> CipherUtils::decryptInner(proto::storagebackend::v2::RecoveryPoint&,
                                                      secure_string const&) const;

}  // namespace zorv::encryption

namespace zorv::storage {

namespace {

template <typename Inner, typename Record>
ex::expected<Inner> parseInner(Record const& record) {
    Inner inner;
    try {
        // A failed parse arrives as a thrown Error and is turned into a return value here, so a
        // half-filled inner never reaches the caller.
        proto::parseInnerRecord(record.inner_data(), inner);
    } catch (Error const& error) {
        return error;
    }
    return inner;
}

}  // namespace

ex::expected<proto::storagebackend::v2::Image::InnerData> innerRecord(proto::storagebackend::v2::Image const& record) {
    return parseInner<proto::storagebackend::v2::Image::InnerData>(record);
}

ex::expected<proto::storagebackend::v2::RecoveryPoint::InnerData> innerRecord(
    proto::storagebackend::v2::RecoveryPoint const& record) {
    return parseInner<proto::storagebackend::v2::RecoveryPoint::InnerData>(record);
}

}  // namespace zorv::storage
