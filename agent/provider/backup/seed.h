#pragma once

// The seed-drive side of a backup: the data of a machine's first backups travels to the cloud
// on a removable drive attached as a storage node. A SeedDrive lives for one run of the job
// that writes to the drive; it registers the machine with the cloud service, checks the
// drive's room, supplies the key material of every new image (wrapped for the destination
// where the destination reads the images itself), adds the cloud attributes to the recovery
// point, registers the written images as seeded and reports the drive's transit state.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/seed/imagewrapping.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "storage.pb.h"

class StorageCombo;

namespace zorv::cloud {
class Client;
}

namespace zorv::seed {

// Posts the state as a CHANGED event (five minutes to live) for the director.
void postSeedDriveTransitState(UUID const& endpointId, UUID const& seedDriveNodeId,
                               proto::SeedDriveTransitState::State state);

// The cloud service client that belongs to the combination's node: the cloud storage
// service's for a cloud account, the provisioning service's for a Google Cloud Storage node;
// empty for every other node. Throws GRPC_PERMISSION_DENIED for a Google Cloud Storage node
// that showed its token masked (the caller's channel is not one its agent tells secrets to).
std::shared_ptr<cloud::Client> cloudClientFor(StorageCombo& combo,
                                              proto::storage::StorageNode const& description);

class SeedDrive {
public:
    // Throws zorv::Error: BAD_PARAMETER for a destination without target or one that is not a
    // cloud node, and what the cloud client and the node query throw.
    SeedDrive(proto::storage::StorageNode const& destination, std::shared_ptr<StorageCombo> drive,
              UUID const& endpointId, std::string machineName);
    ~SeedDrive();
    SeedDrive(SeedDrive const&) = delete;
    SeedDrive& operator=(SeedDrive const&) = delete;

    // INSUFFICIENT_SPACE when the drive, less its reserve, holds fewer than bytes free.
    ex::expected<void> ensureSpace(std::int64_t bytes);
    // Empty when the destination takes the drive's own encoding. imageId names an image on the
    // drive whose key the new image shares (null: a new key).
    std::optional<ImageWrapping> imageWrapping(UUID const& imageId,
                                               std::optional<proto::storage::QueryResponse> response);
    void addCloudAttributes(std::map<std::string, std::string>& attributes) const;
    void finalize(std::vector<UUID> const& imageIds, UUID const& recoveryPointId, std::int64_t bytes);

    proto::SeedDriveTransitState::State transitState() const { return m_transitState; }

private:
    std::shared_ptr<cloud::Client> m_client;
    std::string m_machineUrl;
    std::shared_ptr<StorageCombo> m_drive;
    proto::storage::StorageNode m_destination;
    UUID m_endpointId;
    std::string m_machineName;
    proto::SeedDriveTransitState::State m_transitState = proto::SeedDriveTransitState::WAITING_FOR_DRIVE;
    std::optional<ImageWrapping> m_wrapping;
    UUID m_driveNodeId;
};

} // namespace zorv::seed
