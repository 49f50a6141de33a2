#pragma once

// A directory of the local file system that holds the repository in place.

#include "provider/storage/node/singlebackendnode.h"

class LocalDirectoryNode : public SingleBackendNode {
public:
    LocalDirectoryNode(StorageProvider& provider, Node const& message);
    ~LocalDirectoryNode() override;

    void update(Node const& message) override;
    bool updateTakes(std::string const& field) const override;
    Node toMessage() const override;
    bool requiresMount() const override { return false; }
    MountParams prepareMount() override { return {}; }
};
