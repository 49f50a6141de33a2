#pragma once

// The restore of one recovery point into a new vSphere virtual machine: a full copy of every
// image through the VDDK service program, a virtual boot from the point, or a virtual boot whose
// disks a component outside the agent migrates while Restore/Update reports its progress.
// Include only where gRPC is used.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/vmware/vmwareclient.h"
#include "job.pb.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "repository.pb.h"
#include "restore.pb.h"
#include "vmware.pb.h"

class StorageCombo;

namespace vddk {
class Client;
}

namespace zorv::proto::storage {
class ExtentData;
}

namespace zorv {

class VMwareRestoreJob : public Job {
public:
    using Clock = std::chrono::system_clock;

    struct VMDKRestoreState {
        Clock::time_point lastUpdate{};
        std::int32_t state = proto::job::Job::UNKNOWN;
        std::int64_t bytesRestored = 0;
        std::int64_t bytesCounted = 0;
        std::vector<proto::Error> diagnostics;
    };

    // The new machine while the restore owns it: removed again when dropped unless kept.
    class CreateVM {
    public:
        CreateVM(std::shared_ptr<VMwareClient> client, std::string const& vmx,
                 std::string const& name, std::string const& datastoreMoid,
                 std::string const& computeMoid, bool isVirtualBoot,
                 proto::vmware::VMSettings const& settings,
                 proto::vmware::CreateVMRequest::DiskProperties const& diskProperties);
        ~CreateVM();
        CreateVM(CreateVM const&) = delete;
        CreateVM& operator=(CreateVM const&) = delete;

        proto::vmware::VMData vmData;
        std::map<UUID, std::string> imagePaths;
        bool keep = false;
        std::shared_ptr<VMwareClient> vsphereClient;

    private:
        static void remove(VMwareClient& client, UUID const& instance) noexcept;
    };

    // The migration monitor's clock and its wait between passes (notified early by update);
    // replaceable so that tests step time instead of waiting it out.
    struct MonitorSeam {
        std::function<Clock::time_point()> now;
        std::function<void(std::condition_variable_any&, std::unique_lock<std::mutex>&,
                           std::chrono::seconds)>
            wait;
    };
    static void setMonitorSeam(MonitorSeam seam);
    // Also the waits between vSphere task polls of the job's client.
    using Pause = std::function<void(std::chrono::seconds)>;
    static void setPause(Pause pause);

    static constexpr std::chrono::seconds silenceLimit{60};
    static constexpr std::chrono::seconds passWait{30};

    VMwareRestoreJob(proto::restore::StartRequest const& request,
                     proto::job::UpdateConfig const& updateConfig);
    ~VMwareRestoreJob() override;

    void addDetailLocked(proto::job::Job& message) const override;
    ex::expected<void> run() override;

    void update(proto::restore::Update const& update);

    proto::vmware::Profile profile() const;
    std::shared_ptr<VMwareClient> vmwareClient();
    std::int64_t recoveryPointSize() const;
    ex::expected<void> powerOn();
    ex::expected<void> filterUnsupportedDisks();
    std::unique_ptr<CreateVM> setupVM();
    ex::expected<void> vddkRestore();
    ex::expected<void> monitorBackfill(std::unique_ptr<CreateVM> created);

    // The request's disk properties as setupVM built them last; for tests.
    proto::vmware::CreateVMRequest::DiskProperties const& diskProperties() const {
        return lastDiskProperties;
    }
    proto::repository::RecoveryPoint const& recoveryPoint() const { return point; }
    void setRecoveryPoint(proto::repository::RecoveryPoint p) { point = std::move(p); }
    void setStorage(std::shared_ptr<::StorageCombo> s) { storage = std::move(s); }

    // The per-extent step of a full restore: one extent of the image into its disk.
    ex::expected<void> writeExtent(vddk::Client& client, std::string const& path,
                                   UUID const& imageId, proto::storage::ExtentData const& extent);

private:
    ex::expected<void> watchMigration();
    void invalidTarget() const;

    proto::vmware::VM vm;
    proto::restore::StartRequest request;
    proto::repository::RecoveryPoint point;
    bool poweredOn = false;
    std::string vmName;
    std::shared_ptr<VMwareClient> vsphereClient;
    std::shared_ptr<::StorageCombo> storage;
    std::map<UUID, std::string> imagePaths;
    std::map<UUID, VMDKRestoreState> restoreStates;
    std::condition_variable_any updated;

    std::mutex powerMutex;
    // Set while a machine the restore made is being removed: a cancel must not stop that.
    std::atomic<bool> removingVM{false};
    proto::vmware::CreateVMRequest::DiskProperties lastDiskProperties;
};

}  // namespace zorv
