#pragma once

// The agent's client of the vSphere management service: virtual machines, snapshots,
// changed-block tracking, devices and the tasks these run as. Each operation is one call (the
// task wait polls); nothing is retried. Calls run on the caller's thread. Include only where
// gRPC is used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/grpc/grpcclient.h"
#include "client/vmware/vmwareextentsiterator.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "vmware.grpc.pb.h"

class VMwareClient : public zorv::proto::GRPCClient<zorv::proto::vmware::VSphere> {
public:
    struct Callbacks {
        // A warning for the job's diagnostics (the service could not cancel a task).
        std::function<void(zorv::proto::Error const&)> diagnostic;
        // Asked once per poll of an unfinished task: true when the job is being cancelled.
        std::function<bool()> canceled;
        // The task's progress, once per poll of an unfinished task.
        std::function<void(int)> progress;
    };
    // Waits between task polls; replaceable so that tests need not sleep.
    using Pause = std::function<void(std::chrono::seconds)>;

    VMwareClient(zorv::proto::vmware::Profile profile, Callbacks callbacks,
                 std::shared_ptr<grpc::ChannelInterface> channel);

    zorv::ex::expected<void> cancelTask(std::string const& moid);
    zorv::ex::expected<zorv::proto::vmware::QueryTaskResponse> queryTask(std::string const& moid);
    // Polls every 5 s until the task succeeds or fails (both are values: read state and
    // error). Twelve failed polls in a row end it with the last error; a cancelled job ends it
    // with JOB_CANCELED after one CancelTask.
    zorv::ex::expected<zorv::proto::vmware::QueryTaskResponse> waitForTask(
        zorv::proto::vmware::Task const& task);

    zorv::ex::expected<zorv::proto::vmware::Task> removeVMTask(zorv::UUID const& vm);
    zorv::ex::expected<zorv::proto::vmware::CreateVMResponse> createVM(
        std::string const& vmx, std::string const& vmName, std::string const& datastoreMoid,
        std::string const& computeResourceMoid, bool isVirtualBoot,
        zorv::proto::vmware::VMSettings const& settings,
        zorv::proto::vmware::CreateVMRequest::DiskProperties const& diskProperties);
    zorv::ex::expected<zorv::proto::vmware::CreateSnapshotTaskResponse> createSnapshotTask(
        zorv::UUID const& vm, std::string const& name, std::string const& description,
        bool quiesce);
    zorv::ex::expected<zorv::proto::vmware::Task> deleteSnapshotTask(zorv::UUID const& vm,
                                                                      int snapshotId);
    zorv::ex::expected<zorv::proto::vmware::DeleteAllSnapshotsResponse> deleteAllSnapshots(
        zorv::UUID const& vm, std::string const& snapshotName);
    zorv::ex::expected<zorv::proto::vmware::Task> removeDevicesFromVMTask(
        zorv::UUID const& vm, std::vector<int> const& deviceKeys);
    zorv::ex::expected<zorv::proto::vmware::Task> setChangeTrackingTask(zorv::UUID const& vm,
                                                                         bool enable);
    zorv::ex::expected<zorv::proto::vmware::QueryChangeTrackingResponse> queryChangeTracking(
        zorv::UUID const& vm);
    zorv::ex::expected<void> powerOnVM(zorv::UUID const& vm);
    // Every VM the service lists when vm is nil.
    zorv::ex::expected<std::vector<zorv::proto::vmware::VMData>> listVMs(zorv::UUID const& vm);
    zorv::ex::expected<zorv::proto::vmware::Task> consolidateVMTask(zorv::UUID const& vm);
    // Positioned on the first extent, or at the end; throws as the iterator does.
    VMwareExtentsIterator listExtents(zorv::UUID const& vm,
                                      zorv::proto::vmware::VMDK const& vmdk,
                                      std::string const& changeId, int snapshotId,
                                      std::int64_t startingOffset);

    void setPause(Pause pause) { m_pause = std::move(pause); }

private:
    using Stub = zorv::proto::vmware::VSphere::Stub;

    zorv::proto::vmware::Profile profile;
    Callbacks callbacks;
    Pause m_pause;
};
