#pragma once

// A storage location of the appliance: a directory below its export directory
// (__ZORV_MARLODE_DIR, else "/exports"), used in place and discovered at every start.

#include <optional>
#include <vector>

#include "provider/storage/node/singlebackendnode.h"

class MarlodeNode : public SingleBackendNode {
public:
    MarlodeNode(StorageProvider& provider, Node const& message);
    ~MarlodeNode() override;

    static std::optional<std::filesystem::path> storagePath();
    static std::vector<Node> discover();

    void update(Node const& message) override;
    bool updateTakes(std::string const& field) const override;
    Node toMessage() const override;
    bool requiresMount() const override { return false; }
    MountParams prepareMount() override { return {}; }
};
