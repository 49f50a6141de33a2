#include "provider/localbackup/volume.h"

#include <charconv>

#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/volume.h"
#include "provider/localbackup/partition.h"

namespace zorv::localbackup {

namespace {

std::string const& required(ReceivedAttributes const& attributes, std::string const& key) {
    auto found = attributes.find(key);
    if (found == attributes.end()) {
        Error error(proto::errc::BAD_PARAMETER, "Missing attribute");
        error.details()["key"] = key;
        throw error;
    }
    return found->second;
}

}  // namespace

// Shared with partition.cpp: an unsigned decimal, whole text, in range.
std::uint64_t unsignedAttribute(ReceivedAttributes const& attributes, std::string const& key) {
    std::string const& text = required(attributes, key);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        Error error(proto::errc::BAD_PARAMETER, "Attribute is not an unsigned number");
        error.details()["key"] = key;
        error.details()["value"] = text;
        throw error;
    }
    return value;
}

Snapshot::~Snapshot() {
    if (!handle || handle.use_count() > 1 || handle->fd < 0) return;
    try {
        volume::close(handle->fd);
    } catch (...) {
        // A destructor must not throw; the close failure is logged with its details.
        lippincott("Closing snapshot device failed");
    }
}

void Snapshot::saveAttributes(PartitionAttributes& access) const {
    access.set("snapshot_id", to_string(snapshotSetId));
    access.set("chain_id", to_string(chainId));
    access.set("file_id", to_string(fileId));
    if (parent) access.set("parent_id", to_string(parent->fileId));
    access.set("cbt_generation", std::to_string(generation));
}

void Snapshot::discoverParentFromAttributes(ReceivedAttributes const& attributes, std::string const& prefix) {
    Parent read;
    read.fileId = UUID(required(attributes, prefix + "file_id"));
    read.chainId = UUID(required(attributes, prefix + "chain_id"));
    read.generation = static_cast<std::uint32_t>(unsignedAttribute(attributes, prefix + "cbt_generation"));
    read.offset = unsignedAttribute(attributes, prefix + "offset");
    parent = read;
}

void Snapshot::discoverBackupType(SnapshotSet const& set, UUID const& parentImageId, Partition& partition,
                                  UUID const& jobId, std::string const& volumeName) {
    auto info = set.changeInfo(volumeName);
    if (!info) throw info.error();
    log::impl(6, false, "Calculating backup type", "job_id", to_string(jobId), "volume", volumeName, "method",
              to_string(set.method), "parent_id", parent ? to_string(parent->fileId) : std::string{}, "cbt_active",
              info->active, "cbt_generation", info->generation, "cbt_chain_id", to_string(info->chainId),
              "cbt_parent_id", to_string(info->fileId));
    blockSize = info->sectorSize;
    size = std::uint64_t{info->sectorSize} * info->sectorCount;
    if (parent && parent->offset == static_cast<std::uint64_t>(partition.offset)) {
        if (info->active && info->generation != 0 && parentImageId != UUID::null && parent->chainId == info->chainId &&
            parent->fileId == info->fileId) {
            partition.backupType = Partition::BackupType::Incremental;
            chainId = info->chainId;
            generation = info->generation;
        } else {
            partition.backupType = Partition::BackupType::Differential;
            chainId = parent->chainId;
            generation = parent->generation + 1;
            reanimate = true;
        }
    } else if (parent) {
        partition.backupType = Partition::BackupType::Full;
        chainId = parent->chainId;
        generation = parent->generation + 1;
        reanimate = true;
    } else {
        partition.backupType = Partition::BackupType::Full;
        chainId = info->chainId;
        generation = 0;
        reanimate = true;
    }
}

void Volume::saveAttributes(PartitionAttributes& access) const {
    access.set("volume_id", to_string(uuid));
    access.set("name", name);
    access.set("fstype", fsType);
    access.set("fslabel", fsLabel);
    access.set("part_fs_free_bytes", std::to_string(freeBytes));
    std::string joined;
    for (auto const& path : mountPoints) {
        if (!joined.empty()) joined += ';';
        joined += path.string();
    }
    access.set("mountpoints", joined);
    snapshot.saveAttributes(access);
}

}  // namespace zorv::localbackup
