// Bringing the stored and qualifying targets back at start, and the periodic report of
// noticeable disk-usage changes.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "provider/storage/storageprovider.h"

namespace fs = std::filesystem;
using Node = zorv::proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;

struct StorageProvider::DiskUsageTimer {
    explicit DiskUsageTimer(boost::asio::io_context& ctx) : timer(ctx) {}
    std::mutex mutex;
    boost::asio::steady_timer timer;
    bool stopped = false;
};

namespace {
constexpr auto kReportPeriod = std::chrono::seconds(30);
} // namespace

void StorageProvider::provision() {
    ++*m_pendingWork;
    struct Done {
        std::shared_ptr<std::atomic<std::int32_t>> pending;
        ~Done() { --*pending; }
    } done{m_pendingWork};

    // A list that cannot be loaded is the only copy of every saved target: it stays as it is
    // and nothing is saved over it, while the rest of start-up (disks, timer, watcher) goes on.
    if (auto loaded = loadNodeList(); !loaded) {
        auto error = loaded.error();
        if (!error.details().has("path")) error.details()["path"] = m_nodeListPath.string();
        {
            std::lock_guard lock(m_mutex);
            m_nodeListError = error;
        }
        m_nodeListUnreadable = true;
        zorv::log::impl(4, false, "Storage node list could not be loaded; it is left untouched and no node change is saved",
                        "path", m_nodeListPath.string(), "error", error);
    }

    auto const discovered = StorageNode::discoverAutoProvisionNodes();
    for (auto const& d : discovered)
        zorv::log::impl(7, false, "Discovered auto-provision node", "name", d.name(), "target", d.target());
    {
        auto const existing = nodes();
        for (auto const& d : discovered) {
            try {
                auto const type = StorageNode::nodeTypeFromProto(d);
                zorv::UUID const id = d.has_id() ? zorv::UUID(d.id()) : zorv::UUID();
                bool known = false;
                // The saved node of this disk, wherever the kernel put the disk this time: the
                // node follows it (a local node that mounts is an auto-provisioned one).
                auto const identity = d.backing_media_info().serial();
                for (auto const& n : existing) {
                    if (known || identity.empty() || n->type() != type || !n->requiresMount() ||
                        n->backingMediaSerial() != identity)
                        continue;
                    known = true;
                    auto lock = n->operationLock();
                    if (zorv::disk::devicePath(n->target().string()) != d.target()) {
                        zorv::log::impl(6, false, "Auto provision disk found under another name", "node_id",
                                        zorv::to_string(n->id()), "old_target", n->target().string(), "device",
                                        d.target());
                        n->setTarget(d.target());
                    }
                }
                for (auto const& n : existing) {
                    if (!known && n->type() == type && (n->id() == id || n->target() == fs::path(d.target())))
                        known = true;
                }
                if (known) continue;
                auto node = createNodePtr(d);
                {
                    auto lock = node->operationLock();
                    (void)node->provision(Strategy::WaitForTarget);
                }
                addNode(node);
                if (node->checkNodeID()) persistNodeAndPostEvent(node, zorv::proto::Event::CREATED);
            } catch (...) {
                zorv::lippincott();
            }
        }
    }

    auto const all = nodes();
    {
        // The nodes' own locks are taken outside the registry's mutex.
        std::set<zorv::UUID> waiting;
        for (auto const& node : all.get<StorageNodeByID>()) {
            if (!node->provisioned()) waiting.insert(node->id());
        }
        std::lock_guard lock(m_mutex);
        m_startupNodes = std::move(waiting);
        m_startupNodesKnown = true;
    }
    // Tests widen the time between serving and a node's provisioning, which a read that
    // reconnects as the agent starts may fall into.
    if (char const* delay = std::getenv("__ZORV_TEST_PROVISION_DELAY_MS"); delay && *delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
    for (auto const& node : all.get<StorageNodeByID>()) {
        struct Finished {
            StorageProvider& provider;
            zorv::UUID id;
            ~Finished() {
                std::lock_guard lock(provider.m_mutex);
                provider.m_startupNodes.erase(id);
            }
        } finished{*this, node->id()};
        auto lock = node->operationLock();
        if (node->provisioned()) {
            zorv::log::impl(8, false, "Storage node already provisioned", "details", node->debugString());
            continue;
        }
        zorv::log::impl(6, false, "Existing storage node provision", "details", node->debugString());
        persistNodeAndPostEvent(node, zorv::proto::Event::CREATED);
        try {
            auto provisioned = node->provision(Strategy::WaitForTarget);
            if (!provisioned) throw provisioned.error();
        } catch (...) {
            zorv::lippincott();
        }
        persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
    }
}

bool StorageProvider::usageChangeWorthReporting(std::int64_t lastReported, zorv::storage::DiskUsage const& usage) {
    double const change = std::fabs(static_cast<double>(lastReported) - static_cast<double>(usage.available));
    return change > static_cast<double>(usage.total) * 0.001;
}

void StorageProvider::reportDiskUsageChanges() {
    auto const all = nodes();
    for (auto const& node : all.get<StorageNodeByID>()) {
        try {
            if (!node->provisioned()) continue;
            auto usage = diskUsage(node);
            if (!usage) continue;
            auto& cache = node->usageCache();
            std::int64_t const last = cache.firstAvailable.load();
            if (!usageChangeWorthReporting(last, *usage)) continue;
            zorv::log::impl(7, false, "Disk usage has changed enough to warrant update", "name", node->name(),
                            "change", std::llabs(last - usage->available));
            cache.firstAvailable.exchange(usage->available);
            auto event = zorv::event::make(std::chrono::seconds(300), zorv::proto::Event::CHANGED, 4, "");
            event.mutable_detail()->PackFrom(node->toRedactedMessage());
            zorv::event::enqueue(event);
        } catch (...) {
            zorv::lippincott();
        }
    }
}

void StorageProvider::startDiskUsageTimer() {
    if (!m_ioContext) return;
    auto timer = std::make_shared<DiskUsageTimer>(*m_ioContext);
    {
        std::lock_guard lock(timer->mutex);
        timer->timer.expires_after(kReportPeriod);
    }
    {
        std::lock_guard lock(m_timerMutex);
        m_diskUsageTimer = timer;
    }
    armDiskUsageTimer(timer);
    zorv::log::impl(7, false, "Disk usage reports started", "period (s)", kReportPeriod.count());
}

void StorageProvider::armDiskUsageTimer(std::shared_ptr<DiskUsageTimer> const& timer) {
    std::weak_ptr<StorageProvider> weak = weak_from_this();
    std::lock_guard lock(timer->mutex);
    if (timer->stopped) return;
    timer->timer.async_wait([weak, timer](boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        auto self = weak.lock();
        if (!self) return;
        self->postDiskUsageUpdate(timer);
    });
}

void StorageProvider::postDiskUsageUpdate(std::shared_ptr<DiskUsageTimer> const& timer) {
    reportDiskUsageChanges();
    {
        std::lock_guard lock(timer->mutex);
        if (timer->stopped) return;
        // A fixed period from the first expiry, however long a pass takes.
        timer->timer.expires_at(timer->timer.expiry() + kReportPeriod);
    }
    armDiskUsageTimer(timer);
}

void StorageProvider::stopDiskUsageTimer() {
    std::shared_ptr<DiskUsageTimer> timer;
    {
        std::lock_guard lock(m_timerMutex);
        timer = std::move(m_diskUsageTimer);
    }
    if (!timer) return;
    std::lock_guard lock(timer->mutex);
    timer->stopped = true;
    timer->timer.cancel();
}
