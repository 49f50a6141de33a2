/*
 * Holds a job's own copy of its Start request and lazily builds the storage client from that
 * request's destination.
 */
#include "provider/backup/backupjob.h"

#include "client/storage/storagecombo.h"

namespace zorv {

BackupJob::BackupJob(proto::backup::StartRequest request_, proto::job::UpdateConfig const& updateConfig,
                     UUID const& id)
    : Job(updateConfig, id), request(std::move(request_)) {}

BackupJob::~BackupJob() = default;

// The client is kept after the first call, so a destination changed later in the request would not
// reach it. The unguarded test relies on that first call being single-threaded.
std::shared_ptr<StorageCombo> BackupJob::storageCombo() {
    if (!combo) combo = std::make_shared<StorageCombo>(request.destination());
    return combo;
}

void BackupJob::addBackupTypeDiagnosticMessage(proto::job::Backup::Image::Type type) {
    switch (type) {
    case proto::job::Backup::Image::INCREMENTAL: addInfo(proto::errc::INCREMENTAL_BACKUP, ""); break;
    case proto::job::Backup::Image::DIFFERENTIAL:
        addWarning(proto::errc::CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL, "");
        break;
    case proto::job::Backup::Image::FULL: addInfo(proto::errc::FULL_BACKUP, ""); break;
    default: break;
    }
}

}  // namespace zorv
