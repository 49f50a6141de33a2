/*
 * Drives a job through its states, collects its diagnostics and posts its message as events.
 * executeInCurrentThread calls the subclass's run and turns its result or exception into a final
 * state, while cancel, finish and abandon can change the state from outside. One mutex per job
 * guards state, times, diagnostics and details: methods with Locked in their name expect it held,
 * and those that take it themselves must not be called under it. The event sink and the steppable
 * clock are shared by the whole process.
 */
#include "provider/jobs/job.h"

#include <atomic>
#include <charconv>
#include <shared_mutex>
#include <thread>

#include <time.h>

#include "common/config/config.h"
#include "os/log/log.h"
#include "os/timestamp.h"
#include "provider/jobs/phaselist.h"

namespace zorv {

namespace {

// Held shared while the sink runs, so jobs may call the sink at the same time, and setSink waits
// until no call is under way. A sink must not call setSink.
std::shared_mutex g_sinkMutex;
JobEvents::Sink g_sink;

std::atomic<bool> g_manualClock{false};
std::atomic<std::int64_t> g_manualNanos{0};

// Codes whose repeats are counted in the first diagnostic instead of being listed again.
bool isMergedCode(int code) {
    return code == proto::errors::CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL ||
           code == proto::errors::FULL_BACKUP || code == proto::errors::INCREMENTAL_BACKUP;
}

std::map<std::string, std::string> const& niceNames() {
    static std::map<std::string, std::string> const names{
        {"job_id", "Job ID"},
        {"machine_name", "Machine Name"},
        {"machine_id", "Machine ID"},
        {"external_machine_id", "External Machine ID"},
        {"destination", "Destination"},
        {"virtual_machine_name", "Virtual Machine Name"},
    };
    return names;
}

UUID serviceNodeId() {
    return StartupConfig::instance()->serviceNodeId;
}

} // namespace

void JobEvents::setSink(Sink sink) {
    std::unique_lock lock(g_sinkMutex);
    g_sink = std::move(sink);
}

proto::Event JobEvents::make(std::int64_t ttlSeconds, proto::Event::EventType type, int priority,
                             std::string const& comment) {
    proto::Event event;
    *event.mutable_id() = UUID::random();
    *event.mutable_service_node_id() = serviceNodeId();
    event.set_event_type(type);
    *event.mutable_time() = toTimestamp(std::chrono::system_clock::now());
    event.set_comment(comment);
    event.set_ttl_seconds(ttlSeconds);
    event.mutable_priority()->set_value(priority);
    return event;
}

void JobEvents::enqueue(proto::Event const& event) {
    std::shared_lock lock(g_sinkMutex);
    if (g_sink) g_sink(event);
}

JobClock::time_point JobClock::now() {
    if (g_manualClock.load(std::memory_order_relaxed))
        return time_point(std::chrono::nanoseconds(g_manualNanos.load()));
    // The coarse monotonic clock shares the steady clock's origin and costs a fraction of
    // it; throttles of seconds and whole-second meters need no finer ticks (it runs behind
    // by at most a few milliseconds).
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// The deadline is compared with the manual or the steady clock, whichever is active in that round.
// Spurious wakes loop, and a timeout asks pred once more, so a condition met right at the deadline
// still counts.
bool JobClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         time_point deadline, std::function<bool()> const& pred) {
    while (!pred()) {
        if (!g_manualClock.load()) {
            if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return pred();
            continue;
        }
        // A stepped clock moves without notifying anyone: look again shortly.
        if (now() >= deadline) return pred();
        // Five milliseconds of real time: this bounds how late a waiter sees a call to advance,
        // and the lock is free meanwhile so that pred can change.
        cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

// Manual time starts at the present steady time, so deadlines computed before the switch keep
// their meaning.
void JobClock::useManual() {
    g_manualNanos = std::chrono::steady_clock::now().time_since_epoch().count();
    g_manualClock = true;
}

void JobClock::advance(std::chrono::milliseconds step) {
    g_manualNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
}

// Steps taken are dropped: after an advance of 60 seconds, now() can fall back by nearly a minute.
void JobClock::useReal() {
    g_manualClock = false;
}

// The callback given to the phase list ends in toMessage, which takes the mutex and calls the pure
// virtual addDetailLocked. It must therefore run neither under the lock nor before the subclass is
// constructed.
Job::Job(proto::job::UpdateConfig const& updateConfig, UUID const& id)
    : identifier(id), queuedAt(Clock::now()) {
    phaseList = std::make_unique<PhaseList>(updateConfig, [this] { return makeJobEvent(); }, *this);
    interruptible = std::make_shared<Interruptible>();
    details.jobId(identifier);
}

Job::~Job() {
    log::impl(6, false, "Job finished", "job_id", identifier);
}

proto::Event Job::makeJobEvent() const {
    auto message = toMessage();
    auto event = JobEvents::make(300, proto::Event::INFO, 4, "");
    event.mutable_detail()->PackFrom(message);
    return event;
}

Job::State Job::state() const {
    std::lock_guard lock(mutex);
    return currentState;
}

// CREATED is neither running nor finished; cancel relies on that to end a waiting job at once.
// CANCELING still counts as running because run has not returned yet.
bool Job::isRunningLocked() const noexcept {
    return currentState == STARTING || currentState == RUNNING || currentState == CANCELING;
}

bool Job::isFinishedLocked() const noexcept {
    return currentState == SUCCEEDED || currentState == CANCELED || currentState == FAILED;
}

void Job::setState(State state) {
    std::lock_guard lock(mutex);
    setStateLocked(state);
}

// Blocks for as long as the job stays CREATED, so another thread must run or end it. Called from
// the job's own run, it would never return.
void Job::wait() const {
    std::unique_lock lock(mutex);
    stateChanged.wait(lock, [this] { return isFinishedLocked(); });
}

bool Job::waitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return stateChanged.wait_for(lock, timeout, [this] { return isFinishedLocked(); });
}

void Job::phaseUpdate() {
    phaseList->phaseUpdate();
}

void Job::phaseUpdateNow() {
    postEvent();
}

void Job::addDiagnostic(proto::Error const& diagnostic) {
    std::lock_guard lock(mutex);
    addDiagnosticLocked(proto::Error(diagnostic));
}

void Job::addDiagnostic(Error const& diagnostic) {
    std::lock_guard lock(mutex);
    addDiagnosticLocked(Error(diagnostic));
}

// Merges in the job's details, which hold at least the job id from the constructor. Diagnostics
// passed as proto::Error skip this step.
void Job::addDiagnosticLocked(Error diagnostic) {
    diagnostic.details() += details;
    addDiagnosticLocked(static_cast<proto::Error>(diagnostic));
}

// Limits each code separately. Of 25 diagnostics with one ordinary code, 19 are stored, the 20th
// becomes a marker with count "1", and the 21st to 25th raise it to "6": 20 entries in all. A
// merged code seen three times leaves one entry with count "3", which keeps the first one's text.
void Job::addDiagnosticLocked(proto::Error diagnostic) {
    *diagnostic.mutable_id() = UUID::random();
    int const code = diagnostic.code();
    std::int32_t const n = ++diagnosticCounts[code];
    auto sameCode = [&](proto::Error const& d) { return d.code() == code; };

    if (isMergedCode(code)) {
        if (n == 1) {
            (*diagnostic.mutable_details())["count"] = "1";
            diagnostics.push_back(std::move(diagnostic));
        } else {
            auto it = std::find_if(diagnostics.begin(), diagnostics.end(), sameCode);
            if (it != diagnostics.end()) addCountToDiagnostic(*it);
        }
        return;
    }
    if (n <= 19) {
        diagnostics.push_back(std::move(diagnostic));
        return;
    }
    auto const codeText = std::to_string(code);
    if (n == 20) {
        // The marker takes its severity from the 20th diagnostic; later ones raise only the count.
        auto severity = diagnostic.severity();
        if (severity == proto::Error::SEV_UNSPECIFIED) severity = proto::Error::SEV_WARNING;
        Error marker(proto::make_error_code(proto::errors::SUPPRESSED_TOO_MANY_DIAGNOSTICS), "",
                     severity, ZORV_HERE);
        marker.details()["code"] = codeText;
        marker.details()["count"] = "1";
        // Pushed directly, not through this method, so the marker is not counted against a limit
        // of its own.
        diagnostics.push_back(static_cast<proto::Error>(marker));
        return;
    }
    // There may be one marker for each suppressed code, so the "code" detail has to match as well.
    for (auto& d : diagnostics) {
        if (d.code() != proto::errors::SUPPRESSED_TOO_MANY_DIAGNOSTICS) continue;
        auto it = d.details().find("code");
        if (it == d.details().end() || it->second != codeText) continue;
        addCountToDiagnostic(d);
        return;
    }
}

// Adds one to the decimal text under "count". One leading plus is skipped because from_chars does
// not accept it: "+7" becomes "8". Text that is not wholly a number, such as "7x", and INT32_MAX
// stay as they are.
void Job::addCountToDiagnostic(proto::Error& diagnostic) {
    auto& map = *diagnostic.mutable_details();
    auto it = map.find("count");
    if (it == map.end()) return;
    std::string const& text = it->second;
    std::int32_t value = 0;
    char const* first = text.data();
    char const* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last || first == last || value == INT32_MAX) return;
    it->second = std::to_string(value + 1);
}

void Job::addInfo(proto::errc code, std::string const& message, source_location where) {
    addDiagnostic(Error(proto::make_error_code(code), message, proto::Error::SEV_INFO, where));
}

void Job::addWarning(proto::errc code, std::string const& message, source_location where) {
    addDiagnostic(Error(proto::make_error_code(code), message, proto::Error::SEV_WARNING, where));
}

void Job::addError(proto::errc code, std::string const& message, source_location where) {
    addDiagnostic(Error(proto::make_error_code(code), message, proto::Error::SEV_ERROR, where));
}

void Job::addAsInfo(Error error) {
    error.setSeverity(proto::Error::SEV_INFO);
    addDiagnostic(error);
}

void Job::addAsWarning(Error error) {
    error.setSeverity(proto::Error::SEV_WARNING);
    log::impl(4, false, "Job diagnostic", "job_id", identifier, "diagnostic", error);
    addDiagnostic(error);
}

// Ends a job without calling run. One still CREATED gets the same start and end time, hence a
// duration of zero; a job in another state keeps its times. The error is added before the state
// changes, so a thread woken from wait finds it among the diagnostics.
void Job::finish(Error const& error, State state) {
    {
        std::lock_guard lock(mutex);
        if (currentState == CREATED) {
            startedAt = endedAt = Clock::now();
        }
    }
    Error copy(error);
    copy.details().jobId(identifier);
    addDiagnostic(copy);
    setState(state);
    postEvent();
}

// A job that has not started becomes CANCELED here. A running one is only asked to stop: it turns
// CANCELING, and executeInCurrentThread settles the final state once run ends. A finished job is
// left alone and posts nothing.
void Job::cancel() {
    State noted;
    {
        std::lock_guard lock(mutex);
        if (currentState == CREATED) {
            setStateLocked(CANCELED);
        } else if (isRunningLocked()) {
            setStateLocked(CANCELING);
            interruptible->interrupt();
        } else {
            return;
        }
        // Copied under the lock, since the job's thread may move the state on before the
        // diagnostic is chosen. That choice waits until the lock is released because addError,
        // addInfo and postEvent take it themselves.
        noted = currentState;
    }
    if (noted == CANCELED)
        addError(proto::errors::JOB_CANCELED, "");
    else
        addInfo(proto::errors::JOB_CANCELING, "");
    postEvent();
}

void Job::executeInCurrentThread() {
    {
        // A job canceled while it waited never reaches run, and no event is posted here because
        // cancel posts its own.
        std::lock_guard lock(mutex);
        if (currentState == CANCELING || currentState == CANCELED) {
            setStateLocked(CANCELED);
            return;
        }
        startedAt = Clock::now();
    }
    postEvent();
    {
        // The lock was free during postEvent, so a cancel may have come in between. Without this
        // second check RUNNING would overwrite CANCELED and the job would run anyway.
        std::lock_guard lock(mutex);
        if (currentState == CANCELING || currentState == CANCELED) {
            setStateLocked(CANCELED);
            return;
        }
        setStateLocked(RUNNING);
        phaseList->removePendingLocked();
    }

    // The outcome is an error whenever run reports or throws one, also one whose code reads
    // as 0: a failure must never pass for success.
    std::optional<Error> outcome;
    try {
        Interruptible::Scope scope(interruptible);
        auto result = run();
        if (!result.has_value()) outcome = result.error();
    } catch (Interruptible::Exception const&) {
        // No outcome is set here, so the JOB_CANCELED diagnostic is added at the end of this
        // method.
        setState(CANCELED);
    } catch (...) {
        outcome = lippincott(std::string(), Details());
    }

    // An error with the code JOB_CANCELED counts as a cancellation, not a failure. Any other error
    // makes the job FAILED, even if a cancel was already under way.
    auto const canceledCode = proto::make_error_code(proto::errors::JOB_CANCELED);
    bool const outcomeIsCancel = outcome && outcome->code() == canceledCode;
    if (outcome) {
        if (outcomeIsCancel) {
            setState(CANCELED);
            outcome->setSeverity(proto::Error::SEV_ERROR);
        } else {
            setState(FAILED);
        }
        outcome->details() += detailsCopy();
        addDiagnostic(*outcome);
    }

    auto const codes = eventLogCodes();
    State finalState;
    {
        std::lock_guard lock(mutex);
        // The state may have been changed while run was working. RUNNING means that nothing
        // objected, so the job succeeded. CANCELING means that a cancel arrived but run returned
        // without an error: the job ends CANCELED even if its work was complete.
        switch (currentState) {
        case RUNNING:
            setStateLocked(SUCCEEDED);
            [[fallthrough]];
        case SUCCEEDED:
            log::impl(7, false, "Job succeeded.", "job_id", identifier, "eventlog_category",
                      static_cast<int>(codes.category), "eventlog_id",
                      static_cast<std::uint32_t>(codes.succeeded));
            recordEventLog(codes.succeeded, spdlog::level::info);
            break;
        case CANCELING:
            setStateLocked(CANCELED);
            [[fallthrough]];
        case CANCELED:
            log::impl(7, false, "Job canceled.", "job_id", identifier, "eventlog_category",
                      static_cast<int>(codes.category), "eventlog_id",
                      static_cast<std::uint32_t>(codes.canceled));
            recordEventLog(codes.canceled, spdlog::level::info);
            break;
        case FAILED:
            if (outcome) {
                // Stored in the job's details before recordEventLog, whose text is built from
                // them, so the event log entry names the reason.
                details.what(outcome->what());
                details["eventlog_category"] = std::to_string(static_cast<int>(codes.category));
                details["eventlog_id"] = std::to_string(static_cast<std::uint32_t>(codes.failed));
                Error copy(*outcome);
                copy.details() += details;
                copy.log("Job failed");
            } else {
                // Reached when the state was set to FAILED during run, for instance through fail,
                // while run itself returned success.
                log::impl(3, true, "Job failed.", "job_id", identifier, "eventlog_category",
                          static_cast<int>(codes.category), "eventlog_id",
                          static_cast<std::uint32_t>(codes.failed));
            }
            recordEventLog(codes.failed, spdlog::level::info);
            break;
        // CREATED or STARTING at this point means that something reset the state during run; this
        // counts as a failure.
        default: {
            int const ended = static_cast<int>(currentState);
            setStateLocked(FAILED);
            log::impl(4, false, "Job ended in invalid state", "state", ended);
            recordEventLog(codes.failed, spdlog::level::info);
            break;
        }
        }
        endedAt = Clock::now();
        finalState = currentState;
    }
    // Adds the diagnostic for jobs stopped by an interrupt or found CANCELING above. When run
    // returned JOB_CANCELED itself, that error is already stored and a second one would be a
    // duplicate.
    if (finalState == CANCELED && !outcomeIsCancel) addError(proto::errors::JOB_CANCELED, "");
    postEvent();
}

void Job::abandon(Error const& error) noexcept {
    try {
        {
            std::lock_guard lock(mutex);
            if (isFinishedLocked()) return;
            // The state is set before the error is copied, so if a later step throws, the job is
            // still FAILED and its waiters wake. State and diagnostic change under one lock, so no
            // reader sees one without the other.
            setStateLocked(FAILED);
            if (startedAt == TimePoint{}) startedAt = Clock::now();
            endedAt = Clock::now();
            Error copy(error);
            copy.details().jobId(identifier);
            addDiagnosticLocked(std::move(copy));
        }
        postEvent();
    } catch (...) {
        log::impl(3, false, "Could not post the end of an abandoned job", "job_id", identifier);
    }
}

proto::job::Job Job::toMessage() const {
    std::lock_guard lock(mutex);
    return toMessageLocked();
}

proto::job::Job Job::toMessageLocked() const {
    proto::job::Job message;
    *message.mutable_id() = identifier;
    *message.mutable_service_node_id() = serviceNodeId();
    // The mutable accessor has already made the field present, so a job that has not started goes
    // out with a zero timestamp, not with a missing one.
    auto stamp = [](TimePoint t, google::protobuf::Timestamp* out) {
        out->Clear();
        if (t > TimePoint{}) *out = toTimestamp(t);
    };
    stamp(queuedAt, message.mutable_queue_time());
    stamp(startedAt, message.mutable_start_time());
    stamp(endedAt, message.mutable_end_time());
    message.set_state(static_cast<proto::job::Job::State>(currentState));
    for (auto const& d : diagnostics) *message.add_diagnostics() = d;
    // Runs with the mutex held: overrides read the job's fields directly and must not call methods
    // that lock.
    addDetailLocked(message);
    return message;
}

// The message is built and the phase list's last update reset under one lock, so no change falls
// between them. The event is handed over after the lock is released, so two threads posting at
// once may deliver their events in either order.
void Job::postEvent() {
    proto::Event event;
    {
        std::lock_guard lock(mutex);
        auto message = toMessageLocked();
        event = JobEvents::make(300, proto::Event::INFO, 4, "");
        event.mutable_detail()->PackFrom(message);
        phaseList->resetLastUpdateLocked();
    }
    JobEvents::enqueue(event);
}

Job::EventLogCodes Job::eventLogCodes() {
    return {};
}

// Reads details without locking, because executeInCurrentThread gets here with the mutex already
// held. Keys without a nice name are printed as they are: machine_name with value db1 gives
// "Machine Name: db1".
std::string Job::eventLogMessage() {
    std::string text;
    auto const& names = niceNames();
    for (auto const& [key, value] : details) {
        auto it = names.find(key);
        text += (it == names.end() ? key : it->second) + ": " + value + "\n";
    }
    return text;
}

// Calls the virtual eventLogMessage and eventLogCodes, under the mutex when executeInCurrentThread
// is the caller, so overrides of either must not lock it.
void Job::recordEventLog(EventLog::Event event, spdlog::level::level_enum level) {
    EventLog::record(eventLogMessage(), event, eventLogCodes().category, level);
}

// Returns a copy because another thread may add to the vector as soon as the lock is released.
std::vector<proto::Error> Job::diagnosticsCopy() const {
    std::lock_guard lock(mutex);
    return diagnostics;
}

Details Job::detailsCopy() const {
    std::lock_guard lock(mutex);
    return details;
}

int Job::concurrencyCountByJobType(std::string const& jobType, int defaultCount) {
    auto const* config = StartupConfig::instance();
    return config->valueFromConfigKnobKey<int>(config->jobConcurrencyCounts, jobType,
                                               defaultCount, "Job concurrency");
}

} // namespace zorv
