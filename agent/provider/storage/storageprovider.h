#pragma once

// The registry of the storage nodes one process serves: lookups of nodes and of their
// backends (after checking the node's claim), the file-handle cache share, the worker pool
// every background node task runs on, the provider's paths, disk usage, mount points, health
// diagnostics and the devices whose hot-plug events are ignored while they are mounted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/multi_index/global_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/random_access_index.hpp>
#include <boost/multi_index_container.hpp>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "common.pb.h"
#include "os/errors/expected.h"
#include "os/hotplug.h"
#include "os/uuid.h"
#include "provider/storage/node/storagenode.h"

namespace boost::asio {
class io_context;
}

namespace zorv::provider {

// The mount directories of /proc/mounts, in file order.
std::vector<std::filesystem::path> mountPaths();

zorv::UUID nodeKey(std::shared_ptr<StorageNode> const& node);

}  // namespace zorv::provider

// What tests move into their own directory; programs leave it empty.
struct StorageProviderSettings {
    // In place of "/var/run/zorv-agent" or "/tmp/zorv-agent".
    std::filesystem::path mountBase;
    // Whether the constructor posts the start-up task.
    bool startupTask = true;
    // How long a whole disk's hot-plug event waits for its partitions' events.
    std::chrono::milliseconds diskEventHoldBack{5000};
};

class StorageProvider : public std::enable_shared_from_this<StorageProvider> {
public:
    struct StorageNodeByID {};
    struct StorageNodeRandomAccess {};
    using NodeRegistry = boost::multi_index_container<
        std::shared_ptr<StorageNode>,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<StorageNodeByID>,
                boost::multi_index::global_fun<std::shared_ptr<StorageNode> const&, zorv::UUID,
                                               &zorv::provider::nodeKey>>,
            boost::multi_index::random_access<boost::multi_index::tag<StorageNodeRandomAccess>>>>;

    using Settings = StorageProviderSettings;

    // Hides a device from hot-plug handling while it lives.
    class DiskDeviceIgnoreScope {
    public:
        DiskDeviceIgnoreScope(StorageProvider const& provider, std::string device);
        ~DiskDeviceIgnoreScope();
        DiskDeviceIgnoreScope(DiskDeviceIgnoreScope const&) = delete;
        DiskDeviceIgnoreScope& operator=(DiskDeviceIgnoreScope const&) = delete;

    private:
        StorageProvider const& m_provider;
        std::string m_device;
    };

    // Construct it straight into a shared pointer: the start-up task holds a share.
    explicit StorageProvider(boost::asio::io_context* ctx, Settings settings = {});
    ~StorageProvider();
    StorageProvider(StorageProvider const&) = delete;
    StorageProvider& operator=(StorageProvider const&) = delete;

    void shutdown();

    // Runs the task on the provider's pool; whatever escapes it is dropped (each task handles
    // and logs its own errors).
    void postWork(std::function<void()> task);
    // Returns once no posted task is outstanding.
    void waitForProvision() const;
    // Whether the start-up provisioning has yet to finish with the node: the list is still
    // being loaded and disks discovered (any id), or the node waits for or is in its turn. A
    // caller asking for it then asks too early, not of a node that is missing.
    bool provisioningAtStart(zorv::UUID const& nodeId) const;

    // --- registry
    void addNode(std::shared_ptr<StorageNode> node);
    void removeNode(std::shared_ptr<StorageNode> const& node);
    NodeRegistry nodes() const;
    zorv::ex::expected<std::shared_ptr<StorageNode>> storageNode(zorv::UUID const& id) const;
    zorv::ex::expected<StorageNode::BackendPtr> backendByRecoveryPoint(zorv::UUID const& nodeId,
                                                                       zorv::UUID const& recoveryPointId);
    zorv::ex::expected<StorageNode::BackendPtr> backendByImage(zorv::UUID const& nodeId, zorv::UUID const& imageId);
    zorv::ex::expected<StorageNode::BackendPtr> backendBySet(zorv::UUID const& nodeId, zorv::UUID const& setId);
    bool backendIDExists(zorv::UUID const& id) const;
    // Whether a node other than `node` has its mount at `path`.
    bool otherNodeMountedAt(StorageNode const& node, std::filesystem::path const& path) const;
    zorv::UUID defaultId() const { return m_defaultId; }
    void setDefaultId(zorv::UUID const& id) { m_defaultId = id; }

    // Each backend's file-handle cache size: the budget shared evenly by the registered nodes,
    // never below 1 nor above INT_MAX.
    std::function<unsigned long()> cachePerNode();
    // 0.8 of the soft open-file limit, or 2048 when it cannot be read.
    static std::uint64_t fileHandleBudget(std::optional<std::uint64_t> softLimit);
    static unsigned long cacheShare(std::uint64_t budget, std::int64_t nodeCount);

    // --- nodes and their events
    std::shared_ptr<StorageNode> createNodePtr(StorageNode::Node const& message);
    void persistNodeAndPostEvent(std::shared_ptr<StorageNode> const& node, zorv::proto::Event::EventType type);
    // (nodechanges.cpp) The StorageNode service's changes: the quick part here, the mounts and
    // provisioning on the pool.
    zorv::ex::expected<zorv::UUID> createNode(StorageNode::Node const& message);
    zorv::ex::expected<void> updateNode(StorageNode::Node const& message, google::protobuf::FieldMask const& mask,
                                        zorv::encryption::AtRestCredentials const& oldCreds);
    zorv::ex::expected<void> deleteNode(zorv::UUID id);
    void postAwaitingProvisionEvent(std::shared_ptr<StorageNode> const& node);
    void postDeletedEvent(std::shared_ptr<StorageNode> const& node);
    static void removePathInFieldMask(std::string const& path, google::protobuf::FieldMask& mask);

    // --- the node list file (nodelist.cpp)
    zorv::ex::expected<void> loadNodeList();
    zorv::ex::expected<void> saveNodeList() const;
    // The error that keeps the node list from being saved (it could not be loaded at start):
    // node changes fail with it, since none of them could outlive a restart.
    zorv::ex::expected<void> nodeListSavable() const;
    // The old binary node file as today's node list; reads only.
    zorv::ex::expected<zorv::proto::storagenode::NodeList> convertNodesProto() const;

    // --- start-up provisioning and the usage report (provisioning.cpp)
    // Loads the node list, adds qualifying disks and exports, and provisions every node.
    void provision();
    // One report pass: a CHANGED event for each node whose free space moved noticeably.
    void reportDiskUsageChanges();
    // Noticeable: more than a thousandth of the capacity since the last report.
    static bool usageChangeWorthReporting(std::int64_t lastReported, zorv::storage::DiskUsage const& usage);

    // --- disk usage, mount points and health
    std::optional<zorv::storage::DiskUsage> diskUsage(std::shared_ptr<StorageNode> const& node) const;
    bool isMounted(std::filesystem::path const& path) const;
    std::vector<std::filesystem::path> oldMountPoints() const;
    void unmountAllExisting();
    google::protobuf::RepeatedPtrField<zorv::proto::Error> healthCheckDiagnostics() const;

    // --- disk hot-plug (hotplug.cpp): run on the I/O context's thread; mounts and probes
    // go to the pool.
    using DiskEvent = zorv::disk::hotplug::DiskEvent;
    using DiskEventKey = std::pair<DiskEvent::EventType, zorv::UUID>;
    void diskWatcherCallback(DiskEvent const& event);
    void diskWatcherAddCallback(DiskEvent const& event);
    void diskWatcherRemoveCallback(DiskEvent const& event);
    void handleExternalPartitionAddEvent(DiskEvent const& event);
    void handleExternalDiskDeviceAddEvent(DiskEvent const& event);
    std::shared_ptr<StorageNode> externalDriveFromDiskEvent(DiskEvent const& event);
    zorv::UUID externalNodeIDFromDiskEvent(DiskEvent const& event) const;
    void pendDiskEventHandler(DiskEventKey const& key, std::function<void(boost::system::error_code const&)> handler);
    void cancelPendingDiskEvent(DiskEventKey const& key);
    void postExternalRemovedEvent(std::shared_ptr<StorageNode> const& node);
    std::shared_ptr<StorageNode> findNodeByTarget(std::filesystem::path const& target) const;
    // How many disk events wait out their hold-back (fired ones stay counted until cancelled).
    std::size_t pendingDiskEventCount() const;
    // Starts the udev watcher (start-up task, after provisioning); needs the I/O context.
    void startDiskWatcher();
    void stopDiskWatcher();

    // --- ignored devices
    void stopDeviceEvents(std::string const& device) const;
    void startDeviceEvents(std::string const& device) const;
    bool shouldIgnoreDeviceEvent(std::string const& device) const;

    // --- paths
    void loadConfig();
    std::filesystem::path const& remoteStoragePath() const { return m_remoteStoragePath; }
    std::filesystem::path const& configDir() const { return m_configDir; }
    std::filesystem::path const& nodeListPath() const { return m_nodeListPath; }
    zorv::UUID const& serviceNodeId() const { return m_serviceNodeId; }
    std::uint64_t maxFileHandleLimit() const;

private:
    struct Pool;
    struct DiskUsageTimer;
    void startDiskUsageTimer();
    void armDiskUsageTimer(std::shared_ptr<DiskUsageTimer> const& timer);
    void postDiskUsageUpdate(std::shared_ptr<DiskUsageTimer> const& timer);
    void stopDiskUsageTimer();
    std::mutex m_timerMutex;
    std::shared_ptr<DiskUsageTimer> m_diskUsageTimer;

    Settings m_settings;
    std::filesystem::path m_configDir;
    std::filesystem::path m_nodeListPath;
    std::filesystem::path m_remoteStoragePath;
    NodeRegistry m_nodes;
    mutable std::mutex m_mutex;
    std::atomic<std::int64_t> m_nodeCount{0};
    std::unique_ptr<Pool> m_pool;
    zorv::UUID m_serviceNodeId;
    zorv::UUID m_defaultId;
    std::uint64_t m_maxFileHandleLimit = 2048;
    boost::asio::io_context* m_ioContext;
    std::shared_ptr<std::atomic<std::int32_t>> m_pendingWork = std::make_shared<std::atomic<std::int32_t>>(0);
    // The start-up provisioning: under way from construction (with the start-up task) to its
    // end; the saved nodes it has yet to finish with once the list is loaded and the disks
    // discovered (until then every id counts). Under m_mutex.
    bool m_startingUp = false;
    bool m_startupNodesKnown = false;
    std::set<zorv::UUID> m_startupNodes;
    // Node list entries that could not become nodes, as they were read (still protected):
    // written back unchanged until a node with the same id is registered. Under m_mutex.
    std::vector<StorageNode::Node> m_keptEntries;
    // nodes.json exists but could not be read: a save would replace the only copy.
    std::atomic<bool> m_nodeListUnreadable{false};
    // Why, once known; under m_mutex.
    std::optional<zorv::Error> m_nodeListError;
    void adoptPartition(std::shared_ptr<StorageNode> const& node, DiskEvent const& event);
    void awaitUser(std::shared_ptr<StorageNode> const& node, std::string const& reason, DiskEvent const& event);
    void removeExternal(DiskEvent const& event);
    std::mutex m_watcherMutex;
    std::unique_ptr<zorv::disk::hotplug::DiskWatcher> m_diskWatcher;
    mutable std::mutex m_pendingMutex;
    std::map<DiskEventKey, std::shared_ptr<boost::asio::steady_timer>> m_pendingDiskEvents;
    mutable std::mutex m_ignoredMutex;
    mutable std::set<std::string> m_ignoredDevices;
};
