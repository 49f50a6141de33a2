/*
 * Decides which recovery points of an endpoint have to be copied from one storage node to another,
 * and runs or queues a job for each. start() registers the endpoint with the destination's
 * one-thread pool and posts check(), which calls makeJobs() and feeds the job queue; run() calls
 * makeJobs() itself and executes the jobs one after the other. Shutdown sets the stopped flag,
 * then stopQueue() interrupts both ways and wait() watches them drain. The pools, the running
 * checks and the streamed runs each have their own mutex and condition variable, which wait()
 * takes one at a time.
 */
#include "provider/replication/replication.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <google/protobuf/field_mask.pb.h>
#include <nlohmann/json.hpp>

#include "client/repository/repositoryclient.h"
#include "client/storage/storagecombo.h"
#include "common.pb.h"
#include "os/errors/error.h"
#include "os/jsonops.h"
#include "os/log/log.h"
#include "os/timestamp.h"
#include "provider/maintenance/retention.h"
#include "client/cloud/client.h"
#include "common/monitor/document.h"
#include "provider/backup/seed.h"

namespace pb = zorv::proto;
using zorv::Error;
using zorv::UUID;

namespace {

// The agent's whole shutdown deadline: a check discarded by stopQueue leaves its endpoint
// registered, and the destructor must not wait for it for ever.
constexpr auto kDestructorWait = std::chrono::seconds(75);

// An id missing from the request becomes the null id, which is then used as a key like any other.
UUID uuidOf(pb::UUID const& message, bool has) { return has ? UUID(message) : UUID::null; }

// An error may carry the wanted code as its own code or as its system code, so both are compared.
bool hasCode(Error const& e, pb::errc code) {
    auto const wanted = pb::make_error_code(code);
    return e.code() == wanted || e.systemCode() == wanted;
}

// Limits the point lists to what selection needs. The listed points are therefore incomplete, and
// makeJobs fetches the full point before it builds a job.
google::protobuf::FieldMask idAndTime() {
    google::protobuf::FieldMask mask;
    mask.add_paths("id");
    mask.add_paths("create_time");
    return mask;
}

// Call it only from inside a catch block: the bare throw picks up the exception being handled, and
// with none active it would end the process.
void monitorUpdateFailed() {
    try {
        throw;
    } catch (std::exception const& e) {
        zorv::log::impl(4, false, "Error while updating monitor data", "error", std::string(e.what()));
    } catch (...) {
        zorv::log::impl(4, false, "Error while updating monitor data", "error", std::string("unknown"));
    }
}

// Runs the update on the monitor document under its lock; a failure is logged and ignored.
template <typename Update>
void updateMonitor(Update&& update) {
    try {
        auto& document = zorv::monitor::document();
        std::lock_guard lock(document.mutex);
        // The section is created on first use, since operator[] on the json adds a missing key.
        update(document.json["replication_provider"]);
    } catch (...) {
        monitorUpdateFailed();
    }
}

} // namespace

bool currentlyReplicating(std::vector<std::shared_ptr<zorv::Job>> const& jobs, UUID const& endpoint,
                          UUID const& source, UUID const& destination) {
    for (auto const& job : jobs) {
        // The cast gives null for jobs of other kinds, which are passed over.
        auto const* replication = dynamic_cast<ReplicationJob const*>(job.get());
        if (!replication) continue;
        if (replication->endpointID() == endpoint && replication->sourceID() == source &&
            replication->destinationID() == destination)
            return true;
    }
    return false;
}

ReplicationProvider::ReplicationProvider()
    : m_jobQueue(zorv::Job::concurrencyCountByJobType("replication", 10)),
      m_interruptible(std::make_shared<zorv::Interruptible>()) {}

ReplicationProvider::~ReplicationProvider() {
    // The exchange makes the shutdown run once: if stopped was already set, whoever set it is
    // taken to have stopped the queue, and only the pools are left to join.
    if (!stopped.exchange(true)) {
        stopQueue();
        (void)wait(std::chrono::system_clock::now() + kDestructorWait);
    }
    // Joined outside the mutex: a check that ends now still takes it to leave its pool.
    std::vector<PoolInfo> pools;
    {
        std::lock_guard lock(m_poolsMutex);
        pools = std::move(m_poolInfos);
        m_poolInfos.clear();
    }
    pools.clear();
}

zorv::ex::expected<std::vector<ReplicationProvider::JobPtr>> ReplicationProvider::start(
    pb::replication::StartRequest const& request) {
    if (stopped.load()) return Error(pb::make_error_code(pb::errc::SERVICE_SHUTTING_DOWN), "");
    UUID const endpoint = uuidOf(request.endpoint_id(), request.has_endpoint_id());
    UUID const destination = uuidOf(request.destination().node_id(), request.destination().has_node_id());
    // Registers the endpoint as well as finding the pool. That entry keeps the pool from being
    // erased between this call and the post below, and check() takes it out again when it ends.
    auto* pool = getThreadPool(destination, endpoint);
    if (!pool) {
        zorv::log::impl(6, false, "Already checking for replication jobs to start. Ignoring request.", "endpoint_id",
                        endpoint, "destination_node_id", destination);
        Error error(pb::make_error_code(pb::errc::REPLICATION_CHECK_RUNNING), "");
        error.details().endpointId(endpoint).nodeId(destination);
        return error;
    }
    // Counts accepted requests only; one refused above has returned by now.
    updateMonitor([&](nlohmann::json& section) { zorv::json::inc(section[to_string(destination)]["start_count"]); });
    zorv::log::impl(7, false, "Replication start request queued");
    // The request and both ids are captured by value, because the caller's objects may be gone
    // when the pool gets to the check.
    boost::asio::post(*pool, [this, request, endpoint, destination] { check(request, endpoint, destination); });
    return std::vector<JobPtr>{};
}

// Finds or creates the destination's pool and claims the endpoint in one step under the mutex, so
// of two simultaneous starts for the same pair exactly one gets a pool.
boost::asio::thread_pool* ReplicationProvider::getThreadPool(UUID const& destination, UUID const& endpoint) {
    std::lock_guard lock(m_poolsMutex);
    auto found = std::find_if(m_poolInfos.begin(), m_poolInfos.end(),
                              [&](PoolInfo const& p) { return p.destinationId == destination; });
    if (found == m_poolInfos.end()) {
        PoolInfo info;
        info.destinationId = destination;
        // One thread makes checks for the same destination run one after the other, while
        // different destinations run side by side.
        info.threadPool = std::make_unique<boost::asio::thread_pool>(1);
        std::string const name = "RS" + to_string(destination).substr(0, 8);
        // Posted first, so the thread has its name before any check runs on it. "RS" and eight
        // characters make ten, within the fifteen that Linux allows.
        boost::asio::post(*info.threadPool, [name] { ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); });
        m_poolInfos.push_back(std::move(info));
        found = std::prev(m_poolInfos.end());
    }
    if (found->endpointIds.count(endpoint) != 0) return nullptr;
    // Must come before the clean-up below, which would otherwise erase a newly created pool for
    // having no endpoints.
    found->endpointIds.insert(endpoint);
    updateThreadPoolMonitor(destination, *found);
    // Emptied pools go now: their last check has left this mutex, so joining them is quick.
    std::erase_if(m_poolInfos, [](PoolInfo const& p) { return p.endpointIds.empty(); });
    // Erasing shifts the vector's elements, so the earlier iterator may no longer be valid. The
    // thread pool itself lives on the heap, and its address stays the same.
    auto again = std::find_if(m_poolInfos.begin(), m_poolInfos.end(),
                              [&](PoolInfo const& p) { return p.destinationId == destination; });
    return again->threadPool.get();
}

// Leaves the emptied pool in place, because this runs on that pool's own thread, which cannot join
// itself. A later getThreadPool or the destructor disposes of it.
void ReplicationProvider::removeThreadPool(UUID const& destination, UUID const& endpoint) {
    std::lock_guard lock(m_poolsMutex);
    auto found = std::find_if(m_poolInfos.begin(), m_poolInfos.end(),
                              [&](PoolInfo const& p) { return p.destinationId == destination; });
    if (found == m_poolInfos.end()) return;
    found->endpointIds.erase(endpoint);
    updateThreadPoolMonitor(destination, *found);
    m_endpointRemoved.notify_one();
}

// Both callers hold m_poolsMutex while this takes the monitor document's mutex. Keep to that
// order: an update passed to updateMonitor must not take m_poolsMutex.
void ReplicationProvider::updateThreadPoolMonitor(UUID const& destination, PoolInfo const& info) {
    updateMonitor([&](nlohmann::json& section) {
        auto endpoints = nlohmann::json::array();
        for (auto const& e : info.endpointIds) endpoints.push_back(to_string(e));
        section[to_string(destination)]["active_endpoints"] = std::move(endpoints);
    });
}

void ReplicationProvider::check(pb::replication::StartRequest const& request, UUID const& endpoint,
                                UUID const& destination) {
    m_activeChecks.fetch_add(1);
    // Ends the check on every way out, after the catch blocks below have finished since it is
    // declared before the try. It lowers the count first and then frees the endpoint, without ever
    // holding both mutexes; wait() looks at the two in the same order.
    struct End {
        ReplicationProvider& self;
        UUID const& endpoint;
        UUID const& destination;
        ~End() {
            {
                std::lock_guard lock(self.m_checkMutex);
                self.m_activeChecks.fetch_sub(1);
                self.m_checkEnded.notify_one();
            }
            self.removeThreadPool(destination, endpoint);
        }
    } end{*this, endpoint, destination};

    try {
        // Secrets of the request (passwords, the cloud's API token) never enter the document.
        updateMonitor([&](nlohmann::json& section) {
            section[to_string(destination)]["request"] = zorv::monitor::requestJson(request);
        });
        zorv::Interruptible::Scope scope(m_interruptible);
        zorv::Interruptible::checkpoint();
        auto made = makeJobs(request);
        if (!made) throw made.error();
        for (auto const& job : *made) {
            // A refused job ends the loop, and the jobs after it are not queued either.
            if (!m_jobQueue.add(job)) break;
            zorv::log::impl(6, false, "ReplicationJob queued", "queue_size", static_cast<std::int64_t>(m_jobQueue.size()),
                            "job_id", job->id(), "endpoint_id", job->endpointID(), "recovery_point_id",
                            job->recoveryPointID(), "source", job->sourceID(), "destination", job->destinationID());
        }
    } catch (zorv::Interruptible::Exception const&) {
        // The provider is stopping.
    } catch (...) {
        zorv::Details details;
        details["source"] = to_string(uuidOf(request.source().node_id(), request.source().has_node_id()));
        details["target"] = to_string(destination);
        pb::Alert alert;
        alert.set_alert_type(pb::Alert::REPLICATION);
        Error error = zorv::lippincott("Erroring starting Replication jobs", details);
        // An error of this system comes through unchanged: the nodes are added here.
        error.details() += details;
        *alert.mutable_error() = pb::Error(error);
        auto event = zorv::JobEvents::make(300, pb::Event::CREATED, 4, "");
        event.mutable_detail()->PackFrom(alert);
        zorv::JobEvents::enqueue(event);
    }
}

// Narrows the source's points in stages: the request type picks candidates, then those already on
// the destination or older than its newest point drop out. An empty result is a success with
// nothing to copy; failures come back as exceptions, which check() and run() both catch.
zorv::ex::expected<std::vector<std::shared_ptr<ReplicationJob>>> ReplicationProvider::makeJobs(
    pb::replication::StartRequest const& request) {
    using Points = std::vector<pb::repository::RecoveryPoint>;
    std::vector<std::shared_ptr<ReplicationJob>> made;
    UUID const endpoint = uuidOf(request.endpoint_id(), request.has_endpoint_id());
    UUID const source = uuidOf(request.source().node_id(), request.source().has_node_id());
    UUID const destination = uuidOf(request.destination().node_id(), request.destination().has_node_id());

    if (currentlyReplicating(m_jobQueue.all(), endpoint, source, destination)) {
        zorv::log::impl(7, false, "Skipping already replicating endpoint", "endpoint_id", endpoint, "source", source,
                        "destination", destination);
        return made;
    }
    pb::replication::Config config;
    {
        // The configuration is copied so that the mutex is not held during the slow repository
        // queries below.
        std::lock_guard lock(mutex);
        config = this->config;
    }

    zorv::log::impl(7, false, "Replication: Querying source repository", "node_id", source, "endpoint_id", endpoint);
    StorageCombo sourceCombo(request.source());
    auto listed = sourceCombo.getRecoveryPoints(endpoint, idAndTime(), RepositoryClient::PointListSort::CreateDescending);
    if (!listed) throw listed.error();
    Points points = std::move(*listed);
    if (points.empty()) {
        zorv::log::impl(7, false, "No recovery points found for endpoint", "endpoint_id", endpoint);
        return made;
    }

    zorv::Interruptible::checkpoint();
    Points candidates;
    switch (request.type()) {
    case pb::replication::StartRequest::LATEST:
        // The list was requested newest first, so the front is the latest point.
        candidates.push_back(points.front());
        break;
    case pb::replication::StartRequest::RETENTION_POLICY: {
        auto const now = boost::posix_time::second_clock::local_time();
        if (now.is_not_a_date_time())
            throw Error(pb::make_error_code(pb::errc::UNKNOWN), "could not convert calendar time to local time");
        auto const marked = zorv::retention::filterPointsViaRetentionPolicy(points, request.retention_policy(), now);
        for (auto const& [time, state] : marked) {
            // A non-zero mark takes the point out of the selection; only points marked 0 are
            // copied.
            if (state.mark != 0) {
                zorv::log::impl(7, false, "Skipping replication due to retention policy", "id", UUID(state.point.id()));
                continue;
            }
            candidates.push_back(state.point);
        }
        if (candidates.empty()) {
            zorv::log::impl(7, false, "No recovery points to replicate for", "endpoint_id", endpoint);
            return made;
        }
        // A comparison result of 0 is used as "earlier than", which puts the oldest point first.
        // The seed check relies on this when it takes the last candidate as the newest.
        std::stable_sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
            return zorv::compareGRPCTimestamps(a.create_time(), b.create_time()) == 0;
        });
        break;
    }
    case pb::replication::StartRequest::SYNC:
        // Reversed to run from oldest to newest, so that copying goes forward in time.
        candidates.assign(points.rbegin(), points.rend());
        break;
    default:
        throw Error(pb::make_error_code(pb::errc::BAD_PARAMETER), "", pb::Error::SEV_ERROR);
    }

    zorv::log::impl(7, false, "Replication: Querying destination repository", "node_id", destination, "endpoint_id",
                    endpoint);
    auto onDestination = StorageCombo::getRecoveryPointsWithRetry(
        request.destination(), endpoint, idAndTime(), [this] { return stopped.load(); },
        RepositoryClient::PointListSort::None);
    if (!onDestination) throw onDestination.error();
    Points const& existing = *onDestination;

    // Starts at the epoch. With an empty destination it stays there, and no point created after
    // 1970 is dropped as too old.
    google::protobuf::Timestamp latest;
    if (!existing.empty()) {
        std::string ids;
        for (auto const& p : existing) {
            if (!ids.empty()) ids += ",";
            ids += to_string(UUID(p.id()));
            if (zorv::compareGRPCTimestamps(p.create_time(), latest) == 2) latest = p.create_time();
        }
        zorv::log::impl(8, false, "Discovered existing recovery points", "recovery_point_ids", ids);
    }

    zorv::Interruptible::checkpoint();
    if (request.check_seed()) {
        StorageCombo destinationCombo(request.destination());
        if (auto cloud = zorv::seed::cloudClientFor(destinationCombo, request.destination())) {
            // With nothing on the destination yet, the first copy is expected on a seed drive, so
            // no jobs are made and a warning ends the check. Once any point has arrived, the
            // transit is reported complete and the selection goes on.
            if (existing.empty()) {
                auto newest = sourceCombo.QueryRecoveryPoint(UUID(candidates.back().id()));
                if (!newest) throw newest.error();
                auto const url = cloud->createMachine(endpoint, zorv::machineName(newest->point()));
                bool const seeded = cloud->isDriveSeeded(url);
                zorv::seed::postSeedDriveTransitState(
                    endpoint, UUID::null,
                    seeded ? pb::SeedDriveTransitState::ON_DRIVE : pb::SeedDriveTransitState::WAITING_FOR_DRIVE);
                throw Error(pb::make_error_code(pb::errc::SEED_DRIVE_IN_TRANSIT), "Seed Drive in transit.",
                            pb::Error::SEV_WARNING);
            }
            zorv::seed::postSeedDriveTransitState(endpoint, UUID::null, pb::SeedDriveTransitState::COMPLETE);
        }
    }

    for (auto const& candidate : candidates) {
        zorv::Interruptible::checkpoint();
        UUID const id(candidate.id());
        bool const there = std::any_of(existing.begin(), existing.end(),
                                       [&](auto const& p) { return UUID(p.id()) == id; });
        if (there) {
            zorv::log::impl(8, false, "Recovery point already replicated; Skipping", "recovery_point_id", id);
            continue;
        }
        // Points older than the destination's newest are not filled in afterwards. If the
        // destination holds points from days 1 and 3, a candidate from day 2 is skipped and one
        // from day 4 is copied.
        if (zorv::compareGRPCTimestamps(candidate.create_time(), latest) == 0) {
            zorv::log::impl(8, false, "No need to replicate recovery point; Skipping", "recovery_point_id", id);
            continue;
        }
        auto full = sourceCombo.QueryRecoveryPoint(id);
        if (!full) {
            // The point may have been deleted since it was listed; the others can still be copied.
            if (hasCode(full.error(), pb::errc::RECOVERY_POINT_NOT_FOUND)) continue;
            throw full.error();
        }
        made.push_back(std::make_shared<ReplicationJob>(
            request, full->point(), config.has_update_config() ? config.update_config() : pb::job::UpdateConfig()));
    }
    return made;
}

zorv::ex::expected<void> ReplicationProvider::run(pb::replication::StartRequest const& request, Writer writer) {
    auto streamed = std::make_shared<StreamedRun>();
    {
        // The flag is tested and the run registered under one mutex, so a run is either refused or
        // visible to cancelStreamedRuns() once the shutdown has set the flag.
        std::lock_guard lock(m_streamedMutex);
        if (stopped.load()) return Error(pb::make_error_code(pb::errc::SERVICE_SHUTTING_DOWN), "");
        m_streamedRuns.push_back(streamed);
    }
    // Leaves the list only after the jobs (and with them their source point locks) are gone:
    // the shutdown waits for this before the server stops.
    struct Leave {
        ReplicationProvider& self;
        std::shared_ptr<StreamedRun> const& streamed;
        ~Leave() {
            std::lock_guard lock(self.m_streamedMutex);
            self.m_streamedRuns.remove(streamed);
            self.m_streamedEnded.notify_all();
        }
    } leave{*this, streamed};
    try {
        zorv::Interruptible::Scope scope(streamed->interruptible);
        auto made = makeJobs(request);
        if (!made) return made.error();
        // A reference, so that the reset at the end of the loop releases the vector's own pointer
        // and not a copy.
        for (auto& job : *made) {
            job->setUpdateCallback(writer);
            bool stopping = false;
            {
                // Publishing the job and reading the flag together closes a gap: if the shutdown
                // looked before the job was set, stopped is already true here and the job is
                // cancelled below.
                std::lock_guard lock(m_streamedMutex);
                streamed->job = job;
                stopping = stopped.load();
            }
            // A job the shutdown can no longer reach is cancelled here; it ends at once.
            if (stopping) job->cancel();
            job->executeInCurrentThread();
            {
                std::lock_guard lock(m_streamedMutex);
                // Dropped before the local pointer, so that this list does not keep the job and
                // its lock alive.
                streamed->job.reset();
            }
            // Unlocks its source point now, while the source is surely still served.
            job.reset();
        }
        return {};
    } catch (zorv::Interruptible::Exception const&) {
        // The check was interrupted by the shutdown.
        return Error(pb::make_error_code(pb::errc::SERVICE_SHUTTING_DOWN), "");
    } catch (...) {
        return zorv::lippincott(std::string(), zorv::Details());
    }
}

void ReplicationProvider::cancelStreamedRuns() {
    std::vector<std::shared_ptr<StreamedRun>> runs;
    {
        std::lock_guard lock(m_streamedMutex);
        // Copying the shared pointers keeps each run valid even if it leaves the list while the
        // loop below is working.
        runs.assign(m_streamedRuns.begin(), m_streamedRuns.end());
    }
    // Outside the mutex: a cancel publishes the job, which writes to its stream.
    for (auto const& run : runs) {
        // Interrupting comes before looking for a job: a run still in its check stops there, and
        // one that is already executing has its job cancelled.
        run->interruptible->interrupt();
        std::shared_ptr<ReplicationJob> job;
        {
            std::lock_guard lock(m_streamedMutex);
            job = run->job;
        }
        if (job) job->cancel();
    }
}

std::size_t ReplicationProvider::streamedRunCount() const {
    std::lock_guard lock(m_streamedMutex);
    return m_streamedRuns.size();
}

void ReplicationProvider::stopQueue() {
    // The queue stops first, so a check that is still running cannot start new work. Stopping a
    // pool drops checks that have not begun, and the interrupt reaches those that have.
    m_jobQueue.stop();
    {
        std::lock_guard lock(m_poolsMutex);
        for (auto& info : m_poolInfos) {
            zorv::log::impl(7, false, "Stopping replication start pool", "node_id", info.destinationId);
            info.threadPool->stop();
        }
    }
    m_interruptible->interrupt();
    cancelStreamedRuns();
}

bool ReplicationProvider::wait(Deadline const& deadline) {
    // One point in time serves all four waits, so a slow stage leaves less for the later ones and
    // the total stays within the deadline. The first stage to run out of time returns false.
    auto const until = std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline);
    if (!m_jobQueue.wait(until)) return false;
    {
        std::unique_lock lock(m_checkMutex);
        if (!m_checkEnded.wait_until(lock, until, [this] { return m_activeChecks.load() == 0; })) return false;
    }
    {
        // A check lowers its count before it frees its endpoint, so a count of zero alone does not
        // show that it has left its pool.
        std::unique_lock lock(m_poolsMutex);
        if (!m_endpointRemoved.wait_until(lock, until, [this] {
                return std::all_of(m_poolInfos.begin(), m_poolInfos.end(),
                                   [](PoolInfo const& p) { return p.endpointIds.empty(); });
            }))
            return false;
    }
    std::unique_lock lock(m_streamedMutex);
    return m_streamedEnded.wait_until(lock, until, [this] { return m_streamedRuns.empty(); });
}

void ReplicationProvider::removeFromQueue(UUID const& id) { m_jobQueue.remove(id); }

std::vector<ReplicationProvider::JobPtr> ReplicationProvider::jobs() const { return m_jobQueue.all(); }
