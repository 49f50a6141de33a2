#pragma once

// A storage node whose target holds exactly one repository, served by one Backend: mounting
// through the super service, the claim file of remote targets, provisioning, seed drives and
// reclaims, and the credential and compression operations passed to the backend.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "provider/storage/node/storagenode.h"
#include "vfs/vfs.h"

namespace zorv {
class RepositoryLock;
namespace storage {
class Scanner;
}
}  // namespace zorv

class SingleBackendNode : public StorageNode {
public:
    SingleBackendNode(StorageProvider& provider, NodeType type, Node const& message);
    ~SingleBackendNode() override;

    // The file system the repository lives on: the local one unless a kind overrides it.
    virtual vfs::FileSystem filesystem();

    Node toMessage() const override;
    zorv::ex::expected<BackendPtr> backend() const;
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
    zorv::ex::expected<void> provisionSeedDrive() override;
    zorv::ex::expected<std::string> mount(RemoteMountStrategy strategy) override;
    zorv::ex::expected<std::string> claimStorage() override;
    zorv::ex::expected<std::string> reclaimStorage() override;
    zorv::ex::expected<void> ensureStorageClaim() override;
    zorv::ex::expected<void> mountWithParams(MountParams const& params) override;
    zorv::ex::expected<void> unmount() override;
    void postMount() override;
    bool checkNodeID() override;
    bool provisioned() const override;
    bool backendIDExists(zorv::UUID const& id) const override;
    void setCompression(zorv::proto::storageencoding::Compression compression) override;

    // Name of the seed-drive manifest at a target's root.
    static constexpr char const* seedManifestName = "zorv-cloud-manifest";

private:
    // Runs one mount step on a thread of its own, retried as the strategy says.
    template <typename Step>
    auto retriedStep(RemoteMountStrategy strategy, Step&& step);
    zorv::ex::expected<std::string> mountLocked(RemoteMountStrategy strategy);
    zorv::ex::expected<void> unmountLocked();

    // Takes the repository's lock for a target of this machine (a remote mount keeps its claim
    // file instead); recorded on the node when another process holds it.
    zorv::ex::expected<void> lockRepository(std::filesystem::path const& root);

    mutable std::mutex m_backendMutex;
    std::unique_ptr<BackendPtr> m_backend;
    // Held while the backend lives, under the operation lock.
    std::unique_ptr<zorv::RepositoryLock> m_repositoryLock;
    std::mutex m_scanMutex;
    std::shared_ptr<zorv::storage::Scanner> m_activeScanner;
    std::condition_variable m_scanFinished;
};
