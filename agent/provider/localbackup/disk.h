#pragma once

// One whole disk of a local backup: its identity and table, its partitions with their
// volumes, the image attributes, and where each byte range of its image is read from.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/icl/interval_map.hpp>
#include <boost/icl/interval_set.hpp>

#include "client/storage/streamwriter.h"
#include "os/uuid.h"
#include "os/volume.h"
#include "provider/localbackup/partition.h"
#include "storage.pb.h"

namespace zorv::localbackup {

// The namespace of the name-based identity of MBR disks, and the EFI system partition type.
extern UUID const MBRDiskSerialNamespace;
extern UUID const GPTPartitionTypeSystem;

struct Disk {
    // Where one byte range of the disk is read from (fd -1: sent as zeros).
    struct HandleInfo {
        int fd = -1;
        std::shared_ptr<Volume> volume;
        std::int64_t offset = 0;
        StorageComparison comparison = StorageComparison::None;
        bool operator==(HandleInfo const& other) const {
            return fd == other.fd && volume == other.volume && offset == other.offset &&
                   comparison == other.comparison;
        }
    };
    using ReadMap = boost::icl::interval_map<std::int64_t, HandleInfo, boost::icl::partial_enricher,
                                             std::less, boost::icl::inplace_identity>;
    using ExtentSet = boost::icl::interval_set<std::int64_t>;

    explicit Disk(std::string path = {}) : name(std::move(path)) {}
    // Records are copied only before a descriptor is opened; the copy never owns one.
    Disk(Disk const& other);
    Disk& operator=(Disk const& other);
    Disk(Disk&&) = default;
    Disk& operator=(Disk&&) = default;

    void saveAttributes();
    // Links the disk to a parent image: its id, and each partition's parent state.
    void setParent(proto::storage::Image const& image);

    std::string name;
    std::string partitionTable;
    std::int64_t size = 0;
    std::int64_t allocatedBytes = 0;
    std::int64_t bytesToSend = 0;
    std::string serial;
    std::string model;
    UUID volumeId;
    UUID parentImageId;
    StorageComparison comparison = StorageComparison::None;
    bool containsBootPartition = false;
    std::vector<Partition> partitions;
    AttributeMap attributes;
    volume::AutoHandle handle;
    ReadMap readMap;
    ExtentSet extentSet;
};

}  // namespace zorv::localbackup
