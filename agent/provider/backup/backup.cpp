/*
 * Routes a backup Start to a child provider and, for local requests, carries it through to the
 * queue. Each Start that gets past the shutdown test first brings the child list in line with the
 * current config, then asks the children in list order. The local child runs the shared precheck,
 * which marks the machine as starting, and then queues the job and clears the mark. The list is
 * guarded by m_childMutex, but the calls that may block on a child are made on copies of its
 * pointers, outside that lock.
 */
#include "provider/backup/backup.h"

#include <boost/asio/ip/host_name.hpp>
#include <fmt/format.h>

#include "common/config/config.h"
#include "os/log/log.h"

using namespace zorv;

// ---- LocalBackupProvider

std::string LocalBackupProvider::BackupSource::debugString() const {
    return fmt::format("machine_id: {}", to_string(machineId));
}

// Runs inside the precheck before the machine is marked as starting, so an exception from here
// leaves no mark to clear.
template <>
ex::expected<LocalBackupProvider::BackupSource>
BackupProviderBase::backupSourceFromRequest<LocalBackupProvider::BackupSource>(StartRequest const& request) {
    LocalBackupProvider::BackupSource source;
    source.hostName = boost::asio::ip::host_name();
    if (request.has_source()) {
        // A malformed id throws INVALID_UUID_CONVERSION, which fails the Start.
        source.machineId = UUID(request.source().machine().machine_id());
    } else {
        // The older request form carries no source, so the backup is booked under this agent's own
        // node id.
        log::impl(4, false, "Using deprecated Local backup StartRequest");
        source.machineId = StartupConfig::instance()->serviceNodeId;
    }
    return source;
}

LocalBackupProvider::LocalBackupProvider(int concurrency, JobFactory factory, JobPrecheck precheck)
    : BackupProviderBase(concurrency), m_factory(std::move(factory)), m_precheck(std::move(precheck)) {}

bool LocalBackupProvider::canHandle(StartRequest const& request) const {
    return request.request_case() == StartRequest::kLocal;
}

// A successful precheck leaves the machine in pendingStarts, and each return after that point
// erases the entry first. An entry left behind would make later Starts for the machine fail as
// already running.
ex::expected<LocalBackupProvider::JobPtr> LocalBackupProvider::start(StartRequest const& request) {
    BackupSource source;
    auto checked = precheck<BackupSource, Job>(request, "Local", m_factory, &source);
    if (!checked.has_value()) return checked.error();
    auto job = checked.value();
    UUID const machine = source.machineId;
    if (!job) {
        // The factory has no job for this build.
        erasePending(machine);
        return Error(proto::make_error_code(proto::errc::UNIMPLEMENTED), "No backup provider could take the request",
                     proto::Error::SEV_ERROR);
    }
    // Shutdown is tested again because the precheck may have spent a long time on remote calls.
    // The result here is an empty JobPtr held as a value, not an Error, so a caller must test the
    // pointer as well.
    if ((m_precheck && !m_precheck(*job)) || isShutDown()) {
        erasePending(machine);
        return JobPtr();
    }
    log::impl(6, false, "LocalBackupJob queued", "job_id", to_string(job->id()));
    // The job enters the queue before the pending mark goes. In the opposite order a second Start
    // could slip in between, find the machine in neither place and queue a duplicate backup.
    bool const queued = addToQueue(job);
    erasePending(machine);
    if (!queued) return backup::shuttingDown();
    return job;
}

// ---- BackupProvider

BackupProvider::BackupProvider(ChildFactories factories) : m_factories(std::move(factories)) {}

// The pointers are moved out under the lock and released after it, since destroying a child can
// wait for its running jobs and would otherwise block everyone who needs the list.
BackupProvider::~BackupProvider() {
    std::vector<ChildPtr> children;
    {
        std::lock_guard lock(m_childMutex);
        for (auto& [kind, child] : childProviders) children.push_back(std::move(child));
        childProviders.clear();
    }
    // Each child stops and joins its queue as it goes.
    children.clear();
}

std::vector<BackupProvider::ChildPtr> BackupProvider::children() const {
    std::lock_guard lock(m_childMutex);
    std::vector<ChildPtr> out;
    for (auto const& [kind, child] : childProviders) out.push_back(child);
    return out;
}

// Needs m_childMutex held by the caller. It acts only on a difference: disabled but present
// removes, enabled but absent creates, and otherwise the child stays untouched. Settings and
// concurrency are therefore applied here only when a child is made.
void BackupProvider::reconcile(std::type_index kind, bool enabled, ChildFactory const& factory,
                               char const* concurrencyKey, int defaultConcurrency,
                               proto::backup::Config const& settings, std::vector<ChildPtr>& removed) {
    auto it = std::find_if(childProviders.begin(), childProviders.end(),
                           [&](auto const& entry) { return entry.first == kind; });
    // The child is handed to the caller rather than shut down here, because shutting down waits
    // for jobs and the list lock is held.
    if (!enabled && it != childProviders.end()) {
        removed.push_back(std::move(it->second));
        childProviders.erase(it);
    } else if (enabled && it == childProviders.end() && factory) {
        auto child = factory(Job::concurrencyCountByJobType(concurrencyKey, defaultConcurrency));
        // Nothing is recorded when the factory yields no child, so the next Start tries it again.
        if (!child) return;
        {
            std::lock_guard lock(child->mutex);
            child->config = settings;
        }
        // The local child always walks first.
        if (kind == std::type_index(typeid(LocalBackupSlot)))
            childProviders.emplace(childProviders.begin(), kind, std::move(child));
        else
            childProviders.emplace_back(kind, std::move(child));
    }
}

// Works on a copy of the config, so the config lock is released before the list lock is taken. If
// vmware_enabled has turned false, for example, the next Start drops that child from the list and
// then waits for it without a time limit.
void BackupProvider::createChildProviders() {
    proto::backup::Config settings;
    {
        std::lock_guard lock(mutex);
        settings = config;
    }
    std::vector<ChildPtr> removed;
    {
        std::lock_guard lock(m_childMutex);
        reconcile(typeid(LocalBackupSlot), settings.local_enabled(), m_factories.local, "backup", 15,
                  settings, removed);
        reconcile(typeid(VMwareBackupSlot), settings.vmware_enabled(), m_factories.vmware,
                  "full_vm_backup", 4, settings, removed);
    }
    // A removed child finishes its running jobs before this Start goes on; other users of
    // it keep it alive until they are done, but it takes no new job.
    for (auto& child : removed) child->shutdown(Deadline::max());
    if (settings.hyperv_enabled())
        log::impl(3, true, "HyperV backup supported only on Windows, yet it is enabled.");
}

ex::expected<BackupProvider::JobPtr> BackupProvider::start(StartRequest const& original) {
    if (isShutDown()) return backup::shuttingDown();
    StartRequest request = original;
    // The deprecated fields are read here on purpose: this is where they are upgraded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (request.has_storage_server_deprecated()) {
        // A deprecated field, when present, overwrites its counterpart in the destination, which
        // is created if the request had none.
        log::impl(4, false, "Upgrading deprecated 'server' to 'destination' form.");
        *request.mutable_destination()->mutable_server() = request.storage_server_deprecated();
    }
    if (request.has_node_id_deprecated()) {
        log::impl(4, false, "Upgrading deprecated 'node_id' to 'destination' form.");
        *request.mutable_destination()->mutable_node_id() = request.node_id_deprecated();
    }
#pragma GCC diagnostic pop
    createChildProviders();
    // The first child that accepts decides the outcome: its error is returned as it is, and later
    // children are not tried. A local request while local_enabled is false finds no local child
    // and ends in UNIMPLEMENTED below.
    for (auto const& child : children())
        if (child->canHandle(request)) return child->start(request);
    return Error(proto::make_error_code(proto::errc::UNIMPLEMENTED), "No backup provider could take the request",
                 proto::Error::SEV_ERROR);
}

void BackupProvider::stopQueue() {
    for (auto const& child : children()) child->stopQueue();
}

// The children share one absolute deadline, so their waits do not add up: with 10 seconds left and
// 7 used by the first child, the second gets 3. The first timeout ends the walk.
bool BackupProvider::wait(Deadline const& deadline) {
    for (auto const& child : children())
        if (!child->wait(deadline)) return false;
    return true;
}

// The id does not tell which child holds the job, so it goes to all of them.
void BackupProvider::removeFromQueue(UUID const& id) {
    for (auto const& child : children()) child->removeFromQueue(id);
}

// Children are read one after another, so the result is not a snapshot of a single moment.
std::vector<BackupProvider::JobPtr> BackupProvider::jobs() const {
    std::vector<JobPtr> out;
    for (auto const& child : children()) {
        auto some = child->jobs();
        out.insert(out.end(), some.begin(), some.end());
    }
    return out;
}
