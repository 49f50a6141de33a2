#pragma once

// One volume of a local backup and its snapshot: the file-system facts, the frozen device and
// the change-tracking chain state that travels with the image as attributes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/map.h>

#include "os/uuid.h"
#include "provider/localbackup/snapshotset.h"

namespace zorv::storage::Image::Attributes {

// Writes the keys of one partition behind "part<number>." into a disk's attribute map.
template <typename Map>
class PartitionAttributeAccess {
public:
    PartitionAttributeAccess(Map& attributes, std::int32_t number)
        : map(attributes), partNumber(number), keyPrefix("part" + std::to_string(number) + ".") {}
    void set(std::string const& key, std::string const& value) { map[keyPrefix + key] = value; }
    std::string const& prefix() const noexcept { return keyPrefix; }
    std::int32_t number() const noexcept { return partNumber; }

private:
    Map& map;
    std::int32_t partNumber;
    std::string keyPrefix;
};

}  // namespace zorv::storage::Image::Attributes

namespace zorv::localbackup {

using AttributeMap = std::map<std::string, std::string>;
using PartitionAttributes = storage::Image::Attributes::PartitionAttributeAccess<AttributeMap>;
using ReceivedAttributes = google::protobuf::Map<std::string, std::string>;

struct Partition;

struct Snapshot {
    struct Parent {
        UUID chainId;
        UUID fileId;
        std::uint32_t generation = 0;
        std::uint64_t offset = 0;
    };

    Snapshot() = default;
    Snapshot(Snapshot const&) = default;
    Snapshot& operator=(Snapshot const&) = default;
    ~Snapshot();

    void saveAttributes(PartitionAttributes& access) const;
    // Throws on a missing key or an unreadable value; `parent` changes only when all are read.
    void discoverParentFromAttributes(ReceivedAttributes const& attributes, std::string const& prefix);
    // Sets the partition's type and this snapshot's chain fields from the driver's tracking.
    void discoverBackupType(SnapshotSet const& set, UUID const& parentImageId, Partition& partition,
                            UUID const& jobId, std::string const& volumeName);

    std::string name;
    std::uint64_t size = 0;
    std::uint32_t blockSize = 512;
    UUID snapshotSetId;
    UUID chainId;
    UUID fileId;
    std::uint32_t generation = 0;
    bool reanimate = false;
    std::optional<Parent> parent;
    std::shared_ptr<VSnap::Handle> handle;
};

struct Volume {
    void saveAttributes(PartitionAttributes& access) const;

    std::string name;
    UUID uuid;
    std::int64_t size = 0;
    std::int64_t freeBytes = 0;
    std::int64_t logicalSectorSize = 0;
    std::string fsType;
    std::string fsLabel;
    std::vector<std::filesystem::path> mountPoints;
    Snapshot snapshot;
};

}  // namespace zorv::localbackup
