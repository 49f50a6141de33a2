/*
 * A run has two stages: the walk follows each disk image of each recovery point up its parents,
 * queueing unreferenced images and adding up sizes, and then, unless it is a dry run, the manager
 * is started and calls consolidationStep for a child and its parent. Progress from the steps
 * passes through progressHandler into the copy phase, and postEvent sends the job's state to the
 * handler. The job mutex guards the statistics, m_resultMutex the outcome of the steps. Failures
 * in the walk leave run as exceptions, while a failed step is remembered and returned at the end.
 */
#include "provider/maintenance/consolidatejob.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "provider/jobs/phaselist.h"
#include "storage/backend/backend.h"
#include "storage/backend/consolidationmanager.h"
#include "storage/engine/image.h"

using zorv::Error;
using zorv::UUID;
namespace ex = zorv::ex;
namespace storage = zorv::storage;

namespace {

// Turns an error result into a thrown Error, so that the walk can stop from inside its nested
// loops without passing the error up by hand.
template <typename T>
T need(ex::expected<T> result) {
    if (!result) throw Error(result.error());
    return std::move(*result);
}

}  // namespace

// What one run's walk gathers: the images handled so far (an image shared by several chains
// is handled once), the copy total and the four sums.
struct ConsolidateJob::Walk {
    storage::ConsolidationManager& manager;
    std::set<UUID> handled;
    std::int64_t copyTotal = 0;
    Stats sums;
};

ConsolidateJob::ConsolidateJob(std::shared_ptr<storage::Backend> backend, UUID const& setId, Type type,
                               zorv::proto::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), m_backend(std::move(backend)), m_setId(setId), m_type(type) {}

ConsolidateJob::~ConsolidateJob() = default;

void ConsolidateJob::setJobProgressHandler(ProgressHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    m_jobProgressHandler = std::move(handler);
}

// Empty until the walk has finished, so a caller never sees partial sums. After a run that is not
// a dry run only extentBytes is filled in.
std::optional<ConsolidateJob::Stats> ConsolidateJob::stats() const {
    std::lock_guard lock(mutex);
    if (!m_statsValid) return std::nullopt;
    return m_stats;
}

ex::expected<void> ConsolidateJob::run() {
    phases().newPhase(zorv::Phases::Startup{});
    {
        std::lock_guard lock(m_resultMutex);
        m_firstFailure.reset();
        m_stepsRun = 0;
    }
    // Lives only as long as this run. The walk queues into it in both modes, but a dry run never
    // starts it, so nothing is merged then.
    storage::ConsolidationManager manager(
        [this](UUID const& child, UUID const& parent) { consolidationStep(child, parent); });

    auto const points = need(m_backend->recoveryChain(m_setId));
    zorv::log::impl(6, false, fmt::format("set {}", zorv::to_string(m_setId)));

    Walk walk{manager, {}, 0, {}};
    std::size_t number = 0;
    for (auto const& pointId : points) {
        ++number;
        bool const lastPoint = number == points.size();
        zorv::log::impl(6, false, fmt::format("{}── point {}", lastPoint ? "└" : "├", zorv::to_string(pointId)));
        auto const point = need(m_backend->recoveryPoint(pointId));
        std::vector<UUID> const imageIds(point->images.begin(), point->images.end());
        std::string const pointPrefix = lastPoint ? " " : "│";
        for (std::size_t i = 0; i < imageIds.size(); ++i) {
            bool const lastImage = i + 1 == imageIds.size();
            // A null id stands for a disk without an image: nothing to load or walk.
            std::shared_ptr<storage::Image> image;
            if (imageIds[i] != UUID::null) image = need(m_backend->image(imageIds[i]));
            zorv::log::impl(6, false,
                            fmt::format("{}    {}── disk {}", pointPrefix, lastImage ? "└" : "├",
                                        zorv::to_string(image ? image->info().volumeId : UUID::null)));
            if (!image) continue;
            walkChain(walk, image, pointPrefix, lastImage ? " " : "│");
        }
    }

    {
        // Published in one go after the whole walk, since other threads may ask for the statistics
        // while the job runs.
        std::lock_guard lock(mutex);
        m_stats = walk.sums;
        m_statsValid = true;
    }

    if (m_type == Type::Consolidate) {
        // The phase needs its total up front, which is why the walk has to be complete before the
        // manager starts.
        phases().newCopyPhase(walk.copyTotal);
        interruptible->setProgressHandler(
            [this](std::int64_t done, std::int64_t total) { progressHandler(done, total); });
        manager.setPolicyAge(0);
        manager.start();
        manager.wait();
        // Stop the worker before anything else reads what it wrote.
        manager.stop();
        // A cancelled job leaves here, before its progress is set to the full total. The steps
        // themselves return quietly on a cancel, so they leave no failure behind to report it.
        zorv::Interruptible::checkpoint();
        // The steps report totals of their own, which need not add up to the walk's estimate; this
        // brings the finished phase to exactly its total.
        phases().setBytesProcessed(walk.copyTotal);

        int steps = 0;
        {
            std::lock_guard lock(m_resultMutex);
            steps = m_stepsRun;
        }
        // No steps can simply mean there was nothing to merge, so the warning is added only when
        // the setting is off as well.
        if (steps == 0 &&
            !storage::detail::consolidationManagerConfigKnobEnabledFor("auto_consolidation",
                                                                       "Automatic consolidation", 1)) {
            addWarning(zorv::proto::errors::PRE_CONDITION_FAILED, "Automatic consolidation disabled.");
        }
    }

    phases().newPhase(zorv::Phases::Cleanup{});
    std::lock_guard lock(m_resultMutex);
    if (m_firstFailure) return *m_firstFailure;
    return {};
}

// Goes from the image up to the root of its chain. An image already handled is logged again but
// not counted or queued twice, and the walk still continues to its parents. Square brackets in the
// log mark images that no recovery point refers to.
void ConsolidateJob::walkChain(Walk& walk, std::shared_ptr<storage::Image> image, std::string const& pointPrefix,
                               std::string const& imagePrefix) {
    while (image) {
        auto const info = image->info();
        UUID const parentId = image->parentId();
        bool const referenced = !image->recoveryPointRefs().empty();
        std::string label = zorv::to_string(info.id);
        if (!referenced) label = "[" + label + "]";
        zorv::log::impl(6, false,
                        fmt::format("{}    {}    {}── image {} @{}", pointPrefix, imagePrefix,
                                    parentId == UUID::null ? "└" : "├", label, info.generation));

        if (walk.handled.insert(info.id).second) {
            if (!referenced) {
                walk.manager.queue(image);
            } else {
                // The nearest ancestor some point still refers to: the view of this image is
                // rebuilt over it once the run between them is merged.
                UUID ancestor = parentId;
                // Ends with a null ancestor when nothing above is referenced. Example: in the
                // chain D, C, B, A with only D and A referenced, D starts at C, passes B and stops
                // at A.
                while (ancestor != UUID::null) {
                    auto const above = need(m_backend->image(ancestor));
                    if (!above->recoveryPointRefs().empty()) break;
                    ancestor = above->parentId();
                }
                // Differing ids mean at least one unreferenced image lies between, so the whole
                // size of this image is counted as copy work. In the chain above D adds its size;
                // A, whose parent and ancestor are both null, adds nothing.
                if (parentId != ancestor) walk.copyTotal += info.size;
                if (m_type == Type::DryRun) {
                    auto projection = need(m_backend->imageProjection(image, ancestor, 0,
                                                                      std::numeric_limits<std::int64_t>::max()));
                    auto const measured = need(m_backend->measureProjection(projection));
                    walk.sums.deltaBytes += measured.mergedBytes;
                    walk.sums.storedBytes += measured.chainStoredBytes;
                    // What merging would save: a chain that stores 700 bytes and would store 450
                    // once merged adds 250.
                    walk.sums.consolidatedBytes += measured.chainStoredBytes - measured.mergedStoredBytes;
                }
            }
            // Counted for referenced and unreferenced images alike, and in both modes.
            walk.sums.extentBytes += image->bytesWritten();
        }

        if (parentId == UUID::null) break;
        image = need(m_backend->image(parentId));
    }
}

// The manager's callback for one merge. A cancelled step returns without being counted or
// recorded; any other exception is converted to an Error, so it does not escape into the manager.
void ConsolidateJob::consolidationStep(UUID const& child, UUID const& parent) {
    // The worker thread takes the job's cancellation, so that the engine's checkpoints inside
    // the step see a cancel; the scope removes it again when the step ends.
    zorv::Interruptible::Scope scope(interruptible);
    if (zorv::Interruptible::interrupted()) return;

    // Whatever the previous step left of its total counts as done.
    if (m_lastTotal - m_lastDone > 0) phases().addBytesProcessed(m_lastTotal - m_lastDone);
    m_lastDone = 0;
    m_lastTotal = 0;

    std::optional<Error> failure;
    try {
        auto done = m_backend->consolidate(child, parent);
        if (!done) failure = done.error();
    } catch (zorv::Interruptible::Exception const&) {
        return;
    } catch (...) {
        failure = zorv::lippincott("Consolidation step failed", zorv::Details().imageId(child).parentId(parent));
    }

    bool later = false;
    {
        std::lock_guard lock(m_resultMutex);
        ++m_stepsRun;
        if (failure) {
            // The first failure is the job's outcome; a later success never hides it.
            later = m_firstFailure.has_value();
            if (!later) m_firstFailure = *failure;
        }
    }
    // Later failures are kept as diagnostics, added once m_resultMutex has been released.
    if (failure && later) addDiagnostic(*failure);
}

// Converts a step's running count into the increments the phase expects. A lower count means a new
// start: after 90 of 100, a report of 10 of 50 first adds the remaining 10, then the new 10.
void ConsolidateJob::progressHandler(std::int64_t done, std::int64_t total) {
    if (done < m_lastDone) {
        if (m_lastTotal - m_lastDone > 0) phases().addBytesProcessed(m_lastTotal - m_lastDone);
        m_lastDone = 0;
    }
    if (done - m_lastDone != 0) phases().addBytesProcessed(done - m_lastDone);
    m_lastDone = done;
    m_lastTotal = total;
    phaseUpdateNow();
}

void ConsolidateJob::postEvent() {
    bool delivered = true;
    {
        std::lock_guard handlerLock(m_handlerMutex);
        // Without a handler, as for a queued job, there is nobody to send to.
        if (!phaseList || !m_jobProgressHandler) return;
        zorv::proto::job::Job message;
        {
            // The job mutex covers only the building of the message and is released before the
            // handler runs, so a slow stream does not block readers of the job's state.
            std::lock_guard lock(mutex);
            message = toMessageLocked();
            phaseList->resetLastUpdateLocked();
        }
        delivered = m_jobProgressHandler(message);
    }
    if (delivered) return;
    // Reached with m_handlerMutex released: cancel publishes the job again, which comes back into
    // this method and would deadlock on a mutex still held.
    auto const now = state();
    if (now == CANCELING || now == CANCELED) return;
    if (m_cancelRequested.exchange(true)) return;
    cancel();
}

// The caller holds the job mutex, which guards the statistics read here, and phaseList must be
// set. The statistics are sent for a dry run only, once its walk is done.
void ConsolidateJob::addDetailLocked(zorv::proto::job::Job& message) const {
    auto* detail = message.mutable_consolidate();
    *detail->mutable_endpoint_id() = m_setId;
    phaseList->updateDetailLocked(*detail);
    if (m_statsValid && m_type == Type::DryRun) {
        auto* stats = detail->mutable_stats();
        stats->set_delta_bytes(m_stats.deltaBytes);
        stats->set_extent_bytes(m_stats.extentBytes);
        stats->set_compressed_extent_bytes(m_stats.storedBytes);
        stats->set_consolidated_bytes(m_stats.consolidatedBytes);
    }
}
