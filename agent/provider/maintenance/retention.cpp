#include "provider/maintenance/retention.h"

#include <iterator>
#include <string>
#include <utility>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <google/protobuf/field_mask.pb.h>

#include "client/refresh/refreshclient.h"
#include "client/storage/storagecombo.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/timestamp.h"
#include "provider/jobs/phaselist.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace zorv::retention {

namespace {

using Points = std::map<pt::ptime, PointState>;

pt::ptime const kEpoch(gr::date(1970, 1, 1));

// Keeps the latest point of [from, to); true when the period held any point.
bool keepLatest(Points& points, pt::ptime const& from, pt::ptime const& to) {
    auto lo = points.lower_bound(from);
    auto hi = points.lower_bound(to);
    if (lo == hi) return false;
    std::prev(hi)->second.mark = 0;
    return true;
}

bool hasCode(Error const& e, proto::errc code) {
    auto const wanted = proto::make_error_code(code);
    return e.code() == wanted || e.systemCode() == wanted;
}

} // namespace

std::map<pt::ptime, PointState> filterPointsViaRetentionPolicy(
    std::vector<proto::repository::RecoveryPoint> const& input,
    proto::retention::RetentionPolicy const& policy, pt::ptime const& now) {
    Points points;
    for (auto const& p : input) {
        auto const key = kEpoch + pt::seconds(static_cast<long>(p.create_time().seconds()));
        auto& entry = points[key];
        entry.point = p;
        entry.mark = 1;
    }
    if (points.empty()) return points;

    points.begin()->second.mark = 0;
    points.rbegin()->second.mark = 0;

    auto const cutoff = now - pt::seconds(policy.full_retention_interval());
    for (auto it = points.lower_bound(cutoff); it != points.end(); ++it) it->second.mark = 0;

    gr::date const first = points.begin()->first.date();
    gr::date const today = now.date();

    if (auto const wanted = policy.retained_daily_count(); wanted != 0) {
        int found = 0;
        for (gr::date d = today - gr::days(1); d >= first; d -= gr::days(1)) {
            if (!keepLatest(points, pt::ptime(d), pt::ptime(d + gr::days(1)))) continue;
            if (++found == wanted) break;
        }
    }
    if (auto const wanted = policy.retained_weekly_count(); wanted != 0) {
        int found = 0;
        for (long k = 1;; ++k) {
            gr::date const last = today - gr::days(7 * k);
            gr::date const sunday = last - gr::days(last.day_of_week().as_number());
            gr::date const end = sunday + gr::days(7);
            if (end <= first) break;
            if (!keepLatest(points, pt::ptime(sunday), pt::ptime(end))) continue;
            if (++found == wanted) break;
        }
    }
    if (auto const wanted = policy.retained_monthly_count(); wanted != 0) {
        int found = 0;
        gr::date end(today.year(), today.month(), 1);
        for (;;) {
            gr::date const start = end - gr::months(1);
            if (end <= first) break;
            bool const held = keepLatest(points, pt::ptime(start), pt::ptime(end));
            end = start;
            if (held && ++found == wanted) break;
        }
    }
    return points;
}

std::vector<proto::repository::RecoveryPoint> getRecoveryPoints(StorageCombo& combo, UUID const& endpoint) {
    google::protobuf::FieldMask mask;
    mask.add_paths("id");
    mask.add_paths("create_time");
    auto points = combo.getRecoveryPoints(endpoint, mask, RepositoryClient::PointListSort::CreateDescending);
    if (!points.has_value()) throw points.error();
    return std::move(points).value();
}

void postMachineRecoveryPointsRefresh(proto::storage::StorageNode const& node, UUID const& machine) {
    if (!RefreshClient::directorConfigured()) {
        log::impl(7, false, "No director address: recovery points of the machine not posted", "machine_id",
                  to_string(machine));
        return;
    }
    StorageCombo combo(node);
    auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
    if (!points.has_value()) throw points.error();
    auto const nodeId = combo.nodeID();
    auto const count = static_cast<std::int64_t>(points.value().size());
    Error failure;
    try {
        RefreshClient client;
        auto sent = client.SetStorageNodeRecoveryPoints(nodeId, points.value(), RefreshClient::Action::RefreshMachine);
        if (!sent.has_value()) failure = sent.error();
    } catch (Error const& e) {
        failure = e;
    } catch (std::exception const& e) {
        failure = Error(proto::make_error_code(proto::errc::UNKNOWN), e.what());
    }
    if (failure)
        log::impl(4, false, "Failed to send refresh of recovery point(s) for machine", "storage_node_id",
                  to_string(nodeId), "machine_id", to_string(machine), "recovery_point_count", count, "error",
                  failure.what());
}

} // namespace zorv::retention

using namespace zorv;

namespace {

template <typename Request>
void fillRetentionDetail(proto::job::Job& message, Request const& request, PhaseList const& phases) {
    auto* detail = message.mutable_retention();
    *detail->mutable_endpoint_id() = request.endpoint_id();
    *detail->mutable_node_id() = request.storage_node().node_id();
    phases.updateDetailLocked(*detail);
}

Error withJob(Error error, UUID const& job) {
    error.details().jobId(job);
    return error;
}

} // namespace

// ---- RetentionJob

RetentionJob::RetentionJob(proto::retention::StartRequest const& request,
                           proto::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), m_request(request) {}

RetentionJob::~RetentionJob() = default;

void RetentionJob::addDetailLocked(proto::job::Job& message) const {
    fillRetentionDetail(message, m_request, *phaseList);
}

ex::expected<void> RetentionJob::run() {
    Interruptible::checkpoint();
    phases().newPhase(Phases::QueryRepository{});
    StorageCombo combo(m_request.storage_node());
    UUID const endpoint(m_request.endpoint_id());
    auto const points = retention::getRecoveryPoints(combo, endpoint);
    if (points.empty()) {
        log::impl(6, false, "No recovery points found when doing retention.", "job_id", to_string(id()));
        return {};
    }

    auto const now = pt::ptime(gr::date(1970, 1, 1)) + pt::seconds(static_cast<long>(m_request.now().seconds()));
    auto const filtered = retention::filterPointsViaRetentionPolicy(points, m_request.policy(), now);
    std::vector<UUID> marked;
    for (auto const& [time, state] : filtered)
        if (state.mark == 1) marked.emplace_back(state.point.id());

    phases().newDeleteRecoveryPointsPhase(static_cast<std::int64_t>(marked.size()));
    if (!marked.empty()) {
        std::string ids;
        for (auto const& point : marked) ids += to_string(point) + ",";
        log::impl(6, false, "RetentionJob removing recovery points", "job_id", to_string(id()), "pointIds", ids);
    }

    // Every marked point is tried. A point that stays is a warning with its error; a failure
    // other than a lock or an already missing point fails the job once the rest were tried.
    Error firstFailure;
    std::string left;
    for (auto const& point : marked) {
        auto deleted = combo.DeleteRecoveryPoint(point);
        if (deleted.has_value()) {
            std::lock_guard lock(mutex);
            auto& current = phaseList->phasesLocked().back();
            if (auto* phase = std::get_if<Phases::DeleteRecoveryPoints>(&current)) ++phase->pointsDeleted;
            phaseList->phaseUpdateLocked();
            continue;
        }
        Error error = deleted.error();
        error.details().recoveryPointId(point);
        addAsWarning(error);
        if (retention::hasCode(error, proto::errc::RECOVERY_POINT_HAS_LOCKS) ||
            retention::hasCode(error, proto::errc::RECOVERY_POINT_NOT_FOUND))
            continue;
        if (!firstFailure) firstFailure = error;
        left += (left.empty() ? "" : ",") + to_string(point);
    }
    if (firstFailure) {
        firstFailure.setSeverity(proto::Error::SEV_ERROR);
        firstFailure.details()["recovery_point_ids"] = left;
        return withJob(firstFailure, id());
    }
    return {};
}

// ---- ZORVCloudRetentionJob

ZORVCloudRetentionJob::ZORVCloudRetentionJob(proto::retention::StartRequest const& request,
                                             proto::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), m_request(request) {}

ZORVCloudRetentionJob::~ZORVCloudRetentionJob() = default;

void ZORVCloudRetentionJob::addDetailLocked(proto::job::Job& message) const {
    fillRetentionDetail(message, m_request, *phaseList);
}

ex::expected<void> ZORVCloudRetentionJob::run() {
    Interruptible::checkpoint();
    phases().newPhase(Phases::QueryRepository{});
    retention::postMachineRecoveryPointsRefresh(m_request.storage_node(), UUID(m_request.endpoint_id()));
    return {};
}

// ---- RetentionProvider

RetentionProvider::RetentionProvider(int concurrency) : SimpleJobProvider("RetJob", concurrency, JobQueueNoFlags) {}

ex::expected<RetentionProvider::JobPtr> RetentionProvider::start(proto::retention::StartRequest const& request) {
    bool const cloud = request.storage_node().has_zorv_cloud();
    // A missing policy must never read as "keep only the first and the last point".
    if (!cloud && !request.has_policy())
        return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "policy is required",
                     proto::Error::SEV_ERROR);

    std::lock_guard startLock(m_startMutex);
    UUID const endpoint(request.endpoint_id());
    UUID const node(request.storage_node().node_id());
    for (auto const& job : jobs()) {
        // A job that has ended stays listed until its queue lets go of it; it runs no more.
        auto const state = job->state();
        if (state == Job::SUCCEEDED || state == Job::CANCELED || state == Job::FAILED) continue;
        auto const message = job->toMessage();
        if (UUID(message.retention().endpoint_id()) == endpoint && UUID(message.retention().node_id()) == node) {
            Error error(proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING),
                        "Retention already running for endpoint.", proto::Error::SEV_WARNING);
            error.details().jobId(job->id()).endpointId(endpoint).nodeId(node);
            return error;
        }
    }

    auto copy = request;
    if (!copy.has_now()) *copy.mutable_now() = grpcNow();
    auto const update = updateConfigForNewJob();
    JobPtr job;
    if (cloud) job = std::make_shared<ZORVCloudRetentionJob>(copy, update);
    else job = std::make_shared<RetentionJob>(copy, update);
    log::impl(6, false, cloud ? "CloudRetentionJob queued" : "RetentionJob queued", "queue_size",
              static_cast<std::int64_t>(queue.size()), "job_id", to_string(job->id()));
    return enqueue(job);
}
