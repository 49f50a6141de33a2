#pragma once

// Clean-up after VMware backups on the service node VM: independent disks still hot-added to
// it, temporary directories of VMware files, and the disk consolidation of the machines they
// belonged to. Backups still running, as the agent's own Backup service lists them, are left
// alone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "maintenance.pb.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "provider/jobs/jobprovider.h"

class VMwareClient;

class MaintenanceJob : public zorv::Job {
public:
    struct VMDetail {
        std::string vmId;
        std::vector<zorv::UUID> diskIds;
    };

    MaintenanceJob(zorv::proto::maintenance::StartRequest const& request,
                   zorv::proto::job::UpdateConfig const& updateConfig,
                   std::filesystem::path temporaryDirectory = "/tmp");
    ~MaintenanceJob() override;
    void addDetailLocked(zorv::proto::job::Job& message) const override;
    zorv::ex::expected<void> run() override;

    // The VM ids of the temporary directories it removed (or tried to).
    std::vector<std::string> detachHotAdds();
    // Names of the real directories directly in the temporary directory, owned by this
    // process's user, whose name holds "-vm-"; in directory order.
    std::vector<std::string> tmpVmdkDirs() const;
    std::vector<VMDetail> activeBackupDetails() const;
    zorv::ex::expected<void> consolidateVms(std::vector<std::string> const& vmIds);

    // How the vSphere task waits pause between polls; tests pass one that does not sleep.
    using TaskPause = std::function<void(std::chrono::seconds)>;
    void setTaskPause(TaskPause pause) { m_pause = std::move(pause); }

private:
    TaskPause m_pause;
    zorv::proto::maintenance::StartRequest m_request;
    std::filesystem::path m_tmp;
    std::shared_ptr<VMwareClient> m_client;
};

class MaintenanceProvider : public zorv::SimpleJobProvider<zorv::proto::maintenance::Config> {
public:
    explicit MaintenanceProvider(int concurrency, std::filesystem::path temporaryDirectory = "/tmp");
    zorv::ex::expected<JobPtr> start(zorv::proto::maintenance::StartRequest const& request);
    void setTaskPause(MaintenanceJob::TaskPause pause) { m_pause = std::move(pause); }

private:
    MaintenanceJob::TaskPause m_pause;
    std::filesystem::path m_tmp;
};

namespace zorv::maintenance {
// Removes the directory `name` inside the open directory parentFd with everything in it,
// never following a symbolic link: each level is opened by descriptor with O_NOFOLLOW, and a
// link found anywhere is removed as a link. Throws the first system error.
void removeTreeAt(int parentFd, std::string const& name);
} // namespace zorv::maintenance
