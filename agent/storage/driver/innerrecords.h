// The inner record of image and recovery point records: the attributes, kept as serialized
// bytes that are enciphered under the record's own metadata key when the repository's suite
// enciphers. CipherUtils::encryptInner and decryptInner are defined for
// proto::storagebackend::v2::Image and proto::storagebackend::v2::RecoveryPoint.
#pragma once

#include "os/errors/expected.h"
#include "storage/engine/cipherutils.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {

// The inner record of a record read from storage (deciphered already when the suite
// enciphers). The zero padding of the enciphered form is accepted; anything else that does
// not parse is DATA_CORRUPTION. An empty inner_data is an empty inner record.
ex::expected<proto::storagebackend::v2::Image::InnerData> innerRecord(proto::storagebackend::v2::Image const& record);
ex::expected<proto::storagebackend::v2::RecoveryPoint::InnerData> innerRecord(
    proto::storagebackend::v2::RecoveryPoint const& record);

}  // namespace zorv::storage
