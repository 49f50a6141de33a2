// The engine's provisioning of a node's repository, beside the node code so that the storage
// library needs nothing of the nodes.

#include "os/log/log.h"
#include "provider/storage/node/storagenode.h"
#include "storage/backend/backend.h"

namespace zorv::storage {

ex::expected<void> Backend::provision(::StorageNode& node) {
    auto result = provision(node.id(), node.credentials(), node.cipherSuite(),
                            node.isCloudNode() ? Presets::Cloud : Presets::Primary);
    if (!result) {
        result.error().log("Failed to provision the repository of a storage node");
        node.setError(result.error());
        return result.error();
    }
    return {};
}

}  // namespace zorv::storage
