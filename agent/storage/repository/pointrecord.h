// The recovery point record of the version-2 and version-3 formats: ids and time in clear, the
// attributes in an inner record enciphered under the point's own metadata key.
#pragma once

#include <filesystem>
#include <memory>

#include "os/errors/expected.h"
#include "storage/repository/recoverypoint.h"
#include "storage/storagepaths.h"
#include "vfs/vfs.h"

namespace zorv::encryption {
class CipherUtils;
}

namespace zorv::proto::storagebackend {
namespace v1 {
class RecoveryPoint;
}
namespace v2 {
class RecoveryPoint;
}
}  // namespace zorv::proto::storagebackend

namespace zorv::storage::pointrecord {

// Every writer gives a point record the point's id, its set's id and its creation time. A
// record without them (an emptied file parses as one) is damaged: read as this point, it
// would make a point of no set and no time.
ex::expected<void> check(proto::storagebackend::v1::RecoveryPoint const& record, UUID const& pointId,
                         std::filesystem::path const& path);
ex::expected<void> check(proto::storagebackend::v2::RecoveryPoint const& record, UUID const& pointId,
                         std::filesystem::path const& path);

ex::expected<void> save(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                        encryption::CipherUtils& cipherUtils, RecoveryPointInfo const& info);
ex::expected<RecoveryPointInfo> load(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                                     encryption::CipherUtils& cipherUtils, UUID const& pointId);

}  // namespace zorv::storage::pointrecord
