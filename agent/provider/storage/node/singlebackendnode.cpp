/*
 * Takes a node with a single repository from its mount to a running backend and back again.
 * provision() mounts the target, stores the claim id, then either sets up a seed drive or opens
 * the repository through instantiateFileBackend(), which publishes the backend as its last step.
 * ensureStorageClaim() later compares the claim file with the stored id and, on a mismatch, has
 * reclaimStorage() unmount, drop the backend and build it up again. Mounting, claiming and
 * provisioning hold the recursive operation lock; m_backendMutex guards the backend pointer and
 * m_scanMutex the running scan.
 */
#include "provider/storage/node/singlebackendnode.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "client/grpc/superclient.h"
#include "common/config/config.h"
#include "common/retry/retryableoperation.h"
#include "os/crypto/crypto.h"
#include "os/log/log.h"
#include "os/repositorylock.h"
#include "os/retry.h"
#include "provider/storage/node/seedkey.h"
#include "provider/storage/storageprovider.h"
#include "storage/backend/backend.h"
#include "storage/backend/scanner.h"
#include "storage/engine/cipherutils.h"
#include "vfs/local.h"

namespace fs = std::filesystem;
using zorv::Error;
using zorv::UUID;
using zorv::ex::expected;
using zorv::provider::OperationLock;
using namespace std::chrono_literals;

namespace {

// The default for where is evaluated at the call, so the error carries its caller's location;
// notProvisioned() passes its own on for the same reason, or its errors would all point into that
// helper.
Error protoError(zorv::proto::errc code, zorv::Details const& details,
                 Error::Severity severity = Error::kDefaultSeverity,
                 zorv::source_location where = zorv::source_location::current()) {
    Error error(zorv::proto::make_error_code(code), std::string(), severity, where);
    error.details() += details;
    return error;
}

// A node whose backend is not there yet (still provisioning, or failed to): a caller asked too
// early or of the wrong node, which is no failure of the agent's own.
Error notProvisioned(zorv::Details const& details, zorv::source_location where = zorv::source_location::current()) {
    return protoError(zorv::proto::errc::STORAGE_NOT_PROVISIONED, details, zorv::proto::Error::SEV_WARNING, where);
}

// Every failed attempt of a mount step is tried again while the policy allows.
struct RetryOnError {
    template <typename T, typename E, typename P>
    zorv::RetryVerdict operator()(zorv::ex::expected<T, E, P> const& result) const {
        return result ? zorv::RetryVerdict::Accept : zorv::RetryVerdict::Retry;
    }
};

// Removes an empty mount directory; never what a share left mounted there holds.
void removeMountDirectory(fs::path const& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

std::string hexUpper(zorv::secure_string const& bytes) {
    static char const digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the cast a char of 0x80 or above could be negative, and its shift would index
        // outside digits. 0x3A gives "3A".
        auto b = static_cast<unsigned char>(c);
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

// Whether an account other than the owner's and the group's can reach into the directory:
// every directory on the way lets others search it.
bool othersCanEnter(fs::path const& directory) {
    std::error_code ec;
    auto const absolute = fs::absolute(directory, ec);
    if (ec) return false;
    fs::path walked;
    // For "/srv/repo" the steps are "/", "/srv" and "/srv/repo"; one of them at 0700 makes the
    // answer false. A failed stat does too, so lockRepository() then gives no warning.
    for (auto const& part : absolute) {
        walked /= part;
        struct stat info {};
        if (::stat(walked.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
    }
    return true;
}

std::string trimmed(std::string const& text) {
    auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\n\v\f\r");
    // " AB12\n" has first 1 and last 4, which gives the four characters "AB12".
    return text.substr(first, last - first + 1);
}

// Runs op on a thread of its own, acting for the caller (who waits and holds the node's
// operation lock), retried under policy. An escaped exception becomes the error.
template <typename Op, typename Policy>
auto retried(Op op, Policy policy) -> decltype(op()) {
    using Result = decltype(op());
    // Read here, on the calling thread. Inside the lambda it would name the helper thread, and an
    // operationLock() taken by op would then wait for the caller, which is itself waiting for op
    // to finish.
    auto const actor = OperationLock::currentActor();
    try {
        return zorv::retry(
            [op = std::move(op), actor]() mutable -> Result {
                OperationLock::ActingFor acting(actor);
                return op();
            },
            RetryOnError{}, std::move(policy));
    } catch (...) {
        return zorv::lippincott();
    }
}

}  // namespace

// The holder m_backend is non-null from here until the destructor; whether the node has a backend
// is told by the BackendPtr inside it, hence the tests on *m_backend.
SingleBackendNode::SingleBackendNode(StorageProvider& provider, NodeType type, Node const& message)
    : StorageNode(provider, type, message), m_backend(std::make_unique<BackendPtr>()) {}

SingleBackendNode::~SingleBackendNode() {
    try {
        SingleBackendNode::resetBackends();
    } catch (...) {
        zorv::lippincott("Failed to release the backend of a storage node");
    }
    std::lock_guard lock(m_backendMutex);
    m_backend.reset();
}

// A share is written by others too: a link placed there must never take the engine's or the
// claim's writes (made as root) out of it.
vfs::FileSystem SingleBackendNode::filesystem() {
    return isRemoteMount() ? vfs::local::noFollowFilesystem() : vfs::local::filesystem();
}

StorageNode::Node SingleBackendNode::toMessage() const {
    auto message = StorageNode::toMessage();
    message.set_capacity(isFull() ? Node::CAPACITY_FULL : Node::CAPACITY_AVAILABLE);
    // A running backend outranks a recorded error, and an error outranks the default: a node with
    // neither is still PROVISIONING. provisioned() locks m_backendMutex itself, so this method
    // takes it only afterwards.
    if (provisioned()) {
        message.set_state(Node::PROVISIONED);
    } else if (auto error = lastError()) {
        message.set_state(Node::ERRORED);
        *message.mutable_error() = static_cast<zorv::proto::Error>(*error);
    } else {
        message.set_state(Node::PROVISIONING);
    }
    std::lock_guard lock(m_backendMutex);
    if (*m_backend) message.set_compression((*m_backend)->compression());
    return message;
}

// --- backends

expected<StorageNode::BackendPtr> SingleBackendNode::backend() const {
    {
        std::lock_guard lock(m_backendMutex);
        // Callers share ownership: a backend handed out here outlives a later resetBackends(),
        // though by then detached from its storage.
        if (*m_backend) return *m_backend;
    }
    return notProvisioned(details());
}

expected<StorageNode::BackendPtr> SingleBackendNode::backendByRecoveryPoint(UUID const&) { return backend(); }
expected<StorageNode::BackendPtr> SingleBackendNode::backendByImage(UUID const&) { return backend(); }
expected<StorageNode::BackendPtr> SingleBackendNode::backendBySet(UUID const&) { return backend(); }

expected<std::vector<StorageNode::BackendPtr>> SingleBackendNode::activeBackends() {
    std::lock_guard lock(m_backendMutex);
    if (*m_backend) return std::vector<BackendPtr>{*m_backend};
    return std::vector<BackendPtr>{};
}

expected<std::vector<UUID>> SingleBackendNode::allSets() {
    BackendPtr backend;
    {
        // Only the pointer is copied under the mutex. Listing the chains may take long, and the
        // copy keeps the backend alive meanwhile without holding up other users of the mutex.
        std::lock_guard lock(m_backendMutex);
        backend = *m_backend;
    }
    if (!backend) return notProvisioned(details());
    return backend->allRecoveryChains();
}

expected<zorv::storage::DiskUsage> SingleBackendNode::diskUsage() const {
    BackendPtr backend;
    {
        std::lock_guard lock(m_backendMutex);
        backend = *m_backend;
    }
    if (!backend) return notProvisioned(details());
    return backend->diskUsage();
}

bool SingleBackendNode::backendIDExists(UUID const& id) const {
    std::lock_guard lock(m_backendMutex);
    return *m_backend && (*m_backend)->backendID() == id;
}

bool SingleBackendNode::provisioned() const {
    std::lock_guard lock(m_backendMutex);
    return static_cast<bool>(*m_backend);
}

void SingleBackendNode::setCompression(zorv::proto::storageencoding::Compression compression) {
    std::lock_guard lock(m_backendMutex);
    if (!*m_backend) return;
    auto changed = (*m_backend)->setCompression(compression);
    if (!changed) {
        changed.error().log("Failed to update compression on backend");
        return;
    }
    // Set only once the backend accepted the value, so that the node's field does not run ahead of
    // it.
    setCompressionField(compression);
}

expected<void> SingleBackendNode::changeCreds(zorv::encryption::AtRestCredentials const& oldCreds,
                                              zorv::encryption::AtRestCredentials const& newCreds) {
    // Held through the whole change, unlike in diskUsage(): resetBackends() needs this mutex to
    // detach the backend, so it cannot do that halfway through a change of credentials. The other
    // credential methods do the same.
    std::lock_guard lock(m_backendMutex);
    if (!*m_backend) return notProvisioned(details());
    return (*m_backend)->changeCreds(oldCreds, newCreds);
}

expected<void> SingleBackendNode::addCreds(zorv::encryption::AtRestCredentials const& existing,
                                           zorv::encryption::AtRestCredentials const& added) {
    std::lock_guard lock(m_backendMutex);
    if (!*m_backend) return notProvisioned(details());
    return (*m_backend)->addCreds(existing, added, "");
}

expected<void> SingleBackendNode::deleteCreds(zorv::encryption::AtRestCredentials const& creds) {
    std::lock_guard lock(m_backendMutex);
    if (!*m_backend) return notProvisioned(details());
    return (*m_backend)->deleteCreds(creds);
}

expected<void> SingleBackendNode::testCreds(zorv::encryption::AtRestCredentials const& creds) {
    std::lock_guard lock(m_backendMutex);
    if (!*m_backend) return notProvisioned(details());
    return (*m_backend)->testCreds(creds);
}

void SingleBackendNode::resetBackends() {
    // Ask a running start-up check to stop before queueing for the operation lock, which the
    // check's own instantiation holds.
    {
        std::lock_guard lock(m_scanMutex);
        if (m_activeScanner) m_activeScanner->stop();
    }
    auto operation = operationLock();
    {
        std::unique_lock lock(m_scanMutex);
        if (m_activeScanner) {
            m_activeScanner->stop();
            // instantiateFileBackend() clears m_activeScanner and notifies whether the scan
            // succeeds or fails; the wait gives up m_scanMutex, which that clearing needs.
            m_scanFinished.wait(lock, [&] { return !m_activeScanner; });
            std::this_thread::sleep_for(500ms);
        }
    }
    std::lock_guard lock(m_backendMutex);
    if (*m_backend) {
        (*m_backend)->detachFromStorage();
        m_backend->reset();
    }
    // Released last: another process may take the repository as soon as this lock is gone, so the
    // backend has to be detached by then.
    m_repositoryLock.reset();
}

expected<void> SingleBackendNode::lockRepository(fs::path const& root) {
    // Remote storage is marked by its claim file instead, and a lock already held is kept.
    if (isRemoteMount() || m_repositoryLock) return {};
    try {
        m_repositoryLock = std::make_unique<zorv::RepositoryLock>(root);
    } catch (Error const& refused) {
        if (refused.code() != std::errc::device_or_resource_busy) {
            auto error = refused;
            error.details() += details();
            setError(error);
            error.log("Cannot lock the repository");
            return error;
        }
        // "unknown" never equals this process's decimal pid, so a holder that cannot be named
        // counts as another process and the node is refused.
        auto const pid = refused.details().has("pid") ? refused.details().at("pid") : std::string("unknown");
        // Another node of this agent over the same directory: the check of the repository's id
        // below refuses it.
        if (pid == std::to_string(::getpid())) return {};
        Error error(zorv::proto::make_error_code(zorv::proto::errc::DEVICE_ALREADY_CLAIMED), refused.what(),
                    zorv::proto::Error::SEV_ERROR);
        error.details() += details();
        error.details().path(root.string());
        error.details()["pid"] = pid;
        setError(error);
        zorv::log::impl(3, false, "Another process holds the repository; the node is not provisioned", "node_id",
                        zorv::to_string(id()), "path", root.string(), "pid", pid);
        return error;
    }
    // The engine's files are readable by all: only the directories above them keep them private.
    if (othersCanEnter(root))
        zorv::log::impl(4, false, "Other accounts can enter the repository's directory; make it 0700", "node_id",
                        zorv::to_string(id()), "path", root.string());
    return {};
}

// Opens the repository at storagePath() and returns its backend id. The order matters: drop the
// old backend, check the directory, lock the repository, let the backend provision itself, refuse
// a duplicate id, scan, and only then publish. An early return leaves *m_backend empty, so the
// node still counts as unprovisioned.
expected<UUID> SingleBackendNode::instantiateFileBackend() {
    auto operation = operationLock();
    resetBackends();
    auto fileSystem = filesystem();
    auto const root = storagePath();
    Error checked;
    bool const isDirectory = fileSystem.isDirectory(root, checked);
    if (!isDirectory || checked.code()) {
        auto const code = checked.code();
        Error error;
        // No code means that the check itself worked but found no directory. That case, ENXIO and
        // ENOENT become the not-found error with both paths; another code, such as EACCES, is
        // passed on as it is.
        if (!code || code == std::errc::no_such_device_or_address || code == std::errc::no_such_file_or_directory) {
            zorv::Details paths = details();
            paths.source(sourcePath());
            paths["target"] = root.string();
            // A path that is there but no directory has no system code to tell it.
            if (!code && fileSystem.exists(root)) paths.why("not a directory");
            error = protoError(zorv::proto::errc::STORAGE_DIRECTORY_NOT_FOUND_WITH_PATHS, paths);
        } else {
            error = Error(code, std::string());
        }
        setError(error);
        return error;
    }

    // Before the backend or its start-up check touch the repository.
    if (fileSystem.isLocal()) {
        if (auto locked = lockRepository(root); !locked) return locked.error();
    }

    BackendPtr backend;
    try {
        auto share = provider().cachePerNode();
        backend = std::make_shared<zorv::storage::Backend>([share] { return static_cast<int>(share()); },
                                                           fileSystem, root, "");
    } catch (...) {
        auto error = zorv::lippincott("Failed to open the repository drivers", details());
        setError(error);
        return error;
    }
    auto provisioned = backend->provision(*this);
    if (!provisioned) return provisioned.error();
    if (auto utils = backend->cipherUtils()) setCipherSuite(utils->suite());

    auto message = toMessage();
    if (message.has_external() && message.external().device_bus() == "usb") {
        auto* config = zorv::StartupConfig::instance();
        int seconds = config->valueFromConfigKnobKey<int>(config->storageOpts, "io_sync_data_seconds", 10,
                                                          "I/O sync data seconds");
        backend->setSyncDataPeriod(std::chrono::seconds(seconds));
    }

    auto const backendId = backend->backendID();
    // resetBackends() emptied *m_backend and the new backend is not published yet, so this node's
    // own backendIDExists() answers false and a match comes from elsewhere. Publishing earlier
    // would make the node collide with itself.
    if (provider().backendIDExists(backendId)) {
        auto error = protoError(zorv::proto::errc::DUPLICATE_STORAGE_NODE_UUID, details());
        error.details().backendId(backendId);
        setError(error);
        return *lastError();
    }

    if (auto applied = backend->setCompression(compression()); !applied)
        applied.error().log("Failed to update compression on backend");

    if (!fileSystem.isCloud()) {
        std::shared_ptr<zorv::storage::Scanner> scanner;
        {
            // Makes the scanner visible to resetBackends() on other threads, which can then stop
            // it. The scan itself runs without m_scanMutex, or that stop would have to wait for
            // the end of the scan it wants to cut short.
            std::lock_guard lock(m_scanMutex);
            m_activeScanner = scanner = backend->scanner();
        }
        // Has to run on both ways out of the scan: a scanner left in m_activeScanner would keep
        // resetBackends() waiting forever.
        auto clear = [&] {
            std::lock_guard lock(m_scanMutex);
            m_activeScanner.reset();
            m_scanFinished.notify_all();
        };
        try {
            scanner->scan();
            backend->consolidationManager().start();
        } catch (...) {
            clear();
            auto error = zorv::lippincott("Start-up check of the repository failed", details());
            setError(error);
            return error;
        }
        clear();
    }

    // A node that has its backend reports no earlier failure of getting there.
    clearLastError();
    zorv::log::impl(6, false, "Backend discovered", "backend_id", zorv::to_string(backendId), "type",
                    toString(type()), "source", sourcePath(), "target", root.string());
    // From here provisioned() is true and other threads can obtain the backend, so a step that may
    // still fail belongs before this.
    std::lock_guard lock(m_backendMutex);
    *m_backend = backend;
    return backendId;
}

// --- mounting

template <typename Step>
auto SingleBackendNode::retriedStep(RemoteMountStrategy strategy, Step&& step) {
    // Only a remote mount that is told to wait gets 12 retries at 10000 ms, about two minutes of
    // pauses; otherwise the step runs once. The budget counts per step, so preparing and mounting
    // in mountLocked() can each use it up.
    bool const waits = isRemoteMount() && strategy == RemoteMountStrategy::WaitForTarget;
    return retried(std::forward<Step>(step), waits ? zorv::RetryCount(12, 10000ms) : zorv::RetryCount(0, 1000ms));
}

expected<std::string> SingleBackendNode::mount(RemoteMountStrategy strategy) {
    auto operation = operationLock();
    try {
        return mountLocked(strategy);
    } catch (Error const& error) {
        setError(error);
        error.log("");
        return error;
    }
}

expected<std::string> SingleBackendNode::mountLocked(RemoteMountStrategy strategy) {
    // The returned string is the claim id; it is empty for storage that is not remote.
    if (!requiresMount()) return claimStorage();
    std::optional<StorageProvider::DiskDeviceIgnoreScope> ignore;
    if (auto device = target().string(); !device.empty()) ignore.emplace(provider(), device);

    auto params = retriedStep(strategy, [this]() {
        zorv::log::impl(6, false, "(Re)attempting mount preparation", "name", name(), "target",
                        storagePath().string());
        return performPrepareMount();
    });
    if (!params) return params.error();

    auto record = [this](Error const& error) {
        setError(error);
        error.log("");
        return error;
    };

    auto root = storagePath();
    if (root.empty()) {
        // mkdtemp replaces the six X in place, so after success pattern holds the real path, say
        // "..._a1B2c3". On failure its content is not reliable, which is why the error below
        // builds the text afresh.
        auto pattern = mountpointPrefix(provider().remoteStoragePath()).string() + "_XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            auto error = zorv::lastError("Failed to create new mount directory.");
            error.details() += details();
            error.details().path(mountpointPrefix(provider().remoteStoragePath()).string() + "_XXXXXX");
            return record(error);
        }
        root = pattern;
        setStoragePath(root);
        setMountPath(root);
    }
    std::error_code ec;
    auto status = fs::status(root, ec);
    // A later attempt can arrive here too: a failed mount removes the directory further down but
    // leaves storagePath() set.
    if (ec || !fs::exists(status)) {
        std::error_code created;
        fs::create_directories(root, created);
        if (created) {
            Error error(created, "Failed to create mount directory.");
            error.details() += details();
            error.details().path(root.string());
            return record(error);
        }
    }

    // A mount left on the directory (its backend dropped, the unmount never done) would be
    // stacked under the new one: take it off first.
    if (provider().isMounted(root)) {
        zorv::log::impl(6, false, "Unmounting a previous mount first.", "path", root.string());
        if (auto unmounted = SuperClient().unmount(root.string()); !unmounted) return record(unmounted.error());
    }

    auto mounted = retriedStep(strategy, [this, params = *params]() {
        zorv::log::impl(6, false, "(Re)attempting to mount storage", "name", name(), "source", params.source,
                        "target", storagePath().string(), "type", params.type);
        return mountWithParams(params);
    });
    if (!mounted) {
        removeMountDirectory(root);
        return record(mounted.error());
    }

    postMount();

    // The claim is written after the mount, or it would land in the bare directory on the local
    // disk. If that fails, the unmount comes before the removal, since a directory cannot be
    // removed while something is mounted on it.
    if (isRemoteMount()) {
        auto claim = claimStorage();
        if (!claim) {
            (void)SuperClient().unmount(root.string());
            removeMountDirectory(root);
            (void)performPostUnmount();
            return record(claim.error());
        }
        return *claim;
    }
    return std::string();
}

expected<void> SingleBackendNode::mountWithParams(MountParams const& params) {
    // Runs on a helper thread of retriedStep(); the lock is granted at once because ActingFor
    // makes the helper count as the thread that holds it in mountLocked().
    auto operation = operationLock();
    StorageProvider::DiskDeviceIgnoreScope ignore(provider(), params.source);
    auto const point = mountPath();
    SuperClient::MountParams request{params.type, params.source, point.string(), params.options};
    auto unmounted = [&](std::string const& why) {
        auto error = protoError(zorv::proto::errc::DEVICE_UNMOUNTED, details());
        error.details().path(point.string());
        if (!why.empty()) error.details().why(why);
        return error;
    };
    struct stat before {};
    // Without the device before and after, nothing tells whether the mount took effect.
    if (::stat(point.c_str(), &before) != 0) return unmounted(std::string("stat failed: ") + std::strerror(errno));
    auto result = SuperClient().mount(request);
    if (!result) return result.error();
    struct stat after {};
    if (::stat(point.c_str(), &after) != 0) {
        // Built before the unmount call, which could overwrite errno.
        auto error = unmounted(std::string("stat failed: ") + std::strerror(errno));
        (void)SuperClient().unmount(point.string());
        return error;
    }
    // A mount shows as a new device number on the mount point: 2049 before and 53 after is a
    // success, 2049 both times means that nothing was mounted although the request reported
    // success.
    if (before.st_dev == after.st_dev) {
        // Whatever the request put there is not the target's file system.
        if (provider().isMounted(point)) (void)SuperClient().unmount(point.string());
        return unmounted("");
    }
    return {};
}

void SingleBackendNode::postMount() {
    Error error;
    auto text = filesystem().read(mountPath() / ".sn", error);
    // A target without a readable .sn file keeps the serial already recorded. Trimming keeps a
    // trailing newline out of the serial.
    if (error.code()) return;
    setBackingMediaSerial(trimmed(text));
}

expected<void> SingleBackendNode::unmount() {
    auto operation = operationLock();
    return unmountLocked();
}

expected<void> SingleBackendNode::unmountLocked() {
    auto const point = mountPath();
    StorageProvider::DiskDeviceIgnoreScope ignore(provider(), point.string());
    if (!requiresMount()) return {};
    // Nodes can share a mount point, and the last one to leave unmounts it. Until then the
    // directory stays and performPostUnmount() is not run.
    if (provider().otherNodeMountedAt(*this, point)) {
        zorv::log::impl(6, false, "Not the last mount on this path.  Skipping unmount.", "path", point.string());
        return {};
    }
    // A path that is no longer mounted counts as success and still gets its directory removed. A
    // failed unmount returns before the removal.
    if (provider().isMounted(point)) {
        zorv::log::impl(6, false, "Unmounting.", "path", point.string());
        auto result = SuperClient().unmount(point.string());
        if (!result) return result.error();
    } else {
        zorv::log::impl(6, false, "Path already unmounted.", "path", point.string());
    }
    removeMountDirectory(point);
    (void)performPostUnmount();
    return {};
}

// --- claims and provisioning

expected<std::string> SingleBackendNode::claimStorage() {
    if (!isRemoteMount()) return std::string();
    // 16 random bytes give 32 hex digits, new for each claim, so a stored id stops matching once
    // another claim is written or the share is replaced by a different one.
    auto bytes = zorv::crypt::generateRandomBytes(16);
    if (!bytes) return bytes.error();
    auto id = hexUpper(*bytes);
    Error error;
    filesystem().write(claimFilePath(), id, error);
    // The no-follow file system answers with ELOOP when the claim file is a link; this message
    // says so, where the bare code would leave the reader guessing.
    if (error.code() == std::errc::too_many_symbolic_link_levels) {
        Error refused(error.code(), "The storage claim file is a link; nothing is written through it");
        refused.details() += details();
        refused.details().path(claimFilePath().string());
        refused.log("");
        return refused;
    }
    if (error.code()) {
        error.log("");
        return error;
    }
    zorv::log::impl(7, false, "Storage claimed", "claim_id", id);
    return id;
}

expected<void> SingleBackendNode::ensureStorageClaim() {
    if (!isRemoteMount()) return {};
    auto readClaim = [this]() -> expected<std::string> {
        Error error;
        auto text = filesystem().read(claimFilePath(), error);
        if (error.code()) {
            error.log("");
            return error;
        }
        return text;
    };
    // The usual case needs no lock: the claim is ours and the backend is there.
    {
        // Read directly and not through readClaim, which logs each failure: a miss here is only a
        // reason to look again below.
        Error error;
        auto text = filesystem().read(claimFilePath(), error);
        if (!error.code() && text == claimId() && provisioned()) return {};
    }

    // Lost, unreadable or in the middle of a change: look again once the node's own
    // operations are done, so that concurrent lookups reclaim once and none sees a remount
    // half-way.
    auto operation = operationLock();
    auto actual = readClaim();
    if (!actual) return actual.error();
    if (*actual == claimId()) return {};
    // A claim that was read and differs leads to a remount, for example after another agent wrote
    // its id or the server put other storage behind the same export.
    zorv::log::impl(4, false, "The physical backing of this storage appears to have changed", "claim_id_actual",
                    *actual, "claim_id_expected", claimId());
    auto reclaimed = reclaimStorage();
    if (!reclaimed) return reclaimed.error();
    zorv::log::impl(6, false, "Storage re-cliamed.", "claim_id", *reclaimed);
    return {};
}

expected<std::string> SingleBackendNode::reclaimStorage() {
    if (!isRemoteMount()) return std::string();
    auto operation = operationLock();
    auto self = shared_from_this();
    // A refused unmount ends the attempt with the backend still in place. Once resetBackends() has
    // run, the node is unprovisioned until instantiateFileBackend() succeeds.
    if (auto unmounted = unmountLocked(); !unmounted) return unmounted.error();
    resetBackends();
    provider().persistNodeAndPostEvent(self, zorv::proto::Event::CHANGED);

    // The retries sit out here, around the whole mount, and Once keeps the steps inside at one
    // attempt each. With WaitForTarget the budgets would multiply: each of these rounds could
    // bring its own 12 retries per step, all while the operation lock is held.
    auto mounted = retried(
        [this]() {
            zorv::log::impl(6, false, "(Re)attempting mount for re-claim", "node_id", zorv::to_string(id()));
            return mount(RemoteMountStrategy::Once);
        },
        zorv::RetryCount(5, 3000ms));
    if (!mounted) {
        provider().persistNodeAndPostEvent(self, zorv::proto::Event::CHANGED);
        auto error = mounted.error();
        error.details() += details();
        error.log("Failed to re-mount for re-claim");
        return error;
    }
    setClaimId(*mounted);
    auto instantiated = instantiateFileBackend();
    if (!instantiated) {
        auto error = instantiated.error();
        error.details() += details();
        error.log("Failed to re-instantiate backend for re-claim");
        // Keeps no mount without a backend. A failure here is only logged, so the caller gets the
        // error that started it.
        if (auto unmounted = unmountLocked(); !unmounted) unmounted.error().log("");
        provider().persistNodeAndPostEvent(self, zorv::proto::Event::CHANGED);
        return error;
    }
    provider().persistNodeAndPostEvent(self, zorv::proto::Event::CHANGED);
    return *mounted;
}

expected<void> SingleBackendNode::provision(RemoteMountStrategy strategy) {
    auto operation = operationLock();
    zorv::log::impl(7, false, "Provisioning single backend node", "node_id", zorv::to_string(id()));
    // Tested under the operation lock: of two concurrent callers the second waits, then finds the
    // backend and returns success without mounting again.
    if (provisioned()) {
        zorv::log::impl(7, false, "Backend already set", "node_id", zorv::to_string(id()));
        return {};
    }
    auto mounted = mount(strategy);
    if (!mounted) {
        auto error = mounted.error();
        error.details() += details();
        error.log("Failed to mount");
        return error;
    }
    // An empty string means that no claim was made and must not replace a stored id.
    if (!mounted->empty()) setClaimId(*mounted);

    // Only a mounted target can carry the manifest; a node without a mount point has no root
    // to look in.
    if (auto point = mountPath(); !point.empty() && filesystem().exists(point / seedManifestName))
        return provisionSeedDrive();

    auto instantiated = instantiateFileBackend();
    if (!instantiated) {
        auto error = instantiated.error();
        error.details() += details();
        error.log("Failed to instantiate backend");
        if (auto unmounted = unmountLocked(); !unmounted) unmounted.error().log("");
        return error;
    }
    return {};
}

expected<void> SingleBackendNode::provisionSeedDrive() {
    auto operation = operationLock();
    setSeedDrive(true);
    // The repository gets a directory on the drive named after the node's id. It has to exist
    // before instantiateFileBackend(), which refuses a missing root.
    auto root = mountPath() / zorv::to_string(id());
    setStoragePath(root);
    Error created;
    filesystem().createDirectories(root, created);
    if (created.code()) {
        setError(created);
        return created;
    }
    std::string key;
    try {
        // Fetched before the credentials are edited: if no key can be had, they stay as they were.
        key = zorv::provider::seedPublicKey();
    } catch (...) {
        return zorv::lippincott();
    }
    editCredentials([&](zorv::encryption::AtRestCredentials& credentials) {
        credentials.publicKey = zorv::secure_string(key.begin(), key.end());
        // The string's allocator wipes the password as it goes.
        credentials.password.reset();
    });
    // Suite, compression and key come before instantiateFileBackend(), which hands this node to
    // the backend's provision() and applies compression() to it.
    setCipherSuite(zorv::proto::storageencryption::AES_256_GCM_V1);
    setCompressionField(zorv::proto::storageencoding::COMPRESS_ZSTD);
    auto instantiated = instantiateFileBackend();
    if (!instantiated) {
        setError(instantiated.error());
        return instantiated.error();
    }
    // Storage path, credentials, suite and compression changed above; they are persisted together,
    // once the backend works.
    provider().persistNodeAndPostEvent(shared_from_this(), zorv::proto::Event::CHANGED);
    return {};
}

bool SingleBackendNode::checkNodeID() {
    std::lock_guard lock(m_backendMutex);
    if (!*m_backend) return false;
    // A node that already has an id keeps it, whatever the backend's is. Only a null id takes over
    // the backend's, which is why the method answers false while there is no backend.
    if (id() == UUID::null) {
        auto const backendId = (*m_backend)->backendID();
        zorv::log::impl(6, false, "Overriding discovered node ID with backend node ID", "discovered_node_id",
                        zorv::to_string(id()), "backend_node_id", zorv::to_string(backendId));
        setId(backendId);
    }
    return true;
}
