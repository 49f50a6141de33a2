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

RecoveryPointLock::~RecoveryPointLock() {
    try {
        if (UUID(m_lock.id()) == UUID::null) return;
        auto unlocked = m_storage->UnlockRecoveryPoint(UUID(m_lock.recovery_point_id()),
                                                       UUID(m_lock.id()));
        if (!unlocked) throw unlocked.error();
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
}

void RecoveryPointLock::leak(RecoveryPointLocker& storage, UUID const& recoveryPointId,
                             UUID const& lockId) {
    if (lockId == UUID::null)
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                          "lockID must be non-null", zorv::proto::Error::SEV_ERROR);
    auto locked = storage.LockRecoveryPoint(recoveryPointId, lockId);
    if (!locked) throw locked.error();
}
