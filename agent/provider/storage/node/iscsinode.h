#pragma once

// A disk reached over iSCSI: discovered (with CHAP when configured), logged into and given an
// XFS file system when it has none before it is mounted; logged out of and its record removed
// after it is unmounted. The initiator is driven only through iscsiadm.

#include "os/zallocator.h"
#include "provider/storage/node/singlebackendnode.h"

class ISCSINode : public SingleBackendNode {
public:
    ISCSINode(StorageProvider& provider, Node const& message);
    ~ISCSINode() override;

    void update(Node const& message) override;
    bool updateTakes(std::string const& field) const override;
    Node toMessage() const override;
    MountParams prepareMount() override;
    void postUnmount() override;
    std::filesystem::path mountpointPrefix(std::filesystem::path const& base) const override;

    void discoverAndValidateTarget();
    void initializeDiscoveryCHAP();
    void setDiscoveryISCSI(std::string const& name, std::string const& value);
    std::string loginISCSI();
    void initializeSessionCHAP();
    void setSessionISCSI(std::string const& name, std::string const& value);
    std::string findMatchingISCSIDevice();
    bool detectFilesystem(std::string& device);
    void prepareFilesystem(std::string& device);
    void logoutISCSI();
    void removeISCSIDevice();

    // The address part of a portal as iscsiadm prints it ("10.0.0.5:3260,1", "[::1]:3260,1").
    static std::string portalAddress(std::string const& field);

private:
    struct Chap {
        std::string sessionInitiatorUser;
        zorv::secure_string sessionInitiatorPassword;
        std::string sessionServerUser;
        zorv::secure_string sessionServerPassword;
        std::string discoveryInitiatorUser;
        zorv::secure_string discoveryInitiatorPassword;
        std::string discoveryServerUser;
        zorv::secure_string discoveryServerPassword;
    };
    Chap chap() const;

    Chap m_chap;
    std::string m_filesystem;
};
