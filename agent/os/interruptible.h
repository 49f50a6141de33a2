#pragma once

// Cooperative cancellation of work on a thread, and an owning handle to work that runs
// elsewhere.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zorv {

// Installed for a thread, interrupted from any other; the thread's next checkpoint throws.
class Interruptible {
public:
    // Thrown by checkpoints after an interruption. Deliberately not a std::exception, so that
    // handlers converting exceptions into errors let it pass.
    class Exception {};

    // Installs p for the thread that constructs the scope; the destructor removes whatever is
    // installed for that thread then.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<Interruptible> p);
        ~Scope();
        Scope(Scope const&) = delete;
        Scope& operator=(Scope const&) = delete;

    private:
        std::thread::id m_thread;
    };

    using ProgressHandler = std::function<void(std::int64_t done, std::int64_t total)>;

    static void set(std::shared_ptr<Interruptible> p, std::thread::id thread);
    static void set(std::shared_ptr<Interruptible> p);
    static void unset(std::thread::id thread);
    static void unset();
    // The calling thread's object, or empty.
    static std::shared_ptr<Interruptible> current();
    static bool interrupted();
    // Throws Exception when the calling thread's object has been interrupted.
    static void checkpoint();
    // As checkpoint(), then reports progress to the object's handler, if any.
    static void checkpoint(std::int64_t done, std::int64_t total);

    // Never cleared once set. Lock-free, callable from any thread.
    void interrupt() { m_interrupted.exchange(true); }
    // Not synchronised with checkpoint(done, total): call it on the working thread or before
    // the work starts.
    void setProgressHandler(ProgressHandler handler) { m_progressHandler = std::move(handler); }

private:
    struct Cache;
    static Cache& cache();
    static Interruptible* currentRaw();

    std::atomic<bool> m_interrupted{false};
    ProgressHandler m_progressHandler;

    static std::map<std::thread::id, std::shared_ptr<Interruptible>> s_active;
    static std::mutex s_mutex;
    // Bumped on every change of s_active. A thread re-reads its own entry under s_mutex only
    // when this moved since it last looked, so checkpoints share no lock.
    alignas(64) static std::atomic<std::uint64_t> s_generation;
};

// Owns at most one handle to an operation running elsewhere. Destroying the token waits for the
// operation to end.
class CancelToken {
public:
    class Detail {
    public:
        virtual ~Detail() = default;
        virtual void cancel() = 0;
        virtual void wait() = 0;
    };

    CancelToken() = default;
    explicit CancelToken(std::unique_ptr<Detail> detail) : m_detail(std::move(detail)) {}
    CancelToken(CancelToken&&) = default;
    CancelToken& operator=(CancelToken&& other) {
        if (this != &other) {
            wait();
            m_detail = std::move(other.m_detail);
        }
        return *this;
    }
    ~CancelToken() { wait(); }

    // Replaces (and destroys) any detail held before.
    void install(std::unique_ptr<Detail> detail) { m_detail = std::move(detail); }

    void cancel() {
        if (m_detail) {
            m_detail->cancel();
        }
    }
    void wait() {
        if (m_detail) {
            m_detail->wait();
        }
    }

private:
    std::unique_ptr<Detail> m_detail;
};

} // namespace zorv
