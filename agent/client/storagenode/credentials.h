#pragma once

// The wire form of at-rest credentials that the storage-node client sends.

#include "common/crypto/storageencryption.h"
#include "storagenode.pb.h"

namespace zorv::encryption {

// A password wins over keys (keys held beside it are not sent); otherwise the keys held are
// sent as an asymmetric pair; with neither, no case is set. The scope and raw key never travel.
proto::storagenode::AtRestCredentials toProto(AtRestCredentials const& credentials);

} // namespace zorv::encryption
