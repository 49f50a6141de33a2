/*
 * Drives VMwareSnapshot against a scripted vSphere service and checks its consistency label, its
 * retry without quiescing, its errors and its deletion. A test queues task replies with
 * service.script, creates the snapshot through take(), and then compares the snapshot's fields
 * with the recorded calls and the warnings collected by the callback. The snapshot is deleted from
 * its destructor, so the scope of the returned pointer decides when DeleteSnapshotTask shows up.
 * Calls and warnings pile up within a test, so a test that runs several cases clears what it
 * checks between them.
 */
#include "provider/vmware/vmwaresnapshot.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/logcapture.h"
#include "provider/vmware/vspherefixture.h"

using namespace zorv;
namespace vm = zorv::proto::vmware;
using test::snapshotDone;
using test::taskError;
using test::vmdk;
using Task = vm::QueryTaskResponse;

namespace {

class VMwareSnapshotTest : public test::VSphereFixture {
protected:
    // The constructor does the whole creation and throws when it fails. The client gets a copy of
    // callbacks, so a test has to set them before this call. The warning handler holds this, so
    // the snapshot must not outlive the fixture.
    std::unique_ptr<VMwareSnapshot> take() {
        return std::make_unique<VMwareSnapshot>(client(callbacks), instance, job, "qyre-backup-x",
                                                [this](proto::Error const& e) { warnings.push_back(e); });
    }
    // One flag per creation attempt in call order: {true, false} means a quiesced attempt and then
    // one without quiescing.
    std::vector<bool> quiesceFlags() const {
        std::vector<bool> out;
        for (auto const& c : callsOf("CreateSnapshotTask"))
            out.push_back(c.as<vm::CreateSnapshotTaskRequest>().quiesce());
        return out;
    }
    static int codeOf(proto::Error const& e) { return Error(e).code().value(); }

    UUID const instance = UUID::random();
    UUID const job = UUID::random();
    VMwareClient::Callbacks callbacks;
    std::vector<proto::Error> warnings;
};

TEST_F(VMwareSnapshotTest, ConsistencyFollowsQuiescingPowerAndTools) {
    struct Case {
        vm::VMPowerState power;
        vm::VMToolsStatus tools;
        char const* consistency;
    };
    // Tools matter only for a machine that is powered on: running gives "application", not running
    // gives "crash". Suspended is "crash" even with running tools, while powered off or
    // unspecified is "application" without them.
    std::vector<Case> const cases = {
        {vm::POWERED_ON, vm::STATUS_RUNNING, "application"},
        {vm::POWERED_ON, vm::STATUS_NOT_RUNNING, "crash"},
        {vm::SUSPENDED, vm::STATUS_RUNNING, "crash"},
        {vm::POWERED_OFF, vm::STATUS_NOT_RUNNING, "application"},
        {vm::STATE_UNSPECIFIED, vm::STATUS_UNSPECIFIED, "application"},
    };
    for (auto const& c : cases) {
        // Without this the second round would see the first round's request too, and quiesceFlags
        // would return {true, true}.
        service.recorder.clear();
        service.script({snapshotDone(7, "snapshot-7", {}, c.power, c.tools)});
        auto snap = take();
        EXPECT_EQ(snap->consistency, c.consistency) << c.power << " " << c.tools;
        EXPECT_EQ(quiesceFlags(), std::vector<bool>{true});
        EXPECT_EQ(snap->snapshotId, 7);
        EXPECT_EQ(snap->moid, "snapshot-7");
    }
}

TEST_F(VMwareSnapshotTest, UnquiescedGuestGetsOneCrashConsistentRetryThenSnapshotError) {
    {
        test::LogCapture log;
        // The replies are used in order: the quiesced attempt fails, the second one succeeds with
        // id 8.
        service.script({taskError(proto::errc::SNAPSHOT_NOT_QUIESCED), snapshotDone(8, "snapshot-8", {})});
        auto snap = take();
        EXPECT_EQ(snap->consistency, "crash");
        EXPECT_EQ(quiesceFlags(), (std::vector<bool>{true, false}));
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(codeOf(warnings[0]), static_cast<int>(proto::errc::SNAPSHOT_NOT_QUIESCED));
        EXPECT_EQ(log.count("Snapshot with quiescing failed."), 1);
        EXPECT_NE(log.text().find("no quiescing"), std::string::npos);
    }
    // Leaving the block destroyed the snapshot, which starts its deletion. There is one call, for
    // id 8, as the failed attempt left no snapshot to delete.
    EXPECT_EQ(callsOf("DeleteSnapshotTask").size(), 1u);
    EXPECT_EQ(callsOf("DeleteSnapshotTask")[0].as<vm::DeleteSnapshotRequest>().snapshot_id(), 8);

    service.recorder.clear();
    warnings.clear();
    // When the retry fails as well, the caller no longer sees SNAPSHOT_NOT_QUIESCED but the
    // general SNAPSHOT_ERROR.
    service.script({taskError(proto::errc::SNAPSHOT_NOT_QUIESCED), taskError(proto::errc::SNAPSHOT_NOT_QUIESCED)});
    try {
        take();
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::SNAPSHOT_ERROR));
        for (char const* key : {"job_id", "instance_id", "snapshot_id"}) EXPECT_TRUE(e.details().has(key)) << key;
    }
    // One warning for each failed attempt, the last one included, although that one also ends in
    // the exception.
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(callsOf("DeleteSnapshotTask").empty());
}

TEST_F(VMwareSnapshotTest, TaskFailuresAreThrownWithTheSnapshotsDetails) {
    struct Case {
        Task reply;
        proto::errc expected;
        std::size_t warnings;
    };
    // A task canceled on the vSphere side ends in TASK_ERROR with the canceled flag set. It is an
    // error for the job, unlike a cancellation by the job itself.
    auto canceledInVSphere = test::taskState(Task::TASK_ERROR);
    canceledInVSphere.set_canceled(true);
    std::vector<Case> const cases = {
        {canceledInVSphere, proto::errc::VSPHERE_TASK_CANCELED, 0},
        {taskError(proto::errc::SNAPSHOT_NO_CHANGES), proto::errc::SNAPSHOT_NO_CHANGES, 1},
        {taskError(proto::errc::SNAPSHOT_ERROR), proto::errc::SNAPSHOT_ERROR, 0},
    };
    for (auto const& c : cases) {
        service.recorder.clear();
        warnings.clear();
        service.script({c.reply});
        try {
            take();
            // ADD_FAILURE does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << static_cast<int>(c.expected);
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(c.expected));
            EXPECT_EQ(e.details().at("instance_id"), to_string(instance));
            EXPECT_EQ(e.details().at("job_id"), to_string(job));
        }
        EXPECT_EQ(warnings.size(), c.warnings);
        EXPECT_TRUE(callsOf("DeleteSnapshotTask").empty());
    }
}

TEST_F(VMwareSnapshotTest, JobCanceledWhileCreatingMakesNoErrorAndNoDeletion) {
    // Set before take(), which copies the callbacks into the client.
    callbacks.canceled = [] { return true; };
    // The scripted task is still running, so it is the canceled callback that ends the wait. The
    // constructor then returns normally and only sets canceled.
    service.script({test::taskState(Task::TASK_RUNNING)});
    {
        auto snap = take();
        EXPECT_TRUE(snap->canceled);
    }
    EXPECT_TRUE(callsOf("DeleteSnapshotTask").empty());
}

TEST_F(VMwareSnapshotTest, FailedDeletionIsOneWarningAndNeverThrows) {
    service.script({snapshotDone(3, "snapshot-3", {})});
    auto snap = take();
    // Armed after the creation and before reset(), as the destructor is what makes this call.
    service.recorder.fail("DeleteSnapshotTask", grpc::Status(grpc::StatusCode::UNAVAILABLE, "away"));
    test::LogCapture log;
    // An exception leaving a destructor would end the process, so the failure may only come out
    // through the warning callback and the log.
    snap.reset();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].severity(), proto::Error::SEV_WARNING);
    EXPECT_EQ(warnings[0].details().at("snapshot_id"), "3");
    EXPECT_NE(log.text().find("Failed to start delete snapshot task"), std::string::npos);
}

TEST_F(VMwareSnapshotTest, DisksArePairedByDeviceKeyAndAnUnmatchedOneIsReported) {
    // As of the snapshot (delta files) and as the machine listed them before it, in another order.
    std::vector<vm::VMDK> const snapDisks = {vmdk(2000, "[ds] vm/vm-000001.vmdk"), vmdk(2001, "[ds] vm/vm_1-000001.vmdk"),
                                             vmdk(2009, "[ds] vm/stray-000001.vmdk")};
    *service.snapshotReply.add_vmdks() = vmdk(2001, "[ds] vm/vm_1.vmdk");
    *service.snapshotReply.add_vmdks() = vmdk(2000, "[ds] vm/vm.vmdk");
    // Device key 2000 joins vm-000001.vmdk with vm.vmdk, and 2001 joins vm_1-000001.vmdk with
    // vm_1.vmdk. Pairing by position would swap them. Key 2009 has no partner.
    service.script({snapshotDone(4, "snapshot-4", snapDisks)});
    auto snap = take();
    // The unmatched disk is dropped, and the rest keep the order of the snapshot's list, not that
    // of the machine's.
    ASSERT_EQ(snap->vmdks.size(), 2);
    EXPECT_EQ(snap->vmdks[0].path(), "[ds] vm/vm-000001.vmdk");
    EXPECT_EQ(snap->vmdks[0].original_path(), "[ds] vm/vm.vmdk");
    EXPECT_EQ(snap->vmdks[1].original_path(), "[ds] vm/vm_1.vmdk");
    // The disk the machine does not list is named in a warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].severity(), proto::Error::SEV_WARNING);
    EXPECT_EQ(warnings[0].details().at("path"), "[ds] vm/stray-000001.vmdk");
}

}  // namespace
