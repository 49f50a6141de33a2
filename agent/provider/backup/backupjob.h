#pragma once

// What every backup job shares: the Start request it runs and the client of its destination
// storage node, made on first use.

#include <memory>

#include "backup.pb.h"
#include "job.pb.h"
#include "provider/jobs/job.h"

class StorageCombo;

namespace zorv {

class BackupJob : public Job {
public:
    BackupJob(proto::backup::StartRequest request, proto::job::UpdateConfig const& updateConfig, UUID const& id);
    ~BackupJob() override;

    // The job's last check before the provider queues it.
    virtual bool precheck() { return true; }

    // Only the job's own threads call it; the first call happens before any second thread.
    std::shared_ptr<StorageCombo> storageCombo();
    // 916 info for incremental, 914 warning for differential, 915 info for full.
    void addBackupTypeDiagnosticMessage(proto::job::Backup::Image::Type type);

    proto::backup::StartRequest const& startRequest() const noexcept { return request; }

protected:
    proto::backup::StartRequest request;
    std::shared_ptr<StorageCombo> combo;
};

}  // namespace zorv
