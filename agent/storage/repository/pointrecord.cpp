#include "storage/repository/pointrecord.h"

#include "common/proto/innerrecord.h"
#include "common/crypto/ciphersuite.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage::pointrecord {

namespace {

gsl::span<gsl::byte const> bytesOf(std::string const& s) {
    return {reinterpret_cast<gsl::byte const*>(s.data()), s.size()};
}

// The inner record is zero-padded to the suite's hash size and enciphered under the point's
// own metadata key; the suite object guards its own state, so it is called directly.
ex::expected<void> encipherInner(encryption::CipherUtils& cipherUtils,
                                 proto::storagebackend::v2::RecoveryPoint& record, secure_string const& key) {
    auto suite = cipherUtils.cipherSuite();
    if (!suite || !suite->supportsEncryption() || record.inner_data().empty()) return {};
    std::string bytes = record.inner_data();
    auto n = static_cast<std::size_t>(suite->hashSize());
    if (n > 0 && bytes.size() % n != 0) bytes.append(n - bytes.size() % n, '\0');
    auto enciphered = suite->encrypt(key, bytesOf(bytes));
    if (!enciphered) return enciphered.error();
    record.set_inner_data(enciphered->first);
    record.mutable_cipher()->set_inner_hash(enciphered->second);
    return {};
}

}  // namespace

ex::expected<void> save(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                        encryption::CipherUtils& cipherUtils, RecoveryPointInfo const& info) {
    proto::storagebackend::v2::RecoveryPoint record;
    *record.mutable_id() = info.id;
    *record.mutable_endpoint_id() = info.endpointId;
    *record.mutable_create_time() = info.createTime;
    record.mutable_cipher()->set_meta_key(info.wrappedMetaKey);
    if (info.attributes.attributes_size() > 0) {
        proto::storagebackend::v2::RecoveryPoint::InnerData inner;
        *inner.mutable_attributes() = info.attributes;
        record.set_inner_data(inner.SerializeAsString());
    }
    auto enciphered = encipherInner(cipherUtils, record, info.metaKey);
    if (!enciphered) return enciphered;
    return saveProtoToFile(record, fileSystem, paths.pointMeta(info.id), -1, nullptr, {});
}

ex::expected<RecoveryPointInfo> load(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                                     encryption::CipherUtils& cipherUtils, UUID const& pointId) {
    proto::storagebackend::v2::RecoveryPoint record;
    auto loaded = loadProtoFromFile(record, fileSystem, paths.pointMeta(pointId));
    if (!loaded) return loaded.error();
    auto key = cipherUtils.metaKeyUnwrap(record.cipher().meta_key());
    if (!key) return key.error();
    auto suite = cipherUtils.cipherSuite();
    // A point without attributes has no inner record, so nothing to decipher.
    if (suite && suite->supportsEncryption() && !record.inner_data().empty()) {
        auto clear = suite->decrypt(*key, bytesOf(record.inner_data()), record.cipher().inner_hash());
        if (!clear) return clear.error();
        record.set_inner_data(*clear);
    }
    RecoveryPointInfo info;
    info.id = pointId;
    info.endpointId = UUID(record.endpoint_id());
    info.createTime = record.create_time();
    if (!record.inner_data().empty()) {
        proto::storagebackend::v2::RecoveryPoint::InnerData inner;
        try {
            proto::parseInnerRecord(record.inner_data(), inner);
        } catch (Error const& e) {
            return e;
        }
        info.attributes = inner.attributes();
    }
    info.metaKey = *key;
    info.wrappedMetaKey = record.cipher().meta_key();
    return info;
}

}  // namespace zorv::storage::pointrecord
