#pragma once

// A disk of this machine: an auto-provisioned whole disk from AUTO_PROVISION_WHITELIST, prepared
// on its first mount unless it already carries the data partition, or a directory of this
// machine used in place.

#include <string>
#include <vector>

#include "provider/storage/node/singlebackendnode.h"

class LocalNode : public SingleBackendNode {
public:
    LocalNode(StorageProvider& provider, Node const& message);
    ~LocalNode() override;

    static std::vector<Node> discover();
    static std::vector<std::string> loadWhiteListEntries();
    static bool deviceHasExistingMountpoints(std::string const& device);
    static zorv::UUID generateNodeID(Node const& message);

    void update(Node const& message) override;
    bool updateTakes(std::string const& field) const override;
    Node toMessage() const override;
    bool requiresMount() const override { return m_autoProvisioned; }
    MountParams prepareMount() override;
    // The recorded disk identity is the disk's own, never what a ".sn" file on it says.
    void postMount() override {}

    void prepareFilesystemAndEncryptionIfNeeded();
    zorv::ex::expected<std::string> defaultEncryptionPassword() const;
    std::string devicePath() const;
    static std::filesystem::path defaultPasswordPath();
    // Whether an entry of the whitelist leads to the disk of that identity.
    static bool whitelisted(std::string const& identity);

private:
    // The whole disk of the target, once it is known to be the node's disk and whitelisted;
    // throws otherwise.
    std::string checkDiskIdentity();

    bool const m_autoProvisioned;
    std::string m_filesystem;
};
