/*
 * Converts between RecoveryPointInfo and the protobuf record in a point's metadata file. Saving
 * builds the record, enciphers its inner part under the point's metadata key and writes the file.
 * Loading runs the reverse and refuses a damaged record before it unwraps the key. The key is
 * stored only in wrapped form, so reading a point back needs a CipherUtils that can unwrap it.
 */
#include "storage/repository/pointrecord.h"

#include "os/errors/error.h"
#include "storage/driver/innerrecords.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage::pointrecord {

namespace {

// A template because the v1 and v2 records are separate generated types that share these
// accessors. Only the first missing field is reported.
template <typename Record>
ex::expected<void> checkFields(Record const& record, UUID const& pointId, std::filesystem::path const& path) {
    char const* why = nullptr;
    if (!record.has_id() || record.id().value().empty()) {
        why = "Recovery point record lacks the point's id";
    } else if (!record.has_endpoint_id()) {
        why = "Recovery point record lacks its set's id";
    } else if (!record.has_create_time()) {
        why = "Recovery point record lacks its creation time";
    }
    if (!why) return {};
    Error error(make_error_code(proto::errc::DATA_CORRUPTION), why, proto::Error::SEV_ERROR);
    // The error names the id the caller asked for, since the record's own id may be the very field
    // that is missing.
    error.details().recoveryPointId(pointId).path(path);
    return error;
}

}  // namespace

ex::expected<void> check(proto::storagebackend::v1::RecoveryPoint const& record, UUID const& pointId,
                         std::filesystem::path const& path) {
    return checkFields(record, pointId, path);
}

ex::expected<void> check(proto::storagebackend::v2::RecoveryPoint const& record, UUID const& pointId,
                         std::filesystem::path const& path) {
    return checkFields(record, pointId, path);
}

ex::expected<void> save(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                        encryption::CipherUtils& cipherUtils, RecoveryPointInfo const& info) {
    proto::storagebackend::v2::RecoveryPoint record;
    *record.mutable_id() = info.id;
    *record.mutable_endpoint_id() = info.endpointId;
    *record.mutable_create_time() = info.createTime;
    // Only the wrapped key enters the record; the clear info.metaKey is used just to encipher. The
    // two must belong together, because load() unwraps this one to decipher what the other
    // enciphered.
    record.mutable_cipher()->set_meta_key(info.wrappedMetaKey);
    if (info.attributes.attributes_size() > 0) {
        proto::storagebackend::v2::RecoveryPoint::InnerData inner;
        *inner.mutable_attributes() = info.attributes;
        // The inner record goes in as clear bytes first, so this must come before encryptInner().
        record.set_inner_data(inner.SerializeAsString());
    }
    auto enciphered = cipherUtils.encryptInner(record, info.metaKey);
    if (!enciphered) return enciphered;
    return saveProtoToFile(record, fileSystem, paths.pointMeta(info.id), -1, nullptr, {});
}

ex::expected<RecoveryPointInfo> load(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                                     encryption::CipherUtils& cipherUtils, UUID const& pointId) {
    proto::storagebackend::v2::RecoveryPoint record;
    auto loaded = loadProtoFromFile(record, fileSystem, paths.pointMeta(pointId));
    if (!loaded) return loaded.error();
    if (auto whole = check(record, pointId, paths.pointMeta(pointId)); !whole) return whole.error();
    auto key = cipherUtils.metaKeyUnwrap(record.cipher().meta_key());
    if (!key) return key.error();
    // A point without attributes has no inner record, so nothing to decipher.
    if (!record.inner_data().empty()) {
        auto clear = cipherUtils.decryptInner(record, *key);
        if (!clear) return clear.error();
    }
    RecoveryPointInfo info;
    info.id = pointId;
    info.endpointId = UUID(record.endpoint_id());
    info.createTime = record.create_time();
    // Must follow decryptInner(): the attributes are parsed from the record itself, whose inner
    // data is enciphered until then. Without inner data the attributes come out empty.
    auto inner = innerRecord(record);
    if (!inner) return inner.error();
    info.attributes = inner->attributes();
    info.metaKey = *key;
    info.wrappedMetaKey = record.cipher().meta_key();
    return info;
}

}  // namespace zorv::storage::pointrecord
