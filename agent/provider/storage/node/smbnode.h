#pragma once

// An SMB share reached with the system's own SMB client instead of a kernel mount; connected
// when the node is built and whenever its definition changes.

#include "os/zallocator.h"
#include "provider/storage/node/singlebackendnode.h"

class SMBNode : public SingleBackendNode {
public:
    SMBNode(StorageProvider& provider, Node const& message, bool allowInsecure);
    ~SMBNode() override;

    void update(Node const& message) override;
    bool updateTakes(std::string const& field) const override;
    Node toMessage() const override;
    bool requiresMount() const override { return false; }
    bool isRemoteMount() const override { return true; }
    MountParams prepareMount() override;
    vfs::FileSystem filesystem() override;

    void connect();

private:
    struct Texts {
        std::string domain;
        std::string version;
        std::string username;
        zorv::secure_string password;
    };
    // Connects with the texts; the node changes only once the share answered.
    void connectWith(Texts texts);

    Texts m_texts;
    std::optional<vfs::FileSystem> m_fileSystem;
    bool const m_allowInsecure;
};
