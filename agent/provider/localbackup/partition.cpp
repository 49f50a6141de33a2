/*
 * Writes a partition's description into a recovery point's attributes and reads the matching facts
 * of the parent back to choose a backup type. The parent's extent has to be read first, because
 * discoverBackupType compares it with the current offset and size. A partition with a volume that
 * is not backed up cold leaves the parent lookup to the volume's snapshot.
 */
#include "provider/localbackup/partition.h"

#include "os/errors/error.h"

namespace zorv::localbackup {

std::uint64_t unsignedAttribute(ReceivedAttributes const& attributes, std::string const& key);

std::string to_string(Partition::BackupType type) {
    switch (type) {
    case Partition::BackupType::Full: return "full";
    case Partition::BackupType::Incremental: return "incremental";
    case Partition::BackupType::Differential: return "differential";
    case Partition::BackupType::FullCold: return "full_cold";
    case Partition::BackupType::DifferentialCold: return "differential_cold";
    default: return "none";
    }
}

void Partition::saveAttributes(PartitionAttributes& access) const {
    // Identity fields are written only when they are known, so a missing key means unset; offset,
    // size and backup type are always written.
    if (uuid != UUID::null) access.set("part_id", zorv::to_string(uuid));
    if (type != 0) access.set("part_type_num", std::to_string(type));
    if (typeUuid != UUID::null) access.set("part_type_id", zorv::to_string(typeUuid));
    access.set("offset", std::to_string(offset));
    access.set("size_bytes", std::to_string(size));
    access.set("backup_type", to_string(backupType));
    if (boot) access.set("boot", "1");
    if (volume) volume->saveAttributes(access);
}

bool Partition::discoverParentFromAttributes(ReceivedAttributes const& attributes) {
    // Keys are grouped by partition number, for example "part3.offset".
    std::string const prefix = "part" + std::to_string(number) + ".";
    try {
        if (!volume || coldBackup) {
            auto const parentOffset = unsignedAttribute(attributes, prefix + "offset");
            auto const parentSize = unsignedAttribute(attributes, prefix + "size_bytes");
            // Assigned only after both values were read, so a failure leaves parentExtent as it
            // was.
            parentExtent = std::make_pair(static_cast<std::int64_t>(parentOffset), static_cast<std::int64_t>(parentSize));
        } else {
            volume->snapshot.discoverParentFromAttributes(attributes, prefix);
        }
        return true;
    } catch (...) {
        Details details;
        details["key"] = prefix;
        lippincott("Metadata error", details);
        return false;
    }
}

void Partition::discoverBackupType() {
    // A parent at 1048576 with an equal size gives DifferentialCold; a moved or resized partition,
    // or no parent, gives FullCold.
    if (parentExtent && parentExtent->first == offset)
        backupType = parentExtent->second == size ? BackupType::DifferentialCold : BackupType::FullCold;
    else
        backupType = BackupType::FullCold;
}

}  // namespace zorv::localbackup
