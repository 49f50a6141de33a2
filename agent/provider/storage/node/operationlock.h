#pragma once

// The lock that keeps one storage node's state changes from overlapping: recursive for the
// thread that holds it, and lendable to the helper threads that thread starts and waits for
// (a retried mount step runs on a thread of its own while its caller holds the lock).

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zorv::provider {

class OperationLock {
public:
    // Who acts: the calling thread, or the thread it was lent to by an ActingFor scope.
    using Actor = std::thread::id;
    static Actor currentActor();

    // Makes the calling thread act for `actor` while it lives: locks that actor holds are
    // the calling thread's too. Only for helpers whose lender waits for them to finish.
    class ActingFor {
    public:
        explicit ActingFor(Actor actor);
        ~ActingFor();
        ActingFor(ActingFor const&) = delete;
        ActingFor& operator=(ActingFor const&) = delete;

    private:
        Actor m_previous;
        bool m_hadPrevious;
    };

    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    Actor m_owner{};
    int m_depth = 0;
};

}  // namespace zorv::provider
