#include "provider/jobs/phaselist.h"

#include "common/config/config.h"
#include "provider/jobs/job.h"

namespace zorv {

namespace {

template <typename P>
constexpr proto::errc phaseCode() {
    using namespace proto::errors;
    if constexpr (std::is_same_v<P, Phases::Startup>) return PHASE_STARTUP;
    else if constexpr (std::is_same_v<P, Phases::Pending>) return PHASE_PENDING;
    else if constexpr (std::is_same_v<P, Phases::Cleanup>) return PHASE_CLEANUP;
    else if constexpr (std::is_same_v<P, Phases::QueryRepository>) return PHASE_QUERY_REPOSITORY;
    else if constexpr (std::is_same_v<P, Phases::DeleteRecoveryPoints>) return PHASE_DELETE_RECOVERY_POINTS;
    else if constexpr (std::is_same_v<P, Phases::CreateSnapshot>) return PHASE_CREATE_SNAPSHOT;
    else if constexpr (std::is_same_v<P, Phases::ScanExtents>) return PHASE_SCAN_EXTENTS;
    else if constexpr (std::is_same_v<P, Phases::CreateVM>) return PHASE_CREATE_VM;
    else if constexpr (std::is_same_v<P, Phases::Copy>) return PHASE_COPY;
    else if constexpr (std::is_same_v<P, Phases::CreateRecoveryPoint>) return PHASE_CREATE_RECOVERY_POINT;
    else if constexpr (std::is_same_v<P, Phases::BootRepair>) return PHASE_BOOT_REPAIR;
    else if constexpr (std::is_same_v<P, Phases::CleanupVDDK>) return PHASE_CLEANUP_VDDK;
    else return PHASE_CONSOLIDATE_VM;
}

struct PercentageVisitor {
    std::optional<double> operator()(Phases::Copy const& p) const {
        if (p.totalBytes == 0) return std::nullopt;
        return static_cast<double>(p.bytesProcessed) / static_cast<double>(p.totalBytes);
    }
    std::optional<double> operator()(Phases::DeleteRecoveryPoints const& p) const {
        if (p.totalPoints == 0) return std::nullopt;
        return static_cast<double>(p.pointsDeleted) / static_cast<double>(p.totalPoints);
    }
    template <typename P>
    std::optional<double> operator()(P const&) const {
        return std::nullopt;
    }
};

// The throttle waits `time` without a step and the step interval once the percentage has moved
// far enough; an interval of 0 or less never posts.
std::int64_t stepIntervalMs(proto::job::UpdateConfig const& c) {
    return c.time() == -1 ? c.min_time() : std::min<std::int64_t>(c.time(), c.min_time());
}

std::chrono::steady_clock::duration shortestInterval(proto::job::UpdateConfig const& c) {
    std::optional<std::int64_t> shortest;
    for (std::int64_t interval : {std::int64_t{c.time()}, stepIntervalMs(c)})
        if (interval > 0 && (!shortest || interval < *shortest)) shortest = interval;
    if (!shortest) return std::chrono::steady_clock::duration::max();
    return std::chrono::milliseconds(*shortest);
}

} // namespace

PhaseList::PhaseList(proto::job::UpdateConfig const& config, MakeJobEvent make, Job& owner)
    : job(&owner), updateConfig(config), makeJobEvent(std::move(make)), quietFor(shortestInterval(config)) {
    phases.emplace_back(Phases::Pending{});
    Error pending(proto::make_error_code(proto::errors::PHASE_PENDING), "");
    pending.details().jobId(job->id());
    pending.details().nodeId(StartupConfig::instance()->serviceNodeId);
    job->addAsInfo(pending);
}

void PhaseList::appendAndAnnounce(Phase phase) {
    {
        std::lock_guard lock(job->mutex);
        auto const code = std::visit([](auto const& p) { return phaseCode<std::decay_t<decltype(p)>>(); }, phase);
        phases.push_back(std::move(phase));
        job->addDiagnosticLocked(
            Error(proto::make_error_code(code), "", proto::Error::SEV_INFO, ZORV_HERE));
        resetLastUpdateLocked();
    }
    JobEvents::enqueue(makeJobEvent());
}

void PhaseList::newCopyPhase(std::int64_t totalBytes) {
    Phases::Copy copy;
    copy.totalBytes = totalBytes;
    copy.startTime = JobClock::now();
    {
        std::lock_guard lock(job->mutex);
        job->details["total_bytes"] = std::to_string(totalBytes);
    }
    appendAndAnnounce(std::move(copy));
}

void PhaseList::newDeleteRecoveryPointsPhase(std::int64_t totalPoints) {
    newPhase(Phases::DeleteRecoveryPoints{0, totalPoints});
}

void PhaseList::addBytesProcessed(std::int64_t bytes) {
    std::lock_guard lock(job->mutex);
    if (phases.empty()) throw std::bad_variant_access();
    auto& copy = std::get<Phases::Copy>(phases.back());
    copy.bytesProcessed += bytes;
    updateThroughputLocked(copy);
}

bool PhaseList::setBytesProcessed(std::int64_t bytes) {
    std::lock_guard lock(job->mutex);
    if (phases.empty()) throw std::bad_variant_access();
    auto& copy = std::get<Phases::Copy>(phases.back());
    bool const changed = copy.bytesProcessed != bytes;
    copy.bytesProcessed = bytes;
    updateThroughputLocked(copy);
    return changed;
}

void PhaseList::phaseUpdate() {
    std::lock_guard lock(job->mutex);
    phaseUpdateLocked();
}

void PhaseList::updateThroughputLocked(Phases::Copy& phase) {
    // One clock read serves the meter and the throttle: this runs once per block moved.
    auto const now = JobClock::now();
    if (phase.startTime) {
        // In milliseconds: in whole seconds a copy shorter than one (most incrementals) never
        // showed a rate, and a longer one none in its first second.
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *phase.startTime);
        phase.throughput.setMilliseconds(phase.bytesProcessed, elapsed.count());
    }
    phaseUpdateLocked(now);
}

std::optional<double> PhaseList::phasePercentageLocked() const {
    if (phases.empty()) return 0.0;
    return std::visit(PercentageVisitor{}, phases.back());
}

std::optional<double> PhaseList::resetLastUpdateLocked() {
    lastUpdate = JobClock::now();
    lastPercentage = phasePercentageLocked();
    return lastPercentage;
}

void PhaseList::phaseUpdateLocked() {
    phaseUpdateLocked(JobClock::now());
}

void PhaseList::phaseUpdateLocked(std::chrono::steady_clock::time_point now) {
    // Most calls come within the shortest interval of the last update, when neither interval
    // can have passed: the percentage is not worth computing then.
    if (!lastUpdate || now - *lastUpdate < quietFor) return;
    auto const current = phasePercentageLocked();
    bool const stepReached =
        current && lastPercentage && *current - *lastPercentage >= updateConfig.percentage();
    std::int64_t const interval = stepReached ? stepIntervalMs(updateConfig) : updateConfig.time();
    if (interval <= 0) return;
    if (now - *lastUpdate >= std::chrono::milliseconds(interval)) postUpdateLocked();
}

void PhaseList::postUpdateLocked() {
    if (phases.empty()) return;
    auto* copy = std::get_if<Phases::Copy>(&phases.back());
    if (!copy) {
        resetLastUpdateLocked();
        return;
    }
    proto::job::Progress progress;
    *progress.mutable_job_id() = job->id();
    progress.set_throughput(copy->throughput.rate());
    progress.set_bytes_processed(copy->bytesProcessed);
    progress.set_total_bytes(copy->totalBytes);
    resetLastUpdateLocked();
    auto event = JobEvents::make(JobEvents::NoTTL, proto::Event::INFO, 4, "");
    event.mutable_detail()->PackFrom(progress);
    JobEvents::enqueue(event);
    if (jobUpdateHook) jobUpdateHook(job->toMessageLocked());
}

void PhaseList::removePendingLocked() {
    std::erase_if(phases, [](Phase const& p) { return std::holds_alternative<Phases::Pending>(p); });
}

} // namespace zorv
