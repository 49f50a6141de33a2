#include "provider/vmware/backup/job.h"

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/storage/combofixture.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/logcapture.h"
#include "provider/jobs/jobfixture.h"
#include "provider/jobs/phaselist.h"
#include "provider/vmware/vmwaresnapshot.h"
#include "provider/vmware/vmwarejobs.h"
#include "provider/vmware/vspherefixture.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace vm = zorv::proto::vmware;
using test::snapshotDone;
using test::taskError;
using test::taskState;
using test::vmdk;
using Task = vm::QueryTaskResponse;
using Type = proto::job::Backup::Image::Type;

namespace {

class VMwareBackupJobTest : public test::VSphereFixture {
protected:
    void SetUp() override {
        VSphereFixture::SetUp();
        VMwareBackupJob::setPause([this](std::chrono::seconds d) { pauses.push_back(d); });
        destination = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
        job = makeJob();
    }

    std::shared_ptr<VMwareBackupJob> makeJob() {
        auto j = test::makeVMwareBackupJob(destination, machine, instance, profile);
        j->connectVSphere();
        return j;
    }

    // A recovery point of the machine holding one image of the disk, recorded with that size
    // and change id.
    UUID addParentPoint(vm::VMDK const& disk, std::int64_t recordedSize, std::string const& changeId) {
        StorageCombo combo(destination);
        proto::storage::CreateRequest r;
        *r.mutable_endpoint_id() = machine;
        *r.mutable_volume_id() = disk.id();
        r.set_size(recordedSize);
        r.set_block_size(65536);
        auto& attributes = *r.mutable_attributes()->mutable_attributes();
        attributes["disk_size_bytes"] = std::to_string(recordedSize);
        attributes["hypervisor_change_id"] = changeId;
        long resume = 0;
        auto started = combo.StartImage(r, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
        EXPECT_TRUE(started.has_value());
        if (!started.has_value()) return UUID::null;
        UUID const image = started->first->imageId();
        started->first->Finish();
        auto point = combo.CreateRecoveryPoint(machine, {image}, {}, google::protobuf::Timestamp{});
        EXPECT_TRUE(point.has_value());
        return point.has_value() ? UUID(point->id()) : UUID::null;
    }

    // The job's diagnostics of one code, as (severity, details).
    std::vector<proto::Error> diagnosticsOf(proto::errc code) const { return test::diagnosticsOf(*job, code); }
    std::vector<std::string> deletedNames() const {
        std::vector<std::string> out;
        for (auto const& c : callsOf("DeleteAllSnapshots"))
            out.push_back(c.as<vm::DeleteAllSnapshotsRequest>().snapshot_name());
        return out;
    }
    std::vector<std::string> snapshotNames() const {
        std::vector<std::string> out;
        for (auto const& c : callsOf("CreateSnapshotTask"))
            out.push_back(c.as<vm::CreateSnapshotTaskRequest>().name());
        return out;
    }
    std::vector<bool> trackingSwitches() const {
        std::vector<bool> out;
        for (auto const& c : callsOf("SetChangeTrackingTask"))
            out.push_back(c.as<vm::SetChangeTrackingRequest>().change_tracking_enabled());
        return out;
    }

    test::TestStorageServer storage;
    proto::storage::StorageNode destination;
    UUID const machine = UUID::random();
    UUID const instance = UUID::random();
    std::shared_ptr<VMwareBackupJob> job;
    std::vector<std::chrono::seconds> pauses;
};

TEST_F(VMwareBackupJobTest, StaleSnapshotsAreDeletedByNameWithTheirDiagnostics) {
    std::string const backupName = "qyre-backup-" + to_string(instance);
    std::string const legacyName = to_string(StartupConfig::instance()->serviceNodeId);
    EXPECT_EQ(job->backupSnapshotName(), backupName);
    EXPECT_EQ(VMwareBackupJob::legacyBackupSnapshotName(), legacyName);

    // Every name had a snapshot: the two backup names report 210, the reset name nothing.
    service.deleteAllReply.set_snapshots_deleted(1);
    job->removePreviousSnapshots();
    EXPECT_EQ(deletedNames(), (std::vector<std::string>{"qyre-cbt-reset", backupName, legacyName}));
    EXPECT_EQ(diagnosticsOf(proto::errc::EXISTING_SNAPSHOT_DELETED).size(), 2u);
    for (auto const& d : diagnosticsOf(proto::errc::EXISTING_SNAPSHOT_DELETED))
        EXPECT_EQ(d.severity(), proto::Error::SEV_INFO);

    // None left: no diagnostic. Refused: one 211 warning per name, and the backup goes on.
    job = makeJob();
    service.deleteAllReply.set_snapshots_deleted(0);
    job->removePreviousSnapshots();
    EXPECT_TRUE(diagnosticsOf(proto::errc::EXISTING_SNAPSHOT_DELETED).empty());
    EXPECT_TRUE(diagnosticsOf(proto::errc::FAILED_TO_DELETE_EXISTING_SNAPSHOT).empty());
    service.recorder.fail("DeleteAllSnapshots", grpc::Status(grpc::StatusCode::UNAVAILABLE, "away"));
    job->removePreviousSnapshots();
    auto refused = diagnosticsOf(proto::errc::FAILED_TO_DELETE_EXISTING_SNAPSHOT);
    ASSERT_EQ(refused.size(), 3u);
    for (auto const& d : refused) EXPECT_EQ(d.severity(), proto::Error::SEV_WARNING);
}

TEST_F(VMwareBackupJobTest, ChangeTrackingIsSwitchedOnAndResetWithOneTemporarySnapshot) {
    Task const ok = taskState(Task::TASK_SUCCESS);
    Task const failed = taskError(proto::errc::SNAPSHOT_ERROR);
    struct Case {
        char const* name;
        bool enabledBefore;
        std::deque<test::FakeVSphere::QueryStep> tasks;
        bool result;
        std::vector<bool> switches;
        std::size_t resetSnapshots;
        std::size_t staleCleanups;
        std::size_t warnings175;
    };
    std::vector<Case> const cases = {
        {"already on", true, {}, true, {}, 0, 0, 0},
        {"switched on", false, {ok, snapshotDone(1, "snapshot-1", {}), ok}, true, {true}, 1, 0, 0},
        {"on after a toggle", false, {failed, ok, ok, snapshotDone(1, "snapshot-1", {}), ok}, true,
         {true, false, true}, 1, 3, 0},
        {"never on", false, {failed, failed, failed}, false, {true, false, true}, 0, 3, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.recorder.clear();
        job = makeJob();
        service.changeTrackingReply.set_change_tracking_enabled(c.enabledBefore);
        service.script(c.tasks);
        EXPECT_EQ(job->attemptEnableCBT(), c.result);
        EXPECT_EQ(trackingSwitches(), c.switches);
        EXPECT_EQ(snapshotNames(), std::vector<std::string>(c.resetSnapshots, "qyre-cbt-reset"));
        EXPECT_EQ(callsOf("DeleteSnapshotTask").size(), c.resetSnapshots);
        EXPECT_EQ(deletedNames().size(), c.staleCleanups);
        auto warnings = diagnosticsOf(proto::errc::FAILED_TO_ENABLE_CHANGED_BLOCK_TRACKING);
        EXPECT_EQ(warnings.size(), c.warnings175);
        for (auto const& w : warnings) EXPECT_EQ(w.severity(), proto::Error::SEV_WARNING);
    }
}

TEST_F(VMwareBackupJobTest, GrownDiskRetakesTheSnapshotFiveTimesIndependentDisksAreSkipped) {
    auto disk = vmdk(2000, "[ds] vm/vm-000001.vmdk", 4 << 20);
    auto independent = vmdk(2001, "[ds] vm/scratch.vmdk");
    independent.set_disk_mode(vm::VMDK::INDEPENDENT_PERSISTENT);
    *service.snapshotReply.add_vmdks() = vmdk(2000, "[ds] vm/vm.vmdk");
    *service.snapshotReply.add_vmdks() = vmdk(2001, "[ds] vm/scratch.vmdk");
    UUID const point = addParentPoint(disk, 2 << 20, "52 aa bb cc dd ee ff 00-11 22 33 44 55 66 77 88/12");
    ASSERT_NE(point, UUID::null);

    // Six snapshots, each one deleted before the next is taken.
    std::deque<test::FakeVSphere::QueryStep> steps{snapshotDone(1, "snapshot-1", {disk, independent})};
    for (int i = 2; i <= 6; ++i) {
        steps.push_back(taskState(Task::TASK_SUCCESS));
        steps.push_back(snapshotDone(i, "snapshot-" + std::to_string(i), {disk, independent}));
    }
    service.script(steps);
    auto snapshot = job->takeSnapshotAndPopulateVMDKs({point});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->snapshotId, 6);
    EXPECT_EQ(snapshotNames(), std::vector<std::string>(6, job->backupSnapshotName()));
    EXPECT_EQ(callsOf("DeleteSnapshotTask").size(), 5u);
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(5, 5s));
    // The last pass's disks: the independent one left out (215 naming it), the other with its parent.
    ASSERT_EQ(job->disks().size(), 1u);
    EXPECT_EQ(job->disks()[0].vmdk.original_path(), "[ds] vm/vm.vmdk");
    EXPECT_EQ(job->disks()[0].parentSize, 2 << 20);
    EXPECT_NE(job->disks()[0].parentId, UUID::null);
    auto skipped = diagnosticsOf(proto::errc::INDEPENDENT_DISK_SKIPPED);
    ASSERT_FALSE(skipped.empty());
    EXPECT_EQ(skipped.back().details().at("path"), "[ds] vm/scratch.vmdk");
    EXPECT_EQ(skipped.back().severity(), proto::Error::SEV_WARNING);

    // A disk whose parent is not found is never a reason to retake.
    service.recorder.clear();
    pauses.clear();
    job = makeJob();
    service.script({snapshotDone(9, "snapshot-9", {disk})});
    snapshot = job->takeSnapshotAndPopulateVMDKs({});
    EXPECT_EQ(snapshotNames().size(), 1u);
    EXPECT_TRUE(pauses.empty());
    ASSERT_EQ(job->disks().size(), 1u);
    EXPECT_EQ(job->disks()[0].backupType(), proto::job::Backup::Image::FULL);
}

TEST_F(VMwareBackupJobTest, BackupTypeFollowsTheParentAndTheFirst47CharactersOfTheChangeId) {
    std::string const epoch = "52 aa bb cc dd ee ff 00-11 22 33 44 55 66 77 88";  // 47 characters
    ASSERT_EQ(epoch.size(), 47u);
    struct Case {
        bool parent;
        std::string parentChange;
        std::string diskChange;
        Type type;
        StorageComparison comparison;
    };
    std::vector<Case> const cases = {
        {false, "*", epoch + "/9", Type::Backup_Image_Type_FULL, StorageComparison::None},
        {true, epoch + "/3", epoch + "/9", Type::Backup_Image_Type_INCREMENTAL, StorageComparison::None},
        {true, epoch, epoch, Type::Backup_Image_Type_INCREMENTAL, StorageComparison::None},
        {true, "52 aa bb cc dd ee ff 00-11 22 33 44 55 66 77 99/3", epoch + "/9", Type::Backup_Image_Type_DIFFERENTIAL,
         StorageComparison::Differential},
        {true, epoch.substr(0, 46), epoch.substr(0, 46), Type::Backup_Image_Type_DIFFERENTIAL,
         StorageComparison::Differential},
        {true, "*", epoch + "/9", Type::Backup_Image_Type_DIFFERENTIAL, StorageComparison::Differential},
    };
    for (auto const& c : cases) {
        VMwareBackupJob::VMDK disk(vmdk(2000, "[ds] vm/vm.vmdk"), job.get());
        if (c.parent) disk.parentId = UUID::random();
        disk.hypervisorChangeId = c.parentChange;
        disk.vmdk.set_change_id(c.diskChange);
        EXPECT_EQ(disk.backupType(), c.type) << c.parentChange;
        EXPECT_EQ(disk.comparison(), c.comparison) << c.parentChange;
    }
}

TEST_F(VMwareBackupJobTest, ExtentsComeFromTheDiskOnNfsAndFromVSphereWhenVddkCannotAnswer) {
    VMwareBackupJob::VMDK nfs(vmdk(2000, "[nfs] vm/vm.vmdk", 10 << 20), job.get());
    nfs.vmdk.mutable_datastore()->set_type("NFS");
    EXPECT_EQ(nfs.getExtents(3, "*"), (std::vector<vddk::Extent>{{0, 10 << 20}}));
    EXPECT_TRUE(callsOf("ListExtents").empty());

    // No VDDK answer: the allocated areas come from vSphere, batches in arrival order.
    service.stream({{{0, 65536}, {1 << 20, 131072}}, {{4 << 20, 65536}}});
    VMwareBackupJob::VMDK disk(vmdk(2001, "[vmfs] vm/vm.vmdk", 10 << 20), job.get());
    {
        test::LogCapture log;
        EXPECT_EQ(disk.getExtents(3, "*"),
                  (std::vector<vddk::Extent>{{0, 65536}, {1 << 20, 131072}, {4 << 20, 65536}}));
        EXPECT_EQ(log.count("GetAllocatedBlocks failed, trying vSphere"), 1);
    }
    // A change id goes to vSphere directly, with the snapshot's id.
    service.recorder.clear();
    std::string const since = "52 aa bb cc dd ee ff 00-11 22 33 44 55 66 77 88/4";
    EXPECT_EQ(disk.getExtents(3, since).size(), 3u);
    auto lists = callsOf("ListExtents");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].as<vm::ListExtentsRequest>().change_id(), since);
    EXPECT_EQ(lists[0].as<vm::ListExtentsRequest>().snapshot_id(), 3);
}

TEST_F(VMwareBackupJobTest, DetailCarriesTheMachineAndItsDisksForMaintenance) {
    auto disk = vmdk(2000, "[ds] vm/vm-000001.vmdk");
    *service.snapshotReply.add_vmdks() = vmdk(2000, "[ds] vm/vm.vmdk");
    service.script({snapshotDone(1, "snapshot-1", {disk})});
    auto snapshot = job->takeSnapshotAndPopulateVMDKs({});
    auto message = job->toMessage();
    ASSERT_TRUE(message.backup().has_vmware_details());
    EXPECT_EQ(message.backup().vmware_details().moid(), "vm-42");
    ASSERT_EQ(message.backup().vmware_details().vmdks_size(), 1);
    EXPECT_EQ(UUID(message.backup().vmware_details().vmdks(0).id()), UUID(disk.id()));
    EXPECT_EQ(message.backup().images_size(), 1);
    EXPECT_EQ(UUID(message.backup().endpoint_id()), machine);
    EXPECT_FALSE(message.backup().is_seed_backup());
}

TEST_F(VMwareBackupJobTest, PrecheckWithoutSeedDestinationAsksNoStorageNode) {
    storage.clearRequests();
    EXPECT_TRUE(job->precheck());
    EXPECT_TRUE(storage.requests("Storage.GetStatus").empty());
}

}  // namespace

namespace {

TEST_F(VMwareBackupJobTest, SeedBackupWaitsWhileTheNodeWritesAnImageAndFailsWithoutBackingUp) {
    proto::backup::StartRequest request;
    *request.mutable_destination() = destination;
    *request.mutable_seed_destination() = destination;
    for (std::int64_t idle : {59, 60}) {
        SCOPED_TRACE(idle);
        storage.setActiveImages({{UUID::random(), 3600}, {UUID::random(), idle}});
        VMwareBackupJob seed(request, proto::job::UpdateConfig{}, UUID::random());
        bool const go = seed.precheck();
        EXPECT_EQ(go, idle >= 60);
        if (go) {
            EXPECT_EQ(seed.state(), Job::CREATED);
            continue;
        }
        // No backup was made: the job must not read as succeeded.
        EXPECT_EQ(seed.state(), Job::FAILED);
        bool found = false;
        for (auto const& d : seed.diagnosticsCopy())
            if (Error(d).code() == proto::make_error_code(proto::errc::WAITING_FOR_SEED_DRIVE)) {
                found = true;
                EXPECT_EQ(d.severity(), proto::Error::SEV_WARNING);
                EXPECT_EQ(d.message(), "Seed drive already being processed.");
            }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(storage.requests("StorageNode.GetStatus").size(), 2u);
}

}  // namespace
