#pragma once

// The node whose storage the cloud provisioning service provides: one repository per protected
// machine, each at the root of that machine's own Google Cloud Storage bucket, and the
// account's customer bucket for the node-level checks and credential changes. Buckets, their
// short-lived tokens and the machine records all come from the provisioning service. Nothing is
// mounted or claimed.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/cloud/brannockclient.h"
#include "provider/storage/node/storagenode.h"
#include "vfs/vfs.h"

namespace zorv::cloud {
// The label of the key slot that every machine-bucket repository gets for the seed public key:
// the cloud-side synchronisation service that holds the matching private key.
inline constexpr char const* kSyncServiceKeyLabel = "brannock-sync";
}  // namespace zorv::cloud

class GoogleCloudStorageNode : public StorageNode {
public:
    GoogleCloudStorageNode(StorageProvider& provider, Node const& message);
    ~GoogleCloudStorageNode() override;

    void update(Node const& message) override;
    bool updateTakes(std::string const& field) const override;
    Node toMessage() const override;
    bool requiresMount() const override { return false; }
    MountParams prepareMount() override { return {}; }
    bool isCloudNode() const override { return true; }

    zorv::ex::expected<BackendPtr> backendByRecoveryPoint(zorv::UUID const& id) override;
    zorv::ex::expected<BackendPtr> backendByImage(zorv::UUID const& id) override;
    zorv::ex::expected<BackendPtr> backendBySet(zorv::UUID const& id) override;
    zorv::ex::expected<std::vector<BackendPtr>> activeBackends() override;
    zorv::ex::expected<std::vector<zorv::UUID>> allSets() override;
    void resetBackends() override;
    zorv::ex::expected<zorv::storage::DiskUsage> diskUsage() const override;
    zorv::ex::expected<zorv::UUID> instantiateFileBackend() override;
    zorv::ex::expected<void> changeCreds(zorv::encryption::AtRestCredentials const& oldCreds,
                                         zorv::encryption::AtRestCredentials const& newCreds) override;
    zorv::ex::expected<void> addCreds(zorv::encryption::AtRestCredentials const& existing,
                                      zorv::encryption::AtRestCredentials const& added) override;
    zorv::ex::expected<void> deleteCreds(zorv::encryption::AtRestCredentials const& creds) override;
    zorv::ex::expected<void> testCreds(zorv::encryption::AtRestCredentials const& creds) override;
    zorv::ex::expected<void> provision(RemoteMountStrategy strategy) override;
    zorv::ex::expected<void> provisionSeedDrive() override { return {}; }
    zorv::ex::expected<std::string> mount(RemoteMountStrategy) override { return std::string(); }
    zorv::ex::expected<std::string> claimStorage() override { return std::string(); }
    zorv::ex::expected<std::string> reclaimStorage() override { return std::string(); }
    zorv::ex::expected<void> ensureStorageClaim() override { return {}; }
    zorv::ex::expected<void> mountWithParams(MountParams const&) override { return {}; }
    zorv::ex::expected<void> unmount() override { return {}; }
    zorv::ex::expected<void> inspectSet(zorv::UUID const& setId, bool fixProblems) override;
    bool checkNodeID() override { return true; }
    bool provisioned() const override;
    bool backendIDExists(zorv::UUID const& id) const override;
    // The compression of this node's repositories is fixed.
    void setCompression(zorv::proto::storageencoding::Compression) override {}
    zorv::ex::expected<void> listRecoveryPointIDs(zorv::UUID const& setId,
                                                  RecoveryPointCallback const& callback) override;

    // The machine URL of a set, image or recovery point id: from the cache, else asked of the
    // provisioning service (and then cached).
    zorv::ex::expected<std::string> machineURL(zorv::UUID const& id, zorv::cloud::BrannockClient::IDType type);
    // Records the machine of an id, so that lookups by it need no request (new images).
    void addMachineToCache(zorv::UUID const& id, std::string const& machineURL);
    // The repository of the machine's bucket, opened on first use.
    zorv::ex::expected<BackendPtr> backend(std::string const& machineURL);
    // The customer bucket; failures are raised.
    zorv::ex::expected<vfs::FileSystem> fileSystem();
    // The provisioning service's client, for the recovery-point records of this node.
    std::shared_ptr<zorv::cloud::BrannockClient> client() const { return m_client; }

private:
    template <typename Operation>
    zorv::ex::expected<void> onCustomerRepository(Operation&& operation);

    mutable std::mutex m_backendsMutex;
    std::map<std::string, BackendPtr> m_backends;
    // One opening at a time per machine URL; never held with m_backendsMutex while waiting.
    std::map<std::string, std::shared_ptr<std::mutex>> m_openings;
    // Held for the whole of a lookup, the request included.
    std::mutex m_cacheMutex;
    std::unique_ptr<std::map<zorv::UUID, std::string>> m_machineCache;
    std::shared_ptr<zorv::cloud::BrannockClient> m_client;
    std::atomic<bool> m_provisioned{false};
};
