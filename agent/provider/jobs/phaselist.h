#pragma once

// The phases a job has gone through, the counters of its current phase, and the throttle
// that turns counter changes into progress events. Everything here is guarded by the owning
// job's mutex; the list has no lock of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "common.pb.h"
#include "job.pb.h"
#include "os/throughput.h"

namespace zorv {

class Job;

struct Phases {
    struct Startup {};
    struct Pending {};
    struct Cleanup {};
    struct QueryRepository {};
    struct DeleteRecoveryPoints {
        std::int64_t pointsDeleted = 0;
        std::int64_t totalPoints = 0;
    };
    struct CreateSnapshot {};
    struct ScanExtents {
        std::int64_t currentOffset = 0;
        std::int64_t totalBytesFound = 0;
    };
    struct CreateVM {};
    struct Copy {
        Throughput throughput;
        std::int64_t bytesProcessed = 0;
        std::int64_t totalBytes = 0;
        std::optional<std::chrono::steady_clock::time_point> startTime;
    };
    struct CreateRecoveryPoint {};
    struct BootRepair {};
    struct CleanupVDDK {};
    struct ConsolidateVM {};
};

class PhaseList {
public:
    using Phase = std::variant<Phases::Startup, Phases::Pending, Phases::Cleanup,
                               Phases::QueryRepository, Phases::DeleteRecoveryPoints,
                               Phases::CreateSnapshot, Phases::ScanExtents, Phases::CreateVM,
                               Phases::Copy, Phases::CreateRecoveryPoint, Phases::BootRepair,
                               Phases::CleanupVDDK, Phases::ConsolidateVM>;
    using MakeJobEvent = std::function<proto::Event()>;
    // Called with the job's message at every progress event, with the job's mutex held.
    using JobUpdateHook = std::function<void(proto::job::Job const&)>;

    PhaseList(proto::job::UpdateConfig const& config, MakeJobEvent makeJobEvent, Job& job);

    template <typename P>
    void newPhase(P const& phase) {
        appendAndAnnounce(Phase(phase));
    }
    void newCopyPhase(std::int64_t totalBytes);
    void newDeleteRecoveryPointsPhase(std::int64_t totalPoints);
    void addBytesProcessed(std::int64_t bytes);
    bool setBytesProcessed(std::int64_t bytes);
    void phaseUpdate();

    void phaseUpdateLocked();
    void postUpdateLocked();
    std::optional<double> resetLastUpdateLocked();
    std::optional<double> phasePercentageLocked() const;
    void updateThroughputLocked(Phases::Copy& phase);

    template <typename Detail>
    void updateDetailLocked(Detail& detail) const {
        detail.clear_phases();
        for (auto const& phase : phases) fillEntry(*detail.add_phases(), phase);
    }

    std::vector<Phase>& phasesLocked() noexcept { return phases; }
    std::vector<Phase> const& phasesLocked() const noexcept { return phases; }
    void removePendingLocked();
    void setJobUpdateHookLocked(JobUpdateHook hook) { jobUpdateHook = std::move(hook); }

private:
    void appendAndAnnounce(Phase phase);
    void phaseUpdateLocked(std::chrono::steady_clock::time_point now);

    template <typename Entry>
    static void fillEntry(Entry& entry, Phase const& phase) {
        std::visit(
            [&](auto const& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, Phases::Startup>) {
                    if constexpr (requires { entry.mutable_startup(); }) entry.mutable_startup();
                } else if constexpr (std::is_same_v<P, Phases::Pending>) {
                    if constexpr (requires { entry.mutable_pending(); }) entry.mutable_pending();
                } else if constexpr (std::is_same_v<P, Phases::Cleanup>) {
                    if constexpr (requires { entry.mutable_cleanup(); }) entry.mutable_cleanup();
                } else if constexpr (std::is_same_v<P, Phases::QueryRepository>) {
                    if constexpr (requires { entry.mutable_query_repository(); })
                        entry.mutable_query_repository();
                } else if constexpr (std::is_same_v<P, Phases::DeleteRecoveryPoints>) {
                    if constexpr (requires { entry.mutable_delete_recovery_points(); }) {
                        auto* m = entry.mutable_delete_recovery_points();
                        m->set_points_deleted(p.pointsDeleted);
                        m->set_total_points(p.totalPoints);
                    }
                } else if constexpr (std::is_same_v<P, Phases::CreateSnapshot>) {
                    if constexpr (requires { entry.mutable_create_snapshot(); })
                        entry.mutable_create_snapshot();
                } else if constexpr (std::is_same_v<P, Phases::ScanExtents>) {
                    if constexpr (requires { entry.mutable_scan_extents(); }) {
                        auto* m = entry.mutable_scan_extents();
                        m->set_current_offset(p.currentOffset);
                        m->set_total_bytes_found(p.totalBytesFound);
                    }
                } else if constexpr (std::is_same_v<P, Phases::CreateVM>) {
                    if constexpr (requires { entry.mutable_create_vm(); }) entry.mutable_create_vm();
                } else if constexpr (std::is_same_v<P, Phases::Copy>) {
                    if constexpr (requires { entry.mutable_copy(); }) {
                        auto* m = entry.mutable_copy();
                        m->set_throughput(p.throughput.rate());
                        m->set_bytes_processed(p.bytesProcessed);
                        m->set_total_bytes(p.totalBytes);
                    }
                } else if constexpr (std::is_same_v<P, Phases::CreateRecoveryPoint>) {
                    if constexpr (requires { entry.mutable_create_recovery_point(); })
                        entry.mutable_create_recovery_point();
                } else if constexpr (std::is_same_v<P, Phases::BootRepair>) {
                    if constexpr (requires { entry.mutable_boot_repair(); })
                        entry.mutable_boot_repair();
                } else if constexpr (std::is_same_v<P, Phases::CleanupVDDK>) {
                    if constexpr (requires { entry.mutable_cleanup_vddk(); })
                        entry.mutable_cleanup_vddk();
                } else if constexpr (std::is_same_v<P, Phases::ConsolidateVM>) {
                    if constexpr (requires { entry.mutable_consolidate_vm(); })
                        entry.mutable_consolidate_vm();
                }
            },
            phase);
    }

    Job* job;
    std::vector<Phase> phases;
    proto::job::UpdateConfig updateConfig;
    MakeJobEvent makeJobEvent;
    std::optional<std::chrono::steady_clock::time_point> lastUpdate;
    std::optional<double> lastPercentage;
    // The shortest wait after an update before the throttle can post again (max: it never
    // posts); until it has passed a counter change needs no further look.
    std::chrono::steady_clock::duration quietFor;
    JobUpdateHook jobUpdateHook;
};

} // namespace zorv
