#pragma once

// Scripted jobs, a recorder of the events jobs post, and a provider over one queue, for the
// job framework's tests.

#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.pb.h"
#include "job.pb.h"
#include "provider/jobs/job.h"
#include "provider/jobs/jobprovider.h"
#include "provider/jobs/phaselist.h"

namespace zorv::test {

// Keeps every event posted while it lives.
class EventRecorder {
public:
    EventRecorder() {
        JobEvents::setSink([this](proto::Event const& e) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(e);
            m_changed.notify_all();
        });
    }
    ~EventRecorder() { JobEvents::setSink(nullptr); }

    std::vector<proto::Event> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The job messages among the events, in order (optionally only those of one job).
    std::vector<proto::job::Job> jobs(UUID const* id = nullptr) { return jobsIn(events(), id); }
    static std::vector<proto::job::Job> jobsIn(std::vector<proto::Event> const& events,
                                               UUID const* id = nullptr) {
        std::vector<proto::job::Job> out;
        for (auto const& e : events) {
            proto::job::Job j;
            if (e.detail().UnpackTo(&j) && e.detail().Is<proto::job::Job>() &&
                (!id || UUID(j.id()) == *id))
                out.push_back(j);
        }
        return out;
    }
    std::vector<proto::job::Progress> progress() {
        std::vector<proto::job::Progress> out;
        for (auto const& e : events()) {
            proto::job::Progress p;
            if (e.detail().Is<proto::job::Progress>() && e.detail().UnpackTo(&p)) out.push_back(p);
        }
        return out;
    }
    // Waits until pred holds over the events (no time limit: the test's own timeout rules).
    // pred gets the events under the recorder's lock and must not call back into it.
    void waitFor(std::function<bool(std::vector<proto::Event> const&)> const& pred) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return pred(m_events); });
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<proto::Event> m_events;
};

// A latch that a test opens once.
class Latch {
public:
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

inline std::string threadName() {
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

inline proto::job::UpdateConfig defaultUpdateConfig() {
    proto::job::UpdateConfig c;
    c.set_time(5000);
    c.set_percentage(1.0);
    c.set_min_time(1000);
    return c;
}

// A job whose run is the test's script; it shows as a consolidation job in its message.
class ScriptJob : public Job {
public:
    using Script = std::function<ex::expected<void>(ScriptJob&)>;

    explicit ScriptJob(Script script, proto::job::UpdateConfig const& config = defaultUpdateConfig())
        : Job(config, UUID::random()), m_script(std::move(script)) {}

    void addDetailLocked(proto::job::Job& message) const override {
        phaseList->updateDetailLocked(*message.mutable_consolidate());
    }
    ex::expected<void> run() override {
        m_ranOn = threadName();
        m_started.open();
        return m_script(*this);
    }
    void postEvent() override {
        if (m_failPosting && isFinal()) throw std::runtime_error("event queue broke");
        if (m_failStartPost && state() == CREATED) throw std::runtime_error("event queue broke");
        if (m_updates) {
            proto::job::Job message;
            {
                std::lock_guard lock(mutex);
                message = toMessageLocked();
                phaseList->resetLastUpdateLocked();
            }
            if (!m_updates(message)) {
                State s = state();
                if (s != CANCELING && s != CANCELED) cancel();
            }
            return;
        }
        Job::postEvent();
    }

    // Hands every job message to the function instead of the event queue (a streamed run).
    void setUpdates(std::function<bool(proto::job::Job const&)> updates) { m_updates = std::move(updates); }
    // The job's final event throws, a failure of the framework's own step.
    void failFinalPost() { m_failPosting = true; }
    // Its start event throws, before run: the job would be left unended.
    void failStartPost() { m_failStartPost = true; }
    void setStateFromScript(State s) { setState(s); }
    Latch& started() { return m_started; }
    std::string const& ranOn() const { return m_ranOn; }

private:
    bool isFinal() {
        std::lock_guard lock(mutex);
        return endedAt != TimePoint{};
    }

    Script m_script;
    std::function<bool(proto::job::Job const&)> m_updates;
    bool m_failPosting = false;
    bool m_failStartPost = false;
    Latch m_started;
    std::string m_ranOn;
};

// Scripts of the tests.
inline ScriptJob::Script succeed() {
    return [](ScriptJob&) -> ex::expected<void> { return {}; };
}
inline ScriptJob::Script waitOn(Latch& latch) {
    return [&latch](ScriptJob&) -> ex::expected<void> {
        latch.wait();
        return {};
    };
}
// Checks for cancellation until cancelled.
inline ScriptJob::Script checkpointLoop() {
    return [](ScriptJob&) -> ex::expected<void> {
        for (;;) {
            Interruptible::checkpoint();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
}

inline int count(std::vector<proto::Error> const& diagnostics, int code) {
    int n = 0;
    for (auto const& d : diagnostics) n += d.code() == code;
    return n;
}

} // namespace zorv::test
