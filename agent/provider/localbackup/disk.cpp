#include "provider/localbackup/disk.h"

#include "os/log/log.h"

namespace zorv::localbackup {

UUID const MBRDiskSerialNamespace{"9776fe61-d5bb-4ecb-a2cc-27ce49620c1b"};
UUID const GPTPartitionTypeSystem{"c12a7328-f81f-11d2-ba4b-00a0c93ec93b"};

Disk::Disk(Disk const& other)
    : name(other.name), partitionTable(other.partitionTable), size(other.size), allocatedBytes(other.allocatedBytes),
      bytesToSend(other.bytesToSend), serial(other.serial), model(other.model), volumeId(other.volumeId),
      parentImageId(other.parentImageId), comparison(other.comparison),
      containsBootPartition(other.containsBootPartition), partitions(other.partitions), attributes(other.attributes),
      readMap(other.readMap), extentSet(other.extentSet) {}

Disk& Disk::operator=(Disk const& other) {
    if (this != &other) {
        Disk copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Disk::saveAttributes() {
    attributes["pttype"] = partitionTable;
    attributes["disk_serial"] = serial;
    attributes["disk_model"] = model;
    attributes["disk_size_bytes"] = std::to_string(size);
    attributes["disk_allocated_bytes"] = std::to_string(allocatedBytes);
    for (auto const& partition : partitions) {
        if (!partition.volume) continue;
        attributes["disk_logical_sector_size_bytes"] = std::to_string(partition.volume->logicalSectorSize);
        break;
    }
    if (containsBootPartition) attributes["contains_boot_part"] = "1";
}

void Disk::setParent(proto::storage::Image const& image) {
    parentImageId = image.has_id() ? UUID(image.id()) : UUID::null;
    ReceivedAttributes const empty;
    ReceivedAttributes const& map = image.has_attributes() ? image.attributes().attributes() : empty;
    for (auto& partition : partitions) {
        if (!partition.discoverParentFromAttributes(map))
            log::impl(4, false, "Unable to find parent from image attributes", "image_id", to_string(parentImageId),
                      "partId", partition.number);
    }
}

}  // namespace zorv::localbackup
