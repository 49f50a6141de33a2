// Disk hot-plug: USB disks plugged in become external nodes (a repository they hold is served
// again, a seed drive is taken up, anything else awaits the user), and unplugged ones are
// reported as failed. The watcher's callback runs on the I/O context's thread and only filters,
// pends and cancels there: every mount, probe and unmount runs on the pool, under the node's
// operation lock, so a slow device never stalls the context's signals and timers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/hotplug.h"
#include "os/log/log.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "provider/storage/node/singlebackendnode.h"
#include "provider/storage/storageprovider.h"
#include "storage/repository/driverfactory.h"

namespace fs = std::filesystem;
using zorv::UUID;
using zorv::disk::hotplug::DiskEvent;
using zorv::disk::hotplug::DiskWatcher;
using Node = zorv::proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;

namespace {

// Returns void so that a caller can log the reason and leave in one statement, as in return
// skip("Non-USB", event).
void skip(char const* reason, DiskEvent const& event) {
    zorv::log::impl(7, false, "Ignoring Disk Watcher event", "reason", reason, "event", event.debugString());
}

// Turns a failed result into an exception, so that a chain of steps stops at the first failure and
// shares one catch block.
template <typename Result>
void throwIfError(Result const& result) {
    if (!result) throw result.error();
}

}  // namespace

// Does nothing without an I/O context or while a watcher exists. After stopDiskWatcher has emptied
// m_diskWatcher, a further call makes a new one.
void StorageProvider::startDiskWatcher() {
    if (!m_ioContext) return;
    std::lock_guard lock(m_watcherMutex);
    if (m_diskWatcher) return;
    DiskWatcher::Policy policy;
    policy.watchDisks = true;
    policy.watchPartitions = true;
    policy.reportExisting = true;
    // The callback holds a plain this, so the watcher has to be stopped before the provider goes
    // away.
    m_diskWatcher = std::make_unique<DiskWatcher>(*m_ioContext, policy,
                                                  [this](DiskEvent const& event) { diskWatcherCallback(event); });
    zorv::log::impl(7, false, "Disk watcher started");
}

void StorageProvider::stopDiskWatcher() {
    std::unique_ptr<DiskWatcher> watcher;
    {
        std::lock_guard lock(m_watcherMutex);
        // Taking the watcher out under the lock makes a second stop find nothing, and lets stop()
        // run below without m_watcherMutex held.
        watcher = std::move(m_diskWatcher);
    }
    if (watcher) watcher->stop();
    std::lock_guard lock(m_pendingMutex);
    // Cancelling does not call the handlers here: asio queues them with an error code for the
    // context's thread, so holding m_pendingMutex is no deadlock. Each handler keeps its own timer
    // alive after the map is cleared.
    for (auto& [key, timer] : m_pendingDiskEvents) timer->cancel();
    m_pendingDiskEvents.clear();
}

void StorageProvider::diskWatcherCallback(DiskEvent const& event) {
    switch (event.type) {
        case DiskEvent::Added:
            diskWatcherAddCallback(event);
            break;
        case DiskEvent::Removed:
            diskWatcherRemoveCallback(event);
            break;
        default:
            zorv::log::impl(4, false, "Unknown DiskWatcher event", "event", event.debugString());
    }
}

// The filters run from cheap to specific: ignore list, USB, then device type. Exceptions end here,
// including the BAD_PARAMETER thrown by handleExternalPartitionAddEvent, so none reaches the
// watcher.
void StorageProvider::diskWatcherAddCallback(DiskEvent const& event) {
    try {
        if (shouldIgnoreDeviceEvent(event.devPath)) return skip("Ignore list", event);
        if (!event.isUsb) return skip("Non-USB", event);
        if (event.devType == "partition") return handleExternalPartitionAddEvent(event);
        if (event.devType != "disk") return skip("No handlers", event);
        handleExternalDiskDeviceAddEvent(event);
    } catch (...) {
        zorv::lippincott();
    }
}

// Builds the key under which a disk's timer is pended. A partition's cancel uses the ID from
// externalDriveFromDiskEvent instead, so both must come out equal: anything added to the ID's
// inputs has to be the same for a disk and its partitions.
zorv::UUID StorageProvider::externalNodeIDFromDiskEvent(DiskEvent const& event) const {
    Node message;
    // Called for its side effect: the mutable accessor marks the external part as present even
    // though no field in it is set.
    message.mutable_external();
    message.mutable_backing_media_info()->set_serial(StorageNode::makePrettyName(event.serial));
    return UUID(StorageNode::generateNodeID(message));
}

// The ID is generated last, once every field it might read is filled in. The caller decides
// whether the node is ever added to the provider.
std::shared_ptr<StorageNode> StorageProvider::externalDriveFromDiskEvent(DiskEvent const& event) {
    Node message;
    message.set_name(StorageNode::makePrettyName(event.model));
    message.set_target(event.fullPath);
    message.mutable_backing_media_info()->set_serial(StorageNode::makePrettyName(event.serial));
    message.mutable_external()->set_device_bus(event.bus);
    message.mutable_external()->set_filesystem(event.fsType);
    *message.mutable_id() = StorageNode::generateNodeID(message);
    return createNodePtr(message);
}

// A whole disk is only reported if no partition shows up within the hold-back. For a partitioned
// disk, the partition's event cancels this timer and adoptPartition takes over.
void StorageProvider::handleExternalDiskDeviceAddEvent(DiskEvent const& event) {
    pendDiskEventHandler({DiskEvent::Added, externalNodeIDFromDiskEvent(event)},
                         [this, event](boost::system::error_code const& ec) {
                             if (ec) {
                                 zorv::log::impl(7, false, "External add event timer canceled", "event",
                                                 event.debugString());
                                 return;
                             }
                             // An exception leaving a timer handler would come out of the I/O
                             // context's run call, so it is ended here.
                             try {
                                 zorv::log::impl(6, false,
                                                 "Raw external add disk event received. Awaiting user for further "
                                                 "provisioning.",
                                                 "event", event.debugString());
                                 auto node = externalDriveFromDiskEvent(event);
                                 node->setTarget(zorv::disk::devicePath(node->target().string()));
                                 postAwaitingProvisionEvent(node);
                             } catch (...) {
                                 zorv::lippincott();
                             }
                         });
}

// Runs the handler once after diskEventHoldBack, or with an error code if the wait is cancelled
// first. Handlers must therefore check the code before acting.
void StorageProvider::pendDiskEventHandler(DiskEventKey const& key,
                                           std::function<void(boost::system::error_code const&)> handler) {
    // Shared between the map, which needs it for cancelling, and the handler, which keeps it alive
    // until it has run even if the map entry is erased first.
    auto timer = std::make_shared<boost::asio::steady_timer>(*m_ioContext);
    {
        std::lock_guard lock(m_pendingMutex);
        m_pendingDiskEvents.emplace(key, timer);
    }
    // Set before async_wait, because changing the expiry of a timer cancels the waits already
    // pending on it.
    timer->expires_after(m_settings.diskEventHoldBack);
    timer->async_wait([timer, handler = std::move(handler)](boost::system::error_code const& ec) { handler(ec); });
}

// The key includes the event type, so a partition's Added event cancels the disk's Added timer but
// never a Removed one. Without a matching entry nothing happens.
void StorageProvider::cancelPendingDiskEvent(DiskEventKey const& key) {
    std::lock_guard lock(m_pendingMutex);
    auto found = m_pendingDiskEvents.find(key);
    if (found == m_pendingDiskEvents.end()) return;
    zorv::log::impl(7, false, "Canceling raw external event timer in favor of partition.");
    found->second->cancel();
    m_pendingDiskEvents.erase(found);
}

void StorageProvider::handleExternalPartitionAddEvent(DiskEvent const& event) {
    zorv::log::impl(6, false, "Partition add", "event", event.debugString());
    auto node = externalDriveFromDiskEvent(event);
    // adoptPartition uses the result of the same cast without a check, so any other node type must
    // be refused here.
    if (!std::dynamic_pointer_cast<SingleBackendNode>(node))
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                          "external drive is not a single backed node type", zorv::proto::Error::SEV_ERROR);
    // Cancelled before the pool task is posted: a slow mount could otherwise outlast the
    // hold-back, and the raw disk would be announced as well.
    cancelPendingDiskEvent({event.type, node->id()});
    // Mounting and probing may block for long: on the pool, as one task, so that no other
    // task on this node runs in between.
    postWork([this, node, event] {
        try {
            adoptPartition(node, event);
        } catch (...) {
            zorv::lippincott();
        }
    });
}

// Gives up on automatic adoption. The unmount result is ignored so that the user's event goes out
// even where the mount itself had failed.
void StorageProvider::awaitUser(std::shared_ptr<StorageNode> const& node, std::string const& reason,
                                DiskEvent const& event) {
    zorv::log::impl(6, false, reason + ": Awaiting user for further provisioning.", "event", event.debugString());
    (void)node->unmount();
    postAwaitingProvisionEvent(node);
}

// Decides in order: a provisioned node on the target ends it, a failed mount awaits the user, an
// ntfs seed drive is provisioned, and an xfs repository is added or re-attached. Whatever is left
// awaits the user.
void StorageProvider::adoptPartition(std::shared_ptr<StorageNode> const& node, DiskEvent const& event) {
    auto lock = node->operationLock();
    // Only a provisioned node stops the work; one that is known but not provisioned goes through
    // adoption again.
    if (auto existing = findNodeByTarget(node->target()); existing && existing->provisioned()) {
        zorv::log::impl(6, false, "Existing, provisioned storage node found for target. Not provisioning", "target",
                        node->target().string());
        return;
    }
    try {
        throwIfError(node->mount(Strategy::Once));
    } catch (...) {
        auto e = zorv::lippincott();
        awaitUser(node, "Failed to mount device (" + std::string(e.what()) + ")", event);
        return;
    }
    auto single = std::dynamic_pointer_cast<SingleBackendNode>(node);
    if (event.fsType == "ntfs") {
        std::error_code ec;
        // With the error code overload an unreadable path counts as no manifest instead of
        // throwing. Such an ntfs disk then ends at the xfs check below.
        if (fs::exists(node->mountPath() / SingleBackendNode::seedManifestName, ec)) {
            auto const oldId = node->id();
            try {
                auto const id = UUID::random();
                zorv::log::impl(7, false, "External disk appears to be a Seed Drive. ID randomized.", "old_id",
                                zorv::to_string(oldId), "new_id", zorv::to_string(id));
                // The ID has to change before addNode and the persist step, so that both see the
                // random one and not the one generated from the serial.
                node->setId(id);
                // Provisioning precedes addNode, so a drive that fails it is never registered.
                throwIfError(node->provisionSeedDrive());
                addNode(node);
                persistNodeAndPostEvent(node, zorv::proto::Event::CREATED);
            } catch (...) {
                (void)node->unmount();
                zorv::lippincott();
            }
            return;
        }
    }
    auto header = zorv::storage::probeHeader(single->filesystem(), node->storagePath());
    // Both conditions are needed: an ext4 disk with a readable repository header still awaits the
    // user.
    if (!header || event.fsType != "xfs") return awaitUser(node, "Unknown external drive", event);

    std::shared_ptr<StorageNode> adopted;
    // Declared outside the branch so that a registered node stays locked until its backend is up.
    // A newly added node needs no second lock, being the one locked at the top.
    std::unique_lock<zorv::provider::OperationLock> adoptedLock;
    // Looking up by ID can find a disk that came back under another target, which the lookup by
    // target would miss.
    if (auto registered = storageNode(node->id()); !registered) {
        auto const& h = header->header;
        // A header without encryption, or with this one suite, is adopted directly. For any other
        // suite the node keeps the suite and the user has to step in. Nodes already registered
        // skip this test.
        if (h.has_encryption() && h.encryption().suite() != zorv::proto::storageencryption::AES_256_GMAC_V1) {
            node->setCipherSuite(h.encryption().suite());
            return awaitUser(node, "Existing storage needs user interaction", event);
        }
        zorv::log::impl(6, false, "Existing non-encryptable storage added.");
        addNode(node);
        adopted = node;
    } else {
        adopted = *registered;
        adoptedLock = adopted->operationLock();
        // The registered node takes over the paths of the fresh mount; removeExternal had emptied
        // its storage path when the disk went away.
        adopted->setStoragePath(node->storagePath());
        adopted->setMountPath(node->mountPath());
        zorv::log::impl(6, false, "Existing storage re-added.");
    }
    try {
        // CREATED is sent before the backend is opened and CHANGED only once that has succeeded,
        // so a failure in between leaves the node known with just the first event.
        persistNodeAndPostEvent(adopted, zorv::proto::Event::CREATED);
        throwIfError(adopted->instantiateFileBackend());
        persistNodeAndPostEvent(adopted, zorv::proto::Event::CHANGED);
    } catch (...) {
        zorv::lippincott();
    }
}

void StorageProvider::diskWatcherRemoveCallback(DiskEvent const& event) {
    try {
        if (!event.isUsb || shouldIgnoreDeviceEvent(event.devPath)) return;
        zorv::log::impl(6, false, "Device remove", "event", event.debugString());
        if (event.devType != "disk") return removeExternal(event);
        // The removal of a whole disk is held back, while that of a partition is handled at once
        // and then cancels this timer, so one unplugging is not handled twice.
        pendDiskEventHandler({DiskEvent::Removed, externalNodeIDFromDiskEvent(event)},
                             [this, event](boost::system::error_code const& ec) {
                                 if (ec) {
                                     zorv::log::impl(7, false, "External remove event timer canceled", "event",
                                                     event.debugString());
                                     return;
                                 }
                                 zorv::log::impl(6, false, "Remove event received.", "event", event.debugString());
                                 removeExternal(event);
                             });
    } catch (...) {
        zorv::lippincott();
    }
}

// A target without a node, such as a disk that was still awaiting the user, is reported as deleted
// through a node built from the event.
void StorageProvider::removeExternal(DiskEvent const& event) {
    try {
        auto existing = findNodeByTarget(event.fullPath);
        if (!existing) {
            postDeletedEvent(externalDriveFromDiskEvent(event));
            return;
        }
        // The task holds its own reference to the node, which therefore outlives removeNode.
        postWork([this, existing, event] {
            {
                auto lock = existing->operationLock();
                // The device is gone: nothing may reach the repository through the old path.
                existing->setStoragePath({});
                try {
                    // A seed drive gets a new random ID at each adoption, so its old entry could
                    // not be matched again. Other nodes stay registered for the lookup by ID when
                    // they return.
                    if (existing->isSeedDrive()) removeNode(existing);
                    // Backends are dropped before the unmount, since files still open on a file
                    // system keep it busy.
                    existing->resetBackends();
                    throwIfError(existing->unmount());
                } catch (...) {
                    zorv::lippincott();
                }
                postExternalRemovedEvent(existing);
            }
            try {
                // The key must be built as in diskWatcherRemoveCallback to match. If the disk's
                // own timer led here, it has already fired and only its map entry is cleared.
                auto key = DiskEventKey{DiskEvent::Removed, externalNodeIDFromDiskEvent(event)};
                // The timer is the I/O context's: cancel it there, unless the provider is gone
                // by then (its destruction cancels every timer).
                boost::asio::post(*m_ioContext, [weak = weak_from_this(), key] {
                    if (auto self = weak.lock()) self->cancelPendingDiskEvent(key);
                });
            } catch (...) {
                zorv::lippincott();
            }
        });
    } catch (...) {
        zorv::lippincott();
    }
}

// Only the message is marked ERRORED, not the node. With the 300 s time-to-live, an event made at
// second 1000 may still be posted at 1300 and counts as expired from 1301.
void StorageProvider::postExternalRemovedEvent(std::shared_ptr<StorageNode> const& node) {
    auto message = node->toRedactedMessage();
    message.set_state(Node::ERRORED);
    auto event = zorv::event::make(std::chrono::seconds(300), zorv::proto::Event::CHANGED, 0, "");
    event.mutable_detail()->PackFrom(message);
    zorv::event::enqueue(event);
}

std::size_t StorageProvider::pendingDiskEventCount() const {
    std::lock_guard lock(m_pendingMutex);
    return m_pendingDiskEvents.size();
}

// Compares paths as written, without resolving links: /dev/sdb1 and /dev/./sdb1 differ. Returns
// null when nothing matches; the shared pointer stays valid after the lock is released.
std::shared_ptr<StorageNode> StorageProvider::findNodeByTarget(fs::path const& target) const {
    std::lock_guard lock(m_mutex);
    for (auto const& node : m_nodes.get<StorageNodeByID>())
        if (node->target() == target) return node;
    return {};
}
