#pragma once

// Keeps a recovery point locked on a storage node for the lifetime of the object, so that the
// node does not remove the point while a job reads it.

#include <memory>

#include "common/lockids.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "repository.pb.h"

// What a lock is taken through: a storage node's combination asks its Repository service.
// A nil lock id lets the node choose the lock's identity.
class RecoveryPointLocker {
public:
    virtual ~RecoveryPointLocker() = default;
    virtual zorv::ex::expected<zorv::proto::repository::RecoveryPointLock> LockRecoveryPoint(
        zorv::UUID const& recoveryPointId, zorv::UUID const& lockId) = 0;
    virtual zorv::ex::expected<void> UnlockRecoveryPoint(zorv::UUID const& recoveryPointId,
                                                         zorv::UUID const& lockId) = 0;
};

class RecoveryPointLock {
public:
    // The fixed ids of locks that outlive their holder (seed drive, virtual boot).
    using LockIDs = zorv::RecoveryPointLockIDs;

    // Where a job's locks are recorded while it holds them, so that the lock of a holder that
    // dies (or whose unlock does not reach the node) is released later by someone else.
    class Journal {
    public:
        virtual ~Journal() = default;
        // Before the lock is taken. A failure is logged, never thrown: the lock is then
        // released by its holder alone.
        virtual void add(zorv::UUID const& recoveryPointId, zorv::UUID const& lockId) noexcept = 0;
        // After the lock ended: `released` when the node no longer holds it, else the entry
        // stays for a later clean-up. Never throws.
        virtual void settle(zorv::UUID const& recoveryPointId, zorv::UUID const& lockId,
                            bool released) noexcept = 0;
    };

    // Throws the storage's zorv::Error when the point cannot be locked.
    RecoveryPointLock(std::shared_ptr<RecoveryPointLocker> storage,
                      zorv::UUID const& recoveryPointId);
    // A job's lock: its id derives from the job and the point, and it is in the journal from
    // before it is taken until it is released.
    RecoveryPointLock(std::shared_ptr<RecoveryPointLocker> storage,
                      zorv::UUID const& recoveryPointId, zorv::UUID const& jobId,
                      std::unique_ptr<Journal> journal);
    RecoveryPointLock(RecoveryPointLock const&) = delete;
    RecoveryPointLock& operator=(RecoveryPointLock const&) = delete;
    // Unlocks; a failure is logged and reported, never thrown.
    ~RecoveryPointLock();

    // Locks the point under lockId and leaves it locked beyond the caller: it stays on the
    // node until an unlock with the same id. A nil lockId is refused with BAD_PARAMETER
    // before any request.
    static void leak(RecoveryPointLocker& storage, zorv::UUID const& recoveryPointId,
                     zorv::UUID const& lockId);

    // The lock id of a job's lock on a point: a name-based UUID of the two.
    static zorv::UUID lockIdFor(zorv::UUID const& jobId, zorv::UUID const& recoveryPointId);

    zorv::proto::repository::RecoveryPointLock const& lock() const { return m_lock; }

private:
    std::shared_ptr<RecoveryPointLocker> m_storage;
    std::unique_ptr<Journal> m_journal;
    zorv::proto::repository::RecoveryPointLock m_lock;
};
