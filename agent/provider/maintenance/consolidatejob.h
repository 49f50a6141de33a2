#pragma once

// Consolidates the image chain of one recovery set in one repository: walks the chain of every
// point, hands the images no point refers to any more to a consolidation manager of its own,
// and reports progress; a dry run only measures what merging would save.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "job.pb.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"

namespace zorv::storage {
class Backend;
class Image;
class ConsolidationManager;
}  // namespace zorv::storage

class ConsolidateJob : public zorv::Job {
public:
    enum class Type : std::int32_t { DryRun = 0, Consolidate = 1 };

    struct Stats {
        std::int64_t deltaBytes = 0;
        std::int64_t extentBytes = 0;
        std::int64_t storedBytes = 0;
        std::int64_t consolidatedBytes = 0;
    };

    using ProgressHandler = std::function<bool(zorv::proto::job::Job&)>;

    ConsolidateJob(std::shared_ptr<zorv::storage::Backend> backend, zorv::UUID const& setId, Type type,
                   zorv::proto::job::UpdateConfig const& updateConfig);
    ~ConsolidateJob() override;

    // Every later update of the job goes to the handler; set it before the job runs.
    void setJobProgressHandler(ProgressHandler handler);

    zorv::ex::expected<void> run() override;
    void postEvent() override;
    void addDetailLocked(zorv::proto::job::Job& message) const override;

    // The progress sink of the consolidation steps: done restarts lower at each new step.
    void progressHandler(std::int64_t done, std::int64_t total);

    std::shared_ptr<zorv::storage::Backend> const& backend() const noexcept { return m_backend; }
    zorv::UUID const& setId() const noexcept { return m_setId; }
    Type type() const noexcept { return m_type; }
    // The four statistics, once the walk has set them.
    std::optional<Stats> stats() const;

private:
    struct Walk;

    void walkChain(Walk& walk, std::shared_ptr<zorv::storage::Image> image, std::string const& pointPrefix,
                   std::string const& imagePrefix);
    void consolidationStep(zorv::UUID const& child, zorv::UUID const& parent);

    std::shared_ptr<zorv::storage::Backend> m_backend;
    zorv::UUID const m_setId;
    Type const m_type;
    std::int64_t m_lastDone = 0;
    std::int64_t m_lastTotal = 0;
    Stats m_stats;
    bool m_statsValid = false;

    // Taken around every call of the handler, before the job mutex: the job's thread and the
    // consolidation worker both post, and the handler's stream takes one write at a time.
    std::mutex m_handlerMutex;
    ProgressHandler m_jobProgressHandler;
    // A failed write cancels the job once, however many posts see it fail.
    std::atomic<bool> m_cancelRequested{false};

    // Written by the consolidation worker, read by the job's thread after the manager's wait.
    std::mutex m_resultMutex;
    std::optional<zorv::Error> m_firstFailure;
    int m_stepsRun = 0;
};
