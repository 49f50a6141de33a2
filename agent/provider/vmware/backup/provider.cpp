/*
 * Takes vSphere backup requests, returns a job for each accepted one at once and queues it later
 * on a small thread pool. start() calls the base class's precheck, records the job in pendingJobs
 * and posts dispatch(), which looks for a recovery chain and adds the job to the incremental or
 * the full queue. pendingJobs, under its own mutex, covers the time between the return and the
 * queueing, so jobs() reads it before the queues and dispatch() erases from it after the add.
 * Shutdown depends on order too: the pool is joined before the queues are waited for. Counters and
 * masked requests go to a statistics document shared through updateMonitor().
 */
#include "provider/vmware/backup/provider.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <google/protobuf/util/json_util.h>

#include "client/vmware/vmwareclient.h"
#include "common/config/channel.h"
#include "common/config/service.h"
#include "common/monitor/document.h"
#include "common/proto/secrets.h"
#include "os/jsonops.h"
#include "os/log/log.h"
#include "provider/vmware/backup/job.h"

using namespace zorv;

namespace {

constexpr char const* kStats = "vmware_backup_provider";

// Runs the change of the statistics document under its mutex; a failure is a warning only.
template <typename Update>
void updateMonitor(Update&& update) noexcept {
    try {
        auto& document = zorv::monitor::document();
        std::lock_guard lock(document.mutex);
        update(document.json[kStats]);
    } catch (...) {
        // The function is noexcept, so an exception leaving the handler would end the process:
        // building and logging the error needs a try of its own.
        try {
            Error error = lippincott(NoLog{});
            log::impl(4, false, "Error while updating monitor data", "error", error.what());
        } catch (...) {
        }
    }
}

std::mutex g_hookMutex;
std::function<void()> g_dispatchHook;

// A thread id can only be printed to a stream. dispatch() uses the text as a key, so each pool
// thread shows its latest request and replaces the one before.
std::string threadIdText() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

}  // namespace

// The name and the profile are not looked at: a machine without a name is still a valid source.
bool VMwareBackupProvider::BackupSource::isValid() const {
    return machineId != UUID::null && instanceId != UUID::null && !moid.empty();
}

std::string VMwareBackupProvider::BackupSource::debugString() const {
    return "machine_id:" + to_string(machineId) + " instance_id:" + to_string(instanceId) + " moid:" + moid +
           " vmware_server:" + profile.server() + " vmware_port:" + std::to_string(profile.port());
}

VMwareBackupProvider::VMwareBackupProvider(int fullBackupConcurrency)
    : BackupProviderBase(Job::concurrencyCountByJobType("backup", 15)),
      fullQueue("FVMBackJob", fullBackupConcurrency, PendingUpdates) {
    // Both counters go back to 0 whenever a provider is built; other keys under the entry, such as
    // the requests by thread, stay.
    updateMonitor([](nlohmann::json& stats) {
        stats["start_count"] = 0;
        stats["queue_size"] = 0;
    });
}

VMwareBackupProvider::~VMwareBackupProvider() {
    // No dispatcher task may outlive the queues it adds to: tasks not yet run are dropped, a
    // running one is waited for. The jobs they held end as a shutdown's do.
    stopped.exchange(true);
    pool.stop();
    pool.join();
    // Those whose task never ran were returned by Start: they end CANCELED and say so.
    std::map<UUID, std::shared_ptr<VMwareBackupJob>> left;
    {
        // Swapped out under the mutex and cancelled after it is released, so that cancel() runs
        // without pendingJobsMutex held.
        std::lock_guard lock(pendingJobsMutex);
        left.swap(pendingJobs);
    }
    for (auto const& [id, job] : left) job->cancel();
    fullQueue.stop();
    fullQueue.wait(JobQueue::Deadline::max());
}

// The pool is not stopped here: dispatcher tasks go on, find the shutdown or a queue that refuses
// the job, and cancel it.
void VMwareBackupProvider::stopQueue() {
    fullQueue.stop();
    BackupProviderBase::stopQueue();
}

bool VMwareBackupProvider::wait(Deadline const& deadline) {
    // Dispatcher tasks that are still running end before the queues are joined, so that none
    // adds a job to a joined queue.
    pool.join();
    // Joining without stop() lets tasks already posted run to their end, where the destructor
    // drops them. The deadline is a point in time, so what the full queue uses up is gone for the
    // base class's wait, which is skipped once the full queue has run out of time.
    if (!fullQueue.wait(std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline))) return false;
    return BackupProviderBase::wait(deadline);
}

// Which queue took the job is not recorded, so the id is removed from both. An entry in
// pendingJobs stays until dispatch() drops it.
void VMwareBackupProvider::removeFromQueue(UUID const& id) {
    fullQueue.remove(id);
    BackupProviderBase::removeFromQueue(id);
}

std::vector<BackupProviderBase::JobPtr> VMwareBackupProvider::jobs() const {
    // The pending jobs first: one that leaves them meanwhile is already in a queue, which is
    // read after.
    std::vector<JobPtr> pending;
    {
        std::lock_guard lock(pendingJobsMutex);
        for (auto const& [id, job] : pendingJobs) pending.push_back(job);
    }
    auto all = BackupProviderBase::jobs();
    auto full = fullQueue.all();
    all.insert(all.end(), full.begin(), full.end());
    // A job queued between the two reads shows up in both lists: compared by id, it is returned
    // once.
    for (auto const& job : pending)
        if (std::none_of(all.begin(), all.end(), [&](JobPtr const& j) { return j->id() == job->id(); }))
            all.push_back(job);
    return all;
}

void VMwareBackupProvider::forgetPending(UUID const& id) {
    std::lock_guard lock(pendingJobsMutex);
    pendingJobs.erase(id);
}

bool VMwareBackupProvider::canHandle(StartRequest const& request) const {
    return request.request_case() == StartRequest::kVsphere;
}

ex::expected<BackupProviderBase::JobPtr> VMwareBackupProvider::start(StartRequest const& request) {
    MakeJob<VMwareBackupJob, BackupSource> make = [](StartRequest const& r, proto::job::UpdateConfig const& c,
                                                     UUID const& id, BackupSource const& source) {
        // The source is set before anyone else sees the job, so dispatch() can read it without
        // another lookup.
        auto job = std::make_shared<VMwareBackupJob>(r, c, id);
        job->source = source;
        return job;
    };
    auto job = precheck<BackupSource, VMwareBackupJob>(request, "VMware", make);
    if (!job.has_value()) return job.error();

    // Goes up here and down in dispatch(), so queue_size counts requests waiting for the
    // dispatcher, not the length of the job queues: after three starts of which two were
    // dispatched, start_count is 3 and queue_size 1.
    updateMonitor([](nlohmann::json& stats) {
        json::inc(stats["start_count"]);
        json::inc(stats["queue_size"]);
        log::impl(7, false, "VMwareBackupJob request queued", "queued", stats["queue_size"].dump());
    });
    auto shared = *job;
    {
        // Has to precede the post: a task that ran first would erase nothing, and the entry made
        // afterwards would stay.
        std::lock_guard lock(pendingJobsMutex);
        pendingJobs[shared->id()] = shared;
    }
    // The request is captured by copy because the caller's may be gone when the task runs. The
    // bare this holds because the destructor joins the pool.
    boost::asio::post(pool, [this, shared, request] { dispatch(shared, request); });
    return JobPtr(shared);
}

void VMwareBackupProvider::setDispatchHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMutex);
    g_dispatchHook = std::move(hook);
}

void VMwareBackupProvider::dispatch(std::shared_ptr<VMwareBackupJob> const& job, StartRequest request) {
    std::function<void()> hook;
    {
        // Copied under the mutex and run outside it, so a hook that blocks one task does not keep
        // the other, or setDispatchHook(), from the mutex.
        std::lock_guard lock(g_hookMutex);
        hook = g_dispatchHook;
    }
    if (hook) hook();
    try {
        StartRequest copy = request;
        // Masking changes its argument and has to come before the conversion, since the text ends
        // up in the statistics document.
        proto::maskSecrets(copy);
        auto const json = vmwarebackup::toJSON(copy);
        updateMonitor([&json](nlohmann::json& stats) {
            json::dec(stats["queue_size"]);
            stats[threadIdText()]["request"] = json;
        });
    } catch (...) {
        try {
            Error error = lippincott(NoLog{});
            log::impl(4, false, "Error while updating monitor data", "error", error.what());
        } catch (...) {
        }
    }
    bool dropped = false;
    // A job cancelled while it waited here has ended: nothing more is asked or queued.
    auto const ended = [&job] {
        auto const state = job->state();
        return state == Job::CANCELED || state == Job::FAILED || state == Job::SUCCEEDED;
    };
    try {
        log::impl(6, false, "VMwareBackupJob requested", "job_id", to_string(job->id()), "source",
                  job->source.debugString());
        // Asked on both sides of precheck(), because a cancel can arrive from another thread while
        // it runs.
        if (ended() || !job->precheck() || ended()) {
            // The job has finished itself, or was cancelled.
        } else if (isShutDown()) {
            dropped = true;
        } else {
            auto chain = job->recoveryChainExists();
            if (!chain.has_value()) throw chain.error();
            bool added = true;
            if (ended()) {
                // Cancelled while the chain was looked up.
            } else if (*chain) {
                added = addToQueue(job);
                log::impl(6, false, "VMwareBackupJob queued", "queue_size", queue.size(), "job_id",
                          to_string(job->id()), "moid", job->source.moid);
            } else {
                added = fullQueue.add(job);
                log::impl(6, false, "Full VMwareBackupJob queued", "queue_size", fullQueue.size(), "job_id",
                          to_string(job->id()), "moid", job->source.moid);
            }
            // A queue that stopped meanwhile takes nothing.
            dropped = !added;
        }
    } catch (...) {
        Error error = lippincott("Backup job failed before starting");
        // A job cancelled meanwhile keeps that end.
        if (!ended()) job->fail(error);
    }
    // The caller already holds the job: one dropped at shutdown ends CANCELED and says so,
    // never staying CREATED.
    if (dropped) job->cancel();
    // Comes after the catch, so a failed or dropped job leaves the map too, and after the add, so
    // that jobs() finds a queued job in at least one place.
    forgetPending(job->id());
    erasePending(job->source.machineId);
}

template <>
ex::expected<VMwareBackupProvider::BackupSource>
BackupProviderBase::backupSourceFromRequest<VMwareBackupProvider::BackupSource>(StartRequest const& request) {
    VMwareBackupProvider::BackupSource source;
    bool const fromSource = request.has_source();
    if (fromSource) {
        auto const& machine = request.source().machine();
        source.machineId = UUID(machine.machine_id());
        if (machine.external_id().empty())
            throw Error(proto::make_error_code(proto::errc::INVALID_UUID_CONVERSION), "", proto::Error::SEV_ERROR);
        source.instanceId = UUID(machine.external_id());
        if (request.source().manager_profile_case() == proto::backup::StartRequest::BackupSource::kVmware)
            source.profile = request.source().vmware();
    } else {
        // The older request form, still what some callers send.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        log::impl(4, false, "Using deprecated VMware backup StartRequest");
        proto::vmware::VM const vmRef =
            request.request_case() == StartRequest::kVsphere ? request.vsphere().vm() : proto::vmware::VM{};
        source.machineId = UUID(vmRef.endpoint_id());
        source.instanceId = UUID(vmRef.instance_id());
        source.moid = vmRef.moid();
        source.profile = request.vsphere().profile();
#pragma GCC diagnostic pop
    }
    VMwareClient client(source.profile, {}, proto::channel(Service::vSphere));
    // The listing is narrowed to the instance id and its first entry supplies the name. The moid
    // is taken from it for the source form only; the older form keeps the one it sent.
    auto listed = client.listVMs(source.instanceId);
    if (!listed.has_value()) return listed.error();
    if (listed->empty())
        return Error(proto::make_error_code(proto::errc::MACHINE_NOT_FOUND), "", proto::Error::SEV_ERROR);
    source.name = listed->front().name();
    if (fromSource) source.moid = listed->front().moid();
    // Checked this late because the source form has no moid until the listing has answered.
    if (!source.isValid())
        return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "VMware backup source is invalid",
                     proto::Error::SEV_ERROR);
    return source;
}

namespace zorv::vmwarebackup {

nlohmann::json toJSON(proto::backup::StartRequest const& request) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = false;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    std::string text;
    auto const status = google::protobuf::util::MessageToJsonString(request, &text, options);
    if (!status.ok()) throw Error(std::errc::invalid_argument, "", proto::Error::SEV_ERROR);
    return nlohmann::json::parse(text);
}

void addVMwareChild(BackupProvider::ChildFactories& factories) {
    factories.vmware = [](int concurrency) { return std::make_shared<VMwareBackupProvider>(concurrency); };
}

}  // namespace zorv::vmwarebackup
