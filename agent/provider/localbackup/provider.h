#pragma once

// What the local backup provider queues: the local backup job, built for each Start request.

#include "provider/backup/backup.h"

namespace zorv::localbackup {

LocalBackupProvider::JobFactory jobFactory();
// The job's own last check (BackupJob::precheck).
LocalBackupProvider::JobPrecheck jobPrecheck();
// The backup provider's children as the agent builds them: the local child with this job.
BackupProvider::ChildFactories childFactories();

}  // namespace zorv::localbackup
