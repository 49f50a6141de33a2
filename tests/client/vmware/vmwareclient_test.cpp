#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vmware/fakevsphere.h"
#include "client/vmware/vmwareclient.h"
#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace vm = zorv::proto::vmware;
using test::RecordedCall;

namespace {

vm::QueryTaskResponse taskState(vm::QueryTaskResponse::TaskState state, int progress = 0) {
    vm::QueryTaskResponse r;
    r.set_state(state);
    r.set_progress(progress);
    return r;
}

grpc::Status unavailable() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "vcenter away"); }

class VMwareClientTest : public ::testing::Test {
protected:
    VMwareClient client(VMwareClient::Callbacks callbacks = {}) {
        VMwareClient c(profile, std::move(callbacks), server.channel());
        c.setPause([this](std::chrono::seconds pause) { pauses.push_back(pause); });
        return c;
    }
    template <typename Request>
    static void expectProfile(RecordedCall const& call, vm::Profile const& profile) {
        EXPECT_EQ(call.as<Request>().profile().SerializeAsString(), profile.SerializeAsString());
    }
    std::size_t queries() const {
        std::size_t n = 0;
        for (auto const& c : service.recorder.calls()) n += c.rpc == "QueryTask";
        return n;
    }
    std::size_t cancels() const {
        std::size_t n = 0;
        for (auto const& c : service.recorder.calls()) n += c.rpc == "CancelTask";
        return n;
    }

    test::ClientIdentity identity;
    test::FakeVSphere service;
    test::LoopbackServer server{{&service}};
    vm::Profile const profile = test::testProfile();
    std::vector<std::chrono::seconds> pauses;
};

TEST_F(VMwareClientTest, EveryCallSendsTheProfileAndItsFields) {
    UUID const vmId = UUID::random();
    service.task.set_moid("task-9");
    // Only this call's deadline moves.
    StartupConfig::instance()->clientTimeouts = "vmware_delete_all_snapshots_minutes=3";

    struct Case {
        char const* rpc;
        std::chrono::seconds deadline;
        std::function<void(VMwareClient&)> call;
        std::function<void(RecordedCall const&)> check;
    };
    std::vector<Case> const cases = {
        {"CancelTask", 5min, [](auto& c) { ASSERT_TRUE(c.cancelTask("task-1")); },
         [&](RecordedCall const& call) {
             expectProfile<vm::CancelTaskRequest>(call, profile);
             EXPECT_EQ(call.as<vm::CancelTaskRequest>().task().moid(), "task-1");
         }},
        {"QueryTask", 5min, [](auto& c) { ASSERT_TRUE(c.queryTask("task-2")); },
         [&](RecordedCall const& call) {
             expectProfile<vm::QueryTaskRequest>(call, profile);
             EXPECT_EQ(call.as<vm::QueryTaskRequest>().task().moid(), "task-2");
         }},
        {"RemoveVMTask", 5min,
         [&](auto& c) { EXPECT_EQ(c.removeVMTask(vmId)->moid(), "task-9"); },
         [&](RecordedCall const& call) {
             expectProfile<vm::RemoveVMRequest>(call, profile);
             EXPECT_EQ(UUID(call.as<vm::RemoveVMRequest>().vm_instance_id()), vmId);
         }},
        {"CreateVM", 10min,
         [&](auto& c) {
             vm::VMSettings settings;
             settings.set_cpu_count(4);
             vm::CreateVMRequest::DiskProperties disks;
             (*disks.add_storage_profiles()->mutable_properties())["tier"] = "gold";
             ASSERT_TRUE(c.createVM("config.version = 8", "restored", "datastore-1", "domain-c7",
                                    true, settings, disks));
         },
         [&](RecordedCall const& call) {
             auto const& r = call.as<vm::CreateVMRequest>();
             expectProfile<vm::CreateVMRequest>(call, profile);
             EXPECT_EQ(r.vmx(), "config.version = 8");
             EXPECT_EQ(r.vm_name(), "restored");
             EXPECT_EQ(r.datastore_moid(), "datastore-1");
             EXPECT_EQ(r.compute_resource_moid(), "domain-c7");
             EXPECT_TRUE(r.is_virtual_boot());
             EXPECT_EQ(r.vm_settings().cpu_count(), 4);
             EXPECT_EQ(r.disk_properties().storage_profiles(0).properties().at("tier"), "gold");
         }},
        {"CreateSnapshotTask", 10min,
         [&](auto& c) { ASSERT_TRUE(c.createSnapshotTask(vmId, "snap", "nightly", true)); },
         [&](RecordedCall const& call) {
             auto const& r = call.as<vm::CreateSnapshotTaskRequest>();
             expectProfile<vm::CreateSnapshotTaskRequest>(call, profile);
             EXPECT_EQ(UUID(r.vm_instance_id()), vmId);
             EXPECT_EQ(r.name(), "snap");
             EXPECT_EQ(r.description(), "nightly");
             EXPECT_TRUE(r.quiesce());
         }},
        {"DeleteSnapshotTask", 5min,
         [&](auto& c) { ASSERT_TRUE(c.deleteSnapshotTask(vmId, 17)); },
         [&](RecordedCall const& call) {
             auto const& r = call.as<vm::DeleteSnapshotRequest>();
             EXPECT_EQ(UUID(r.vm_instance_id()), vmId);
             EXPECT_EQ(r.snapshot_id(), 17);
         }},
        {"DeleteAllSnapshots", 3min,
         [&](auto& c) {
             service.deleteAllReply.set_snapshots_deleted(5);
             EXPECT_EQ(c.deleteAllSnapshots(vmId, "zorv")->snapshots_deleted(), 5);
         },
         [&](RecordedCall const& call) {
             auto const& r = call.as<vm::DeleteAllSnapshotsRequest>();
             EXPECT_EQ(UUID(r.vm_instance_id()), vmId);
             EXPECT_EQ(r.snapshot_name(), "zorv");
         }},
        {"RemoveDevicesFromVmTask", 5min,
         [&](auto& c) { ASSERT_TRUE(c.removeDevicesFromVMTask(vmId, {2001, 2000, 3002})); },
         [&](RecordedCall const& call) {
             auto const& keys = call.as<vm::RemoveVMDevicesRequest>().device_keys();
             EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()),
                       (std::vector<int>{2001, 2000, 3002}));
         }},
        {"RemoveDevicesFromVmTask", 5min,
         [&](auto& c) { ASSERT_TRUE(c.removeDevicesFromVMTask(vmId, {})); },
         [&](RecordedCall const& call) {
             EXPECT_EQ(call.as<vm::RemoveVMDevicesRequest>().device_keys_size(), 0);
         }},
        {"SetChangeTrackingTask", 5min,
         [&](auto& c) { ASSERT_TRUE(c.setChangeTrackingTask(vmId, true)); },
         [&](RecordedCall const& call) {
             auto const& r = call.as<vm::SetChangeTrackingRequest>();
             EXPECT_EQ(UUID(r.vm_instance_id()), vmId);
             EXPECT_TRUE(r.change_tracking_enabled());
         }},
        {"QueryChangeTracking", 5min,
         [&](auto& c) {
             service.changeTrackingReply.set_change_tracking_enabled(true);
             EXPECT_TRUE(c.queryChangeTracking(vmId)->change_tracking_enabled());
         },
         [&](RecordedCall const& call) {
             EXPECT_EQ(UUID(call.as<vm::QueryChangeTrackingRequest>().vm_instance_id()), vmId);
         }},
        {"PowerOnVM", 10min, [&](auto& c) { ASSERT_TRUE(c.powerOnVM(vmId)); },
         [&](RecordedCall const& call) {
             EXPECT_EQ(UUID(call.as<vm::PowerOnVMRequest>().vm_instance_id()), vmId);
         }},
        {"ListVMData", 10min,
         [&](auto& c) {
             service.listReply.add_vm_datas()->set_name("a");
             service.listReply.add_vm_datas()->set_name("b");
             auto vms = c.listVMs(vmId);
             ASSERT_TRUE(vms);
             ASSERT_EQ(vms->size(), 2u);
             EXPECT_EQ((*vms)[0].name(), "a");
             EXPECT_EQ((*vms)[1].name(), "b");
         },
         [&](RecordedCall const& call) {
             EXPECT_EQ(UUID(call.as<vm::ListVMDataRequest>().vm_instance_id()), vmId);
         }},
        {"ListVMData", 10min, [&](auto& c) { ASSERT_TRUE(c.listVMs(UUID::null)); },
         [&](RecordedCall const& call) {
             EXPECT_FALSE(call.as<vm::ListVMDataRequest>().has_vm_instance_id());
         }},
        {"ConsolidateVMTask", 5min,
         [&](auto& c) { EXPECT_EQ(c.consolidateVMTask(vmId)->moid(), "task-9"); },
         [&](RecordedCall const& call) {
             EXPECT_EQ(UUID(call.as<vm::ConsolidateVMRequest>().vm_instance_id()), vmId);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rpc);
        auto sut = client();
        auto const before = std::chrono::system_clock::now();
        c.call(sut);
        auto const call = service.recorder.last();
        EXPECT_EQ(call.rpc, c.rpc);
        test::expectDeadline(call, before, c.deadline);
        EXPECT_EQ(call.header("x-zorv-snid"), to_string(identity.serviceNodeId()));
        c.check(call);
    }
}

TEST_F(VMwareClientTest, FailedCallsNameTheCall) {
    Error refused(proto::errc::CANCEL_NOT_SUPPORTED, 0, std::generic_category(), "not now");
    service.recorder.fail("CancelTask", static_cast<grpc::Status>(refused));
    auto result = client().cancelTask("task-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::CANCEL_NOT_SUPPORTED));
    EXPECT_EQ(result.error().details().at("service_name"), "vmware");
    EXPECT_EQ(result.error().details().at("name"), "cancel_task");
    EXPECT_NE(result.error().details().at("method").find("CancelTask"), std::string::npos);

    service.recorder.silence();
    StartupConfig::instance()->clientTimeouts = "vmware_power_on_vm_minutes=0";
    auto late = client().powerOnVM(UUID::random());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
    EXPECT_EQ(late.error().details().at("name"), "power_on_vm");
}

TEST_F(VMwareClientTest, WaitForTaskPollsUntilTheTaskEnds) {
    using S = vm::QueryTaskResponse;
    auto failures = [](int n) { return std::deque<test::FakeVSphere::QueryStep>(n, unavailable()); };
    auto concat = [](std::initializer_list<std::deque<test::FakeVSphere::QueryStep>> parts) {
        std::deque<test::FakeVSphere::QueryStep> all;
        for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        char const* name;
        std::deque<test::FakeVSphere::QueryStep> script;
        bool succeeds;
        S::TaskState finalState;
        std::size_t queries;
        std::size_t pauses;
        std::vector<int> progress;
    };
    std::vector<Case> const cases = {
        {"a failed task is a value", {taskState(S::TASK_ERROR)}, true, S::TASK_ERROR, 1, 0, {}},
        {"queued and running report progress",
         {taskState(S::TASK_QUEUED, 0), taskState(S::TASK_RUNNING, 40), taskState(S::TASK_SUCCESS)},
         true, S::TASK_SUCCESS, 3, 2, {0, 40}},
        {"eleven failed polls are tolerated",
         concat({failures(11), {taskState(S::TASK_SUCCESS)}}), true, S::TASK_SUCCESS, 12, 11, {}},
        {"the twelfth ends the wait", failures(12), false, S::TASK_ERROR, 12, 11, {}},
        {"a good poll resets the count",
         concat({failures(11), {taskState(S::TASK_RUNNING, 5)}, failures(11),
                 {taskState(S::TASK_SUCCESS)}}),
         true, S::TASK_SUCCESS, 24, 23, {5}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.script(c.script);
        pauses.clear();
        auto const before = service.recorder.calls().size();
        std::vector<int> progress;
        int asked = 0;
        auto sut = client({{}, [&] { ++asked; return false; }, [&](int p) { progress.push_back(p); }});
        vm::Task task;
        task.set_moid("task-5");
        auto result = sut.waitForTask(task);
        ASSERT_EQ(result.has_value(), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(result->state(), c.finalState);
        } else {
            EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
        }
        EXPECT_EQ(service.recorder.calls().size() - before, c.queries);
        EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(c.pauses, 5s));
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(asked, static_cast<int>(c.progress.size()));
        EXPECT_EQ(service.recorder.last().as<vm::QueryTaskRequest>().task().moid(), "task-5");
    }
    // Without callbacks it just polls.
    service.script({taskState(S::TASK_RUNNING, 10), taskState(S::TASK_SUCCESS)});
    pauses.clear();
    auto plain = client().waitForTask(vm::Task());
    ASSERT_TRUE(plain);
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_EQ(cancels(), 0u);
}

TEST_F(VMwareClientTest, WaitForTaskCancelsOnceWhenTheJobIsCancelled) {
    Error notSupported(proto::errc::CANCEL_NOT_SUPPORTED, 0, std::generic_category(), "no");
    struct Case {
        char const* name;
        grpc::Status cancelAnswer;
        std::size_t warnings;
    };
    Case const cases[] = {
        {"accepted cancel", grpc::Status::OK, 0},
        {"refused cancel warns first", static_cast<grpc::Status>(notSupported), 1},
        {"other cancel failure adds nothing", unavailable(), 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.recorder.fail("CancelTask", c.cancelAnswer);
        service.script({taskState(vm::QueryTaskResponse::TASK_RUNNING, 20)});
        auto const cancelsBefore = cancels();
        std::vector<proto::Error> diagnostics;
        auto sut = client({[&](proto::Error const& e) { diagnostics.push_back(e); },
                           [] { return true; }, {}});
        vm::Task task;
        task.set_moid("task-c");
        auto result = sut.waitForTask(task);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::JOB_CANCELED));
        EXPECT_EQ(result.error().severity(), proto::Error::SEV_ERROR);
        EXPECT_EQ(cancels() - cancelsBefore, 1u);
        EXPECT_EQ(service.recorder.last().as<vm::CancelTaskRequest>().task().moid(), "task-c");
        EXPECT_EQ(diagnostics.size(), c.warnings);
        if (c.warnings) {
            Error const warning(diagnostics.front());
            EXPECT_EQ(warning.code(),
                      proto::make_error_code(proto::errc::CANCEL_SNAPSHOT_NOT_SUPPORTED));
            EXPECT_EQ(warning.severity(), proto::Error::SEV_WARNING);
        }
    }
}

} // namespace
