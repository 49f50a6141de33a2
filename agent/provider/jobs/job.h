#pragma once

// The unit of work of a job service: identity, state machine, diagnostics with per-code
// limits, phases, cancellation, and its message and events. A subclass supplies run() and
// the job-kind part of the message.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "client/eventlog/eventlog.h"
#include "common.pb.h"
#include "job.pb.h"
#include "os/errors/expected.h"
#include "os/interruptible.h"
#include "os/uuid.h"

namespace zorv {

class PhaseList;

// Where jobs hand their events: the outgoing event queue plugs its enqueue in here. Without a
// sink events are dropped, as the queue does before its consumer starts. Set the sink only
// while no job posts; it is called with a job's mutex held, so it must not block on jobs.
class JobEvents {
public:
    using Sink = std::function<void(proto::Event const&)>;
    static constexpr std::int64_t NoTTL = 0;

    static void setSink(Sink sink);
    // A new event with a random id, this node's id and the current time.
    static proto::Event make(std::int64_t ttlSeconds, proto::Event::EventType type, int priority,
                             std::string const& comment);
    static void enqueue(proto::Event const& event);
};

// The steady clock that throttles and the pending-update loop read. Tests switch it to a
// manual clock they step, so that minute-long waits are checked without waiting.
class JobClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    static time_point now();
    // Waits on cv (lock held) until pred holds or the clock reaches deadline; returns pred().
    static bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline, std::function<bool()> const& pred);

    static void useManual();
    static void advance(std::chrono::milliseconds step);
    static void useReal();
};

class Job {
public:
    enum State : int {
        CREATED = proto::job::Job::CREATED,
        STARTING = proto::job::Job::STARTING,
        RUNNING = proto::job::Job::RUNNING,
        CANCELING = proto::job::Job::CANCELING,
        SUCCEEDED = proto::job::Job::SUCCEEDED,
        CANCELED = proto::job::Job::CANCELED,
        FAILED = proto::job::Job::FAILED,
    };

    struct EventLogCodes {
        EventLog::Category category = static_cast<EventLog::Category>(0);
        EventLog::Event succeeded = static_cast<EventLog::Event>(0);
        EventLog::Event failed = static_cast<EventLog::Event>(1);
        EventLog::Event canceled = static_cast<EventLog::Event>(0);
    };

    using Clock = std::chrono::system_clock;
    using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

    Job(proto::job::UpdateConfig const& updateConfig, UUID const& id);
    virtual ~Job();
    Job(Job const&) = delete;
    Job& operator=(Job const&) = delete;

    virtual void cancel();
    virtual proto::job::Job toMessage() const;
    virtual void addDetailLocked(proto::job::Job& message) const = 0;
    virtual EventLogCodes eventLogCodes();
    virtual std::string eventLogMessage();
    virtual ex::expected<void> run() = 0;
    virtual void postEvent();

    UUID const& id() const noexcept { return identifier; }
    State state() const;
    bool isRunningLocked() const noexcept;
    bool isFinishedLocked() const noexcept;
    void setStateLocked(State state) noexcept {
        currentState = state;
        stateChanged.notify_all();
    }
    void setState(State state);

    void phaseUpdate();
    void phaseUpdateNow();

    void addDiagnostic(proto::Error const& diagnostic);
    void addDiagnostic(Error const& diagnostic);
    void addDiagnosticLocked(Error diagnostic);
    void addDiagnosticLocked(proto::Error diagnostic);
    void addInfo(proto::errc code, std::string const& message,
                 source_location where = source_location::current());
    void addWarning(proto::errc code, std::string const& message,
                    source_location where = source_location::current());
    void addError(proto::errc code, std::string const& message,
                  source_location where = source_location::current());
    void addAsInfo(Error error);
    void addAsWarning(Error error);

    void finish(Error const& error, State state);
    void fail(Error const& error) { finish(error, FAILED); }

    // Runs the job once on the calling thread; returns when it has ended.
    void executeInCurrentThread();
    // Blocks until the job is in a final state (at once for a finished job); the caller reads
    // the outcome afterwards. For a job run on another thread: the state changes wake it.
    void wait() const;
    // As wait, giving up after `timeout`; true when the job has finished.
    bool waitFor(std::chrono::milliseconds timeout) const;
    // For a runner whose framework step failed: ends a job that has not finished FAILED with
    // the error, so that no job is left running without a thread. Never throws.
    void abandon(Error const& error) noexcept;

    proto::job::Job toMessageLocked() const;
    void recordEventLog(EventLog::Event event, spdlog::level::level_enum level);

    PhaseList& phases() noexcept { return *phaseList; }
    std::mutex& jobMutex() const noexcept { return mutex; }
    std::vector<proto::Error> diagnosticsCopy() const;
    Details detailsCopy() const;

    static int concurrencyCountByJobType(std::string const& jobType, int defaultCount);

protected:
    friend class PhaseList;

    mutable std::mutex mutex;
    // Notified, under the mutex, on every change of currentState.
    mutable std::condition_variable stateChanged;
    UUID const identifier;
    std::unique_ptr<PhaseList> phaseList;
    State currentState = CREATED;
    TimePoint queuedAt;
    TimePoint startedAt{};
    TimePoint endedAt{};
    std::vector<proto::Error> diagnostics;
    std::map<int, std::int32_t> diagnosticCounts;
    Details details;
    std::shared_ptr<Interruptible> interruptible;

private:
    proto::Event makeJobEvent() const;
    static void addCountToDiagnostic(proto::Error& diagnostic);
};

} // namespace zorv
