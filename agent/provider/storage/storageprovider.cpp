#include "provider/storage/storageprovider.h"
#include "provider/storage/eventqueue/eventqueue.h"

#include <mntent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/cloud/client.h"
#include "client/grpc/superclient.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/storage/node/cloudnodes.h"
#include "provider/storage/node/externalnode.h"
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/node/iscsinode.h"
#include "provider/storage/node/localdirectorynode.h"
#include "provider/storage/node/localnode.h"
#include "provider/storage/node/marlodenode.h"
#include "provider/storage/node/nfsnode.h"
#include "provider/storage/node/seedkey.h"
#include "provider/storage/node/smbkernelnode.h"
#include "provider/storage/node/smbnode.h"
#include "storage/backend/backend.h"
#include "storage/backend/keptimages.h"

namespace fs = std::filesystem;
using zorv::Error;
using zorv::UUID;
using zorv::ex::expected;
using namespace std::chrono_literals;

namespace zorv::provider {

std::vector<fs::path> mountPaths() {
    std::vector<fs::path> paths;
    FILE* table = ::setmntent("/proc/mounts", "r");
    if (!table) return paths;
    mntent entry{};
    char buffer[4096];
    while (::getmntent_r(table, &entry, buffer, sizeof(buffer))) paths.emplace_back(entry.mnt_dir);
    ::endmntent(table);
    return paths;
}

UUID nodeKey(std::shared_ptr<StorageNode> const& node) { return node->id(); }

}  // namespace zorv::provider

namespace {

Error protoError(zorv::proto::errc code, std::string const& message,
                 Error::Severity severity = Error::kDefaultSeverity,
                 zorv::source_location where = zorv::source_location::current()) {
    return Error(zorv::proto::make_error_code(code), message, severity, where);
}

// Root mounts shares and writes claims below the mount base: anyone else able to swap or
// write it could redirect them. Made 0700 when missing; refused unless a directory of
// root's own, not a link, that nobody else may write.
void checkPrivateDirectory(fs::path const& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Error error(std::error_code(errno, std::system_category()), "Failed to create the mount base directory");
        error.details().path(dir.string());
        throw error;
    }
    struct stat info {};
    std::string why;
    if (::lstat(dir.c_str(), &info) != 0) {
        why = std::strerror(errno);
    } else if (S_ISLNK(info.st_mode)) {
        why = "a symbolic link";
    } else if (!S_ISDIR(info.st_mode)) {
        why = "not a directory";
    } else if (info.st_uid != 0) {
        why = "not owned by root";
    } else if ((info.st_mode & 0077) != 0) {
        why = "accessible to others";
    }
    if (!why.empty()) {
        auto error = protoError(zorv::proto::errc::BAD_PARAMETER, "Refusing an unsafe mount base directory");
        error.details().path(dir.string());
        error.details().why(why);
        throw error;
    }
}

}  // namespace

struct StorageProvider::Pool {
    boost::asio::thread_pool pool{8};
};

StorageProvider::StorageProvider(boost::asio::io_context* ctx, Settings settings)
    : m_settings(std::move(settings)), m_pool(std::make_unique<Pool>()), m_ioContext(ctx) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        m_maxFileHandleLimit = fileHandleBudget(static_cast<std::uint64_t>(limit.rlim_cur));
        zorv::log::impl(6, false, "Setting max file handle cache limit.", "RLIMIT_NOFILE",
                        static_cast<std::uint64_t>(limit.rlim_cur), "maxFileHandleLimit", m_maxFileHandleLimit);
    } else {
        zorv::log::impl(3, true, "Unable to discover RLIMIT_NOFILE resource limit. Using default file handle cache limit.",
                        "err", std::strerror(errno), "defaultLimit", 2048);
    }
    // Seed drives encrypt for the cloud's seed key.
    zorv::provider::setSeedPublicKeySource([] { return zorv::cloud::publicKey(); });
    loadConfig();
    if (m_settings.startupTask) {
        m_startingUp = true;
        // The pool is joined before the provider goes, so the task may keep a plain pointer.
        postWork([this] {
            try {
                {
                    // However it ends, failed before a node was looked at too, the start-up's
                    // provisioning is over: a node not provisioned by then is missing, not
                    // still being provisioned.
                    struct StartupOver {
                        StorageProvider& provider;
                        ~StartupOver() {
                            std::lock_guard lock(provider.m_mutex);
                            provider.m_startingUp = false;
                            provider.m_startupNodes.clear();
                        }
                    } over{*this};
                    unmountAllExisting();
                    provision();
                }
                startDiskUsageTimer();
                startDiskWatcher();
            } catch (...) {
                zorv::lippincott();
            }
        });
    }
}

StorageProvider::~StorageProvider() {
    shutdown();
    for (auto const& node : nodes()) {
        try {
            node->resetBackends();
            (void)node->unmount();
        } catch (...) {
            zorv::lippincott("Failed to release a storage node");
        }
    }
    m_pool->pool.stop();
    m_pool->pool.join();
}

void StorageProvider::shutdown() {
    stopDiskUsageTimer();
    stopDiskWatcher();
}

void StorageProvider::postWork(std::function<void()> task) {
    ++*m_pendingWork;
    boost::asio::post(m_pool->pool, [task = std::move(task), pending = m_pendingWork] {
        try {
            task();
        } catch (...) {
        }
        --*pending;
    });
}

void StorageProvider::waitForProvision() const {
    while (m_pendingWork->load() != 0) std::this_thread::sleep_for(100ms);
}

bool StorageProvider::provisioningAtStart(UUID const& nodeId) const {
    std::lock_guard lock(m_mutex);
    return m_startingUp && (!m_startupNodesKnown || m_startupNodes.count(nodeId) != 0);
}

// --- registry

void StorageProvider::addNode(std::shared_ptr<StorageNode> node) {
    std::lock_guard lock(m_mutex);
    m_nodes.insert(std::move(node));
    m_nodeCount.store(static_cast<std::int64_t>(m_nodes.size()));
}

void StorageProvider::removeNode(std::shared_ptr<StorageNode> const& node) {
    auto const id = node->id();
    std::lock_guard lock(m_mutex);
    auto& byId = m_nodes.get<StorageNodeByID>();
    if (byId.erase(id) > 0) zorv::log::impl(7, false, "Remove storage node", "node_id", zorv::to_string(id));
    m_nodeCount.store(static_cast<std::int64_t>(m_nodes.size()));
}

StorageProvider::NodeRegistry StorageProvider::nodes() const {
    std::lock_guard lock(m_mutex);
    return m_nodes;
}

expected<std::shared_ptr<StorageNode>> StorageProvider::storageNode(UUID const& id) const {
    {
        std::lock_guard lock(m_mutex);
        auto const& byId = m_nodes.get<StorageNodeByID>();
        if (auto found = byId.find(id); found != byId.end()) return *found;
    }
    auto error = protoError(zorv::proto::errc::STORAGE_NOT_FOUND, "", zorv::proto::Error::SEV_WARNING);
    error.details().nodeId(id);
    return error;
}

namespace {

// A node that the agent's start-up has yet to provision is no missing node: the caller is told
// to ask again (UNAVAILABLE, which readers retry), not that it is gone.
std::optional<Error> askedTooEarly(StorageProvider const& provider, UUID const& nodeId, Error const& error,
                                   zorv::Details const& ids) {
    bool const absent = error.code() == zorv::proto::make_error_code(zorv::proto::errc::STORAGE_NOT_PROVISIONED) ||
                        error.code() == zorv::proto::make_error_code(zorv::proto::errc::STORAGE_NOT_FOUND);
    if (!absent || !provider.provisioningAtStart(nodeId)) return std::nullopt;
    Error starting(zorv::proto::make_error_code(zorv::proto::errc::GRPC_UNAVAILABLE),
                   "The storage node is still being provisioned while its agent starts; ask again shortly",
                   zorv::proto::Error::SEV_WARNING);
    starting.details() += ids;
    starting.details()["state"] = "PROVISIONING";
    zorv::log::impl(7, false, "Storage node asked for while the agent still provisions it at start", "node_id",
                    zorv::to_string(nodeId));
    return starting;
}

template <typename Lookup>
expected<StorageNode::BackendPtr> lookUp(StorageProvider const& provider, UUID const& nodeId, Lookup&& lookup,
                                         std::string const& message, zorv::Details const& ids) {
    try {
        auto node = provider.storageNode(nodeId).value();
        if (auto claimed = node->ensureStorageClaim(); !claimed) throw claimed.error();
        auto found = lookup(*node);
        if (!found) {
            if (auto early = askedTooEarly(provider, nodeId, found.error(), ids)) return *early;
        }
        return found;
    } catch (Error const& e) {
        if (auto early = askedTooEarly(provider, nodeId, e, ids)) return *early;
        Error error = e;
        error.details() += ids;
        error.log(message);
        return error;
    } catch (...) {
        return zorv::lippincott(message, ids);
    }
}

}  // namespace

expected<StorageNode::BackendPtr> StorageProvider::backendByRecoveryPoint(UUID const& nodeId,
                                                                          UUID const& recoveryPointId) {
    zorv::Details ids;
    ids.nodeId(nodeId).recoveryPointId(recoveryPointId);
    return lookUp(
        *this, nodeId, [&](StorageNode& node) { return node.backendByRecoveryPoint(recoveryPointId); },
        "Failed to find backend for recovery point", ids);
}

expected<StorageNode::BackendPtr> StorageProvider::backendByImage(UUID const& nodeId, UUID const& imageId) {
    zorv::Details ids;
    ids.nodeId(nodeId).imageId(imageId);
    return lookUp(
        *this, nodeId, [&](StorageNode& node) { return node.backendByImage(imageId); },
        "Failed to find backend for image", ids);
}

expected<StorageNode::BackendPtr> StorageProvider::backendBySet(UUID const& nodeId, UUID const& setId) {
    zorv::Details ids;
    ids.nodeId(nodeId).chainId(setId);
    return lookUp(
        *this, nodeId, [&](StorageNode& node) { return node.backendBySet(setId); },
        "Failed to find backend for chain", ids);
}

bool StorageProvider::backendIDExists(UUID const& id) const {
    std::lock_guard lock(m_mutex);
    for (auto const& node : m_nodes.get<StorageNodeByID>()) {
        if (node->backendIDExists(id)) return true;
    }
    return false;
}

bool StorageProvider::otherNodeMountedAt(StorageNode const& node, fs::path const& path) const {
    if (path.empty()) return false;
    auto const id = node.id();
    // The registry mutex only for the copy: the nodes' own locks are taken after it is released.
    for (auto const& other : nodes()) {
        if (other.get() != &node && other->id() != id && other->mountPath() == path) return true;
    }
    return false;
}

std::uint64_t StorageProvider::fileHandleBudget(std::optional<std::uint64_t> softLimit) {
    if (!softLimit) return 2048;
    return static_cast<std::uint64_t>(static_cast<double>(*softLimit) * 0.8);
}

unsigned long StorageProvider::cacheShare(std::uint64_t budget, std::int64_t nodeCount) {
    auto n = static_cast<std::int32_t>(nodeCount);
    if (n <= 0) n = 1;
    auto share = budget / static_cast<std::uint64_t>(n);
    // An unlimited open-file limit, or more nodes than handles, must not give a backend a
    // cache of a negative or zero size.
    if (share < 1) share = 1;
    if (share > static_cast<std::uint64_t>(INT_MAX)) share = INT_MAX;
    return static_cast<unsigned long>(share);
}

std::uint64_t StorageProvider::maxFileHandleLimit() const {
    std::lock_guard lock(m_mutex);
    return m_maxFileHandleLimit;
}

std::function<unsigned long()> StorageProvider::cachePerNode() {
    return [this] {
        std::lock_guard lock(m_mutex);
        return cacheShare(m_maxFileHandleLimit, m_nodeCount.load());
    };
}

// --- nodes and their events

std::shared_ptr<StorageNode> StorageProvider::createNodePtr(StorageNode::Node const& message) {
    using T = StorageNode::NodeType;
    switch (StorageNode::nodeTypeFromProto(message)) {
        case T::SMB: {
            auto* config = zorv::StartupConfig::instance();
            if (config->valueFromConfigKnobKey<bool>(config->storageOpts, "smb_kernel", true, "SMB Kernel"))
                return std::make_shared<SMBKernelNode>(*this, message);
            bool const insecure = config->valueFromConfigKnobKey<bool>(
                config->storageOpts, "smb_allow_insecure", false, "SMB Allow Insecure Protocols/Dialects (1 and 2.0)");
            return std::make_shared<SMBNode>(*this, message, insecure);
        }
        case T::Azure:
            return std::make_shared<AzureStorageNode>(*this, message);
        case T::Bucket:
            return std::make_shared<BucketNode>(*this, message);
        case T::S3:
            return std::make_shared<S3StorageNode>(*this, message);
        case T::GCS:
            return std::make_shared<GoogleCloudStorageNode>(*this, message);
        case T::NFS:
            return std::make_shared<NFSNode>(*this, message);
        case T::iSCSI:
            return std::make_shared<ISCSINode>(*this, message);
        case T::Marlode:
            return std::make_shared<MarlodeNode>(*this, message);
        case T::Local:
            return std::make_shared<LocalNode>(*this, message);
        case T::External:
            return std::make_shared<ExternalNode>(*this, message);
        case T::LocalDirectory:
            return std::make_shared<LocalDirectoryNode>(*this, message);
        default: {
            auto error = protoError(zorv::proto::errc::BAD_PARAMETER, "Node type not supported by this agent");
            error.details()["type"] = toString(StorageNode::nodeTypeFromProto(message));
            throw error;
        }
    }
}

void StorageProvider::persistNodeAndPostEvent(std::shared_ptr<StorageNode> const& node,
                                              zorv::proto::Event::EventType type) {
    try {
        auto saved = saveNodeList();
        if (!saved) saved.error().log("");
        auto message = node->toRedactedMessage();
        auto event = zorv::event::make(std::chrono::seconds(300), type, 0, "");
        event.mutable_detail()->PackFrom(message);
        zorv::log::impl(6, false, "Updating Director with Storage Entry state.", "name", message.name(), "event type",
                        zorv::proto::Event::EventType_Name(type), "state",
                        StorageNode::Node::State_Name(message.state()));
        zorv::event::enqueue(event);
    } catch (...) {
        zorv::lippincott("Failed to describe a storage node");
    }
}

// --- disk usage, mount points and health

std::optional<zorv::storage::DiskUsage> StorageProvider::diskUsage(std::shared_ptr<StorageNode> const& node) const {
    auto& cache = node->usageCache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.cached && std::chrono::steady_clock::now() < cache.time + 30s) return cache.cached;
    }
    auto usage = node->diskUsage();
    std::lock_guard lock(cache.mutex);
    if (!usage) {
        auto const code = usage.error().code();
        if (code != std::errc::operation_not_supported &&
            code != zorv::proto::make_error_code(zorv::proto::errc::STORAGE_NOT_FOUND) &&
            code != zorv::proto::make_error_code(zorv::proto::errc::STORAGE_NOT_PROVISIONED))
            zorv::log::impl(4, false, "Failed to (re)fresh disk usage", "error", usage.error());
        return cache.cached;
    }
    if (usage->available == 0 && usage->total == 0) {
        zorv::log::impl(4, false, "Failed to query disk usage");
        return cache.cached;
    }
    std::int64_t free = usage->available;
    if (node->isSeedDrive()) {
        auto reserve = static_cast<std::int64_t>(static_cast<double>(usage->total) * 0.02);
        free -= std::min<std::int64_t>(reserve, 1073741824);
    }
    node->setFull(free <= 0);
    cache.time = std::chrono::steady_clock::now();
    if (!cache.cached) cache.firstAvailable.exchange(usage->available);
    cache.cached = *usage;
    return cache.cached;
}

bool StorageProvider::isMounted(fs::path const& path) const {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return false;
    for (auto const& mounted : zorv::provider::mountPaths()) {
        if (mounted == canonical) return true;
    }
    return false;
}

std::vector<fs::path> StorageProvider::oldMountPoints() const {
    std::vector<fs::path> old;
    for (auto const& mounted : zorv::provider::mountPaths()) {
        auto parent = mounted.parent_path().filename().string();
        if (UUID::isValid(parent) && UUID(parent) == m_serviceNodeId) old.push_back(mounted);
    }
    return old;
}

void StorageProvider::unmountAllExisting() {
    for (auto const& point : oldMountPoints()) {
        zorv::log::impl(7, false, "Cleaning up previous mount", "path", point.string());
        auto result = SuperClient().unmount(point.string());
        if (!result) {
            zorv::log::impl(4, false, "Failed to cleanup previous mount", "error", result.error(), "path",
                            point.string());
            continue;
        }
        // Not recursive: whatever is still there belongs to a share that stayed mounted.
        std::error_code ec;
        if (!fs::remove(point, ec))
            zorv::log::impl(4, false, "Failed remove old mount path.", "path", point.string(), "error", ec.message());
    }
}

google::protobuf::RepeatedPtrField<zorv::proto::Error> StorageProvider::healthCheckDiagnostics() const {
    google::protobuf::RepeatedPtrField<zorv::proto::Error> list;
    auto const snapshot = nodes();
    for (auto const& node : snapshot.get<StorageNodeByID>()) {
        if (auto error = node->lastError()) *list.Add() = static_cast<zorv::proto::Error>(*error);
    }
    return list;
}

// --- ignored devices

StorageProvider::DiskDeviceIgnoreScope::DiskDeviceIgnoreScope(StorageProvider const& provider, std::string device)
    : m_provider(provider), m_device(std::move(device)) {
    m_provider.stopDeviceEvents(m_device);
}

StorageProvider::DiskDeviceIgnoreScope::~DiskDeviceIgnoreScope() { m_provider.startDeviceEvents(m_device); }

void StorageProvider::stopDeviceEvents(std::string const& device) const {
    if (device.empty()) return;
    auto const dev = zorv::disk::devicePath(device);
    zorv::log::impl(7, false, "Ignoring device events", "dev", dev);
    std::lock_guard lock(m_ignoredMutex);
    m_ignoredDevices.insert(dev);
}

void StorageProvider::startDeviceEvents(std::string const& device) const {
    if (device.empty()) return;
    auto const dev = zorv::disk::devicePath(device);
    std::lock_guard lock(m_ignoredMutex);
    if (m_ignoredDevices.erase(dev) > 0) zorv::log::impl(7, false, "No longer ignoring device events", "dev", dev);
}

bool StorageProvider::shouldIgnoreDeviceEvent(std::string const& device) const {
    std::lock_guard lock(m_ignoredMutex);
    return m_ignoredDevices.count(device) != 0;
}

// --- paths

void StorageProvider::loadConfig() {
    m_serviceNodeId = zorv::StartupConfig::instance()->serviceNodeId;
    fs::path base;
    if (!m_settings.mountBase.empty()) {
        base = m_settings.mountBase;
        checkPrivateDirectory(base);
    } else {
        std::error_code ec;
        if (fs::exists(fs::symlink_status("/var/run/zorv-agent", ec))) {
            base = "/var/run/zorv-agent";
        } else {
            base = "/tmp/zorv-agent";
            checkPrivateDirectory(base);
        }
    }
    m_remoteStoragePath = base / zorv::to_string(m_serviceNodeId);
    std::error_code created;
    if (!fs::create_directories(m_remoteStoragePath, created) && created)
        zorv::log::impl(3, true, "Failed to create remote storage path.", "path", m_remoteStoragePath.string(),
                        "error", created.message());

    // The node list holds the nodes' credentials: never in a directory others can reach.
    m_configDir = zorv::mutableRoot() / zorv::proto::name(Service::Agent);
    if (!fs::exists(m_configDir)) {
        std::error_code made;
        fs::create_directories(m_configDir, made);
        if (made) {
            zorv::log::impl(3, true, "Unable to create config directory.", "path", m_configDir.string(), "error",
                            made.message());
        } else {
            fs::permissions(m_configDir, fs::perms::owner_all, fs::perm_options::replace, made);
        }
    }
    // Finished images that no point claims yet are kept for their writers' points across
    // restarts, until a grace period passes untouched; pqfsutil reads the same record.
    zorv::storage::kept::setDirectory(zorv::storage::kept::agentDirectory());
    m_nodeListPath = m_configDir / "nodes.json";
    zorv::log::impl(6, false, "Storage Provider configuration loaded.", "remoteStoragePath",
                    m_remoteStoragePath.string(), "nodeListPath", m_nodeListPath.string());
}
