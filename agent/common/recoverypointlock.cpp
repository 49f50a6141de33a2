#include "common/recoverypointlock.h"

#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"

using zorv::UUID;

RecoveryPointLock::RecoveryPointLock(std::shared_ptr<RecoveryPointLocker> storage,
                                     UUID const& recoveryPointId)
    : m_storage(std::move(storage)) {
    auto locked = m_storage->LockRecoveryPoint(recoveryPointId, UUID::null);
    if (!locked) throw locked.error();
    m_lock = std::move(*locked);
}

RecoveryPointLock::RecoveryPointLock(std::shared_ptr<RecoveryPointLocker> storage,
                                     UUID const& recoveryPointId, UUID const& jobId,
                                     std::unique_ptr<Journal> journal)
    : m_storage(std::move(storage)), m_journal(std::move(journal)) {
    UUID const lockId = lockIdFor(jobId, recoveryPointId);
    if (m_journal) m_journal->add(recoveryPointId, lockId);
    auto locked = [&]() -> zorv::ex::expected<zorv::proto::repository::RecoveryPointLock> {
        try {
            return m_storage->LockRecoveryPoint(recoveryPointId, lockId);
        } catch (...) {
            // Whether the node took it is not known: the entry stays for the clean-up.
            if (m_journal) m_journal->settle(recoveryPointId, lockId, false);
            throw;
        }
    }();
    if (!locked) {
        // A refused lock may still have reached the node (a call that timed out): only the
        // node's unlock settles that, which the clean-up retries.
        if (m_journal) m_journal->settle(recoveryPointId, lockId, false);
        throw locked.error();
    }
    m_lock = std::move(*locked);
}

UUID RecoveryPointLock::lockIdFor(UUID const& jobId, UUID const& recoveryPointId) {
    return UUID::named(jobId, zorv::to_string(recoveryPointId));
}

RecoveryPointLock::~RecoveryPointLock() {
    bool released = false;
    UUID const pointId(m_lock.recovery_point_id());
    UUID const lockId(m_lock.id());
    try {
        if (lockId == UUID::null) return;
        auto unlocked = m_storage->UnlockRecoveryPoint(pointId, lockId);
        if (!unlocked) throw unlocked.error();
        released = true;
        if (m_journal) m_journal->settle(pointId, lockId, true);
    } catch (zorv::Interruptible::Exception const&) {
        // A destructor cannot hand the cancellation on; the job is ending anyway.
        zorv::log::impl(3, false, "Failed to unlock recovery point", "why", "interrupted");
    } catch (...) {
        try {
            zorv::lippincott("Failed to unlock recovery point");
        } catch (...) {
            // Nothing is left to report with once logging itself fails.
        }
    }
    if (m_journal && !released) m_journal->settle(pointId, lockId, false);
}

void RecoveryPointLock::leak(RecoveryPointLocker& storage, UUID const& recoveryPointId,
                             UUID const& lockId) {
    if (lockId == UUID::null)
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                          "lockID must be non-null", zorv::proto::Error::SEV_ERROR);
    auto locked = storage.LockRecoveryPoint(recoveryPointId, lockId);
    if (!locked) throw locked.error();
}
