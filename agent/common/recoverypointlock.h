#pragma once

// Keeps a recovery point locked on a storage node for the lifetime of the object, so that the
// node does not remove the point while a job reads it.

#include <memory>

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
    // Throws the storage's zorv::Error when the point cannot be locked.
    RecoveryPointLock(std::shared_ptr<RecoveryPointLocker> storage,
                      zorv::UUID const& recoveryPointId);
    RecoveryPointLock(RecoveryPointLock const&) = delete;
    RecoveryPointLock& operator=(RecoveryPointLock const&) = delete;
    // Unlocks; a failure is logged and reported, never thrown.
    ~RecoveryPointLock();

    // Locks the point under lockId and leaves it locked beyond the caller: it stays on the
    // node until an unlock with the same id. A nil lockId is refused with BAD_PARAMETER
    // before any request.
    static void leak(RecoveryPointLocker& storage, zorv::UUID const& recoveryPointId,
                     zorv::UUID const& lockId);

    zorv::proto::repository::RecoveryPointLock const& lock() const { return m_lock; }

private:
    std::shared_ptr<RecoveryPointLocker> m_storage;
    zorv::proto::repository::RecoveryPointLock m_lock;
};
