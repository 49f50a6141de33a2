// The consolidation queue: how queued images join into runs, which run is taken when, and the
// worker thread that hands runs to the callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "storage/backend/consolidationmanager.h"
#include "storage/engine/image.h"

namespace zorv::storage {
namespace {

using Chain = ConsolidationManager::Chain;
using Action = ConsolidationManager::ChainRange::Action;

// Drives a ConsolidationManager in two ways. The queueing and policy tests pass a null callback
// and pull runs out with nextChain() on the test's own thread. The worker tests pass a callback,
// call start(), and use wait() as the barrier before they look at what was called. The knob string
// in StartupConfig is shared by the whole process, so the fixture clears it around each test, and
// tests that need a knob set it before building their manager.
class ConsolidationManagerTest : public ::testing::Test {
protected:
    void SetUp() override { StartupConfig::instance()->gcOpts.clear(); }
    void TearDown() override { StartupConfig::instance()->gcOpts.clear(); }
};

// Ids A < B < C < D < E by name, so that failures read easily.
UUID id(char name) {
    // Room for the 36 characters of a UUID and the terminator.
    char text[40];
    // 'A' is 0x41, so id('A') ends in 41 and ids sort as their letters do. The cast keeps a
    // negative char from widening into more than two hex digits.
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-0000000000%02x", static_cast<unsigned char>(name));
    return UUID(std::string(text));
}

struct Triple {
    char parent, image, child;  // '0' is the nil id
};

UUID maybe(char name) { return name == '0' ? UUID::null : id(name); }

// Records the callback's calls; the worker runs it on its own thread.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<UUID, UUID>> calls;

    ConsolidationManager::Callback callback() {
        // The lambda holds a pointer to this recorder, so the recorder must outlive the manager.
        // Tests declare it first, so it is destroyed last.
        return [this](UUID const& child, UUID const& parent) {
            std::lock_guard lock(mutex);
            calls.emplace_back(child, parent);
        };
    }
    // Gives a copy made under the lock, so the caller can compare it while the worker goes on
    // recording.
    std::vector<std::pair<UUID, UUID>> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST_F(ConsolidationManagerTest, QueuedImagesJoinIntoRuns) {
    struct Case {
        char const* name;
        // Order matters: each case reaches its run through a different sequence of joins.
        std::vector<Triple> queued;
        // A run is named by its youngest image, with the parent of its oldest and the child of its
        // youngest. B on A, then C on B with child D, gives (A, C, D).
        Triple top;
        std::int32_t count;
    };
    // In the mergeChild case, B and D start as separate runs because C is missing between them.
    // Queueing C closes the gap: parent A comes from the lower run, image D and child E from the
    // upper one, and the count is 3.
    std::vector<Case> const cases = {
        {"single", {{'A', 'B', 'C'}}, {'A', 'B', 'C'}, 1},
        {"extendParent: the parent of a run's oldest image", {{'B', 'C', 'D'}, {'A', 'B', 'C'}}, {'A', 'C', 'D'}, 2},
        {"extendChild: the child of a run", {{'A', 'B', 'C'}, {'B', 'C', 'D'}}, {'A', 'C', 'D'}, 2},
        {"mergeChild: between a run above and a run below",
         {{'A', 'B', 'C'}, {'C', 'D', 'E'}, {'B', 'C', 'D'}},
         {'A', 'D', 'E'},
         3},
        {"base run grows down", {{'0', 'A', 'B'}, {'A', 'B', 'C'}, {'B', 'C', '0'}}, {'0', 'C', '0'}, 3},
        // Equal counts: the earlier run ranks above.
        {"unrelated runs stay apart", {{'A', 'B', 'C'}, {'D', 'E', '0'}}, {'A', 'B', 'C'}, 1},
        {"the longer run ranks above", {{'0', 'E', '0'}, {'A', 'B', 'C'}, {'B', 'C', 'D'}}, {'A', 'C', 'D'}, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ConsolidationManager manager(nullptr);
        // With the default age a run queued just now would be held back and nextChain() would give
        // nothing.
        manager.setPolicyAge(0);
        for (auto const& t : c.queued) manager.queue(maybe(t.parent), maybe(t.image), maybe(t.child));
        auto chain = manager.nextChain();
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->parent, maybe(c.top.parent));
        EXPECT_EQ(chain->image, maybe(c.top.image));
        EXPECT_EQ(chain->child, maybe(c.top.child));
        EXPECT_EQ(chain->count, c.count);
    }
}

TEST_F(ConsolidationManagerTest, ChainOperationsCheckTheirNeighbour) {
    // An hour back, so a kept time can be told from one set afresh.
    auto const old = std::chrono::steady_clock::now() - std::chrono::hours(1);
    Chain run(id('B'), id('C'), id('D'));
    run.time = old;

    // The second argument names the image being added and must equal the run's current parent,
    // otherwise the call changes nothing.
    run.extendParent(id('A'), id('X'));  // X is not the run's parent
    EXPECT_EQ(run.parent, id('B'));
    EXPECT_EQ(run.count, 1);
    run.extendParent(id('A'), id('B'));
    EXPECT_EQ(run.parent, id('A'));
    EXPECT_EQ(run.count, 2);

    run.extendChild(id('X'), id('E'));  // X is not the run's child
    EXPECT_EQ(run.image, id('C'));
    EXPECT_EQ(run.child, id('D'));
    // The old child D becomes the youngest image and E the new child, so the count goes from 2 to
    // 3.
    run.extendChild(id('D'), id('E'));
    EXPECT_EQ(run.image, id('D'));
    EXPECT_EQ(run.child, id('E'));
    EXPECT_EQ(run.count, 3);
    EXPECT_EQ(run.time, old) << "an extension keeps the run's time";

    // A merge needs the other run's parent to be this run's youngest image. That is D here, not X.
    run.mergeChild(Chain(id('X'), id('E'), id('F')));  // does not hang below the run
    EXPECT_EQ(run.image, id('D'));
    EXPECT_EQ(run.count, 3);

    Chain young(id('D'), id('E'), id('F'));
    // Set by hand so that the merge must add counts, 3 + 2 = 5, rather than add one.
    young.count = 2;
    // Merges into a copy, because run is needed unmerged for the second merge below.
    Chain merged = run;
    merged.mergeChild(young);
    EXPECT_EQ(merged.image, id('E'));
    EXPECT_EQ(merged.child, id('F'));
    EXPECT_EQ(merged.count, 5);
    EXPECT_EQ(merged.time, old);

    Chain older = young;
    older.time = old - std::chrono::hours(1);
    run.mergeChild(older);
    EXPECT_EQ(run.time, older.time) << "a merge keeps the earlier time";
}

TEST_F(ConsolidationManagerTest, RankingAndActions) {
    Chain a(id('A'), id('B'), id('C'));
    Chain b(id('A'), id('B'), id('C'));
    b.time = a.time + std::chrono::seconds(1);
    EXPECT_TRUE(b < a);  // as many images, queued later
    EXPECT_FALSE(a < b);
    // Length is compared before time: b was queued later but now holds two images against one.
    b.count = 2;
    EXPECT_TRUE(a < b);

    // The nil ends alone choose the action: a nil parent means a base run, a nil child means there
    // is nothing to fold into, and both nil means detached.
    EXPECT_EQ(Chain(id('A'), id('B'), id('C')).action(), Action::SegmentConsolidate);
    EXPECT_EQ(Chain(UUID::null, id('B'), id('C')).action(), Action::BaseConsolidate);
    EXPECT_EQ(Chain(id('A'), id('B'), UUID::null).action(), Action::NoChildrenDelete);
    EXPECT_EQ(Chain(UUID::null, id('B'), UUID::null).action(), Action::DetachedDelete);
    EXPECT_EQ(ConsolidationManager::ChainRange::actionName(static_cast<Action>(7)), "Unknown");
}

TEST_F(ConsolidationManagerTest, PolicyAgeFromKnobWithMinimum) {
    struct Case {
        char const* knobs;
        std::int64_t age;
    };
    // The knob has a floor of 30 seconds: 29 is raised to 30, while 100 stays. Without the knob
    // the age is 14400 seconds, four hours.
    for (auto const& c : std::vector<Case>{{"", 14400},
                                           {"chain_policy_age_seconds=0", 30},
                                           {"chain_policy_age_seconds=10", 30},
                                           {"chain_policy_age_seconds=29", 30},
                                           {"chain_policy_age_seconds=30", 30},
                                           {"chain_policy_age_seconds=100", 100}}) {
        SCOPED_TRACE(c.knobs);
        StartupConfig::instance()->gcOpts = c.knobs;
        ConsolidationManager manager(nullptr);
        EXPECT_EQ(manager.policyAge(), c.age);
    }

    ConsolidationManager manager(nullptr);
    Chain chain(id('A'), id('B'), id('C'));
    // The setter is not bound by the knob's floor, as the 0 further down shows.
    manager.setPolicyAge(30);
    EXPECT_FALSE(manager.meetsPolicyCriteria(chain));
    // Backdating by the full policy age is enough, since a run of exactly that age qualifies.
    chain.time -= std::chrono::seconds(30);
    EXPECT_TRUE(manager.meetsPolicyCriteria(chain));
    // Leaves an age of 29.995 s plus the time since construction, just under the limit.
    chain.time += std::chrono::milliseconds(5);
    EXPECT_FALSE(manager.meetsPolicyCriteria(chain));
    manager.setPolicyAge(0);
    EXPECT_TRUE(manager.meetsPolicyCriteria(Chain(id('A'), id('B'), id('C'))));
}

TEST_F(ConsolidationManagerTest, YoungChainsWaitUnlessFlushed) {
    ConsolidationManager manager(nullptr);
    manager.queue(id('A'), id('B'), id('C'));
    // The default age applies here, and the run is only moments old.
    EXPECT_FALSE(manager.nextChain());
    manager.flush();
    auto chain = manager.nextChain();
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->image, id('B'));
}

TEST_F(ConsolidationManagerTest, QueueingAnImageDerivesItsNeighbours) {
    auto image = [](UUID const& self, UUID const& parent, std::vector<UUID> const& children) {
        auto info = ImageInfo::makeReadable(self, 1, {parent}, UUID::random(), 1 << 20, 65536);
        auto made = std::make_shared<Image>(info);
        for (auto const& child : children) made->addImageDep(child);
        return made;
    };
    {
        ConsolidationManager manager(nullptr);
        manager.setPolicyAge(0);
        // A run has room for one child, so an image with both C and D above it does not fit one.
        manager.queue(image(id('B'), id('A'), {id('C'), id('D')}));
        EXPECT_FALSE(manager.nextChain()) << "an image with two children is never queued";
    }
    // One child is passed on as the run's child; no child becomes the nil id.
    for (auto const& children : {std::vector<UUID>{id('C')}, std::vector<UUID>{}}) {
        ConsolidationManager manager(nullptr);
        manager.setPolicyAge(0);
        manager.queue(image(id('B'), id('A'), children));
        auto chain = manager.nextChain();
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->parent, id('A'));
        EXPECT_EQ(chain->image, id('B'));
        EXPECT_EQ(chain->child, children.empty() ? UUID::null : id('C'));
    }
}

TEST_F(ConsolidationManagerTest, WorkerHandsRunsToTheCallbackAndDropsDeletes) {
    Recorder recorder;
    ConsolidationManager manager(recorder.callback());
    manager.setPolicyAge(0);
    manager.queue(id('A'), id('B'), id('C'));
    manager.queue(id('B'), id('C'), id('D'));
    manager.queue(UUID::null, id('A'), id('B'));  // joins as the parent: base run (nil, [A..C], D)
    manager.queue(id('X'), id('Y'), UUID::null);  // no child: logged and dropped
    // Started only after all the queueing, so the three linked images reach the callback as one
    // run and not piecemeal.
    manager.start();
    manager.wait();
    // The callback gets the child first, then the parent. The single call also shows that Y's run
    // never reached it.
    EXPECT_EQ(recorder.taken(), (std::vector<std::pair<UUID, UUID>>{{id('D'), UUID::null}}));

    // Queued while running.
    manager.queue(id('F'), id('G'), id('H'));
    manager.wait();
    EXPECT_EQ(recorder.taken().size(), 2u);
    EXPECT_EQ(recorder.taken().back(), std::make_pair(id('H'), id('F')));
    manager.stop();
}

TEST_F(ConsolidationManagerTest, ImagesQueuedDuringARunJoinAcrossIt) {
    // Two signals fix the order: entered tells the test that the callback is running, release lets
    // it return.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::mutex mutex;
    std::vector<std::pair<UUID, UUID>> calls;
    bool first = true;
    ConsolidationManager manager([&](UUID const& child, UUID const& parent) {
        bool wasFirst;
        {
            std::lock_guard lock(mutex);
            calls.emplace_back(child, parent);
            // Only the first call may signal and block, because setting a promise twice throws.
            wasFirst = std::exchange(first, false);
        }
        if (wasFirst) {
            entered.set_value();
            releaseFuture.wait();
        }
    });
    manager.setPolicyAge(0);
    manager.queue(id('A'), id('B'), id('C'));
    manager.start();
    // Without this wait B might still be queued, and C would simply join its run.
    entered.get_future().wait();
    // C is the active run's child: once B folds into C, C's parent is A.
    manager.queue(id('B'), id('C'), id('D'));
    // Must come before wait(), which cannot return while the callback is blocked.
    release.set_value();
    manager.wait();
    manager.stop();
    std::lock_guard lock(mutex);
    // The second run was queued with parent B but is handed over with parent A, since B was folded
    // away in between.
    EXPECT_EQ(calls, (std::vector<std::pair<UUID, UUID>>{{id('C'), id('A')}, {id('D'), id('A')}}));
}

TEST_F(ConsolidationManagerTest, ACallbackThatThrowsDoesNotStallTheWorker) {
    std::atomic<int> calls{0};
    ConsolidationManager manager([&](UUID const&, UUID const&) {
        ++calls;
        throw std::runtime_error("consolidation failed");
    });
    manager.setPolicyAge(0);
    manager.queue(id('A'), id('B'), id('C'));
    manager.queue(id('D'), id('E'), id('F'));
    manager.start();
    manager.wait();  // returns: the failed run no longer counts as active
    // The two runs are unrelated, so each gets its own call, and the first failure does not keep
    // the second from being tried.
    EXPECT_EQ(calls, 2);
    // A failed run is not put back in the queue.
    EXPECT_FALSE(manager.nextChain());
    manager.stop();

    // An empty callback fails the same way.
    ConsolidationManager empty(nullptr);
    empty.setPolicyAge(0);
    empty.queue(id('A'), id('B'), id('C'));
    empty.start();
    empty.wait();
    EXPECT_FALSE(empty.nextChain());
}

TEST_F(ConsolidationManagerTest, WaitAndStopLifecycle) {
    Recorder recorder;
    ConsolidationManager manager(recorder.callback());
    manager.queue(id('A'), id('B'), id('C'));
    manager.wait();  // never started: returns at once although a run is queued

    manager.start();
    manager.stop();
    manager.wait();  // stopped: returns although the young run is still queued
    EXPECT_TRUE(recorder.taken().empty());

    // Age 0 makes the leftover run eligible, so nextChain() can show that it is still there.
    manager.setPolicyAge(0);
    EXPECT_TRUE(manager.nextChain()) << "a stopped manager keeps its queue";
}

TEST_F(ConsolidationManagerTest, RestartedWorkerTakesTheQueue) {
    Recorder recorder;
    ConsolidationManager manager(recorder.callback());
    manager.start();
    manager.stop();
    manager.queue(id('A'), id('B'), id('C'));
    manager.setPolicyAge(0);
    manager.start();
    manager.start();  // already running: no second worker
    manager.wait();
    // The run queued between stop() and the restart is handed over exactly once.
    EXPECT_EQ(recorder.taken().size(), 1u);
}

TEST_F(ConsolidationManagerTest, AutoConsolidationKnob) {
    // Only 1 turns the worker on; 2 counts as off just like 0.
    for (char const* value : {"0", "2"}) {
        SCOPED_TRACE(value);
        StartupConfig::instance()->gcOpts = std::string("auto_consolidation=") + value;
        Recorder recorder;
        ConsolidationManager manager(recorder.callback());
        manager.setPolicyAge(0);
        manager.queue(id('A'), id('B'), id('C'));
        manager.start();
        manager.wait();  // no worker: returns at once
        EXPECT_TRUE(recorder.taken().empty());
    }
    StartupConfig::instance()->gcOpts = "auto_consolidation=1";
    EXPECT_TRUE(detail::consolidationManagerConfigKnobEnabledFor("auto_consolidation", "Automatic consolidation", 1));
    StartupConfig::instance()->gcOpts.clear();
    // An unset knob counts as on, which is why the other worker tests need not set it.
    EXPECT_TRUE(detail::consolidationManagerConfigKnobEnabledFor("auto_consolidation", "Automatic consolidation", 1));
}

}  // namespace
}  // namespace zorv::storage
