#pragma once

// The journal of the recovery-point locks that jobs of this agent hold: one entry per lock
// (node, point and lock id) in "rpl" under the mutable root, written atomically with mode
// 0600 before the lock is taken and removed after its unlock, the cloud account's secrets in
// it enciphered under the local key file. An entry whose holder died, or whose unlock did not
// reach the node, is unlocked by cleanupAll: at the agent's start and then again by the
// Sweeper while entries remain.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/recoverypointlock.h"
#include "os/uuid.h"
#include "storage.pb.h"

class RecoveryPointLockJournal final : public RecoveryPointLock::Journal {
public:
    explicit RecoveryPointLockJournal(zorv::proto::storage::StorageNode const& node);

    void add(zorv::UUID const& recoveryPointId, zorv::UUID const& lockId) noexcept override;
    void settle(zorv::UUID const& recoveryPointId, zorv::UUID const& lockId,
                bool released) noexcept override;

    static std::filesystem::path directory();
    static std::filesystem::path entryPath(zorv::UUID const& lockId);

    // Unlocks every lock the journal lists that no live lock of this process holds, removing
    // the entries of those that the node released (or whose point is gone). Returns how many
    // entries are left for a later run. Never throws.
    static std::size_t cleanupAll();

    // Runs cleanupAll on a thread of its own at once, then again every `period` (for the
    // entries of nodes that were unreachable and of unlocks that failed meanwhile), until it
    // is destroyed.
    class Sweeper {
    public:
        static constexpr std::chrono::minutes kRetryPeriod{5};
        explicit Sweeper(std::chrono::milliseconds period = kRetryPeriod);
        ~Sweeper();
        Sweeper(Sweeper const&) = delete;
        Sweeper& operator=(Sweeper const&) = delete;

    private:
        void loop();
        std::chrono::milliseconds m_period;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        bool m_stop = false;
        std::thread m_thread;
    };

private:
    zorv::proto::storage::StorageNode m_node;
};
