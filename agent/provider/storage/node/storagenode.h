#pragma once

// A storage node: one configured storage target on which a repository lives (a local disk or
// directory, an external disk, an NFS or SMB share, the appliance's exports, a bucket or
// container of a cloud store). This is what every kind has in common: its kind and id, the
// settings taken from its zorv.proto.storagenode.Node, the last error it recorded, its mount
// parameters, its claim-file place and naming, and its message forms.
//
// Locking: one node's state changes (mount, unmount, provision, update, reclaim, backend reset
// and instantiation, wipe, setError) hold the node's operation lock, which is never taken under
// the provider's registry mutex; the fields that toMessage reads sit under a short field lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/storageencryption.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "provider/storage/node/operationlock.h"
#include "storage/driver/filedriver.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"
#include "storagenode.pb.h"

namespace zorv::storage {
class Backend;
}

class StorageProvider;

class StorageNode : public std::enable_shared_from_this<StorageNode> {
public:
    // The numbers of the Node message's `info` cases.
    enum class NodeType : std::int32_t {
        Unknown = 0,
        SMB = 6,
        NFS = 7,
        iSCSI = 8,
        Marlode = 9,
        Local = 10,
        NTFS = 11,
        External = 22,
        GCS = 25,
        Bucket = 26,
        LocalDirectory = 30,
        Azure = 31,
        S3 = 32,
    };

    // How a remote target that is not reachable yet is mounted: once, or retried for about
    // two minutes (start-up).
    enum class RemoteMountStrategy : std::int32_t {
        Once = 0,
        WaitForTarget = 1,
    };

    // What one mount needs besides the mount directory.
    struct MountParams {
        std::string type;
        std::string source;
        std::string options;
        bool operator==(MountParams const&) const = default;
    };

    using Node = zorv::proto::storagenode::Node;
    using BackendPtr = std::shared_ptr<zorv::storage::Backend>;
    using RecoveryPointCallback = std::function<void(BackendPtr const&, zorv::UUID const&)>;

    // The cached disk usage that the provider keeps on each node.
    struct UsageCache {
        std::mutex mutex;
        std::optional<zorv::storage::DiskUsage> cached;
        std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now();
        std::atomic<std::int64_t> firstAvailable{0};
    };

    StorageNode(StorageProvider& provider, NodeType type, Node const& message);
    explicit StorageNode(StorageProvider& provider);
    virtual ~StorageNode();
    StorageNode(StorageNode const&) = delete;
    StorageNode& operator=(StorageNode const&) = delete;

    // --- kind and identity
    static NodeType nodeTypeFromProto(Node const& message);
    static zorv::UUID generateNodeID(Node const& message);

    // --- the interface of every kind
    virtual void update(Node const& message) = 0;
    // Whether update() takes this field of a changed definition (a path to a single field,
    // such as "target" or "smb.password"). A node update that would change a field its kind
    // does not take is refused rather than answered OK and dropped.
    virtual bool updateTakes(std::string const& field) const;
    virtual Node toMessage() const;
    virtual bool requiresMount() const { return true; }
    virtual MountParams prepareMount() = 0;
    virtual void postMount() {}
    virtual void postUnmount() {}
    virtual bool isRemoteMount() const { return false; }
    virtual std::filesystem::path mountpointPrefix(std::filesystem::path const& base) const;
    virtual bool isCloudNode() const { return false; }
    virtual std::string debugString() const;
    virtual zorv::ex::expected<BackendPtr> backendByRecoveryPoint(zorv::UUID const& id) = 0;
    virtual zorv::ex::expected<BackendPtr> backendByImage(zorv::UUID const& id) = 0;
    virtual zorv::ex::expected<BackendPtr> backendBySet(zorv::UUID const& id) = 0;
    virtual zorv::ex::expected<std::vector<BackendPtr>> activeBackends() = 0;
    virtual zorv::ex::expected<std::vector<zorv::UUID>> allSets() = 0;
    virtual void resetBackends() = 0;
    virtual zorv::ex::expected<zorv::storage::DiskUsage> diskUsage() const = 0;
    virtual zorv::ex::expected<zorv::UUID> instantiateFileBackend() = 0;
    virtual zorv::ex::expected<void> changeCreds(zorv::encryption::AtRestCredentials const& oldCreds,
                                                 zorv::encryption::AtRestCredentials const& newCreds) = 0;
    virtual zorv::ex::expected<void> addCreds(zorv::encryption::AtRestCredentials const& existing,
                                              zorv::encryption::AtRestCredentials const& added) = 0;
    virtual zorv::ex::expected<void> deleteCreds(zorv::encryption::AtRestCredentials const& creds) = 0;
    virtual zorv::ex::expected<void> testCreds(zorv::encryption::AtRestCredentials const& creds) = 0;
    virtual zorv::ex::expected<void> provision(RemoteMountStrategy strategy) = 0;
    virtual zorv::ex::expected<void> provisionSeedDrive() = 0;
    virtual zorv::ex::expected<std::string> mount(RemoteMountStrategy strategy) = 0;
    virtual zorv::ex::expected<std::string> claimStorage() = 0;
    virtual zorv::ex::expected<std::string> reclaimStorage() = 0;
    virtual zorv::ex::expected<void> ensureStorageClaim() = 0;
    virtual zorv::ex::expected<void> mountWithParams(MountParams const& params) = 0;
    virtual zorv::ex::expected<void> unmount() = 0;
    virtual zorv::ex::expected<void> inspectSet(zorv::UUID const& setId, bool fixProblems);
    virtual bool checkNodeID() = 0;
    virtual bool provisioned() const = 0;
    virtual bool backendIDExists(zorv::UUID const& id) const = 0;
    virtual void setCompression(zorv::proto::storageencoding::Compression compression) = 0;
    virtual zorv::ex::expected<void> listRecoveryPointIDs(zorv::UUID const& setId,
                                                          RecoveryPointCallback const& callback);

    // --- errors and descriptions
    void setError(zorv::Error const& error);
    void clearLastError();
    zorv::Details details() const;
    // The only form that events, logs and descriptions show: every secret masked.
    Node toRedactedMessage() const;

    zorv::ex::expected<MountParams> performPrepareMount();
    zorv::ex::expected<void> performPostUnmount();

    static bool isIPAddress(std::string const& text);
    void resolveIPAddress();

    // --- mount parameters, claim file and naming
    std::optional<MountParams> mountParams() const;
    std::string sourcePath() const;
    std::filesystem::path claimFilePath() const;
    static std::filesystem::path sanitizeMountpointPath(std::filesystem::path const& element);
    static std::string makePrettyName(std::string const& text);
    static std::vector<Node> discoverAutoProvisionNodes();

    // --- fields (copies, read under the field lock)
    zorv::UUID id() const;
    void setId(zorv::UUID const& id);
    NodeType type() const { return m_type; }
    std::string name() const;
    void setName(std::string const& name);
    std::filesystem::path server() const;
    std::filesystem::path target() const;
    void setTarget(std::filesystem::path const& target);
    std::filesystem::path storagePath() const;
    void setStoragePath(std::filesystem::path const& path);
    std::filesystem::path mountPath() const;
    void setMountPath(std::filesystem::path const& path);
    zorv::encryption::AtRestCredentials credentials() const;
    // Changes the credentials in place, under the field lock.
    void editCredentials(std::function<void(zorv::encryption::AtRestCredentials&)> const& edit);
    zorv::proto::storageencryption::CipherSuite cipherSuite() const;
    void setCipherSuite(zorv::proto::storageencryption::CipherSuite suite);
    zorv::proto::storageencoding::Compression compression() const;
    void setCompressionField(zorv::proto::storageencoding::Compression compression);
    std::string backingMediaSerial() const;
    void setBackingMediaSerial(std::string const& serial);
    bool isSeedDrive() const;
    void setSeedDrive(bool seed);
    std::string address() const;
    std::string additionalOptions() const;
    std::optional<zorv::Error> lastError() const;
    std::string claimId() const;
    void setClaimId(std::string const& id);
    bool isFull() const { return m_full.load(); }
    void setFull(bool full) { m_full.store(full); }
    StorageProvider& provider() const { return m_provider; }
    UsageCache& usageCache() const { return m_usage; }

    // The node's operation lock; see the locking note above.
    std::unique_lock<zorv::provider::OperationLock> operationLock() const {
        return std::unique_lock(m_operationLock);
    }

protected:
    // The field lock, for kinds that keep fields of their own beside these.
    std::mutex& fieldMutex() const { return m_fieldMutex; }

private:
    mutable zorv::provider::OperationLock m_operationLock;
    mutable std::mutex m_fieldMutex;

    zorv::UUID m_id;
    NodeType const m_type;
    std::filesystem::path m_server;
    std::filesystem::path m_target;
    std::string m_name;
    std::filesystem::path m_storagePath;
    std::filesystem::path m_mountPath;
    zorv::encryption::AtRestCredentials m_credentials;
    zorv::proto::storageencryption::CipherSuite m_cipherSuite;
    zorv::proto::storageencoding::Compression m_compression;
    mutable UsageCache m_usage;
    std::string m_claimId;
    std::atomic<bool> m_full{false};
    std::string m_backingMediaSerial;
    bool m_seedDrive = false;
    std::string m_address;
    std::string m_additionalOptions;
    std::optional<zorv::Error> m_lastError;
    std::optional<MountParams> m_mountParams;
    StorageProvider& m_provider;
};

std::string toString(StorageNode::NodeType type);

// The protocol-version mount option: "vers=" and the version with each comma doubled, then a
// comma; empty for an empty version.
std::string versionToMountParam(std::string const& version);

// Added to every share the kernel mounts: whoever can write the share must not be able to aim
// the agent (root) elsewhere with a link, nor bring set-user-id programs or device nodes in.
inline constexpr char const* kShareSafetyOptions = "nosymfollow,nosuid,nodev,";

namespace zorv::detail {
// Namespaces of the name-based node ids; ids already stored depend on them.
inline UUID const LocalNodeIDNamespace{"ab85e309-1d82-45a7-b7f5-dfe5608707b4"};
inline UUID const ExternalNodeIDNamespace{"c430ac9f-1404-48be-9249-e9b4c463e1a0"};
}  // namespace zorv::detail
