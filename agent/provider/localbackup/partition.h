#pragma once

// One partition of a disk's table, or a volume placed on a disk without an entry of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "os/uuid.h"
#include "provider/localbackup/volume.h"

namespace zorv::localbackup {

struct Partition {
    enum class BackupType : std::int32_t {
        None = 0,
        Full = 1,
        Incremental = 2,
        Differential = 3,
        FullCold = 4,
        DifferentialCold = 5,
    };

    void saveAttributes(PartitionAttributes& access) const;
    // Never throws: a missing or unreadable key is reported as "Metadata error" and gives false.
    bool discoverParentFromAttributes(ReceivedAttributes const& attributes);
    // For a partition read from the raw disk.
    void discoverBackupType();

    BackupType backupType = BackupType::None;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::int64_t extentLength = 0;
    std::int32_t number = 0;
    UUID uuid;
    UUID typeUuid;
    std::int32_t type = 0;
    bool boot = false;
    bool coldBackup = false;
    std::optional<std::pair<std::int64_t, std::int64_t>> parentExtent;
    std::shared_ptr<Volume> volume;
};

std::string to_string(Partition::BackupType type);

}  // namespace zorv::localbackup
