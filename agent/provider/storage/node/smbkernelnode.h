#pragma once

// An SMB share that the kernel's SMB client mounts on this machine ("cifs").

#include "os/zallocator.h"
#include "provider/storage/node/singlebackendnode.h"

class SMBKernelNode : public SingleBackendNode {
public:
    SMBKernelNode(StorageProvider& provider, Node const& message);
    ~SMBKernelNode() override;

    void update(Node const& message) override;
    bool updateTakes(std::string const& field) const override;
    Node toMessage() const override;
    // The options carry the password in the clear, as the kernel client takes it; they go
    // only into the super service's Mount request.
    MountParams prepareMount() override;
    bool isRemoteMount() const override { return true; }

private:
    std::string m_domain;
    std::string m_version;
    std::string m_username;
    zorv::secure_string m_password;
};
