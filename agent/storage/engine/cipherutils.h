// The keys of one open repository: its cipher suite and the two master keys that wrap the
// keys of images and of metadata.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/crypto/crypto.h"
#include "os/errors/expected.h"
#include "os/zallocator.h"

namespace zorv::proto::storageencryption {
enum CipherSuite : int;
}

namespace zorv::encryption {

class CipherSuite;

class CipherUtils {
public:
    // Throws for a suite value the factory does not know.
    explicit CipherUtils(proto::storageencryption::CipherSuite const& suite);
    CipherUtils(CipherUtils const&) = delete;
    CipherUtils& operator=(CipherUtils const&) = delete;

    // Copies: a view into the held key would dangle once the key is replaced.
    secure_string masterDataKey() const;
    secure_string masterMetaKey() const;
    void setMasterDataKey(secure_string const& key);
    void setMasterMetaKey(secure_string const& key);

    proto::storageencryption::CipherSuite suite() const;
    std::shared_ptr<CipherSuite> cipherSuite() const { return m_suite; }

    ex::expected<crypt::SymmetricKey> generateDataKey();
    ex::expected<crypt::SymmetricKey> generateMetaKey();
    ex::expected<crypt::SymmetricKey> generateKey(secure_string const& masterKey);
    ex::expected<std::string> dataKeyWrap(secure_string const& key);
    ex::expected<std::string> metaKeyWrap(secure_string const& key);
    ex::expected<secure_string> dataKeyUnwrap(std::string const& wrapped);
    ex::expected<secure_string> metaKeyUnwrap(std::string const& wrapped);

    // The attributes of image and recovery point records, enciphered in place under the
    // record's own metadata key (storage/driver/innerrecords.h).
    template <typename Record>
    ex::expected<void> encryptInner(Record& record, secure_string const& key) const;
    template <typename Record>
    ex::expected<void> decryptInner(Record& record, secure_string const& key) const;

private:
    ex::expected<crypt::SymmetricKey> generateLocked(secure_string const& masterKey);
    ex::expected<std::string> wrap(secure_string const& masterKey, secure_string const& key, char const* what);
    ex::expected<secure_string> unwrap(secure_string const& masterKey, std::string const& wrapped,
                                       char const* message);

    secure_string m_masterDataKey;
    secure_string m_masterMetaKey;
    std::shared_ptr<CipherSuite> m_suite;
    mutable std::mutex m_mutex;
};

}  // namespace zorv::encryption
