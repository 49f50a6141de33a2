#pragma once

// An NFS export that the kernel mounts on this machine ("nfs").

#include "provider/storage/node/singlebackendnode.h"

class NFSNode : public SingleBackendNode {
public:
    NFSNode(StorageProvider& provider, Node const& message);
    ~NFSNode() override;

    void update(Node const&) override {}
    Node toMessage() const override;
    MountParams prepareMount() override;
    bool isRemoteMount() const override { return true; }

private:
    std::string const m_version;
};
