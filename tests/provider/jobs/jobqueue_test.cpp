// Job queues and providers with scripted jobs: order and bounds, thread names, the pending
// updates on a stepped clock, stopping, deadlines, and failures of the framework itself.

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "provider/jobs/jobfixture.h"
#include "retention.pb.h"

using namespace zorv;
using namespace zorv::test;

namespace {

// Reads the name of each thread of this process from /proc. The result is a set, so names that
// become equal when the kernel shortens them count once, and it is empty if the directory can't be
// opened.
std::set<std::string> threadNames() {
    std::set<std::string> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(dir)) {
            // Skips "." and "..", the entries that are not thread ids.
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            // Declared inside the loop so that a thread which ends before its file is read gives
            // an empty name, not the previous thread's.
            std::string name;
            std::getline(comm, name);
            names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A provider that takes ready-made jobs. start hands back the result of enqueue unchanged, so
// tests see the job or the error exactly as the base class reports it.
class TestProvider : public SimpleJobProvider<proto::retention::Config> {
public:
    TestProvider(int concurrency = 1, JobQueueFlags flags = JobQueueNoFlags)
        : SimpleJobProvider("TestJob", concurrency, flags) {}
    ex::expected<std::shared_ptr<Job>> start(std::shared_ptr<Job> job) { return enqueue(job); }
    JobQueue& jobQueue() { return queue; }
};

// Means no deadline: a wait given this returns only when the work is over.
auto const kForever = std::chrono::system_clock::time_point::max();

} // namespace

TEST(JobQueue, ThreeWorkersFiveJobsInOrder) {
    EventRecorder events;
    JobQueue queue("OrderJob", 3, JobQueueNoFlags);
    // Guards startOrder, which up to three workers append to at the same time.
    std::mutex m;
    std::vector<int> startOrder;
    // Held by pointer because a Latch contains a mutex and can't be moved when the vector grows.
    std::vector<std::unique_ptr<Latch>> release, entered;
    std::vector<std::shared_ptr<ScriptJob>> jobs;
    // All latches and jobs are built before the first add. The scripts index these vectors from
    // worker threads, so the vectors must not grow once a job can run.
    for (int i = 0; i < 5; ++i) {
        release.push_back(std::make_unique<Latch>());
        entered.push_back(std::make_unique<Latch>());
        // The index is captured by value, since each script runs long after its turn of the loop.
        jobs.push_back(std::make_shared<ScriptJob>([&, i](ScriptJob&) -> ex::expected<void> {
            {
                std::lock_guard lock(m);
                startOrder.push_back(i);
            }
            // Opened after the order is recorded, so whoever waits on it knows the entry is there.
            entered[i]->open();
            release[i]->wait();
            return {};
        }));
    }
    for (auto& j : jobs) ASSERT_TRUE(queue.add(j));
    // All three workers are now blocked inside jobs 0 to 2, which makes the checks on jobs 3 and 4
    // independent of timing.
    for (int i = 0; i < 3; ++i) entered[i]->wait();
    EXPECT_EQ(jobs[3]->state(), Job::CREATED);
    EXPECT_EQ(jobs[4]->state(), Job::CREATED);
    // The size counts running jobs as well: 3 running + 2 waiting.
    EXPECT_EQ(queue.size(), 5u);
    auto const all = queue.all();  // waiting first, in order
    EXPECT_EQ(all[0], jobs[3]);
    EXPECT_EQ(all[1], jobs[4]);
    // Frees exactly one worker, so only job 3 can start and job 4 must still be CREATED.
    release[1]->open();
    entered[3]->wait();
    EXPECT_EQ(jobs[4]->state(), Job::CREATED);
    release[0]->open();
    entered[4]->wait();
    // Opening a latch a second time changes nothing, so the two already released need no
    // exception.
    for (auto& r : release) r->open();
    // Called only after job 4 has entered, because stop drops jobs that are still waiting.
    queue.stop();
    // Once this returns the jobs are over, which is why startOrder and ranOn are read below
    // without the lock.
    EXPECT_TRUE(queue.wait(kForever));
    // The first three run together; the others follow in the order they were added.
    ASSERT_EQ(startOrder.size(), 5u);
    // Compared as a set, since three workers may record the first three jobs in any order.
    EXPECT_EQ(std::set<int>(startOrder.begin(), startOrder.begin() + 3), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(startOrder[3], 3);
    EXPECT_EQ(startOrder[4], 4);
    for (auto& j : jobs) EXPECT_EQ(j->ranOn().rfind("OrderJob", 0), 0u) << j->ranOn();
}

TEST(JobQueue, ThreadNamesFromProc) {
    JobQueue queue("MaintenanceJob", 11, PendingUpdates);
    auto const names = threadNames();
    // "MaintenanceJob" has 14 characters, so one more fits: the pending-update thread, suffix
    // "Pend", reads MaintenanceJobP. The names are read right after construction, so the test
    // relies on threads being named by then.
    for (auto const* n : {"MaintenanceJob0", "MaintenanceJob9", "MaintenanceJob1", "MaintenanceJobP"})
        EXPECT_TRUE(names.count(n)) << n;  // the kernel keeps 15 bytes: ...Job10 reads ...Job1
    // A concurrency of 0 still yields a worker.
    JobQueue zero("ZeroJob", 0, JobQueueNoFlags);
    EXPECT_TRUE(threadNames().count("ZeroJob0"));
}

TEST(JobQueue, PendingUpdatesEachMinute) {
    // Set before the queue exists, so its pending-update thread waits on the stepped clock from
    // the start.
    JobClock::useManual();
    EventRecorder events;
    {
        JobQueue queue("PendJob", 1, PendingUpdates);
        Latch release;
        // Occupies the only worker, which keeps the second job waiting while its updates are
        // counted.
        auto busy = std::make_shared<ScriptJob>(waitOn(release));
        ASSERT_TRUE(queue.add(busy));
        busy->started().wait();
        auto waiting = std::make_shared<ScriptJob>(succeed());
        auto const id = waiting->id();
        ASSERT_TRUE(queue.add(waiting));
        // Filtered by id because the recorder also holds the events of the busy job.
        auto const atAdd = events.jobs(&id);
        ASSERT_EQ(atAdd.size(), 1u);  // posted at once
        EXPECT_EQ(atAdd[0].state(), proto::job::Job::CREATED);
        ASSERT_EQ(atAdd[0].consolidate().phases_size(), 1);
        for (int minute = 1; minute <= 2; ++minute) {
            JobClock::advance(std::chrono::seconds(60));
            // Each minute's update has to arrive before the clock moves again, or two steps could
            // be served by one pass. The expected total is the message posted on adding plus one
            // per minute: 2, then 3. The static jobsIn is used because the recorder's lock is
            // already held here.
            events.waitFor([&](auto const& all) {
                return EventRecorder::jobsIn(all, &id).size() == 1u + minute;
            });
        }
        release.open();
        queue.stop();
        EXPECT_TRUE(queue.wait(kForever));
    }
    JobClock::useReal();
}

// A pending-update pass whose update of one job is held (the event sink stalls, as a job's
// mutex held elsewhere would) must not hold up the lookups of Query and List: they answer
// while the update is still held.
TEST(JobQueue, HeldUpdateLeavesQueryAnswering) {
    enum Held { WaitingJob, RunningJob };
    for (Held const held : {WaitingJob, RunningJob}) {
        SCOPED_TRACE(held == WaitingJob ? "update of a waiting job held" : "update of a running job held");
        JobClock::useManual();
        Latch entered, release, copying;
        UUID target;
        // Makes only the first matching event block; exchange returns the old value, so later ones
        // pass straight through.
        std::atomic<bool> holding{false};
        // Declared before the provider, so it runs after the provider and its threads are gone.
        // The sink refers to locals of this loop and must not outlive them.
        struct Restore {
            ~Restore() {
                JobEvents::setSink(nullptr);
                JobClock::useReal();
            }
        } restoreOnExit;
        JobEvents::setSink([&](proto::Event const& e) {
            // Events posted by the test thread or by the worker pass; only those of the
            // pending-update thread are held.
            if (threadName() != "TestJobPend") return;
            proto::job::Job job;
            proto::job::Progress progress;
            // Accepts either a full Job message or a Progress, each carrying the job's id in its
            // own field.
            bool const mine = (e.detail().UnpackTo(&job) && e.detail().Is<proto::job::Job>() &&
                               UUID(job.id()) == target) ||
                              (e.detail().Is<proto::job::Progress>() && e.detail().UnpackTo(&progress) &&
                               UUID(progress.job_id()) == target);
            if (!mine || holding.exchange(true)) return;
            entered.open();
            release.wait();
        });
        {
            TestProvider provider(1, PendingUpdates);
            Latch done;
            auto busy = std::make_shared<ScriptJob>([&](ScriptJob& job) -> ex::expected<void> {
                // Gives the running job a phase that has progress to report when the clock moves.
                job.phases().newCopyPhase(1000);
                copying.open();
                done.wait();
                return {};
            });
            auto waiting = std::make_shared<ScriptJob>(succeed());
            // Chosen before either job is queued, because the sink reads it on another thread
            // without a lock.
            target = held == WaitingJob ? waiting->id() : busy->id();
            ASSERT_TRUE(provider.start(busy).has_value());
            // The Copy phase must exist before the clock is advanced, or no progress would be due.
            copying.wait();
            ASSERT_TRUE(provider.start(waiting).has_value());

            JobClock::advance(std::chrono::seconds(60));  // progress is due and the pass comes
            // From here on the update is stuck inside the sink, and the lookups below have to
            // manage without it.
            entered.wait();
            // Released before the answer is waited for on every way out, a failed one too.
            std::future<std::pair<int, std::size_t>> answered;
            // Declared after the future, so it is destroyed first. The destructor of a future from
            // std::async blocks until its task ends; with the latches still shut, a stuck lookup
            // would then hang the test.
            struct Release {
                Latch& update;
                Latch& job;
                ~Release() {
                    update.open();
                    job.open();
                }
            } releaseOnExit{release, done};
            // Needs launch::async: a deferred task would not start by itself, and wait_for would
            // never report it ready. The -1 stands for a job that was not found.
            answered = std::async(std::launch::async, [&] {
                auto found = provider.query(waiting->id());
                return std::make_pair(found.has_value() ? static_cast<int>(found.value()->toMessage().state()) : -1,
                                      provider.jobs().size());
            });
            // Only a guard against hanging the run: the answer is ordered before the release.
            ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            auto const [state, listed] = answered.get();
            EXPECT_EQ(state, static_cast<int>(proto::job::Job::CREATED));
            EXPECT_EQ(listed, 2u);
        }
    }
}

TEST(JobQueue, StopDropsWaitingAndCancelsRunning) {
    EventRecorder events;
    JobQueue queue("StopJob", 1, JobQueueNoFlags);
    // This script ends only through the interruption, so the job reaching CANCELED shows that stop
    // cancelled it.
    auto running = std::make_shared<ScriptJob>(checkpointLoop());
    auto waiting = std::make_shared<ScriptJob>(succeed());
    ASSERT_TRUE(queue.add(running));
    running->started().wait();
    ASSERT_TRUE(queue.add(waiting));
    queue.remove(running->id());  // a running job is not removed
    EXPECT_EQ(queue.size(), 2u);
    queue.stop();
    // A second stop has no further effect.
    queue.stop();
    EXPECT_TRUE(queue.wait(kForever));
    EXPECT_EQ(running->state(), Job::CANCELED);
    // A waiting job is dropped, not cancelled: it leaves the queue with its state untouched.
    EXPECT_EQ(waiting->state(), Job::CREATED);
    EXPECT_EQ(queue.size(), 0u);
    // A stopped queue refuses new jobs by returning false.
    EXPECT_FALSE(queue.add(std::make_shared<ScriptJob>(succeed())));
}

TEST(JobQueue, WaitHonoursItsDeadline) {
    Latch release;
    auto stubborn = std::make_shared<ScriptJob>(waitOn(release));  // ignores cancellation
    JobQueue queue("SlowJob", 1, JobQueueNoFlags);
    ASSERT_TRUE(queue.add(stubborn));
    stubborn->started().wait();
    queue.stop();
    // The job is blocked on the latch, so the deadline must pass and wait reports false without
    // forcing the job to end.
    EXPECT_FALSE(queue.wait(std::chrono::system_clock::now() + std::chrono::milliseconds(20)));
    EXPECT_EQ(stubborn->state(), Job::CANCELING);
    release.open();
    // A wait that timed out can be repeated, and succeeds once the job has returned.
    EXPECT_TRUE(queue.wait(kForever));
    EXPECT_EQ(stubborn->state(), Job::CANCELED);
}

TEST(JobQueue, FrameworkFailureLeavesNoJobRunning) {
    EventRecorder events;
    JobQueue queue("BreakJob", 1, JobQueueNoFlags);
    auto broken = std::make_shared<ScriptJob>(succeed());
    // The throw comes from the last event, after the end time is set, so it hits the framework's
    // own step and not the script.
    broken->failFinalPost();
    // Shares the single worker with the broken job, so its success shows that the worker survived
    // the exception.
    auto next = std::make_shared<ScriptJob>(succeed());
    ASSERT_TRUE(queue.add(broken));
    ASSERT_TRUE(queue.add(next));
    {
        auto const id = next->id();
        // Waits for the final event of the second job before stopping, since stop would drop it if
        // it were still waiting.
        events.waitFor([&](auto const& all) {
            auto const m = EventRecorder::jobsIn(all, &id);
            return !m.empty() && m.back().state() == proto::job::Job::SUCCEEDED;
        });
    }
    queue.stop();
    ASSERT_TRUE(queue.wait(kForever));
    EXPECT_EQ(next->state(), Job::SUCCEEDED);
    // It had ended SUCCEEDED before its last event broke: an ended job keeps its state.
    EXPECT_EQ(broken->state(), Job::SUCCEEDED);


    JobQueue again("BreakJob", 1, JobQueueNoFlags);
    auto early = std::make_shared<ScriptJob>(succeed());
    // Here the throw comes while the state is still CREATED, before run, so the job has no result
    // of its own to keep.
    early->failStartPost();
    auto after = std::make_shared<ScriptJob>(succeed());
    ASSERT_TRUE(again.add(early));
    ASSERT_TRUE(again.add(after));
    {
        auto const id = after->id();
        events.waitFor([&](auto const& all) {
            auto const m = EventRecorder::jobsIn(all, &id);
            return !m.empty() && m.back().state() == proto::job::Job::SUCCEEDED;
        });
    }
    again.stop();
    ASSERT_TRUE(again.wait(kForever));
    // Ended FAILED with the failure as a diagnostic, and out of the queue.
    EXPECT_EQ(early->state(), Job::FAILED);
    // The exception is a plain runtime_error, which is recorded under code 0.
    EXPECT_EQ(count(early->diagnosticsCopy(), 0), 1);
    EXPECT_EQ(again.size(), 0u);
    EXPECT_EQ(after->state(), Job::SUCCEEDED);
}

TEST(JobProvider, QueryCancelShutdown) {
    EventRecorder events;
    TestProvider provider;
    {
        // The provider's config is read under its mutex.
        std::lock_guard lock(provider.mutex);
        EXPECT_EQ(provider.config.update_config().time(), 5000);
        EXPECT_DOUBLE_EQ(provider.config.update_config().percentage(), 1.0);
        EXPECT_EQ(provider.config.update_config().min_time(), 1000);
    }
    auto running = std::make_shared<ScriptJob>(checkpointLoop());
    auto waiting = std::make_shared<ScriptJob>(succeed());
    ASSERT_TRUE(provider.start(running).has_value());
    // Makes sure the worker is taken, so the next job is certain to wait and is cancelled from the
    // queue.
    running->started().wait();
    ASSERT_TRUE(provider.start(waiting).has_value());

    auto unknown = provider.query(UUID::random());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code(), proto::make_error_code(proto::errors::JOB_NOT_FOUND));
    EXPECT_EQ(unknown.error().severity(), proto::Error::SEV_ERROR);

    // Cancelling a waiting job ends it at once and removes it: the caller still gets the job, but
    // a later query no longer finds it.
    auto cancelled = provider.cancel(waiting->id());
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled.value()->state(), Job::CANCELED);
    EXPECT_FALSE(provider.query(waiting->id()).has_value());

    // For a running job this is only a request. The state is checked after shutdown, which waits
    // for the script to notice.
    auto cancelling = provider.cancel(running->id());
    ASSERT_TRUE(cancelling.has_value());
    provider.shutdown(kForever);
    EXPECT_EQ(running->state(), Job::CANCELED);
    EXPECT_TRUE(provider.isShutDown());
    // Shutting down again must return without trouble.
    provider.shutdown(kForever);

    // A Start after shutdown is told, instead of answering a job that never runs.
    auto late = provider.start(std::make_shared<ScriptJob>(succeed()));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errors::SERVICE_SHUTTING_DOWN));
}

TEST(JobProvider, ShutdownDeadlineWithStubbornJob) {
    Latch release;
    // Held outside the block, like the latch, so the final state can be read after the provider is
    // gone.
    auto stubborn = std::make_shared<ScriptJob>(waitOn(release));
    {
        TestProvider provider;
        ASSERT_TRUE(provider.start(stubborn).has_value());
        stubborn->started().wait();
        // Returns at the deadline although the job is still running, leaving it in CANCELING.
        provider.shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(20));
        EXPECT_EQ(stubborn->state(), Job::CANCELING);
        // Must come before the block ends, or the provider's destructor would wait for a job that
        // can't finish.
        release.open();
    }  // destruction waits without a limit
    EXPECT_EQ(stubborn->state(), Job::CANCELED);
}
