// Whole backups of a machine: the job's run against the tests' vSphere server, the VDDK
// stand-in program over disk files and the storage test server.

#include <google/protobuf/timestamp.pb.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <filesystem>
#include <thread>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config/config.h"
#include "backend/destinationagent.h"
#include "client/storage/blockwriter.h"
#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/relay.h"
#include "client/storage/storagecombo.h"
#include "client/storage/streambase.h"
#include "client/storage/testserver.h"
#include "common/logcapture.h"
#include "provider/jobs/jobend.h"
#include "common/vmwaremachine.h"
#include "provider/jobs/jobfixture.h"
#include "provider/backup/backup.h"
#include "provider/maintenance/maintenance.h"
#include "provider/vmware/backup/job.h"
#include "provider/vmware/backup/provider.h"
#include "backup.grpc.pb.h"
#include "service/jobservice.h"
#include "storage/backend/backend.h"
#include "tempdir.h"
#include "provider/vmware/vmwarejobs.h"
#include "provider/vmware/vspherefixture.h"

// The older vSphere request form is deprecated in the schema, yet still what some callers send.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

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
        // The old setting goes first: dropped after the new one, it would restore "unset".
        servicePid.reset();
        servicePid = std::make_unique<test::ScopedEnv>("__VDDK_SERVICE_PID", std::to_string(vddkd).c_str());
    }

    // vSphere's part of taking snapshot M: the disk as it is now, under the snapshot's directory.
    void snapshotAs(std::string const& moid) {
        fs::path const file = dir / "snapshots" / moid / "ds" / dir.path().filename() / "vm.vmdk";
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        // Written sparsely, so that the allocated areas are the data's.
        auto const capacity = static_cast<std::int64_t>(contents.size());
        for (std::int64_t at = 0; at < capacity; at += 65536) {
            std::int64_t const n = std::min<std::int64_t>(65536, capacity - at);
            bool any = false;
            for (std::int64_t i = 0; i < n && !any; ++i) any = contents[at + i] != 0;
            if (!any) continue;
            out.seekp(at);
            out.write(contents.data() + at, n);
        }
        out.close();
        fs::resize_file(file, static_cast<std::uintmax_t>(capacity));
    }

    std::shared_ptr<VMwareBackupJob> backup(std::string const& changeId, std::string const& moid, int id) {
        snapshotAs(moid);
        auto current = disk;
        current.set_change_id(changeId);
        service.script({snapshotDone(id, moid, {current})});
        auto job = test::makeVMwareBackupJob(destination, machine, instance, profile);
        job->executeInCurrentThread();
        return job;
    }

    std::string readBack(UUID const& image) {
        return test::imageBytes(destination, image, static_cast<std::int64_t>(contents.size()));
    }
    proto::repository::RecoveryPoint newestPoint() { return test::newestPoint(destination, machine); }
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
    // A cancelled image is aborted on the node; the node's cache lets go of it at its next
    // prune, which may come long after the job ended. Either way it is never readable.
    bool dropped(UUID const& image) {
        auto found = storage.backend()->image(image);
        return !found.has_value() || (*found)->aborted();
    }
    static bool hasDiagnostic(Job const& job, proto::errc code) { return test::hasDiagnostic(job, code); }
    static std::string failure(Job const& job) { return test::lastDiagnostic(job); }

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
    EXPECT_TRUE(dropped(image));
    StorageCombo combo(destination);
    auto ids = combo.getRecoveryPointIDs(machine, RepositoryClient::PointListSort(1));
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(ids->empty());
    EXPECT_EQ(callsOf("DeleteSnapshotTask").size(), 1u);
    EXPECT_EQ(callsOf("ConsolidateVMTask").size(), 1u);
    EXPECT_TRUE(hasDiagnostic(*job, proto::errc::GRPC_UNAVAILABLE)) << failure(*job);
}

// The node makes the point and its answer is lost (the relay passes nothing more of the node's
// once the point's request went through, and cuts the connection a second later): the job asks
// again by the id it chose before its first try, finds that point, and succeeds with one point.
TEST_F(VMwareBackupRunTest, APointWhoseAnswerIsLostIsTheJobsSuccess) {
    auto const address = storage.insecureAddress();
    test::Relay relay(std::stoi(address.substr(address.rfind(':') + 1)));
    // Only the point's request carries the machine's memory reservation.
    relay.loseAnswerTo("reserved_memory");
    auto const direct = destination;
    destination = test::serverNode(relay.address(), true, {}, storage.defaultNode());
    auto job = backup(kEpoch + "/5", "snapshot-1", 1);
    destination = direct;
    EXPECT_EQ(relay.answersLost(), 1);
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << failure(*job);
    StorageCombo combo(destination);
    auto ids = combo.getRecoveryPointIDs(machine, RepositoryClient::PointListSort(1));
    ASSERT_TRUE(ids.has_value()) << ids.error().what();
    ASSERT_EQ(ids->size(), 1u);
    auto const point = newestPoint();
    ASSERT_EQ(point.images_size(), 1);
    EXPECT_TRUE(readBack(UUID(point.images(0).id())) == contents);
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

// The destination a real storage-only mirrowd, its agent stopped or killed mid-disk and started
// again at once (from this thread: a child dies with the thread that forked it).
namespace {

struct DestinationRestartCase {
    char const* name;
    int signal;
};
void PrintTo(DestinationRestartCase const& c, std::ostream* out) { *out << c.name; }

class VMwareBackupDestinationRestart : public VMwareBackupRunTest,
                                       public ::testing::WithParamInterface<DestinationRestartCase> {
protected:
    static constexpr std::int64_t kLarge = (std::int64_t{48} << 20) + 4096;

    void SetUp() override {
        VMwareBackupRunTest::SetUp();
        if (HasFatalFailure()) return;
        // A disk large enough for the stop to come while it is written: data over most of it.
        disk = test::vmdk(2000, diskPath, kLarge);
        disk.set_controller_id(1);
        disk.set_unit_id(3);
        service.snapshotReply.clear_vmdks();
        *service.snapshotReply.add_vmdks() = disk;
        contents.assign(static_cast<std::size_t>(kLarge), '\0');
        std::mt19937 random(17);
        for (std::int64_t i = 0; i < kLarge - (std::int64_t{4} << 20); ++i)
            contents[static_cast<std::size_t>(i)] = static_cast<char>(random() % 250 + 1);
        target = std::make_unique<test::DestinationAgent>(dir / "destination");
        target->start();
    }
    void TearDown() override {
        if (target && target->process) {
            target->process->signal(SIGTERM);
            target->process->wait(std::chrono::seconds(60));
        }
        target.reset();
        VMwareBackupRunTest::TearDown();
    }

    std::unique_ptr<test::DestinationAgent> target;
};

// The writer's reconnect finds the image gone with the restart (the stop aborts it, a crash
// leaves it to the start-up checks): the disk is read again from the snapshot into a new image,
// and the job ends SUCCEEDED with one point whose image reads back as the disk.
TEST_P(VMwareBackupDestinationRestart, TheDiskIsSentAgainAndTheJobSucceeds) {
    test::LogCapture log("%l %v");
    auto const port = std::stoi(target->address().substr(target->address().rfind(':') + 1));
    test::Relay relay(port);
    // Paced, so that the stop comes mid-disk.
    relay.throttleUpload(std::int64_t{12} << 20);
    destination = test::serverNode(relay.address(), true, {}, target->nodeId);
    snapshotAs("snapshot-1");
    auto current = disk;
    current.set_change_id(kEpoch + "/5");
    service.script({snapshotDone(1, "snapshot-1", {current})});
    auto job = test::makeVMwareBackupJob(destination, machine, instance, profile);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        job->executeInCurrentThread();
        done = true;
    });
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && relay.bytes() < kLarge / 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool const midDisk = !done && relay.bytes() >= kLarge / 3;
    int stopped = -2;
    if (midDisk) {
        target->process->signal(GetParam().signal);
        stopped = target->process->wait(std::chrono::seconds(60));
        target->start();
    }
    worker.join();
    ASSERT_TRUE(midDisk) << "the disk was never seen under way: " << failure(*job);
    EXPECT_EQ(stopped, GetParam().signal == SIGTERM ? 0 : 1000 + GetParam().signal);
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << failure(*job) << "\n" << target->process->log();
    EXPECT_NE(log.text().find("Destination lost the image with its agent's restart; sending the disk again"),
              std::string::npos)
        << log.text();

    auto const direct = target->description();
    auto const point = test::newestPoint(direct, machine);
    ASSERT_EQ(point.images_size(), 1) << point.DebugString();
    UUID const image(point.images(0).id());
    EXPECT_EQ(point.attributes().attributes().count(to_string(image)), 1u) << point.DebugString();
    EXPECT_TRUE(test::imageBytes(direct, image, kLarge) == contents);
    ASSERT_EQ(job->disks().size(), 1u);
    EXPECT_EQ(job->disks()[0].id, image);
}

INSTANTIATE_TEST_SUITE_P(Signals, VMwareBackupDestinationRestart,
                         ::testing::Values(DestinationRestartCase{"Termed", SIGTERM},
                                           DestinationRestartCase{"Killed", SIGKILL}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace

// Faults of the disks and the kit, and seed-drive machines, on whole runs.
namespace {

using Task = vm::QueryTaskResponse;

class VMwareBackupFaultTest : public VMwareBackupRunTest {
protected:
    fs::path snapshotFile(std::string const& moid) const {
        return dir / "snapshots" / moid / "ds" / dir.path().filename() / "vm.vmdk";
    }
    // A run on the disk files as they are (snapshotAs for each moid first), with vSphere
    // answering the given steps and the disk as vSphere reports it.
    std::shared_ptr<VMwareBackupJob> run(std::deque<test::FakeVSphere::QueryStep> steps,
                                         proto::backup::StartRequest request = {}) {
        service.script(std::move(steps));
        auto job = test::makeVMwareBackupJob(destination, machine, instance, profile, "vm-42", "web", std::move(request));
        job->executeInCurrentThread();
        return job;
    }
    vm::VMDK current(std::string const& changeId, std::int64_t capacity = kCapacity) const {
        auto d = disk;
        d.set_change_id(changeId);
        d.set_capacity(capacity);
        return d;
    }
    static std::string everything(Job const& job) {
        std::string out;
        for (auto const& d : job.diagnosticsCopy()) out += d.ShortDebugString() + "\n";
        return out;
    }
    static std::vector<proto::Error> diagnosticsOf(Job const& job, proto::errc code) {
        return test::diagnosticsOf(job, code);
    }
    int callsOfStandIn(std::string const& op) {
        std::ifstream in(dir / "state" / "calls.jsonl");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (nlohmann::json::parse(line).value("op", "") == op) ++n;
        return n;
    }
    std::size_t pointCount() {
        StorageCombo combo(destination);
        auto ids = combo.getRecoveryPointIDs(machine, RepositoryClient::PointListSort(1));
        EXPECT_TRUE(ids.has_value());
        return ids.has_value() ? ids->size() : 0;
    }
    // No image, no point, the snapshot deleted and the disks consolidated.
    void expectNothingLeft(VMwareBackupJob const& job, std::size_t points = 0) {
        for (auto const& d : job.disks()) {
            if (d.id == UUID::null) continue;
            EXPECT_TRUE(dropped(d.id)) << to_string(d.id);
        }
        EXPECT_EQ(pointCount(), points);
        EXPECT_EQ(callsOf("DeleteSnapshotTask").size(), callsOf("CreateSnapshotTask").size());
        EXPECT_FALSE(callsOf("ConsolidateVMTask").empty());
    }
};

TEST_F(VMwareBackupFaultTest, DiskSizeThatNeverAgreesFailsWithVddkOpenAfterFortyOpens) {
    test::LogCapture log;
    snapshotAs("snapshot-1");
    // vSphere counts a block more than the kit finds in the disk, every time.
    auto job = run({snapshotDone(1, "snapshot-1", {current(kEpoch + "/5", kCapacity + 65536)})});
    ASSERT_EQ(job->state(), Job::FAILED);
    auto failures = diagnosticsOf(*job, proto::errc::VDDK_OPEN);
    ASSERT_EQ(failures.size(), 1u) << failure(*job);
    EXPECT_EQ(failures[0].severity(), proto::Error::SEV_ERROR);
    EXPECT_EQ(failures[0].message(), "");
    EXPECT_EQ(failures[0].details().at("path"), diskPath);
    EXPECT_EQ(callsOfStandIn("open"), 40);
    EXPECT_EQ(callsOfStandIn("close"), 40);
    EXPECT_EQ(callsOfStandIn("read"), 0);
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(40, std::chrono::seconds(5)));
    EXPECT_EQ(log.count("VDDK size does not match VSphere"), 40);
    EXPECT_EQ(log.count("VDDK open failed, retrying."), 40);
    expectNothingLeft(*job);
}

TEST_F(VMwareBackupFaultTest, DiskSizeThatAgreesAfterSomeOpensIsBackedUp) {
    snapshotAs("snapshot-1");
    // The kit sees the disk short at first; it has its full size by the third open.
    auto const file = snapshotFile("snapshot-1");
    fs::resize_file(file, static_cast<std::uintmax_t>(kCapacity - 4096));
    VMwareBackupJob::setPause([&](std::chrono::seconds d) {
        pauses.push_back(d);
        if (pauses.size() == 2) snapshotAs("snapshot-1");
    });
    auto job = run({snapshotDone(1, "snapshot-1", {current(kEpoch + "/5")})});
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << everything(*job);
    EXPECT_EQ(callsOfStandIn("open"), 3);
    EXPECT_EQ(pauses.size(), 2u);
    auto point = newestPoint();
    ASSERT_EQ(point.images_size(), 1);
    EXPECT_TRUE(readBack(UUID(point.images(0).id())) == contents);
}

TEST_F(VMwareBackupFaultTest, ReadFailureOfTheKitFailsTheJobWithItsCodeAndLeavesNothing) {
    // The third read: past the partition-table probe, inside the copy.
    dir.write("faults.json", R"({"fail_read": 3})");
    snapshotAs("snapshot-1");
    auto job = run({snapshotDone(1, "snapshot-1", {current(kEpoch + "/5")})});
    ASSERT_EQ(job->state(), Job::FAILED);
    auto failures = diagnosticsOf(*job, proto::errc::VDDK_READ);
    ASSERT_EQ(failures.size(), 1u) << failure(*job);
    EXPECT_EQ(failures[0].severity(), proto::Error::SEV_ERROR);
    Error const kit(failures[0]);
    EXPECT_EQ(kit.systemCode().value(), 2);
    EXPECT_EQ(kit.systemCode().category().name(), std::string("vddk"));
    ASSERT_EQ(job->disks().size(), 1u);
    EXPECT_NE(job->disks()[0].id, UUID::null);
    expectNothingLeft(*job);
    EXPECT_TRUE(diagnosticsOf(*job, proto::errc::VMDK_READ_ERROR).empty());
}

TEST_F(VMwareBackupFaultTest, DiskSmallerThanItsParentFailsWithVmdkReadErrorAfterTheRetakes) {
    auto first = backup(kEpoch + "/5", "snapshot-1", 1);
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << failure(*first);
    service.recorder.clear();
    pauses.clear();

    // Shrunk by a block since: the snapshot is taken six times, then the disk is refused.
    std::int64_t const smaller = kCapacity - 65536;
    std::deque<test::FakeVSphere::QueryStep> steps;
    for (int i = 2; i <= 7; ++i) {
        std::string const moid = "snapshot-" + std::to_string(i);
        snapshotAs(moid);
        fs::resize_file(snapshotFile(moid), static_cast<std::uintmax_t>(smaller));
        if (i > 2) steps.push_back(test::taskState(Task::TASK_SUCCESS));
        steps.push_back(snapshotDone(i, moid, {current(kEpoch + "/9", smaller)}));
    }
    auto job = run(steps);
    ASSERT_EQ(job->state(), Job::FAILED);
    EXPECT_EQ(callsOf("CreateSnapshotTask").size(), 6u);
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(5, std::chrono::seconds(5)));
    auto refused = diagnosticsOf(*job, proto::errc::VMDK_READ_ERROR);
    ASSERT_EQ(refused.size(), 1u) << failure(*job);
    EXPECT_EQ(refused[0].message(), "The VMDK size is smaller than previous backups.");
    EXPECT_EQ(refused[0].severity(), proto::Error::SEV_ERROR);
    auto const& details = refused[0].details();
    EXPECT_EQ(details.at("job_id"), to_string(job->id()));
    EXPECT_EQ(details.at("path"), diskPath);
    EXPECT_EQ(details.at("size"), std::to_string(smaller));
    EXPECT_EQ(details.at("parent_size"), std::to_string(kCapacity));
    expectNothingLeft(*job, 1);
}

TEST_F(VMwareBackupFaultTest, SeedDriveMachineRefusesOnlyAFullBackup) {
    proto::backup::StartRequest seeded;
    seeded.set_check_seed(true);
    // No parent yet: the initial image belongs on the seed drive.
    snapshotAs("snapshot-1");
    auto initial = run({snapshotDone(1, "snapshot-1", {current(kEpoch + "/5")})}, seeded);
    ASSERT_EQ(initial->state(), Job::FAILED);
    auto refused = diagnosticsOf(*initial, proto::errc::INITIAL_IMAGE_ON_SEED_DRIVE_MACHINE);
    ASSERT_EQ(refused.size(), 1u) << failure(*initial);
    EXPECT_EQ(refused[0].message(), "");
    EXPECT_EQ(refused[0].details().at("job_id"), to_string(initial->id()));
    EXPECT_EQ(refused[0].details().at("path"), diskPath);
    EXPECT_EQ(callsOfStandIn("read"), 0);
    expectNothingLeft(*initial);

    // Once the machine has its initial image, incremental and differential backups run.
    auto full = backup(kEpoch + "/5", "snapshot-2", 2);
    ASSERT_EQ(full->state(), Job::SUCCEEDED) << failure(*full);
    struct Case {
        std::string changeId;
        proto::errc type;
    };
    std::vector<Case> const cases = {
        {kEpoch + "/9", proto::errc::INCREMENTAL_BACKUP},
        {"52 aa bb cc dd ee ff 00-11 22 33 44 55 66 77 99/2", proto::errc::CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL},
    };
    int id = 3;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.changeId);
        std::string const moid = "snapshot-" + std::to_string(id);
        snapshotAs(moid);
        service.stream({{{0, 65536}}});
        auto job = run({snapshotDone(id, moid, {current(c.changeId)})}, seeded);
        ++id;
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << failure(*job);
        EXPECT_FALSE(diagnosticsOf(*job, c.type).empty());
        EXPECT_TRUE(readBack(UUID(newestPoint().images(0).id())) == contents);
    }
}

}  // namespace

// The parent the storage node picks is the one the image builds on.
namespace {

std::string const kOtherEpoch = "52 aa bb cc dd ee ff 00-11 22 33 44 55 66 77 99";

class VMwareBackupParentTest : public VMwareBackupFaultTest {
protected:
    void change(std::int64_t offset, std::int64_t length, unsigned seed) {
        std::mt19937 random(seed);
        for (std::int64_t i = 0; i < length; ++i) contents[offset + i] = static_cast<char>(random() % 250 + 1);
    }
    std::vector<std::string> changeIdsAsked() const {
        std::vector<std::string> out;
        for (auto const& c : callsOf("ListExtents")) out.push_back(c.as<vm::ListExtentsRequest>().change_id());
        return out;
    }
};

TEST_F(VMwareBackupParentTest, LinearChainNodeMovesTheParentToTheChainsTip) {
    // A node that keeps its chains linear answers with the tip of the chain asked for.
    test::TestNodeOptions cloud;
    cloud.presets = 3;
    UUID const node = storage.addNode(cloud);
    destination = test::serverNode(storage.insecureAddress(), true, {}, node);
    auto first = backup(kEpoch + "/5", "snapshot-1", 1);
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << failure(*first);
    UUID const a = first->disks()[0].id;
    change(0, 65536, 21);
    service.stream({{{0, 65536}}});
    auto second = backup(kEpoch + "/9", "snapshot-2", 2);
    ASSERT_EQ(second->state(), Job::SUCCEEDED) << failure(*second);
    UUID const b = second->disks()[0].id;

    // The newest point reads without its images, so the job asks for the first image as parent.
    change(std::int64_t{3} << 20, 65536, 22);
    service.stream({{{std::int64_t{3} << 20, 65536}}});
    service.recorder.clear();
    storage.queryPointsWithoutImages(1);
    test::LogCapture log;
    auto third = backup(kEpoch + "/12", "snapshot-3", 3);
    ASSERT_EQ(third->state(), Job::SUCCEEDED) << failure(*third);
    EXPECT_EQ(UUID(storage.requests("Storage.Create").back().as<proto::storage::CreateRequest>().parent_id()), a);
    EXPECT_EQ(log.count("Storage requested different parent"), 1);
    // Each run names itself the writer of its images, by an id of its own.
    std::set<UUID> writers;
    for (auto const& r : storage.requests("Storage.Create")) {
        auto const& create = r.as<proto::storage::CreateRequest>();
        ASSERT_TRUE(create.has_writer_id()) << create.DebugString();
        writers.insert(UUID(create.writer_id()));
    }
    EXPECT_EQ(writers.size(), 3u);
    EXPECT_EQ(writers.count(UUID::null), 0u);
    // The areas changed since the tip's change id, and the image builds on the tip.
    auto asked = changeIdsAsked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], kEpoch + "/5");
    EXPECT_EQ(asked[1], kEpoch + "/9");
    auto const& d = third->disks()[0];
    EXPECT_EQ(d.parentId, b);
    EXPECT_EQ(d.hypervisorChangeId, kEpoch + "/9");
    auto made = storage.backend(node)->image(d.id);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)->parentId(), b);
    EXPECT_TRUE(readBack(d.id) == contents);
}

TEST_F(VMwareBackupParentTest, ParentOfAnotherEpochOrNoneMakesTheImageReadEveryAllocatedArea) {
    // First image under another tracking epoch; the machine's tracking has been reset since.
    auto first = backup(kOtherEpoch + "/5", "snapshot-1", 1);
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << failure(*first);
    UUID const old = first->disks()[0].id;
    auto second = backup(kEpoch + "/3", "snapshot-2", 2);
    ASSERT_EQ(second->state(), Job::SUCCEEDED) << failure(*second);
    EXPECT_EQ(second->disks()[0].backupType(), proto::job::Backup::Image::DIFFERENTIAL);

    struct Case {
        char const* name;
        UUID nodeParent;
    };
    std::vector<Case> const cases = {{"a parent of another epoch", old}, {"no parent", UUID::null}};
    int id = 3;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The job asks for the newest image, an incremental parent; the node answers otherwise.
        test::CreateOverrides answer;
        answer.parentId = c.nodeParent;
        storage.overrideCreate(answer);
        change(0, 65536, 30 + id);
        service.stream({{{0, 65536}}});
        service.recorder.clear();
        auto job = backup(kEpoch + "/" + std::to_string(id * 4), "snapshot-" + std::to_string(id), id);
        ++id;
        storage.overrideCreate({});
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << failure(*job);
        auto const& d = job->disks()[0];
        EXPECT_EQ(d.parentId, c.nodeParent);
        EXPECT_EQ(d.hypervisorChangeId, "*");
        // vSphere was asked once, for the areas since the incremental parent; never with a
        // change id of the other epoch, which it cannot answer for this disk.
        auto asked = changeIdsAsked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0].substr(0, 47), kOtherEpoch);
        // Every allocated area was read: 128 KiB at the start, a block at 3 MiB, the tail.
        EXPECT_EQ(d.backupBytes, 131072 + 65536 + 4096);
        EXPECT_TRUE(readBack(d.id) == contents);
    }
}

// After tracking was reset the guest released areas the parent holds (a hole punched where data
// was): the differential image reads as the disk, zeros there, and so does the next incremental
// built on it. Only the released blocks go out as zeros, not the areas the parent never held.
TEST_F(VMwareBackupParentTest, DifferentialAfterATrackingResetReadsReleasedAreasAsZeros) {
    auto first = backup(kOtherEpoch + "/5", "snapshot-1", 1);
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << failure(*first);
    // Half of the first 128 KiB and the whole block at 3 MiB released; snapshotAs leaves holes there.
    std::fill(contents.begin() + 65536, contents.begin() + 131072, '\0');
    std::fill(contents.begin() + (std::int64_t{3} << 20), contents.begin() + (std::int64_t{3} << 20) + 65536, '\0');
    auto second = backup(kEpoch + "/3", "snapshot-2", 2);
    ASSERT_EQ(second->state(), Job::SUCCEEDED) << failure(*second);
    auto const& d = second->disks()[0];
    ASSERT_EQ(d.backupType(), proto::job::Backup::Image::DIFFERENTIAL);
    EXPECT_EQ(d.parentId, first->disks()[0].id);
    EXPECT_TRUE(readBack(d.id) == contents);
    ASSERT_EQ(d.released.size(), 2u);
    EXPECT_EQ(d.released[0].offset, 65536);
    EXPECT_EQ(d.released[0].length, 65536);
    EXPECT_EQ(d.released[1].offset, std::int64_t{3} << 20);
    EXPECT_EQ(d.released[1].length, 65536);

    change(std::int64_t{1} << 20, 65536, 40);
    service.stream({{{std::int64_t{1} << 20, 65536}}});
    auto third = backup(kEpoch + "/7", "snapshot-3", 3);
    ASSERT_EQ(third->state(), Job::SUCCEEDED) << failure(*third);
    EXPECT_EQ(third->disks()[0].backupType(), proto::job::Backup::Image::INCREMENTAL);
    EXPECT_TRUE(third->disks()[0].released.empty());
    EXPECT_TRUE(readBack(third->disks()[0].id) == contents);
}

}  // namespace

// The maintenance job beside a running VMware backup, as the agent's Backup service lists it.
namespace {

class VMwareBackupMaintenanceTest : public VMwareBackupFaultTest {
protected:
    void SetUp() override {
        VMwareBackupFaultTest::SetUp();
        proto::setDefaultService(Service::Agent);
        BackupProvider::ChildFactories factories;
        vmwarebackup::addVMwareChild(factories);
        backups = std::make_unique<JobService<BackupProvider, proto::backup::Backup>>(factories);
        {
            std::lock_guard lock(backups->provider().mutex);
            backups->provider().config.set_vmware_enabled(true);
        }
        agent = std::make_unique<test::LoopbackServer>(std::vector<grpc::Service*>{backups.get()});
        agentPort = std::make_unique<test::ScopedEnv>("__ZORV_NATIVE_PORT", std::to_string(agent->port()).c_str());
    }
    void TearDown() override {
        if (running) running->cancel();
        if (running) test::waitEnded(*running);
        agent->stop();
        backups.reset();
        VMwareBackupFaultTest::TearDown();
    }

    std::unique_ptr<JobService<BackupProvider, proto::backup::Backup>> backups;
    std::unique_ptr<test::LoopbackServer> agent;
    std::unique_ptr<test::ScopedEnv> agentPort;
    std::shared_ptr<Job> running;
    test::TempDir tmp;
};

TEST_F(VMwareBackupMaintenanceTest, RunningBackupKeepsItsHotAddedDisksAndItsDirectory) {
    // The backup of vm-42 holds at its first read, with its disks known.
    dir.write("faults.json", R"({"stall_read": 1})");
    snapshotAs("snapshot-1");
    service.script({snapshotDone(1, "snapshot-1", {current(kEpoch + "/5")})});
    proto::backup::StartRequest request;
    *request.mutable_destination() = destination;
    request.mutable_vsphere();
    auto* m = request.mutable_source()->mutable_machine();
    *m->mutable_machine_id() = machine;
    m->set_external_id(to_string(instance));
    *request.mutable_source()->mutable_vmware() = profile;
    auto started = backups->provider().start(request);
    ASSERT_TRUE(started.has_value()) << started.error().what();
    running = *started;
    for (int i = 0; i < 12000 && callsOfStandIn("read") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(callsOfStandIn("read"), 1);
    ASSERT_EQ(running->state(), Job::RUNNING);

    // The service node VM holds that backup's disk hot-added, and a leftover of an earlier one.
    UUID const backendVm = UUID::random();
    UUID const otherVm = UUID::random();
    vm::ListVMDataResponse node;
    auto* self = node.add_vm_datas();
    *self->mutable_instance_id() = backendVm;
    self->set_moid("vm-1");
    auto hotAdded = [](UUID const& id, int key, vm::VMDK::DiskMode mode) {
        vm::VMDK d;
        *d.mutable_id() = id;
        d.set_device_key(key);
        d.set_disk_mode(mode);
        return d;
    };
    *self->add_disks() = hotAdded(UUID(disk.id()), 2001, vm::VMDK::INDEPENDENT_NONPERSISTENT);
    *self->add_disks() = hotAdded(UUID::random(), 2002, vm::VMDK::INDEPENDENT_NONPERSISTENT);
    *self->add_disks() = hotAdded(UUID::random(), 2003, vm::VMDK::PERSISTENT);
    auto* other = node.add_vm_datas();
    *other->mutable_instance_id() = otherVm;
    other->set_moid("vm-43");
    // No vSphere call is under way: the backup waits in the VDDK service.
    service.listReply = node;
    fs::create_directories(tmp / "abc-vm-42");
    fs::create_directories(tmp / "abc-vm-43");
    service.recorder.clear();

    MaintenanceProvider maintenance(1, tmp.path());
    maintenance.setTaskPause([](std::chrono::seconds) {});
    proto::maintenance::StartRequest clean;
    *clean.mutable_vsphere()->mutable_backend_instance_id() = backendVm;
    *clean.mutable_vsphere()->mutable_profile() = profile;
    auto job = maintenance.start(clean);
    ASSERT_TRUE(job.has_value());
    test::waitEnded(**job);
    EXPECT_EQ((*job)->state(), Job::SUCCEEDED);

    std::vector<int> keys;
    std::vector<UUID> consolidated;
    for (auto const& c : service.recorder.calls()) {
        if (c.rpc == "RemoveDevicesFromVmTask")
            for (auto k : c.as<vm::RemoveVMDevicesRequest>().device_keys()) keys.push_back(k);
        if (c.rpc == "ConsolidateVMTask") consolidated.emplace_back(c.as<vm::ConsolidateVMRequest>().vm_instance_id());
    }
    EXPECT_EQ(keys, std::vector<int>{2002});
    EXPECT_EQ(consolidated, std::vector<UUID>{otherVm});
    EXPECT_TRUE(fs::exists(tmp / "abc-vm-42"));
    EXPECT_FALSE(fs::exists(tmp / "abc-vm-43"));
    EXPECT_EQ(running->state(), Job::RUNNING);
}

// A VDDK program that hangs in Shutdown holds a cancel for up to the client's deadline; the job
// and its queue answer meanwhile, whether the job was cancelled alone or by the queue stopping
// at the agent's shutdown, and the job still ends CANCELED once the program lets go.
TEST_F(VMwareBackupMaintenanceTest, CancelHeldByAHungVddkProgramLeavesTheJobAndItsQueueAnswering) {
    // Replaced whole, so that the stand-in never reads a half-written fault file.
    auto faults = [&](std::string const& text) {
        dir.write("faults.json.tmp", text);
        fs::rename(dir / "faults.json.tmp", dir / "faults.json");
    };
    struct Case {
        char const* name;
        bool queueStops;
    };
    int moid = 0;
    for (auto const& c : {Case{"cancel of the job", false}, Case{"the queue stopping", true}}) {
        SCOPED_TRACE(c.name);
        if (moid > 0) startVddkd();
        faults(R"({"stall_read": 1, "hold_shutdown": true})");
        std::string const snapshot = "snapshot-" + std::to_string(++moid);
        snapshotAs(snapshot);
        service.script({snapshotDone(moid, snapshot, {current(kEpoch + "/5")})});
        proto::backup::StartRequest request;
        *request.mutable_destination() = destination;
        request.mutable_vsphere();
        auto* m = request.mutable_source()->mutable_machine();
        *m->mutable_machine_id() = machine;
        m->set_external_id(to_string(instance));
        *request.mutable_source()->mutable_vmware() = profile;
        int const readsBefore = callsOfStandIn("read");
        int const shutdownsBefore = callsOfStandIn("shutdown");
        auto started = backups->provider().start(request);
        ASSERT_TRUE(started.has_value()) << started.error().what();
        running = *started;
        for (int i = 0; i < 12000 && callsOfStandIn("read") == readsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(running->state(), Job::RUNNING) << everything(*running);

        UUID const id = running->id();
        std::thread canceller([&] {
            if (c.queueStops) backups->provider().stopQueue();
            else (void)backups->provider().cancel(id);
        });
        for (int i = 0; i < 12000 && callsOfStandIn("shutdown") == shutdownsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(callsOfStandIn("shutdown"), shutdownsBefore);

        // What List and Query do while the program holds the Shutdown. A lookup stuck behind
        // the cancel would wait until the fault is lifted below; a minute is far beyond any
        // answer that is not stuck.
        auto lookup = std::async(std::launch::async, [&] {
            auto found = backups->provider().query(id);
            std::size_t listed = backups->provider().jobs().size();
            return std::make_pair(found.has_value() ? (*found)->toMessage().state() : proto::job::Job::FAILED, listed);
        });
        bool const answered = lookup.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "List and Query waited for the VDDK program";
        faults("{}");
        canceller.join();
        auto const [state, listed] = lookup.get();
        if (answered) {
            EXPECT_EQ(state, proto::job::Job::CANCELING);
            EXPECT_EQ(listed, 1u);
        }
        test::waitEnded(*running);
        EXPECT_EQ(running->state(), Job::CANCELED);
    }
}

TEST_F(VMwareBackupFaultTest, FinishedImageOfAFailedRunIsAskedToBeDeletedOnceAndLeftToTheNode) {
    // The disk is copied and its image finished; making the point then fails, so the run fails
    // with a finished image that the node refuses to delete for good.
    storage.failStreamsAfter("Repository.Create", 0, -1);
    // Each try of the point fails alike (UNAVAILABLE, asked again): two retries, soon.
    auto* config = StartupConfig::instance();
    struct RetriesBack {
        std::int32_t count;
        std::chrono::milliseconds delay;
        ~RetriesBack() {
            StartupConfig::instance()->networkRetryCount = count;
            streams::setFirstRetryDelay(delay);
        }
    } retriesBack{config->networkRetryCount, streams::firstRetryDelay()};
    config->networkRetryCount = 2;
    streams::setFirstRetryDelay(std::chrono::milliseconds(10));
    test::LogCapture log;
    snapshotAs("snapshot-1");
    auto job = run({snapshotDone(1, "snapshot-1", {current(kEpoch + "/5")})});
    ASSERT_EQ(job->state(), Job::FAILED);
    // The point was asked for again by the one id chosen before its first try.
    auto const creates = storage.requests("Repository.Create");
    ASSERT_EQ(creates.size(), static_cast<std::size_t>(1 + StartupConfig::instance()->networkRetryCount));
    for (auto const& r : creates)
        EXPECT_EQ(UUID(r.as<proto::repository::CreateRequest>().recovery_point_id()),
                  UUID(creates.front().as<proto::repository::CreateRequest>().recovery_point_id()));
    ASSERT_EQ(job->disks().size(), 1u);
    UUID const image = job->disks()[0].id;
    ASSERT_NE(image, UUID::null);
    EXPECT_TRUE(hasDiagnostic(*job, proto::errc::GRPC_UNAVAILABLE)) << everything(*job);
    int asked = 0;
    for (auto const& r : storage.requests("Storage.Delete"))
        if (UUID(r.as<proto::storage::DeleteRequest>().image_id()) == image) ++asked;
    // Once by the job and once by its transaction; the refusal is not retried.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(log.count("Deleting an image of a failed run failed"), 0);
    EXPECT_EQ(log.count("Read-only image of an unfinished run left to the node's check"), 1);
    EXPECT_EQ(pointCount(), 0u);
}

}  // namespace

// A disk of many chunks: its reads run ahead of the image's writes on a thread of their own.
namespace {

class VMwareBackupReadAheadTest : public VMwareBackupFaultTest {
protected:
    // 49 reads of a MiB, the last one short of a block.
    static constexpr std::int64_t kLarge = (std::int64_t{48} << 20) + 4096;
    static constexpr int kChunks = 49;
    // The reads a stopped copy may have made: the partition-table probe, the chunks the writer
    // took, the reader's buffers and the one read under way.
    static int readBound(int taken) { return 1 + taken + static_cast<int>(VMwareBackupJob::kReadAhead) + 1; }
    // Chunks the test node's writer (blocks of 64 KiB) holds unacknowledged at most: those in
    // flight and being encoded, and the one it is given.
    static int writerHolds() {
        return static_cast<int>((BlockWriter::kMaxInflightBlocks + BlockWriter::kEncodeAhead + 15) / 16) + 1;
    }

    void SetUp() override {
        VMwareBackupFaultTest::SetUp();
        disk.set_capacity(kLarge);
        service.snapshotReply.mutable_vmdks(0)->set_capacity(kLarge);
        contents.resize(static_cast<std::size_t>(kLarge));
        std::mt19937 random(5);
        for (auto& c : contents) c = static_cast<char>(random() % 250 + 1);
        snapshotAs("snapshot-1");
        savedRetries = StartupConfig::instance()->networkRetryCount;
    }
    void TearDown() override {
        StartupConfig::instance()->networkRetryCount = savedRetries;
        VMwareBackupFaultTest::TearDown();
    }
    std::deque<test::FakeVSphere::QueryStep> fullBackup() const {
        return {snapshotDone(1, "snapshot-1", {current(kEpoch + "/5", kLarge)})};
    }

    int savedRetries = 0;
};

TEST_F(VMwareBackupReadAheadTest, EveryChunkIsReadOnceAndReadsBackByteForByte) {
    auto job = run(fullBackup());
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << everything(*job);
    EXPECT_EQ(callsOfStandIn("read"), 1 + kChunks);
    auto point = newestPoint();
    ASSERT_EQ(point.images_size(), 1);
    EXPECT_TRUE(readBack(UUID(point.images(0).id())) == contents);
}

// The writer failing ends the reads ahead of it; a read failing ends the copy after the chunks
// read before it: either way the job fails and leaves no image and no point.
TEST_F(VMwareBackupReadAheadTest, FailureOfEitherSideMidCopyEndsTheCopyAndLeavesNothing) {
    struct Case {
        char const* name;
        // Given the reads the stand-in served so far.
        std::function<void(int)> fault;
        proto::errc code;
        // Most reads the stand-in may have served.
        int reads;
    };
    std::vector<Case> const cases = {
        {"the image's stream fails",
         [&](int) {
             StartupConfig::instance()->networkRetryCount = 0;
             // A node elsewhere takes blocks: the hello and five MiB of them.
             storage.failStreamsAfter("Storage.WriteBlocks", 1 + 80, -1);
         },
         proto::errc::CONNECTION_LOST_FAIL, readBound(5 + writerHolds())},
        // The stand-in counts its reads from its start.
        {"a read fails",
         [&](int before) { dir.write("faults.json", R"({"fail_read": )" + std::to_string(before + 20) + "}"); },
         proto::errc::VDDK_READ, 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = callsOfStandIn("read");
        c.fault(before);
        auto job = run(fullBackup());
        storage.failStreamsAfter("Storage.WriteBlocks", 0, 0);
        dir.write("faults.json", "{}");
        ASSERT_EQ(job->state(), Job::FAILED) << everything(*job);
        EXPECT_FALSE(diagnosticsOf(*job, c.code).empty()) << everything(*job);
        int const reads = callsOfStandIn("read") - before;
        EXPECT_LE(reads, c.reads);
        EXPECT_LT(reads, 1 + kChunks);
        expectNothingLeft(*job);
        service.recorder.clear();
    }
}

// A cancel while the writer waits for its window and the reader for a free buffer ends both:
// no read after it, the job CANCELED, no image and no point.
TEST_F(VMwareBackupReadAheadTest, CancelWhileBothSidesWaitEndsTheCopyAndLeavesNothing) {
    storage.holdAcknowledgements(true);
    service.script(fullBackup());
    auto job = test::makeVMwareBackupJob(destination, machine, instance, profile);
    auto ran = std::async(std::launch::async, [&] { job->executeInCurrentThread(); });
    // The reads stop once the reader's buffers are full.
    int reads = 0;
    for (int stable = 0, i = 0; i < 3000 && stable < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int const now = callsOfStandIn("read");
        stable = now == reads && now > 1 ? stable + 1 : 0;
        reads = now;
    }
    EXPECT_GE(reads, 1 + static_cast<int>(VMwareBackupJob::kReadAhead));
    EXPECT_LE(reads, readBound(writerHolds()));
    EXPECT_EQ(job->state(), Job::RUNNING);
    job->cancel();
    storage.holdAcknowledgements(false);
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the copy did not end";
    ran.get();
    EXPECT_EQ(job->state(), Job::CANCELED) << everything(*job);
    EXPECT_EQ(callsOfStandIn("read"), reads);
    expectNothingLeft(*job);
}

}  // namespace
