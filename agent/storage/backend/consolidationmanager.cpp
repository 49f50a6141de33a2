/*
 * Collects images that may be folded away, joins neighbouring ones into runs, and has one worker
 * thread pass due runs to the callback. Queued images extend or merge the entries of m_queue, a
 * heap with the longest run in front. The worker moves the front to m_active once it is old enough
 * or a flush is on, and calls the callback with m_mutex released. Images queued meanwhile are
 * joined across m_active, whose images are about to go. start() launches the worker; stop(), which
 * the destructor also calls, waits for it to end.
 */
#include "storage/backend/consolidationmanager.h"

#include <sys/prctl.h>

#include <algorithm>

#include "common/config/config.h"
#include "os/errors/details.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "storage/engine/image.h"

namespace zorv::storage {

namespace {

// A run becomes due by time passing alone, with no notify, so the worker has to wake by itself.
// While idle it sleeps at most this long before it looks again.
constexpr auto kWaitSlice = std::chrono::seconds(30);

}  // namespace

// The null id marks a missing neighbour. Parent A with child C gives SegmentConsolidate, a null
// parent with child C gives BaseConsolidate; without a child one of the two delete actions
// results.
ConsolidationManager::ChainRange::Action ConsolidationManager::ChainRange::action() const {
    bool const hasParent = parent != UUID::null;
    bool const hasChild = child != UUID::null;
    if (hasChild) return hasParent ? Action::SegmentConsolidate : Action::BaseConsolidate;
    return hasParent ? Action::NoChildrenDelete : Action::DetachedDelete;
}

std::string ConsolidationManager::ChainRange::actionName(Action action) {
    switch (action) {
        case Action::SegmentConsolidate:
            return "SegmentConsolidate";
        case Action::BaseConsolidate:
            return "BaseConsolidate";
        case Action::NoChildrenDelete:
            return "NoChildrenDelete";
        case Action::DetachedDelete:
            return "DetachedDelete";
    }
    return "Unknown";
}

ConsolidationManager::Chain::Chain(UUID const& parent, UUID const& image, UUID const& child)
    : ChainRange{parent, image, child}, time(std::chrono::steady_clock::now()) {}

// Takes image in at the parent end, which requires the run to start right above it: {B, C, D} with
// image B and new parent A becomes {A, C, D} with count 2. time is untouched, so the run keeps its
// age.
void ConsolidationManager::Chain::extendParent(UUID const& newParent, UUID const& image) {
    if (parent != image) {
        log::impl(3, true, "extendParent called with an inappropriate image.", "expected", to_string(parent), "got",
                  to_string(image));
        return;
    }
    parent = newParent;
    ++count;
}

void ConsolidationManager::Chain::extendChild(UUID const& image, UUID const& newChild) {
    if (child != image) {
        log::impl(3, true, "extendChild called with an inappropriate child.", "expected", to_string(child), "got",
                  to_string(image));
        return;
    }
    // The image field names the member next to the child, so it moves along: {A, B, C} extended by
    // image C with child D becomes {A, C, D}.
    this->image = image;
    child = newChild;
    ++count;
}

void ConsolidationManager::Chain::mergeChild(Chain const& other) {
    if (other.parent != image) {
        log::impl(3, true, "mergeChild called with an inappropriate child.", "expected", to_string(image), "got",
                  to_string(other.parent));
        return;
    }
    image = other.image;
    child = other.child;
    count += other.count;
    // The older time wins, so joining a fresh run does not delay one that was about to become due.
    time = std::min(time, other.time);
}

// The heap functions put the greatest element in front: a run of 3 images precedes one of 2
// whatever their ages, and among equal counts the earliest queued comes first.
bool ConsolidationManager::Chain::operator<(Chain const& other) const {
    if (count != other.count) return count < other.count;
    return time > other.time;
}

ConsolidationManager::ConsolidationManager(Callback callback) : m_callback(std::move(callback)) {
    std::int64_t age = 14400;
    if (auto* config = StartupConfig::instance()) {
        age = config->valueFromConfigKnobKey<long>(config->gcOpts, "chain_policy_age_seconds", 14400,
                                                   "Chain policy: age in seconds");
    }
    if (age < ChainPolicy::MinAge) age = ChainPolicy::MinAge;
    m_policyAge = age;
    log::impl(6, false, "Chain age policy initialized", "age_sec", age);
}

ConsolidationManager::~ConsolidationManager() { stop(); }

void ConsolidationManager::setIdleTask(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_idleTask = std::move(task);
}

void ConsolidationManager::start() {
    if (!detail::consolidationManagerConfigKnobEnabledFor("auto_consolidation", "Automatic consolidation", 1)) {
        log::impl(6, false, "Automatic consolidation disabled.");
        return;
    }
    // A second worker would only contend with the first, and replacing its future would block.
    if (m_worker.valid() && m_worker.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    m_stop = false;
    // std::async reports a failed thread creation as std::system_error.
    m_worker = std::async(std::launch::async, [this] { run(); });
}

void ConsolidationManager::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    if (m_worker.valid()) {
        m_condition.notify_all();
        // Waits out a callback or idle task in progress, so stop() must not be called from either.
        // Runs not yet taken stay in m_queue.
        m_worker.wait();
    }
}

void ConsolidationManager::flush() {
    std::lock_guard lock(m_mutex);
    m_flush = true;
    m_condition.notify_all();
}

void ConsolidationManager::wait() {
    std::unique_lock lock(m_mutex);
    if (!m_worker.valid()) return;
    m_condition.notify_all();
    // Runs that are still too young count as well: without a flush() this can last until they
    // reach the policy age.
    while (!m_stop && (!m_queue.empty() || m_active)) {
        log::impl(7, false, "Consolidation manager working.", "chains", m_queue.size(), "active_chain",
                  m_active.has_value());
        m_condition.wait_for(lock, kWaitSlice);
    }
}

void ConsolidationManager::queue(std::shared_ptr<Image> const& image) {
    auto const children = image->children();
    // A run has room for one child only, so an image with several children is not queued.
    if (children.size() > 1) return;
    UUID const child = children.empty() ? UUID::null : *children.begin();
    std::lock_guard lock(m_mutex);
    queueLocked(image->parentId(), image->id(), child);
}

void ConsolidationManager::queue(UUID const& parent, UUID const& image, UUID const& child) {
    std::lock_guard lock(m_mutex);
    queueLocked(parent, image, child);
}

std::int64_t ConsolidationManager::policyAge() const { return m_policyAge; }

void ConsolidationManager::setPolicyAge(std::int64_t seconds) {
    m_policyAge = seconds;
    log::impl(6, false, "Chain age policy updated", "age_sec", seconds);
}

bool ConsolidationManager::meetsPolicyCriteria(Chain const& chain) const {
    auto const age =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - chain.time).count();
    return age >= m_policyAge.load() * 1000;
}

// Makes the front run active if it is due. Until the worker has finished with that run, further
// calls return the same one.
std::optional<ConsolidationManager::Chain> ConsolidationManager::nextChain() {
    std::lock_guard lock(m_mutex);
    if (!m_active) nextChainLocked();
    return m_active;
}

void ConsolidationManager::queueLocked(UUID parent, UUID const& image, UUID child) {
    UUID const givenParent = parent;
    UUID const givenChild = child;
    // The active run is about to disappear, so its neighbours are joined across it.
    if (m_active) {
        // With {A, B, C} active, C queued with parent B is recorded with parent A, since B is
        // going away. The next line mirrors this: A queued with child B gets child C.
        if (image == m_active->child) parent = m_active->parent;
        if (image == m_active->parent) child = m_active->child;
    }

    auto below = m_queue.end();
    auto above = m_queue.end();
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (it->parent == image) {
            below = it;
        } else if (it->child == image) {
            above = it;
        }
    }

    // The image may close the gap between two runs. With {A, B, C} and {C, D, E} queued, image C
    // with parent B and child D first turns the former into {A, C, D}; mergeChild() then makes it
    // {A, D, E} with count 3, and the second entry is erased.
    if (above != m_queue.end()) {
        above->extendChild(image, child);
        if (below != m_queue.end()) {
            above->mergeChild(*below);
            m_queue.erase(below);
        }
    } else if (below != m_queue.end()) {
        below->extendParent(parent, image);
    } else {
        m_queue.emplace_back(parent, image, child);
    }
    // Counts changed in place and an erase from the middle can both break the heap order, so it is
    // rebuilt before the front is read again.
    std::make_heap(m_queue.begin(), m_queue.end());

    log::impl(7, false, "Image queued for consolidation", "image_id", to_string(image), "parent_id",
              to_string(givenParent), "child_id", to_string(givenChild));
    m_condition.notify_all();
}

std::optional<ConsolidationManager::Chain> ConsolidationManager::nextChainLocked() {
    if (m_queue.empty()) return std::nullopt;
    if (!m_flush && !meetsPolicyCriteria(m_queue.front())) return std::nullopt;
    std::pop_heap(m_queue.begin(), m_queue.end());
    m_active = m_queue.back();
    m_queue.pop_back();
    m_condition.notify_all();
    log::impl(7, false, "GC Processing next image", "image_id", to_string(m_active->image));
    return m_active;
}

void ConsolidationManager::garbageCollectChain(Chain const& chain) {
    auto const action = chain.action();
    log::impl(6, false, "Garbage collection for chain", "parent", to_string(chain.parent), "image",
              to_string(chain.image), "child", to_string(chain.child), "action", ChainRange::actionName(action));
    switch (action) {
        case ChainRange::Action::SegmentConsolidate:
            m_callback(chain.child, chain.parent);
            break;
        case ChainRange::Action::BaseConsolidate:
            m_callback(chain.child, UUID::null);
            break;
        // With no child the callback is not called; the run just leaves the queue.
        case ChainRange::Action::NoChildrenDelete:
        case ChainRange::Action::DetachedDelete:
            break;
    }
}

void ConsolidationManager::run() {
    prctl(PR_SET_NAME, "ConsolidateMgr", 0, 0, 0);
    log::impl(7, false, "Consolidation manager worker started");
    while (!m_stop) {
        std::unique_lock lock(m_mutex);
        auto chain = m_active ? m_active : nextChainLocked();
        if (chain) {
            // The callback runs without m_mutex, so images can be queued meanwhile, also by the
            // callback itself. chain is a copy and stays unaffected by that.
            lock.unlock();
            try {
                garbageCollectChain(*chain);
            } catch (...) {
                // The run stays where it is in storage; the worker goes on with the next one.
                lippincott("Consolidation of chain failed", Details()
                                                                .imageId(chain->image)
                                                                .parentId(chain->parent)
                                                                .add("child_id", chain->child));
            }
            lock.lock();
            m_active.reset();
            lock.unlock();
            m_condition.notify_all();
            continue;
        }
        // While m_flush is set, nextChainLocked() returns nothing only for an empty queue, so the
        // flush is complete here.
        m_flush = false;
        if (m_idleTask && !m_stop) {
            // Copied because setIdleTask() may replace the member while the task runs unlocked.
            auto const task = m_idleTask;
            lock.unlock();
            try {
                task();
            } catch (...) {
                lippincott("Idle task of the consolidation manager failed", Details());
            }
            lock.lock();
            // Queued meanwhile: taken at once.
            if (!m_queue.empty() && (m_flush || meetsPolicyCriteria(m_queue.front()))) continue;
        }
        // stop() sets the flag under the mutex, so checking it here cannot miss its notify.
        if (m_stop) break;
        m_condition.wait_for(lock, kWaitSlice);
    }
    log::impl(7, false, "Consolidation manager worker stopped");
    m_condition.notify_all();
}

namespace detail {

bool consolidationManagerConfigKnobEnabledFor(std::string const& key, std::string const& description,
                                              std::int64_t defaultValue, std::int64_t enabledValue) {
    auto* config = StartupConfig::instance();
    // Without a startup configuration the default decides: default 1 with enabled value 1 means
    // on.
    if (!config) return defaultValue == enabledValue;
    return config->valueFromConfigKnobKey<long>(config->gcOpts, key, defaultValue, description) == enabledValue;
}

}  // namespace detail

}  // namespace zorv::storage
