// The recovery point record of the version-2 and version-3 formats: ids and time in clear, the
// attributes in an inner record enciphered under the point's own metadata key.
#pragma once

#include <memory>

#include "os/errors/expected.h"
#include "storage/repository/recoverypoint.h"
#include "storage/storagepaths.h"
#include "vfs/vfs.h"

namespace zorv::encryption {
class CipherUtils;
}

namespace zorv::storage::pointrecord {

ex::expected<void> save(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                        encryption::CipherUtils& cipherUtils, RecoveryPointInfo const& info);
ex::expected<RecoveryPointInfo> load(vfs::FileSystem const& fileSystem, StoragePaths const& paths,
                                     encryption::CipherUtils& cipherUtils, UUID const& pointId);

}  // namespace zorv::storage::pointrecord
