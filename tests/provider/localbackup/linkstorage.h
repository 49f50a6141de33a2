#pragma once

// The storage side of the linking tests: this system's own Repository, StorageNode and Storage
// services over a real repository on a local-directory node, on a loopback port. A thin layer
// over the Repository and Storage services' Query gives the answers a healthy node never gives
// (an image entry without attributes, an entry of an image still being written, a corrupt mark). Kept in a unit of its
// own: the storage engine's headers and the local backup's records cannot meet in one.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/uuid.h"
#include "repository.pb.h"
#include "storage.pb.h"

namespace zorv::test {

class LinkStorage {
public:
    LinkStorage();
    ~LinkStorage();
    LinkStorage(LinkStorage const&) = delete;
    LinkStorage& operator=(LinkStorage const&) = delete;

    // The node as a backup's destination names it.
    proto::storage::StorageNode destination() const;
    // An image of the disk `volume` with these attributes, finished or still being written.
    UUID image(UUID const& volume, std::map<std::string, std::string> const& attributes, bool finish = true);
    // A point of finished images, each newer than the one made before.
    proto::repository::RecoveryPoint point(std::vector<UUID> const& images);
    // Changes what Query answers for a point.
    void alter(UUID const& point, std::function<void(proto::repository::RecoveryPoint&)> change);
    // Storage's Query answers for the image with the corrupt mark, as for one with bad extents.
    void markCorrupt(UUID const& image);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zorv::test
