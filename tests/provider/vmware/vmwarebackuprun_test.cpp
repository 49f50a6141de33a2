// Whole backups of a machine: the job's run against the tests' vSphere server, the VDDK
// stand-in program over disk files and the storage test server.

#include <google/protobuf/timestamp.pb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/logcapture.h"
#include "common/vmwaremachine.h"
#include "jobfixture.h"
#include "provider/vmwarebackup/job.h"
#include "storage/backend/backend.h"
#include "tempdir.h"
#include "vmware/vspherefixture.h"

using namespace zorv;
namespace fs = std::filesystem;
namespace vm = zorv::proto::vmware;
using test::snapshotDone;

namespace {

constexpr std::int64_t kCapacity = (std::int64_t{4} << 20) + 4096;  // not a multiple of the block size
std::string const kEpoch = "52 aa bb cc dd ee ff 00-11 22 33 44 55 66 77 88";

class VMwareBackupRunTest : public test::VSphereFixture {
protected:
    void SetUp() override {
        VSphereFixture::SetUp();
        destination = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
        datastoreEnv = std::make_unique<test::ScopedEnv>("VDDKD_DATASTORE", dir.path().c_str());
        stateEnv = std::make_unique<test::ScopedEnv>("VDDKD_STATE", (dir / "state").c_str());
        faultsEnv = std::make_unique<test::ScopedEnv>("VDDKD_FAULTS", (dir / "faults.json").c_str());
        VMwareBackupJob::setPause([this](std::chrono::seconds d) { pauses.push_back(d); });
        // A program that died is given up on quickly.
        vddk::Timing timing;
        timing.socketPause = std::chrono::milliseconds(10);
        timing.socketAttempts = 100;
        timing.childExitBudget = std::chrono::milliseconds(3000);
        vddk::setTiming(timing);
        fs::create_directories(dir / "state");
        // The agent's local key (session records are enciphered under it) lives here.
        fs::create_directories(root.path() / "common");
        startVddkd();
        service.changeTrackingReply.set_change_tracking_enabled(true);
        auto* listed = service.listReply.add_vm_datas();
        listed->set_name("web");
        listed->set_moid("vm-42");
        *listed->mutable_instance_id() = instance;
        // Shared-memory names derive from disk paths: each test's disk is its own.
        diskPath = "[ds] " + dir.path().filename().string() + "/vm.vmdk";
        disk = test::vmdk(2000, diskPath, kCapacity);
        disk.set_controller_id(1);
        disk.set_unit_id(3);
        *service.snapshotReply.add_vmdks() = disk;
        service.snapshotReply.set_vmx("guestOS = \"ubuntu-64\"\n");
        service.snapshotReply.mutable_settings()->set_cpu_count(2);
        service.snapshotReply.mutable_settings()->set_memory(std::int64_t{4} << 30);
        // The machine's disk: some data at the start, a block far in, and the tail.
        contents.assign(static_cast<std::size_t>(kCapacity), '\0');
        std::mt19937 random(7);
        auto fill = [&](std::int64_t offset, std::int64_t length) {
            for (std::int64_t i = 0; i < length; ++i) contents[offset + i] = static_cast<char>(random() % 250 + 1);
        };
        fill(0, 131072);
        fill(std::int64_t{3} << 20, 65536);
        fill(kCapacity - 4096, 4096);
    }

    void TearDown() override {
        vddk::setTiming({});
        program.reset();
        vddkd = -1;
        VSphereFixture::TearDown();
    }

    // The stand-in runs for the whole test and the job's clients reuse it, as the agent reuses
    // a program named by __VDDK_SERVICE_PID.
    void startVddkd() {
        program.reset();
        program = std::make_unique<test::VddkdProgram>();
        vddkd = program->pid();
        servicePid = std::make_unique<test::ScopedEnv>("__VDDK_SERVICE_PID", std::to_string(vddkd).c_str());
    }

    // vSphere's part of taking snapshot M: the disk as it is now, under the snapshot's directory.
    void snapshotAs(std::string const& moid) {
        fs::path const file = dir / "snapshots" / moid / "ds" / dir.path().filename() / "vm.vmdk";
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        // Written sparsely, so that the allocated areas are the data's.
        for (std::int64_t at = 0; at < kCapacity; at += 65536) {
            std::int64_t const n = std::min<std::int64_t>(65536, kCapacity - at);
            bool any = false;
            for (std::int64_t i = 0; i < n && !any; ++i) any = contents[at + i] != 0;
            if (!any) continue;
            out.seekp(at);
            out.write(contents.data() + at, n);
        }
        out.close();
        fs::resize_file(file, static_cast<std::uintmax_t>(kCapacity));
    }

    std::shared_ptr<VMwareBackupJob> backup(std::string const& changeId, std::string const& moid, int id) {
        snapshotAs(moid);
        auto current = disk;
        current.set_change_id(changeId);
        service.script({snapshotDone(id, moid, {current})});
        proto::backup::StartRequest request;
        *request.mutable_destination() = destination;
        auto job = std::make_shared<VMwareBackupJob>(request, proto::job::UpdateConfig{}, UUID::random());
        job->source.machineId = machine;
        job->source.instanceId = instance;
        job->source.moid = "vm-42";
        job->source.name = "web";
        job->source.profile = profile;
        job->executeInCurrentThread();
        return job;
    }

    std::string readBack(UUID const& image) {
        StorageCombo combo(destination);
        std::string out(static_cast<std::size_t>(kCapacity) + 65536, '\0');
        auto reader = combo.reader(image, 0, kCapacity, 0);
        auto read = reader->readAll([&](proto::storage::ExtentData const& e) -> ex::expected<void> {
            out.replace(static_cast<std::size_t>(e.offset()), e.data().size(), e.data());
            return {};
        });
        EXPECT_TRUE(read) << (read ? "" : read.error().what());
        out.resize(static_cast<std::size_t>(kCapacity));
        return out;
    }
    proto::repository::RecoveryPoint newestPoint() {
        StorageCombo combo(destination);
        auto ids = combo.getRecoveryPointIDs(machine, RepositoryClient::PointListSort(1));
        EXPECT_TRUE(ids.has_value() && !ids->empty());
        auto point = combo.QueryRecoveryPoint(ids->front());
        EXPECT_TRUE(point.has_value());
        return point->point();
    }
    // The reads the stand-in served since its last prepare (the last backup's).
    int readsOfLastBackup() {
        std::ifstream in(dir / "state" / "calls.jsonl");
        int reads = 0;
        for (std::string line; std::getline(in, line);) {
            auto op = nlohmann::json::parse(line).value("op", "");
            if (op == "prepare") reads = 0;
            if (op == "read") ++reads;
        }
        return reads;
    }
    static bool hasDiagnostic(Job const& job, proto::errc code) {
        for (auto const& d : job.diagnosticsCopy())
            if (Error(d).code() == proto::make_error_code(code)) return true;
        return false;
    }
    static std::string failure(Job const& job) {
        auto all = job.diagnosticsCopy();
        return all.empty() ? std::string() : all.back().ShortDebugString();
    }

    test::TempRoot root;
    test::TempDir dir;
    test::TestStorageServer storage;
    proto::storage::StorageNode destination;
    std::unique_ptr<test::ScopedEnv> datastoreEnv, stateEnv, faultsEnv, servicePid;
    std::vector<std::chrono::seconds> pauses;
    std::unique_ptr<test::VddkdProgram> program;
    pid_t vddkd = -1;
    UUID const machine = UUID::random();
    UUID const instance = UUID::random();
    vm::VMDK disk;
    std::string diskPath;
    std::string contents;
};

TEST_F(VMwareBackupRunTest, FullThenIncrementalReadsOnlyTheChangedAreasSortedAndMerged) {
    test::LogCapture log("%l %v");
    auto first = backup(kEpoch + "/5", "snapshot-1", 1);
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << failure(*first);
    EXPECT_TRUE(hasDiagnostic(*first, proto::errc::FULL_BACKUP));
    EXPECT_TRUE(hasDiagnostic(*first, proto::errc::NBD_MODE));
    auto point = newestPoint();
    ASSERT_EQ(point.images_size(), 1);
    UUID const firstImage(point.images(0).id());
    auto const& attributes = point.attributes().attributes();
    EXPECT_EQ(attributes.at("creator"), "vsphere");
    EXPECT_EQ(attributes.at(to_string(firstImage)), diskPath);
    EXPECT_EQ(attributes.at("machine_name"), "web");
    EXPECT_EQ(attributes.at("cpu_count"), "2");
    EXPECT_EQ(attributes.at("consistency"), "application");
    EXPECT_EQ(attributes.at("vmware_vm_moid"), "vm-42");
    EXPECT_EQ(attributes.at("external_id"), to_string(instance));
    for (char const* key : {"os", "os_type", "os_version"}) EXPECT_TRUE(attributes.count(key)) << key;
    auto const& imageAttributes = point.images(0).attributes().attributes();
    EXPECT_EQ(imageAttributes.at("disk_size_bytes"), std::to_string(kCapacity));
    EXPECT_EQ(imageAttributes.at("hypervisor_change_id"), kEpoch + "/5");
    EXPECT_EQ(imageAttributes.at("disk_unit_id"), "3");
    EXPECT_TRUE(readBack(firstImage) == contents);
    // The snapshot was deleted and the disks consolidated.
    EXPECT_EQ(callsOf("DeleteSnapshotTask").size(), 1u);
    EXPECT_EQ(callsOf("ConsolidateVMTask").size(), 1u);

    // Blocks change; vSphere names them out of order and overlapping.
    std::mt19937 random(11);
    for (std::int64_t i = 0; i < 98304; ++i) contents[i] = static_cast<char>(random() % 250 + 1);
    for (std::int64_t i = 0; i < 65536; ++i) contents[(std::int64_t{3} << 20) + i] = static_cast<char>(random() % 250 + 1);
    service.stream({{{std::int64_t{3} << 20, 65536}, {0, 65536}}, {{32768, 65536}}});
    auto second = backup(kEpoch + "/9", "snapshot-2", 2);
    ASSERT_EQ(second->state(), Job::SUCCEEDED) << failure(*second);
    EXPECT_TRUE(hasDiagnostic(*second, proto::errc::INCREMENTAL_BACKUP));
    auto lists = callsOf("ListExtents");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.back().as<vm::ListExtentsRequest>().change_id(), kEpoch + "/5");
    auto next = newestPoint();
    ASSERT_EQ(next.images_size(), 1);
    EXPECT_TRUE(readBack(UUID(next.images(0).id())) == contents);
    // The partition-table probe, then one read for 0 to 128 KiB and one for the block at 3 MiB.
    EXPECT_EQ(readsOfLastBackup(), 3);

    // The vSphere password went to vSphere and the VDDK service only: in no log line, job
    // message or record of the stand-in.
    std::string const password = profile.password();
    EXPECT_EQ(log.text().find(password), std::string::npos);
    for (auto const& job : {first, second}) EXPECT_EQ(job->toMessage().DebugString().find(password), std::string::npos);
    for (auto const& entry : fs::recursive_directory_iterator(dir.path() / "state")) {
        std::ifstream in(entry.path());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find(password), std::string::npos) << entry.path();
    }
    for (auto const& entry : fs::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find(password), std::string::npos) << entry.path();
    }
}

TEST_F(VMwareBackupRunTest, ServiceDyingMidReadFailsTheJobOnceAndLeavesNothingBehind) {
    dir.write("faults.json", R"({"die_on_read": 3})");
    auto job = backup(kEpoch + "/5", "snapshot-1", 1);
    EXPECT_EQ(job->state(), Job::FAILED);
    ASSERT_EQ(job->disks().size(), 1u);
    UUID const image = job->disks()[0].id;
    ASSERT_NE(image, UUID::null);
    // The run's image went with its transaction; no point; the snapshot deleted, the disks consolidated.
    EXPECT_FALSE(storage.backend()->image(image).has_value());
    StorageCombo combo(destination);
    auto ids = combo.getRecoveryPointIDs(machine, RepositoryClient::PointListSort(1));
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(ids->empty());
    EXPECT_EQ(callsOf("DeleteSnapshotTask").size(), 1u);
    EXPECT_EQ(callsOf("ConsolidateVMTask").size(), 1u);
    EXPECT_TRUE(hasDiagnostic(*job, proto::errc::GRPC_UNAVAILABLE)) << failure(*job);
}

TEST_F(VMwareBackupRunTest, TransportModesBecomeTextAndDiagnostics) {
    struct Case {
        int mode;
        proto::errc code;
        proto::Error::Severity severity;
    };
    std::vector<Case> const cases = {
        {0, proto::errc::UNKNOWN_MODE, proto::Error::SEV_WARNING}, {1, proto::errc::FILE_MODE, proto::Error::SEV_INFO},
        {2, proto::errc::NBD_MODE, proto::Error::SEV_INFO},        {3, proto::errc::NBD_MODE, proto::Error::SEV_INFO},
        {4, proto::errc::HOTADD_MODE, proto::Error::SEV_INFO},     {5, proto::errc::SAN_MODE, proto::Error::SEV_INFO},
    };
    for (auto const& c : cases) {
        VMwareBackupJob job({}, {}, UUID::random());
        job.addTransportMode(static_cast<vddk::VMDK::Mode>(c.mode));
        std::vector<proto::Error> all;
        for (auto const& d : job.diagnosticsCopy())
            if (Error(d).code().value() >= 901 && Error(d).code().value() <= 905) all.push_back(d);
        ASSERT_EQ(all.size(), 1u) << c.mode;
        EXPECT_EQ(Error(all[0]).code(), proto::make_error_code(c.code)) << c.mode;
        EXPECT_EQ(all[0].severity(), c.severity) << c.mode;
    }
    VMwareBackupJob other({}, {}, UUID::random());
    auto const before = other.diagnosticsCopy().size();
    other.addTransportMode(static_cast<vddk::VMDK::Mode>(7));
    EXPECT_EQ(other.diagnosticsCopy().size(), before);
}

}  // namespace
