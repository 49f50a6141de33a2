#pragma once

// Queues runs of images that no recovery point needs any more, joins runs that touch, and
// hands each run that is old enough to a callback that folds it into the image below it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/uuid.h"

namespace zorv::storage {

class Image;

class ConsolidationManager {
public:
    // (child image id, parent image id)
    using Callback = std::function<void(UUID const&, UUID const&)>;

    struct ChainPolicy {
        static constexpr std::int64_t MinAge = 30;
    };

    struct ChainRange {
        enum class Action : std::int32_t {
            SegmentConsolidate = 0,
            BaseConsolidate = 1,
            NoChildrenDelete = 2,
            DetachedDelete = 3,
        };

        UUID parent;
        UUID image;
        UUID child;

        Action action() const;
        static std::string actionName(Action action);
    };

    struct Chain : ChainRange {
        Chain(UUID const& parent, UUID const& image, UUID const& child);

        void extendParent(UUID const& newParent, UUID const& image);
        void extendChild(UUID const& image, UUID const& newChild);
        void mergeChild(Chain const& other);
        // Ranks lower: fewer images, or as many and queued later.
        bool operator<(Chain const& other) const;

        std::chrono::steady_clock::time_point time;
        std::int32_t count = 1;
    };

    explicit ConsolidationManager(Callback callback);
    ~ConsolidationManager();
    ConsolidationManager(ConsolidationManager const&) = delete;
    ConsolidationManager& operator=(ConsolidationManager const&) = delete;

    // Run by the worker each time it has nothing to consolidate (at least every 30 s while it
    // runs): housekeeping of the backend that must not wait for the next write.
    void setIdleTask(std::function<void()> task);
    void start();
    void stop();
    void flush();
    void wait();
    void queue(std::shared_ptr<Image> const& image);
    void queue(UUID const& parent, UUID const& image, UUID const& child);
    std::int64_t policyAge() const;
    void setPolicyAge(std::int64_t seconds);
    bool meetsPolicyCriteria(Chain const& chain) const;
    std::optional<Chain> nextChain();

private:
    void queueLocked(UUID parent, UUID const& image, UUID child);
    std::optional<Chain> nextChainLocked();
    void garbageCollectChain(Chain const& chain);
    void run();

    std::vector<Chain> m_queue;  // a heap under Chain::operator<
    std::optional<Chain> m_active;
    std::future<void> m_worker;
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_stop{false};
    Callback m_callback;
    std::function<void()> m_idleTask;
    bool m_flush = false;
    std::atomic<std::int64_t> m_policyAge{14400};
};

namespace detail {
// Whether the knob `key` of GC_OPTS equals `enabledValue` (default `defaultValue`).
bool consolidationManagerConfigKnobEnabledFor(std::string const& key, std::string const& description,
                                              std::int64_t defaultValue, std::int64_t enabledValue = 1);
}  // namespace detail

}  // namespace zorv::storage
