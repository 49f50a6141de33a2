// Jobs run on the calling thread: states, diagnostics and their limits, events, the phase
// list's throttle, and the concurrency setting.

#include <thread>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "os/log/log.h"
#include "provider/jobs/jobfixture.h"

using namespace zorv;
using namespace zorv::test;

namespace {

// The text is a fixed "x" because the tests match on the code. Severity is a parameter for the
// JOB_CANCELED case, which passes SEV_INFO and then expects the stored diagnostic to read
// SEV_ERROR.
Error codeError(proto::errc code, Error::Severity severity = proto::Error::SEV_WARNING) {
    return Error(proto::make_error_code(code), "x", severity);
}

} // namespace

TEST(JobDiagnostics, LimitsPerCode) {
    auto job = std::make_shared<ScriptJob>(succeed());
    // Of the 25 additions 19 are stored and the other 6 are folded into one
    // SUPPRESSED_TOO_MANY_DIAGNOSTICS entry, so 19 + 6 accounts for every call.
    for (int i = 0; i < 25; ++i) job->addDiagnostic(codeError(proto::errors::IMAGE_NOT_FOUND));
    // This code has a tighter limit: the five additions leave a single entry whose "count" detail
    // reads 5, with no separate summary.
    for (int i = 0; i < 5; ++i) job->addDiagnostic(codeError(proto::errors::FULL_BACKUP));
    auto const d = job->diagnosticsCopy();
    EXPECT_EQ(count(d, proto::errors::IMAGE_NOT_FOUND), 19);
    // The loop below checks details only on the entries it meets. Requiring exactly one of each
    // here makes sure its branches really run.
    ASSERT_EQ(count(d, proto::errors::SUPPRESSED_TOO_MANY_DIAGNOSTICS), 1);
    ASSERT_EQ(count(d, proto::errors::FULL_BACKUP), 1);
    for (auto const& e : d) {
        if (e.code() == proto::errors::SUPPRESSED_TOO_MANY_DIAGNOSTICS) {
            EXPECT_EQ(e.details().at("code"), std::to_string(proto::errors::IMAGE_NOT_FOUND));
            EXPECT_EQ(e.details().at("count"), "6");
            EXPECT_EQ(e.severity(), proto::Error::SEV_WARNING);
            // The summary stands for several notes and has no job_id, while a stored
            // IMAGE_NOT_FOUND note does carry one.
            EXPECT_EQ(e.details().count("job_id"), 0u);
        }
        if (e.code() == proto::errors::FULL_BACKUP) { EXPECT_EQ(e.details().at("count"), "5"); }
        if (e.code() == proto::errors::IMAGE_NOT_FOUND) {
            EXPECT_EQ(e.details().at("job_id"), to_string(job->id()));
        }
    }
    // The initial pending note is the first diagnostic; every stored one has an id of its own.
    EXPECT_EQ(d.front().code(), proto::errors::PHASE_PENDING);
    // Index 0 is the pending note, so 1 and 2 are the first two notes added after it.
    EXPECT_NE(d[1].id().value(), d[2].id().value());
}

// How run ends, and the state and diagnostics that follow.
TEST(JobRun, OutcomeTable) {
    struct Case {
        char const* name;
        ScriptJob::Script script;
        Job::State expected;
        int canceledDiagnostics;
        // Zero is a real code here, used by the plain exception case, so "none" has to be negative
        // and the checks below test for >= 0.
        int failureCode;  // -1: no failure diagnostic expected
        // Being last with a default, it is spelled out only by the case that calls fail itself. It
        // switches off the checks of "what" and the eventlog details, which are made only where
        // run itself ended with an error.
        bool outcomeIsError = true;  // false: the job failed itself and run returned success
    };
    std::vector<Case> cases{
        {"returns success", succeed(), Job::SUCCEEDED, 0, -1},
        {"returns an error",
         [](ScriptJob&) -> ex::expected<void> { return codeError(proto::errors::IMAGE_NOT_FOUND); },
         Job::FAILED, 0, proto::errors::IMAGE_NOT_FOUND},
        {"throws a zorv::Error",
         [](ScriptJob&) -> ex::expected<void> { throw codeError(proto::errors::NO_DISKS); },
         Job::FAILED, 0, proto::errors::NO_DISKS},
        // A plain exception gets code 0 from the error model, and still fails the job.
        {"throws a plain exception",
         [](ScriptJob&) -> ex::expected<void> { throw std::runtime_error("plain"); },
         Job::FAILED, 0, 0},
        {"is interrupted",
         [](ScriptJob&) -> ex::expected<void> { throw Interruptible::Exception(); },
         Job::CANCELED, 1, -1},
        {"returns JOB_CANCELED",
         [](ScriptJob&) -> ex::expected<void> {
             return codeError(proto::errors::JOB_CANCELED, proto::Error::SEV_INFO);
         },
         Job::CANCELED, 1, -1},
        {"leaves STARTING set",
         [](ScriptJob& j) -> ex::expected<void> {
             // Returning success is not enough: a script that leaves the job in STARTING ends it
             // as FAILED.
             j.setStateFromScript(Job::STARTING);
             return {};
         },
         Job::FAILED, 0, -1},
        {"calls fail itself",
         [](ScriptJob& j) -> ex::expected<void> {
             // The success returned afterwards must not replace the FAILED state, nor add a second
             // NO_DISKS diagnostic.
             j.fail(codeError(proto::errors::NO_DISKS));
             return {};
         },
         Job::FAILED, 0, proto::errors::NO_DISKS, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, set up before the job runs, keeps the first and last
        // messages below those of this job alone.
        EventRecorder events;
        auto job = std::make_shared<ScriptJob>(c.script);
        // The script runs on this thread, so the job has ended when the call returns and nothing
        // has to be waited for.
        job->executeInCurrentThread();
        EXPECT_EQ(job->state(), c.expected);
        auto const d = job->diagnosticsCopy();
        EXPECT_EQ(count(d, proto::errors::JOB_CANCELED), c.canceledDiagnostics);
        for (auto const& e : d)
            if (e.code() == proto::errors::JOB_CANCELED) { EXPECT_EQ(e.severity(), proto::Error::SEV_ERROR); }
        if (c.failureCode >= 0) {
            ASSERT_EQ(count(d, c.failureCode), 1);
        }
        if (c.failureCode >= 0 && c.outcomeIsError) {
            auto const details = job->detailsCopy();
            EXPECT_TRUE(details.has("what"));
            EXPECT_EQ(details.at("eventlog_id"), "1");
            EXPECT_EQ(details.at("eventlog_category"), "0");
        }
        auto const messages = events.jobs();
        // One event at the start and one at the end are the minimum; front and back below rely on
        // there being some.
        ASSERT_GE(messages.size(), 2u);
        // The start event still says CREATED but already has its start time. Only the end time is
        // left at 0 until the job is over.
        EXPECT_EQ(messages.front().state(), proto::job::Job::CREATED);
        EXPECT_GT(messages.front().start_time().seconds(), 0);
        EXPECT_EQ(messages.front().end_time().seconds(), 0);
        // The two enums are different types compared by number, so the values of Job::State must
        // stay equal to those of the message's state.
        EXPECT_EQ(static_cast<int>(messages.back().state()), static_cast<int>(c.expected));
        EXPECT_GT(messages.back().end_time().seconds(), 0);
    }
}

TEST(JobRun, CancelBeforeStartAndAfterEnd) {
    EventRecorder events;
    auto job = std::make_shared<ScriptJob>(succeed());
    // With no run to interrupt, the cancellation is final at once: one event, one JOB_CANCELED
    // note, and no CANCELING in between.
    job->cancel();
    EXPECT_EQ(job->state(), Job::CANCELED);
    EXPECT_EQ(events.jobs().size(), 1u);
    job->executeInCurrentThread();  // a worker reaching it anyway
    auto const m = job->toMessage();
    EXPECT_EQ(m.state(), proto::job::Job::CANCELED);
    // Both times stay 0 because the job never started, which also shows that
    // executeInCurrentThread did nothing here.
    EXPECT_EQ(m.start_time().seconds(), 0);
    EXPECT_EQ(m.end_time().seconds(), 0);
    EXPECT_EQ(count(job->diagnosticsCopy(), proto::errors::JOB_CANCELED), 1);
    EXPECT_EQ(events.jobs().size(), 1u);

    auto done = std::make_shared<ScriptJob>(succeed());
    done->executeInCurrentThread();
    // Drops the events of the run itself, so that the check for emptiness below concerns cancel
    // alone.
    events.clear();
    auto const before = done->diagnosticsCopy().size();
    // An ended job ignores cancellation: state, number of diagnostics and events all stay as they
    // were.
    done->cancel();
    EXPECT_EQ(done->state(), Job::SUCCEEDED);
    EXPECT_EQ(done->diagnosticsCopy().size(), before);
    EXPECT_TRUE(events.jobs().empty());
}

TEST(JobRun, CancelWhileRunningTwice) {
    EventRecorder events;
    Latch release;
    auto job = std::make_shared<ScriptJob>(waitOn(release));
    // The script blocks on the latch, so the job needs a thread of its own. Until join only EXPECT
    // is used: an ASSERT returning early would destroy a joinable std::thread, which calls
    // std::terminate.
    std::thread runner([&] { job->executeInCurrentThread(); });
    // Without this wait, cancel could come before the job starts and take the path of the previous
    // test, ending it at once.
    job->started().wait();
    job->cancel();
    // A repeated request is noted again, giving two JOB_CANCELING entries, but the state stays
    // CANCELING and the job still ends with one JOB_CANCELED.
    job->cancel();
    EXPECT_EQ(job->state(), Job::CANCELING);
    EXPECT_EQ(count(job->diagnosticsCopy(), proto::errors::JOB_CANCELING), 2);
    release.open();  // run returns success after the cancellation
    runner.join();
    EXPECT_EQ(job->state(), Job::CANCELED);
    auto const d = job->diagnosticsCopy();
    EXPECT_EQ(count(d, proto::errors::JOB_CANCELED), 1);
    for (auto const& e : d)
        if (e.code() == proto::errors::JOB_CANCELING) { EXPECT_EQ(e.severity(), proto::Error::SEV_INFO); }
}

TEST(JobRun, FailBeforeRunning) {
    EventRecorder events;
    auto job = std::make_shared<ScriptJob>(succeed());
    // Unlike a cancellation before the start, which leaves both times at 0, a failure sets start
    // and end to the same instant.
    job->fail(codeError(proto::errors::NO_DISKS));
    auto const m = job->toMessage();
    EXPECT_EQ(m.state(), proto::job::Job::FAILED);
    EXPECT_EQ(m.start_time().seconds(), m.end_time().seconds());
    EXPECT_EQ(m.start_time().nanos(), m.end_time().nanos());
    EXPECT_GT(m.end_time().seconds(), 0);
    // Index 0 is the pending note and index 1 the failure; the ASSERT guards the access below.
    ASSERT_EQ(m.diagnostics_size(), 2);
    EXPECT_EQ(m.diagnostics(1).details().at("job_id"), to_string(job->id()));
    EXPECT_EQ(events.jobs().size(), 1u);
}

TEST(JobRun, EventLogText) {
    auto job = std::make_shared<ScriptJob>(succeed());
    EXPECT_EQ(job->eventLogMessage(), "Job ID: " + to_string(job->id()) + "\n");
}

TEST(JobConcurrency, KnobTable) {
    // Each row gives the whole setting, the job type asked for, the caller's default and the count
    // that should result.
    struct Case {
        char const* knobs;
        char const* type;
        int defaultCount;
        int expected;
    };
    // Entries are name=count, separated by semicolons. A type with no entry gets the default, and
    // names are case sensitive, so "Restore=2" leaves "restore" at 10. A count that is not a
    // number is passed over and the search goes on: "restore=x;restore=4" gives 4.
    Case const cases[] = {
        {"", "restore", 10, 10},
        {"restore=2;backup=8", "restore", 10, 2},
        {"restore=2;backup=8", "backup", 15, 8},
        {"Restore=2", "restore", 10, 10},
        {"restore=x;restore=4", "restore", 10, 4},
    };
    auto* config = StartupConfig::instance();
    // The config is one instance shared by the process, so the old value is put back at the end.
    // The loop uses EXPECT, which lets a failing row still reach that line.
    auto const saved = config->jobConcurrencyCounts;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.knobs);
        config->jobConcurrencyCounts = c.knobs;
        EXPECT_EQ(Job::concurrencyCountByJobType(c.type, c.defaultCount), c.expected);
    }
    config->jobConcurrencyCounts = saved;
}

// The throttle over a stepped clock: how many Progress events a Copy phase posts.
class PhaseThrottle : public ::testing::Test {
protected:
    // Jobs are created in the test bodies, after this, so their phases are timed by the stepped
    // clock from the beginning. TearDown also runs after a failed ASSERT, so the manual clock
    // can't leak into other tests.
    void SetUp() override { JobClock::useManual(); }
    void TearDown() override { JobClock::useReal(); }
};

TEST_F(PhaseThrottle, Table) {
    // Both values are increments: the time since the previous step, and the bytes added in this
    // one.
    struct Step {
        int advanceMs;
        std::int64_t bytes;
    };
    struct Case {
        char const* name;
        int time, minTime;
        double percentage;
        std::int64_t totalBytes;
        std::vector<Step> steps;
        std::size_t expectedProgress;
    };
    // The percentage is a fraction, 1.0 being the whole phase. In the "needs the step" row 100 of
    // 1000 bytes is 0.1, below 0.5, and posts nothing; the next 500 reach it. A min_time of 0
    // turns the step rule off, even at half the bytes with a step of 0.1. The time rule ignores
    // min_time: with time 500 the adds at 500 and 1000 ms post, those at 499 and 999 don't.
    std::vector<Case> const cases{
        {"default: 5 s", 5000, 1000, 1.0, 1000, {{4999, 1}, {1, 1}}, 1},
        {"default: whole phase after 1 s", 5000, 1000, 1.0, 1000, {{999, 1}, {1, 999}}, 1},
        {"all zero posts nothing", 0, 0, 0.0, 1000, {{60000, 500}, {60000, 500}}, 0},
        {"time -1 needs the step", -1, 1000, 0.5, 1000, {{5000, 100}, {1000, 500}}, 1},
        {"time -1 with min_time 0", -1, 0, 0.1, 1000, {{5000, 500}}, 0},
        {"no total: only time", 5000, 1000, 1.0, 0, {{1000, 10}, {4000, 10}}, 1},
        {"time shorter than min_time", 500, 1000, 1.0, 1000, {{499, 1}, {1, 1}, {499, 1}, {1, 1}}, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecorder events;
        proto::job::UpdateConfig config;
        config.set_time(c.time);
        config.set_min_time(c.minTime);
        config.set_percentage(c.percentage);
        auto job = std::make_shared<ScriptJob>(succeed(), config);
        // The throttle counts from the start of this phase; a total of 0 leaves no fraction to
        // compute, so only time can trigger.
        job->phases().newCopyPhase(c.totalBytes);
        for (auto const& s : c.steps) {
            // The clock moves first, so each add is judged at its new time: 4999 ms and then 1 ms
            // put the second add at exactly 5000.
            JobClock::advance(std::chrono::milliseconds(s.advanceMs));
            job->phases().addBytesProcessed(s.bytes);
        }
        auto const progress = events.progress();
        EXPECT_EQ(progress.size(), c.expectedProgress);
        for (auto const& p : progress) {
            EXPECT_EQ(UUID(p.job_id()), job->id());
            EXPECT_EQ(p.total_bytes(), c.totalBytes);
        }
        for (auto const& e : events.events())
            if (e.detail().Is<proto::job::Progress>()) { EXPECT_EQ(e.ttl_seconds(), 0); }
    }
}

TEST_F(PhaseThrottle, PhasesInMessagesAndDetails) {
    EventRecorder events;
    auto job = std::make_shared<ScriptJob>(succeed());
    auto m = job->toMessage();
    ASSERT_EQ(m.consolidate().phases_size(), 1);  // the pending phase, which Consolidate can't show
    EXPECT_EQ(m.consolidate().phases(0).phase_case(), proto::job::Consolidate::Phase::PHASE_NOT_SET);

    job->phases().newPhase(Phases::Startup{});
    job->phases().newCopyPhase(100);
    // A second Copy phase follows the first instead of replacing it, and takes the bytes added
    // from here on.
    job->phases().newCopyPhase(300);
    JobClock::advance(std::chrono::seconds(2));
    // Two seconds are past min_time but short of the 5 s, and 0 bytes make no step, so neither
    // rule is met.
    EXPECT_FALSE(job->phases().setBytesProcessed(0));
    job->phases().addBytesProcessed(600);
    m = job->toMessage();
    // Pending, Startup and the two Copy phases, in the order they were entered; index 3 is the
    // current one.
    ASSERT_EQ(m.consolidate().phases_size(), 4);
    EXPECT_TRUE(m.consolidate().phases(1).has_startup());
    EXPECT_EQ(m.consolidate().phases(3).copy().total_bytes(), 300);
    EXPECT_EQ(m.consolidate().phases(3).copy().bytes_processed(), 600);
    EXPECT_EQ(job->detailsCopy().at("total_bytes"), "300");
    {
        // Methods ending in Locked are called with the job's mutex held; the block gives it back
        // before the test goes on.
        std::lock_guard lock(job->jobMutex());
        // 600 of 300 bytes is 2.0.
        EXPECT_DOUBLE_EQ(*job->phases().phasePercentageLocked(), 2.0);  // not clamped
    }
    // Each phase is announced with an event and a note carrying the job's details.
    EXPECT_EQ(events.jobs().size(), 3u);
    auto const d = job->diagnosticsCopy();
    EXPECT_EQ(count(d, proto::errors::PHASE_COPY), 2);
    for (auto const& e : d)
        if (e.code() == proto::errors::PHASE_COPY) { EXPECT_EQ(e.severity(), proto::Error::SEV_INFO); }

    job->phases().newPhase(Phases::Cleanup{});
    // Only a Copy phase holds a byte count. Adding bytes in another phase throws instead of being
    // ignored.
    EXPECT_THROW(job->phases().addBytesProcessed(1), std::bad_variant_access);
    // A throttle firing outside a Copy phase restarts only.
    JobClock::advance(std::chrono::seconds(10));
    // Removes the announcement of the Cleanup phase, so whatever is left would come from
    // phaseUpdate.
    events.clear();
    job->phaseUpdate();
    EXPECT_TRUE(events.events().empty());
}

TEST_F(PhaseThrottle, ProgressHookSeesEveryProgress) {
    EventRecorder events;
    auto job = std::make_shared<ScriptJob>(succeed());
    std::vector<proto::job::Job> seen;
    {
        std::lock_guard lock(job->jobMutex());
        // The hook receives the full job message, while the event posted for the same update is
        // the smaller Progress.
        job->phases().setJobUpdateHookLocked([&](proto::job::Job const& m) { seen.push_back(m); });
    }
    job->phases().newCopyPhase(10);
    for (int i = 0; i < 3; ++i) {
        // Five seconds is the default time, so each add is due by time; 1 of 10 bytes is far from
        // the 1.0 step.
        JobClock::advance(std::chrono::seconds(5));
        job->phases().addBytesProcessed(1);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(events.progress().size(), 3u);
    // The count is cumulative, 1 + 1 + 1, and the Copy phase has index 1.
    EXPECT_EQ(seen.back().consolidate().phases(1).copy().bytes_processed(), 3);  // after Pending
}

// wait returns at once for a finished job and wakes for one that ends on another thread, in
// whichever way it ends; waitFor gives up on one that keeps running.
TEST(JobWait, ReturnsOnceTheJobHasEnded) {
    EventRecorder events;
    {
        auto done = std::make_shared<ScriptJob>(succeed());
        done->executeInCurrentThread();
        done->wait();
        EXPECT_TRUE(done->waitFor(std::chrono::milliseconds(0)));
        EXPECT_EQ(done->state(), Job::SUCCEEDED);
    }
    struct Ending {
        char const* name;
        std::function<void(ScriptJob&, Latch&)> end;
        Job::State expected;
    };
    // A script from waitOn doesn't look for cancellation, so the latch is opened in both cases. In
    // the second, cancel comes first: opened earlier, the job could end SUCCEEDED before the
    // request arrived.
    std::vector<Ending> const endings{
        {"run returns", [](ScriptJob&, Latch& release) { release.open(); }, Job::SUCCEEDED},
        {"canceled", [](ScriptJob& job, Latch& release) { job.cancel(); release.open(); }, Job::CANCELED},
    };
    for (auto const& ending : endings) {
        SCOPED_TRACE(ending.name);
        Latch release;
        auto job = std::make_shared<ScriptJob>(waitOn(release));
        std::thread runner([&] { job->executeInCurrentThread(); });
        job->started().wait();
        // The job can't end while the latch is shut, so this is false however slow the machine is.
        EXPECT_FALSE(job->waitFor(std::chrono::milliseconds(20)));
        std::thread ender([&] { ending.end(*job, release); });
        // Whether the ending comes before or after this call, wait must return; the state is
        // therefore final on the next line, before either thread is joined.
        job->wait();
        EXPECT_EQ(job->state(), ending.expected);
        ender.join();
        runner.join();
    }
    // Canceled before it ran: final without a thread of its own.
    auto idle = std::make_shared<ScriptJob>(succeed());
    std::thread canceler([&] { idle->cancel(); });
    idle->wait();
    EXPECT_EQ(idle->state(), Job::CANCELED);
    canceler.join();
}
