#include "client/vmware/vmwareclient.h"

#include <thread>

#include "os/errors/error.h"

using namespace std::chrono_literals;
namespace vm = zorv::proto::vmware;
using zorv::UUID;
using zorv::ex::expected;

namespace {

template <typename Response>
expected<void> nothing(expected<Response> const& result) {
    if (!result) return result.error();
    return {};
}

constexpr auto kPollInterval = 5s;
constexpr int kMaxFailedPolls = 12;

} // namespace

VMwareClient::VMwareClient(vm::Profile profile_, Callbacks callbacks_,
                           std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)),
      profile(std::move(profile_)),
      callbacks(std::move(callbacks_)),
      m_pause([](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }) {}

expected<void> VMwareClient::cancelTask(std::string const& moid) {
    return nothing(clientCall(&Stub::CancelTask, "cancel_task", 5min,
                              [&](vm::CancelTaskRequest& request) {
                                  *request.mutable_profile() = profile;
                                  request.mutable_task()->set_moid(moid);
                              }));
}

expected<vm::QueryTaskResponse> VMwareClient::queryTask(std::string const& moid) {
    return clientCall(&Stub::QueryTask, "query_task", 5min, [&](vm::QueryTaskRequest& request) {
        *request.mutable_profile() = profile;
        request.mutable_task()->set_moid(moid);
    });
}

expected<vm::QueryTaskResponse> VMwareClient::waitForTask(vm::Task const& task) {
    int failures = 0;
    for (;;) {
        auto polled = queryTask(task.moid());
        if (!polled) {
            if (++failures >= kMaxFailedPolls) return polled.error();
            m_pause(kPollInterval);
            continue;
        }
        auto const state = polled->state();
        if (state == vm::QueryTaskResponse::TASK_SUCCESS ||
            state == vm::QueryTaskResponse::TASK_ERROR)
            return polled;
        if (callbacks.progress) callbacks.progress(polled->progress());
        if (callbacks.canceled && callbacks.canceled()) {
            auto cancelled = cancelTask(task.moid());
            if (!cancelled &&
                cancelled.error().code() ==
                    zorv::proto::make_error_code(zorv::proto::errc::CANCEL_NOT_SUPPORTED) &&
                callbacks.diagnostic) {
                zorv::Error warning(
                    zorv::proto::make_error_code(zorv::proto::errc::CANCEL_SNAPSHOT_NOT_SUPPORTED),
                    "", zorv::proto::Error::SEV_WARNING);
                callbacks.diagnostic(static_cast<zorv::proto::Error>(warning));
            }
            return zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::JOB_CANCELED), "",
                               zorv::proto::Error::SEV_ERROR);
        }
        m_pause(kPollInterval);
        failures = 0;
    }
}

expected<vm::Task> VMwareClient::removeVMTask(UUID const& id) {
    return clientCall(&Stub::RemoveVMTask, "remove_vm_task", 5min,
                      [&](vm::RemoveVMRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                      });
}

expected<vm::CreateVMResponse> VMwareClient::createVM(
    std::string const& vmx, std::string const& vmName, std::string const& datastoreMoid,
    std::string const& computeResourceMoid, bool isVirtualBoot, vm::VMSettings const& settings,
    vm::CreateVMRequest::DiskProperties const& diskProperties) {
    return clientCall(&Stub::CreateVM, "create_vm", 10min, [&](vm::CreateVMRequest& request) {
        *request.mutable_profile() = profile;
        request.set_vmx(vmx);
        request.set_vm_name(vmName);
        request.set_datastore_moid(datastoreMoid);
        request.set_compute_resource_moid(computeResourceMoid);
        request.set_is_virtual_boot(isVirtualBoot);
        *request.mutable_vm_settings() = settings;
        *request.mutable_disk_properties() = diskProperties;
    });
}

expected<vm::CreateSnapshotTaskResponse> VMwareClient::createSnapshotTask(
    UUID const& id, std::string const& name, std::string const& description, bool quiesce) {
    return clientCall(&Stub::CreateSnapshotTask, "create_snapshot_task", 10min,
                      [&](vm::CreateSnapshotTaskRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                          request.set_name(name);
                          request.set_description(description);
                          request.set_quiesce(quiesce);
                      });
}

expected<vm::Task> VMwareClient::deleteSnapshotTask(UUID const& id, int snapshotId) {
    return clientCall(&Stub::DeleteSnapshotTask, "delete_snapshot_task", 5min,
                      [&](vm::DeleteSnapshotRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                          request.set_snapshot_id(snapshotId);
                      });
}

expected<vm::DeleteAllSnapshotsResponse> VMwareClient::deleteAllSnapshots(
    UUID const& id, std::string const& snapshotName) {
    return clientCall(&Stub::DeleteAllSnapshots, "delete_all_snapshots", 60min,
                      [&](vm::DeleteAllSnapshotsRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                          request.set_snapshot_name(snapshotName);
                      });
}

expected<vm::Task> VMwareClient::removeDevicesFromVMTask(UUID const& id,
                                                         std::vector<int> const& deviceKeys) {
    return clientCall(&Stub::RemoveDevicesFromVmTask, "remove_device_from_vm_task", 5min,
                      [&](vm::RemoveVMDevicesRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                          for (int key : deviceKeys) request.add_device_keys(key);
                      });
}

expected<vm::Task> VMwareClient::setChangeTrackingTask(UUID const& id, bool enable) {
    return clientCall(&Stub::SetChangeTrackingTask, "set_change_tracking_task", 5min,
                      [&](vm::SetChangeTrackingRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                          request.set_change_tracking_enabled(enable);
                      });
}

expected<vm::QueryChangeTrackingResponse> VMwareClient::queryChangeTracking(UUID const& id) {
    return clientCall(&Stub::QueryChangeTracking, "query_change_tracking", 5min,
                      [&](vm::QueryChangeTrackingRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                      });
}

expected<void> VMwareClient::powerOnVM(UUID const& id) {
    return nothing(clientCall(&Stub::PowerOnVM, "power_on_vm", 10min,
                              [&](vm::PowerOnVMRequest& request) {
                                  *request.mutable_profile() = profile;
                                  *request.mutable_vm_instance_id() = id;
                              }));
}

expected<std::vector<vm::VMData>> VMwareClient::listVMs(UUID const& id) {
    auto result = clientCall(&Stub::ListVMData, "list_vms", 10min,
                             [&](vm::ListVMDataRequest& request) {
                                 *request.mutable_profile() = profile;
                                 if (id != UUID::null) *request.mutable_vm_instance_id() = id;
                             });
    if (!result) return result.error();
    return std::vector<vm::VMData>(result->vm_datas().begin(), result->vm_datas().end());
}

expected<vm::Task> VMwareClient::consolidateVMTask(UUID const& id) {
    return clientCall(&Stub::ConsolidateVMTask, "consolidate_task", 5min,
                      [&](vm::ConsolidateVMRequest& request) {
                          *request.mutable_profile() = profile;
                          *request.mutable_vm_instance_id() = id;
                      });
}

VMwareExtentsIterator VMwareClient::listExtents(UUID const& id, vm::VMDK const& vmdk,
                                                std::string const& changeId, int snapshotId,
                                                std::int64_t startingOffset) {
    return VMwareExtentsIterator(*stub, profile, id, vmdk, changeId, snapshotId, startingOffset);
}
