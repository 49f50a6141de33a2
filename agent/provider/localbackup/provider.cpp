/*
 * Supplies the functions through which the backup provider creates its local child, and through
 * which that child builds and checks its jobs. The source is set on a job before it is handed out.
 */
#include "provider/localbackup/provider.h"

#include "provider/localbackup/job.h"

namespace zorv::localbackup {

LocalBackupProvider::JobFactory jobFactory() {
    return [](proto::backup::StartRequest const& request, proto::job::UpdateConfig const& updateConfig, UUID const& id,
              LocalBackupProvider::BackupSource const& source) -> std::shared_ptr<Job> {
        auto job = std::make_shared<LocalBackupJob>(request, updateConfig, id);
        job->setSource(source);
        return job;
    };
}

LocalBackupProvider::JobPrecheck jobPrecheck() {
    return [](Job& job) {
        auto* backup = dynamic_cast<BackupJob*>(&job);
        // A job that is not a BackupJob has no check of its own and passes.
        return backup ? backup->precheck() : true;
    };
}

BackupProvider::ChildFactories childFactories() {
    BackupProvider::ChildFactories factories;
    factories.local = [](int concurrency) {
        return std::make_shared<LocalBackupProvider>(concurrency, jobFactory(), jobPrecheck());
    };
    return factories;
}

}  // namespace zorv::localbackup
