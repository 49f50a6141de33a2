/*
 * Implements the queue operations and the seed drive check that backup children share. Queue calls
 * pass straight to the JobQueue, while the pending table has its own mutex. The seed check makes
 * remote calls, so it runs without that mutex, protected from a second Start by the mark the
 * precheck has already set.
 */
#include "provider/backup/backupproviderbase.h"

#include "client/storage/storagecombo.h"
#include "client/cloud/client.h"
#include "provider/backup/seed.h"

namespace zorv::backup {

Error shuttingDown() {
    return Error(proto::make_error_code(proto::errc::SERVICE_SHUTTING_DOWN), "", proto::Error::SEV_ERROR);
}

Error alreadyRunning(UUID const& machine, UUID const& job) {
    Error error(proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING), "Backup already running for endpoint.",
                proto::Error::SEV_WARNING);
    error.details().endpointId(machine).jobId(job);
    return error;
}

} // namespace zorv::backup

using namespace zorv;

BackupProviderBase::BackupProviderBase(int concurrency) : queue("BackupJob", concurrency, PendingUpdates) {}

// The exchange lets stop and wait run only if the flag was not yet set. The unlimited wait keeps
// the queue's jobs from outliving the tables and mutex of this object.
BackupProviderBase::~BackupProviderBase() {
    if (!stopped.exchange(true)) {
        queue.stop();
        queue.wait(JobQueue::Deadline::max());
    }
}

void BackupProviderBase::stopQueue() { queue.stop(); }

bool BackupProviderBase::wait(Deadline const& deadline) {
    return queue.wait(std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline));
}

void BackupProviderBase::removeFromQueue(UUID const& id) { queue.remove(id); }

std::vector<BackupProviderBase::JobPtr> BackupProviderBase::jobs() const { return queue.all(); }

// Erasing a machine that has no entry does nothing.
void BackupProviderBase::erasePending(UUID const& machineId) {
    std::lock_guard lock(pendingMutex);
    pendingStarts.erase(machineId);
}

// An empty result lets the backup go on; an error stops it. Without check_seed, or with a
// destination that gives no cloud client, there is nothing to wait for.
ex::expected<void> BackupProviderBase::isCloudBackupReadyToStart(StartRequest const& request,
                                                                 UUID const& machineId,
                                                                 std::string const& machineName) {
    if (!request.check_seed()) return {};
    auto const& destination = request.destination();
    auto points = StorageCombo::getRecoveryPointIDsWithRetry(
        destination, machineId, [this] { return isShutDown(); },
        RepositoryClient::PointListSort::CreateDescending);
    if (!points.has_value()) return points.error();

    StorageCombo combo(destination);
    auto client = seed::cloudClientFor(combo, destination);
    if (!client) return {};
    // Recovery points at the destination mean the seed has arrived, so the state becomes COMPLETE.
    if (!points.value().empty()) {
        seed::postSeedDriveTransitState(machineId, UUID::null, proto::SeedDriveTransitState::COMPLETE);
        return {};
    }
    auto const machineUrl = client->createMachine(machineId, machineName);
    bool const seeded = client->isDriveSeeded(machineUrl);
    // The seeded flag only selects the state to post. With no recovery points and a seeded drive,
    // ON_DRIVE is posted and the Start is still refused as in transit.
    seed::postSeedDriveTransitState(machineId, UUID::null,
                                    seeded ? proto::SeedDriveTransitState::ON_DRIVE
                                           : proto::SeedDriveTransitState::WAITING_FOR_DRIVE);
    return Error(proto::make_error_code(proto::errc::SEED_DRIVE_IN_TRANSIT), "Seed Drive in transit.",
                 proto::Error::SEV_WARNING);
}
