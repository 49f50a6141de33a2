// A VMware machine's backups and restores through the real mirrowd (storage, backup with its
// VMware queues, VMware restore) with a local-directory node: the vSphere stand-in keeps the
// machines and their snapshots over disk files, the agent starts vddkd (first on its PATH) to
// read and write them, and the test reads the images back through the agent's own Storage
// service.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gsl/span>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/mirrowdsite.h"
#include "backup.grpc.pb.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/comboimages.h"
#include "client/storage/storagecombo.h"
#include "common/lockids.h"
#include "common/vmwaremachine.h"
#include "restore.grpc.pb.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace zorv::test {
namespace {

constexpr std::int64_t kCapacity = VMwareMachine::kCapacity;
using JobState = proto::job::Job::State;

std::vector<json> jsonLines(fs::path const& path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

class MirrowdVMwareTest : public ::testing::Test, protected MirrowdSite {
protected:
    void SetUp() override {
        StartupConfig::instance()->grpcSecureChannels = false;
        StartupConfig::instance()->serviceNodeId = UUID::random();
        proto::clearChannelCache();
        // The node list in both configuration folders: "backend" and, backing up, "backup".
        for (char const* identity : {"backend", "backup"}) {
            fs::create_directories(dir / "root" / identity);
            fs::create_directories(dir / "storage");
            std::ofstream(dir / "root" / identity / "nodes.json")
                << R"({"nodes": [{"id": {"value": ")" << to_string(nodeId) << R"("}, "name": "local", "target": ")"
                << (dir / "storage").string()
                << R"(", "localDirectory": {}, "encryption": {"cipherSuite": "AES_256_GMAC_V1"}}]})";
        }
        // vddkd's socket is named by its pid in TMPDIR: in a directory of the test's own, a
        // file some killed vddkd of the same pid left cannot stand in for it.
        fs::create_directories(dir / "tmp");
        setFaults(json::object());
        startAgent();
        if (HasFatalFailure()) return;
        destination = serverNode("127.0.0.1:" + std::to_string(port), true, {}, nodeId);
    }

    void TearDown() override {
        if (agent) {
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->wait(), 0) << agent->log();
        }
        // A vddkd that an agent killed here left behind (its reads held) ends with the test.
        killLeftVddkd();
        proto::clearChannelCache();
    }

    void startAgent() {
        char const* path = std::getenv("PATH");
        auto variables = env({{"DIRECTOR_ADDRESS", ""},
                              {"SERVICE_NODE_ID", serviceNodeId},
                              // Debug lines name each job's end: how the test learns it.
                              {"LOG_LEVEL", "1"},
                              {"PATH", std::string(ZORV_VDDKD_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                              {"TMPDIR", (dir / "tmp").string()},
                              {"VDDKD_FAULTS", (dir / "faults.json").string()},
                              {"__ZORV_VSPHERE_PORT", std::to_string(vsphere.port())}});
        for (auto const& [name, value] : vmware.vddkdEnvironment()) variables[name] = value;
        if (!storageOpts.empty()) variables["STORAGE_OPTS"] = storageOpts;
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage", "-b", "-t"},
                                                 variables);
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely", 60s)) << agent->log();
        proto::storagenode::ListResponse listed;
        auto const listing = listUntilProvisioned(listed);
        ASSERT_TRUE(listing.ok()) << listing.error_message() << "\n" << agent->log();
        ASSERT_EQ(listed.nodes_size(), 1);
        ASSERT_EQ(listed.nodes(0).state(), proto::storagenode::Node::PROVISIONED) << agent->log();
    }

    // For the agent's next start, where set.
    std::string storageOpts;

    void setFaults(json const& faults) const {
        auto tmp = dir / "faults.json.tmp";
        std::ofstream(tmp) << faults.dump();
        fs::rename(tmp, dir / "faults.json");
    }
    // The vddkd programs whose sockets are in the test's TMPDIR.
    std::vector<pid_t> vddkdPids() const {
        std::vector<pid_t> pids;
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(dir / "tmp", ec)) {
            auto const name = entry.path().filename().string();
            std::string const prefix = "com.varnholt.agent.vddk.";
            if (name.rfind(prefix, 0) == 0) pids.push_back(static_cast<pid_t>(std::atoi(name.c_str() + prefix.size())));
        }
        return pids;
    }
    void killLeftVddkd() const {
        for (pid_t pid : vddkdPids()) {
            // Only a vddkd: the pid is read from the program's own name in /proc.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (pid > 0 && name == "vddkd") ::kill(pid, SIGKILL);
        }
    }

    std::string diskPath(std::string const& name) const { return vmware.diskPath(name); }
    std::string diskBytes(std::string const& name) const { return vmware.bytes(name); }
    std::int64_t bytesRead(std::string const& name) const { return vmware.bytesRead(name); }
    std::vector<json> vsphereCalls(std::string const& call) const {
        std::vector<json> out;
        for (auto& line : jsonLines(vsphere.state() / "calls.jsonl"))
            if (line.value("call", "") == call) out.push_back(line);
        return out;
    }
    std::vector<json> vddkdCalls(std::string const& op) const {
        std::vector<json> out;
        for (auto& line : jsonLines(vmware.vddkdState() / "calls.jsonl"))
            if (line.value("op", "") == op) out.push_back(line);
        return out;
    }
    std::vector<fs::path> sessionFiles() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(dir / "root" / "session", ec))
            if (entry.path().extension() == ".vmwcs") out.push_back(entry.path());
        return out;
    }

    // A job followed through its service until Query no longer finds it (a finished job leaves
    // the service): the last answer, every diagnostic code seen on the way, and its end as the
    // agent's log names it.
    struct Run {
        UUID id;
        proto::job::Job last;
        std::set<int> codes;
        JobState state = proto::job::Job::UNKNOWN;
        std::string failure;
    };
    template <typename Stub, typename QueryRequest, typename QueryResponse>
    void follow(Stub& stub, Run& run) {
        auto const until = std::chrono::steady_clock::now() + 5min;
        while (std::chrono::steady_clock::now() < until) {
            for (auto const& d : run.last.diagnostics()) run.codes.insert(d.code());
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            QueryRequest query;
            *query.mutable_id() = run.id;
            QueryResponse answer;
            auto const status = stub.Query(&context, query, &answer);
            if (status.ok()) {
                run.last = answer.job();
            } else {
                // A job Start returned is found until it has ended.
                proto::Error error;
                EXPECT_TRUE(error.ParseFromString(status.error_details()) && error.code() == proto::errc::JOB_NOT_FOUND)
                    << status.error_code() << " " << status.error_message();
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (auto const& d : run.last.diagnostics()) run.codes.insert(d.code());
        ended(run);
    }
    // The job's end line: "Job succeeded.", "Job canceled." or "Job failed", naming the job.
    void ended(Run& run) const {
        auto const id = to_string(run.id);
        for (int i = 0; i < 3000; ++i) {
            std::istringstream lines(agent->log());
            for (std::string line; std::getline(lines, line);) {
                if (line.find(id) == std::string::npos) continue;
                if (line.find("Job succeeded.") != std::string::npos) run.state = proto::job::Job::SUCCEEDED;
                if (line.find("Job canceled.") != std::string::npos) run.state = proto::job::Job::CANCELED;
                if (line.find("Job failed") != std::string::npos) {
                    run.state = proto::job::Job::FAILED;
                    run.failure = line;
                }
            }
            if (run.state != proto::job::Job::UNKNOWN) return;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no end of job " << id << "\n" << agent->log();
    }

    proto::backup::StartRequest backupRequest() const {
        proto::backup::StartRequest request;
        *request.mutable_destination() = destination;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        auto* vsphereRequest = request.mutable_vsphere();
#pragma GCC diagnostic pop
        vsphereRequest->mutable_profile()->set_server("vcenter.test");
        vsphereRequest->mutable_profile()->set_user(VSphereStandin::kUser);
        vsphereRequest->mutable_profile()->set_password(VSphereStandin::kPassword);
        *vsphereRequest->mutable_vm()->mutable_endpoint_id() = vmware.machine;
        *vsphereRequest->mutable_vm()->mutable_instance_id() = vmware.instance;
        vsphereRequest->mutable_vm()->set_moid(VMwareMachine::kMoid);
        return request;
    }
    Run startBackup() {
        auto stub = proto::backup::Backup::NewStub(channel());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::backup::StartResponse started;
        auto status = stub->Start(&context, backupRequest(), &started);
        EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << agent->log();
        Run run;
        run.id = UUID(started.job().id());
        run.last = started.job();
        return run;
    }
    void followBackup(Run& run) {
        auto stub = proto::backup::Backup::NewStub(channel());
        follow<proto::backup::Backup::Stub, proto::backup::QueryRequest, proto::backup::QueryResponse>(*stub, run);
    }
    Run backup() {
        auto run = startBackup();
        if (run.id != UUID::null) followBackup(run);
        return run;
    }
    // The queue the agent says it handed the job to.
    std::string queueOf(UUID const& job) const {
        std::istringstream lines(agent->log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(to_string(job)) == std::string::npos) continue;
            if (line.find("Full VMwareBackupJob queued") != std::string::npos) return "FVMBackJob";
            if (line.find("VMwareBackupJob queued") != std::string::npos) return "BackupJob";
        }
        return "";
    }

    proto::restore::StartRequest restoreRequest(UUID const& point, std::string const& name) const {
        proto::restore::StartRequest r;
        *r.mutable_recovery_point_id() = point;
        *r.mutable_storage_node() = destination;
        auto* target = r.mutable_new_vm();
        target->set_name(name);
        target->set_compute_moid("domain-c7");
        target->set_datastore_moid("datastore-ds");
        auto* profile = target->mutable_profile();
        profile->set_server("vcenter.test");
        profile->set_user(VSphereStandin::kUser);
        profile->set_password(VSphereStandin::kPassword);
        target->mutable_vsphere()->set_address("127.0.0.1");
        return r;
    }
    Run startRestore(proto::restore::StartRequest const& request) {
        auto stub = proto::restore::Restore::NewStub(channel());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::restore::StartResponse started;
        auto status = stub->Start(&context, request, &started);
        EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << agent->log();
        Run run;
        run.id = UUID(started.job().id());
        run.last = started.job();
        return run;
    }
    void followRestore(Run& run) {
        auto stub = proto::restore::Restore::NewStub(channel());
        follow<proto::restore::Restore::Stub, proto::restore::QueryRequest, proto::restore::QueryResponse>(*stub,
                                                                                                            run);
    }
    Run restore(proto::restore::StartRequest const& request) {
        auto run = startRestore(request);
        if (run.id != UUID::null) followRestore(run);
        return run;
    }
    grpc::Status report(UUID const& job, UUID const& image, JobState state, std::int64_t bytes,
                        std::vector<proto::Error> const& diagnostics = {}) {
        auto stub = proto::restore::Restore::NewStub(channel());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::restore::UpdateRequest request;
        *request.mutable_id() = job;
        auto* update = request.mutable_update();
        *update->mutable_image_id() = image;
        update->set_state(state);
        update->set_bytes_restored(bytes);
        for (auto const& d : diagnostics) *update->add_diagnostics() = d;
        proto::restore::UpdateResponse answer;
        return stub->Update(&context, request, &answer);
    }
    // The machine the stand-in made for a restore by its name.
    json madeMachine(std::string const& name) const {
        for (auto const& created : vsphereCalls("CreateVM"))
            if (created.value("vm_name", "") == name) {
                auto const path = vsphere.state() / "machines" / (created.value("instance_id", "") + ".json");
                if (fs::exists(path)) return vsphere.machine(created.value("instance_id", ""));
            }
        return json();
    }
    std::string machineDisk(json const& disk) const {
        // "[ds] folder/file" is the datastore's ds/folder/file.
        std::string path = disk.value("path", "");
        auto const close = path.find("] ");
        return VMwareMachine::fileBytes(vsphere.datastore() / path.substr(1, close - 1) / path.substr(close + 2));
    }

    std::string readBack(StorageCombo& combo, UUID const& image, std::int64_t size = kCapacity) {
        return test::imageBytes(combo, image, size);
    }
    std::vector<UUID> pointIds(StorageCombo& combo, UUID const& endpoint) {
        auto ids = combo.getRecoveryPointIDs(endpoint, RepositoryClient::PointListSort::CreateDescending);
        EXPECT_TRUE(ids.has_value());
        return ids ? *ids : std::vector<UUID>{};
    }
    // The newest point's images by disk path; `count` points must be there.
    std::map<std::string, UUID> newestImages(StorageCombo& combo, std::size_t count,
                                             proto::repository::RecoveryPoint* newest = nullptr) {
        auto ids = pointIds(combo, vmware.machine);
        if (ids.size() != count) {
            ADD_FAILURE() << "points: " << ids.size() << "\n" << agent->log();
            return {};
        }
        auto point = combo.QueryRecoveryPoint(ids.front());
        EXPECT_TRUE(point.has_value());
        if (!point) return {};
        if (newest) *newest = point->point();
        std::map<std::string, UUID> images;
        auto const& attributes = point->point().attributes().attributes();
        for (auto const& image : point->point().images()) {
            auto found = attributes.find(to_string(UUID(image.id())));
            images[found == attributes.end() ? std::string("(none)") : found->second] = UUID(image.id());
        }
        return images;
    }
    std::set<std::string> locks(StorageCombo& combo, UUID const& point) {
        auto queried = combo.QueryRecoveryPoint(point);
        EXPECT_TRUE(queried.has_value());
        std::set<std::string> out;
        if (queried)
            for (auto const& lock : queried->locks()) out.insert(to_string(UUID(lock.id())));
        return out;
    }

    // A physical machine's point as a local backup writes it: two disks (the second holds the
    // boot partition), their attributes and the machine's.
    struct PhysicalPoint {
        UUID id;
        std::vector<UUID> images;  // as in the point
        std::map<UUID, std::string> contents;
    };
    PhysicalPoint writePhysicalPoint(StorageCombo& combo) {
        PhysicalPoint made;
        std::int64_t const size = (std::int64_t{3} << 20) + 4096;
        for (int n = 0; n < 2; ++n) {
            proto::storage::CreateRequest r;
            *r.mutable_endpoint_id() = physical;
            *r.mutable_volume_id() = UUID::random();
            r.set_size(size);
            // Blocks smaller than the disk's grid: extents start and end inside its blocks.
            r.set_block_size(4096);
            auto& attributes = *r.mutable_attributes()->mutable_attributes();
            attributes["pttype"] = "gpt";
            attributes["disk_serial"] = "drive-" + std::to_string(n);
            attributes["disk_model"] = "QEMU HARDDISK";
            attributes["disk_size_bytes"] = std::to_string(size);
            attributes["disk_allocated_bytes"] = std::to_string(size);
            attributes["disk_logical_sector_size_bytes"] = "512";
            if (n == 1) attributes["contains_boot_part"] = "1";
            long resume = 0;
            auto started = combo.StartImage(r, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
            EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().what());
            if (!started) return made;
            std::string bytes(static_cast<std::size_t>(size), '\0');
            std::mt19937 random(40 + n);
            for (auto [offset, length] : {std::pair<std::int64_t, std::int64_t>{0, 102400},
                                          {(std::int64_t{1} << 20) + 12288, 69632},
                                          {size - 4096, 4096}}) {
                std::string data(static_cast<std::size_t>(length), '\0');
                for (auto& c : data) c = static_cast<char>(random() % 250 + 1);
                started->first->Write(offset, gsl::span<char const>(data.data(), data.size()),
                                      StorageComparison::None, {});
                bytes.replace(static_cast<std::size_t>(offset), data.size(), data);
            }
            started->first->Finish();
            UUID const image = started->first->imageId();
            made.images.push_back(image);
            made.contents[image] = bytes;
        }
        std::map<std::string, std::string> attributes{
            {"creator", "local"},   {"hostname", "db1"},        {"machine_name", "db1"},
            {"os", "linux"},        {"os_type", "agnostic"},    {"cpu_arch", "amd64"},
            {"cpu_count", "4"},     {"memory", "8589934592"},   {"boot_type", "bios"},
            {"nic_count", "1"},     {"os_version", "debian12"}, {"consistency", "crash"},
            {"reserved_memory", "0"}};
        auto point = combo.CreateRecoveryPoint(physical, made.images, attributes, google::protobuf::Timestamp{});
        EXPECT_TRUE(point.has_value()) << (point ? "" : point.error().what());
        if (point) made.id = UUID(point->id());
        return made;
    }

    VSphereStandin vsphere;
    VMwareMachine vmware{vsphere};
    std::unique_ptr<MirrowdProcess> agent;
    proto::storage::StorageNode destination;
    UUID const nodeId = UUID::random();
    UUID const physical = UUID::random();
    std::string const serviceNodeId = ownServiceNodeId(to_string(UUID::random()));
};

// The first backup finds tracking off: it switches it on, resets it with a temporary snapshot,
// runs on the full-backup queue and stores one image per disk but the independent one, each
// equal to its disk. After one block changes the second is incremental, on the incremental
// queue, and vddkd reads only about that block. A full restore of the second point makes a
// machine with the stored VMX whose disks equal that snapshot's, powered on as asked.
TEST_F(MirrowdVMwareTest, FullThenIncrementalBackupThenAFullRestoreOfTheSecondPoint) {
    StorageCombo combo(destination);
    auto const first = backup();
    EXPECT_EQ(first.state, proto::job::Job::SUCCEEDED) << first.failure << first.last.DebugString();
    EXPECT_TRUE(first.codes.count(proto::errc::FULL_BACKUP)) << first.last.DebugString() << agent->log();
    EXPECT_TRUE(first.codes.count(proto::errc::INDEPENDENT_DISK_SKIPPED)) << first.last.DebugString();
    EXPECT_EQ(queueOf(first.id), "FVMBackJob") << agent->log();
    proto::repository::RecoveryPoint point;
    auto images = newestImages(combo, 1, &point);
    ASSERT_EQ(images.size(), 2u) << agent->log();
    ASSERT_EQ(images.count(diskPath("a.vmdk")), 1u);
    ASSERT_EQ(images.count(diskPath("b.vmdk")), 1u);
    EXPECT_TRUE(readBack(combo, images[diskPath("a.vmdk")]) == diskBytes("a.vmdk"));
    EXPECT_TRUE(readBack(combo, images[diskPath("b.vmdk")]) == diskBytes("b.vmdk"));
    EXPECT_EQ(bytesRead("ind.vmdk"), 0);
    EXPECT_GE(bytesRead("a.vmdk"), 100000 + 65536);
    auto record = vmware.record();
    EXPECT_TRUE(record["change_tracking"].get<bool>());
    EXPECT_TRUE(record["snapshots"].empty());

    // Tracking was switched on, then one temporary snapshot made and deleted, then the
    // backup's own snapshot, quiesced.
    std::vector<std::string> made;
    for (auto const& call : vsphereCalls("CreateSnapshotTask"))
        made.push_back(call["name"].get<std::string>() + (call["quiesce"].get<bool>() ? " quiesced" : ""));
    std::string const backupSnapshot = "qyre-backup-" + to_string(vmware.instance);
    // Every snapshot is asked for quiesced first.
    EXPECT_EQ(made, (std::vector<std::string>{"qyre-cbt-reset quiesced", backupSnapshot + " quiesced"}));
    auto const tracking = vsphereCalls("SetChangeTrackingTask");
    ASSERT_EQ(tracking.size(), 1u);
    EXPECT_TRUE(tracking[0]["enabled"].get<bool>());
    EXPECT_EQ(vsphereCalls("DeleteSnapshotTask").size() + vsphereCalls("DeleteSnapshot").size(), 2u);

    // The point says what it holds.
    auto const& attributes = point.attributes().attributes();
    std::map<std::string, std::string> const expected{{"creator", "vsphere"},
                                                      {"machine_name", "web"},
                                                      {"consistency", "application"},
                                                      {"vmware_vm_moid", "vm-42"},
                                                      {"external_id", to_string(vmware.instance)},
                                                      {"cpu_count", "2"},
                                                      {"vmware_vmx", "guestOS = \"ubuntu-64\"\n"}};
    for (auto const& [key, value] : expected) {
        ASSERT_EQ(attributes.count(key), 1u) << key;
        EXPECT_EQ(attributes.at(key), value) << key;
    }
    for (auto const& image : point.images()) {
        auto const& imageAttributes = image.attributes().attributes();
        EXPECT_EQ(imageAttributes.at("disk_size_bytes"), std::to_string(kCapacity));
        // A change id of VMware's shape: the 47-character epoch, "/" and the number of the
        // snapshot in the epoch (the reset snapshot was the first).
        EXPECT_TRUE(std::regex_match(imageAttributes.at("hypervisor_change_id"),
                                     std::regex("([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}/2")))
            << imageAttributes.at("hypervisor_change_id");
    }

    std::mt19937 random(9);
    vmware.write("a.vmdk", 3 * 65536 + 10, 1000, random);
    auto const readA = bytesRead("a.vmdk"), readB = bytesRead("b.vmdk");
    auto const second = backup();
    EXPECT_EQ(second.state, proto::job::Job::SUCCEEDED) << second.failure << second.last.DebugString();
    EXPECT_TRUE(second.codes.count(proto::errc::INCREMENTAL_BACKUP)) << second.last.DebugString() << agent->log();
    EXPECT_EQ(queueOf(second.id), "BackupJob") << agent->log();
    proto::repository::RecoveryPoint secondPoint;
    auto next = newestImages(combo, 2, &secondPoint);
    ASSERT_EQ(next.size(), 2u) << agent->log();
    for (auto const* name : {"a.vmdk", "b.vmdk"}) {
        ASSERT_EQ(next.count(diskPath(name)), 1u) << name;
        EXPECT_TRUE(readBack(combo, next[diskPath(name)]) == diskBytes(name)) << name;
    }
    EXPECT_GE(bytesRead("a.vmdk") - readA, 65536);
    EXPECT_LE(bytesRead("a.vmdk") - readA, 2 * 65536);
    EXPECT_LE(bytesRead("b.vmdk") - readB, 65536);

    // The source machine changes after the second backup: the restore is of the point.
    std::string const atSecond[] = {diskBytes("a.vmdk"), diskBytes("b.vmdk")};
    vmware.write("b.vmdk", 0, 65536, random);
    std::string const name = "restored-" + vmware.folder;
    auto request = restoreRequest(UUID(secondPoint.id()), name);
    request.set_power_on(true);
    auto const restored = restore(request);
    ASSERT_EQ(restored.state, proto::job::Job::SUCCEEDED) << restored.failure << "\n" << agent->log();
    auto const machine = madeMachine(name);
    ASSERT_FALSE(machine.is_null()) << agent->log();
    EXPECT_EQ(machine.value("vmx", ""), "guestOS = \"ubuntu-64\"\n");
    EXPECT_EQ(machine["vm"].value("power_state", ""), "POWERED_ON");
    EXPECT_FALSE(machine.value("virtual_boot", true));
    ASSERT_EQ(machine["vm"]["disks"].size(), 2u);
    std::map<std::string, std::string> disks;
    for (auto const& disk : machine["vm"]["disks"]) {
        std::string const path = disk.value("path", "");
        disks[path.substr(path.rfind('/') + 1)] = machineDisk(disk);
        EXPECT_EQ(path.rfind("[ds] " + name + "/", 0), 0u) << path;
    }
    ASSERT_EQ(disks.count("a.vmdk"), 1u);
    ASSERT_EQ(disks.count("b.vmdk"), 1u);
    EXPECT_TRUE(disks["a.vmdk"] == atSecond[0]);
    EXPECT_TRUE(disks["b.vmdk"] == atSecond[1]);
    // A full restore sends nothing about storage, certificates or the job.
    for (auto const& properties : machine["disk_properties"]) {
        std::set<std::string> keys;
        for (auto const& [key, value] : properties.items()) keys.insert(key);
        EXPECT_EQ(keys, (std::set<std::string>{"vmdk", "size", "image_id"}));
    }
    // The point is no longer locked.
    EXPECT_TRUE(locks(combo, UUID(secondPoint.id())).empty());

    // The vSphere password reached vSphere and vddkd only.
    std::string const password = VSphereStandin::kPassword;
    EXPECT_EQ(agent->log().find(password), std::string::npos);
    for (auto const& where : {vsphere.state(), vmware.vddkdState(), dir / "root" / "session"})
        for (auto const& entry : fs::recursive_directory_iterator(where)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(VMwareMachine::fileBytes(entry.path()).find(password), std::string::npos) << entry.path();
            }
        }
}

// Areas the guest released (a hole punched where data was, as UNMAP leaves it) read as zeros in
// the next point's image, whatever backup type that point is: each row changes the machine,
// backs it up and compares every image of the new point with its disk.
TEST_F(MirrowdVMwareTest, ReleasedAreasReadAsZerosInEveryBackupType) {
    StorageCombo combo(destination);
    auto const first = backup();
    ASSERT_EQ(first.state, proto::job::Job::SUCCEEDED) << first.failure << "\n" << agent->log();
    auto punch = [&](std::int64_t offset, std::int64_t length) {
        int fd = ::open(vmware.diskFile("a.vmdk").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int const punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
        ::close(fd);
        ASSERT_EQ(punched, 0) << std::strerror(errno);
    };
    struct Row {
        char const* name;
        bool resetTracking;
        std::int64_t offset, length;
        proto::errc type;
    };
    Row const rows[] = {
        // What vMotion, a snapshot revert or an administrator leaves: the next backup is
        // differential and reads only the allocated areas.
        {"tracking reset, released area", true, 65536, 65536, proto::errc::CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL},
        {"tracking kept, released area", false, std::int64_t{2} << 20, 65536, proto::errc::INCREMENTAL_BACKUP},
    };
    std::size_t points = 1;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        punch(row.offset, row.length);
        ASSERT_NE(diskBytes("a.vmdk").find_first_not_of('\0', 0), std::string::npos);
        if (row.resetTracking) {
            auto record = vmware.record();
            record["change_tracking"] = false;
            vsphere.addMachine(record);
        }
        auto const run = backup();
        ASSERT_EQ(run.state, proto::job::Job::SUCCEEDED) << run.failure << "\n" << agent->log();
        EXPECT_TRUE(run.codes.count(row.type)) << run.last.DebugString();
        auto images = newestImages(combo, ++points);
        ASSERT_EQ(images.size(), 2u) << agent->log();
        for (auto const* name : {"a.vmdk", "b.vmdk"}) {
            ASSERT_EQ(images.count(diskPath(name)), 1u) << name;
            EXPECT_TRUE(readBack(combo, images[diskPath(name)]) == diskBytes(name)) << name;
        }
        std::string const released = readBack(combo, images[diskPath("a.vmdk")])
                                         .substr(static_cast<std::size_t>(row.offset), static_cast<std::size_t>(row.length));
        EXPECT_EQ(released.find_first_not_of('\0'), std::string::npos);
    }
}

// A physical machine's point gets a VMX written for it: its disks named alike in the VMX and
// on the datastore, the boot disk first, and filled with the images.
TEST_F(MirrowdVMwareTest, PhysicalPointRestoresWithAGeneratedVMX) {
    StorageCombo combo(destination);
    auto const point = writePhysicalPoint(combo);
    ASSERT_NE(point.id, UUID::null);
    std::string const name = "db1-" + vmware.folder;
    auto request = restoreRequest(point.id, name);
    auto* settings = request.mutable_new_vm()->mutable_vm_settings();
    settings->set_cpu_count(2);
    settings->set_memory(std::int64_t{2} << 30);
    settings->mutable_network_config()->add_nic_settings()->set_network_name("VM Network");

    // A restore that fails half-way (vddkd fails the read-back of a block the image covers in
    // part) removes the machine it made and unlocks the point.
    setFaults({{"fail_read", 1}});
    auto const failed = restore(request);
    EXPECT_EQ(failed.state, proto::job::Job::FAILED) << agent->log();
    EXPECT_NE(failed.failure.find("VDDK_READ"), std::string::npos) << failed.failure;
    auto const made = vsphereCalls("CreateVM");
    ASSERT_EQ(made.size(), 1u);
    auto const removed = vsphereCalls("RemoveVM");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].value("instance_id", ""), made[0].value("instance_id", ""));
    EXPECT_FALSE(fs::exists(vsphere.state() / "machines" / (made[0].value("instance_id", "") + ".json")));
    EXPECT_FALSE(fs::exists(vsphere.datastore() / "ds" / name));
    EXPECT_TRUE(locks(combo, point.id).empty());
    setFaults(json::object());

    auto const restored = restore(request);
    ASSERT_EQ(restored.state, proto::job::Job::SUCCEEDED) << restored.failure << "\n" << agent->log();
    auto const machine = madeMachine(name);
    ASSERT_FALSE(machine.is_null()) << agent->log();
    // Not asked to power on.
    EXPECT_EQ(machine["vm"].value("power_state", ""), "POWERED_OFF");
    std::string const vmx = machine.value("vmx", "");
    for (auto const* line : {"displayName = \"", "guestOS = \"otherlinux-64\"", "numvcpus = \"2\"",
                             "memsize = \"2048\"", "firmware = \"bios\"", "ethernet0.networkName = \"VM Network\""})
        EXPECT_NE(vmx.find(line), std::string::npos) << line << "\n" << vmx;
    EXPECT_NE(vmx.find("displayName = \"" + name + "\""), std::string::npos) << vmx;

    // scsi0:0 is the boot disk, the second image.
    std::smatch found;
    ASSERT_TRUE(std::regex_search(vmx, found, std::regex("scsi0:0\\.fileName = \"([^\"]+)\""))) << vmx;
    std::string const bootFile = found[1];
    ASSERT_TRUE(std::regex_search(vmx, found, std::regex("scsi0:1\\.fileName = \"([^\"]+)\""))) << vmx;
    std::string const otherFile = found[1];
    auto const number = bootFile.substr(bootFile.rfind('_') + 1, bootFile.size() - bootFile.rfind('_') - 6);
    auto fileName = [&](UUID const& image, int n) {
        return to_string(image).substr(0, 8) + "_QEMU_HARDDISK_drive_" + std::to_string(n) + "_" + number + ".vmdk";
    };
    EXPECT_EQ(bootFile, fileName(point.images[1], 1));
    EXPECT_EQ(otherFile, fileName(point.images[0], 0));
    ASSERT_EQ(machine["vm"]["disks"].size(), 2u);
    std::map<std::string, std::string> disks;
    for (auto const& disk : machine["vm"]["disks"]) {
        std::string const path = disk.value("path", "");
        disks[path.substr(path.rfind('/') + 1)] = machineDisk(disk);
    }
    ASSERT_EQ(disks.count(bootFile), 1u) << vmx;
    ASSERT_EQ(disks.count(otherFile), 1u) << vmx;
    EXPECT_TRUE(disks[bootFile] == point.contents.at(point.images[1]));
    EXPECT_TRUE(disks[otherFile] == point.contents.at(point.images[0]));
    EXPECT_TRUE(locks(combo, point.id).empty());
}

// A plain virtual boot leaves the machine running from the point, locked for good. A
// migration ends by the images' reports: SUCCEEDED when all succeed (the point then free),
// FAILED with the image's diagnostic when one fails (the point still locked).
TEST_F(MirrowdVMwareTest, VirtualBootKeepsThePointLockedAndAMigrationEndsByItsReports) {
    StorageCombo combo(destination);
    auto const point = writePhysicalPoint(combo);
    ASSERT_NE(point.id, UUID::null);
    std::string const virtualBootLock = to_string(RecoveryPointLockIDs::virtualBoot);

    auto plain = restoreRequest(point.id, "boot-" + vmware.folder);
    plain.mutable_new_vm()->set_is_virtual_boot(true);
    plain.set_power_on(true);
    auto const booted = restore(plain);
    ASSERT_EQ(booted.state, proto::job::Job::SUCCEEDED) << booted.failure << "\n" << agent->log();
    auto const machine = madeMachine("boot-" + vmware.folder);
    ASSERT_FALSE(machine.is_null());
    EXPECT_TRUE(machine.value("virtual_boot", false));
    EXPECT_EQ(machine["vm"].value("power_state", ""), "POWERED_ON");
    for (auto const& properties : machine["disk_properties"]) {
        EXPECT_EQ(properties.value("migrate", ""), "0");
        EXPECT_EQ(properties.value("storage", ""), "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(properties.value("private_key", ""), "***");
        EXPECT_EQ(properties.value("job", ""), to_string(booted.id));
    }
    EXPECT_EQ(locks(combo, point.id), (std::set<std::string>{virtualBootLock}));

    // Each migration is a point of its own, so that one's lock does not hide the other's.
    StorageCombo again(destination);
    struct Case {
        char const* name;
        bool fails;
    };
    for (auto const& c : {Case{"migrated", false}, Case{"unmigrated", true}}) {
        SCOPED_TRACE(c.name);
        auto const migrating = writePhysicalPoint(again);
        ASSERT_NE(migrating.id, UUID::null);
        std::string const name = std::string(c.name) + "-" + vmware.folder;
        auto request = restoreRequest(migrating.id, name);
        request.mutable_new_vm()->set_is_virtual_boot(true);
        request.mutable_new_vm()->mutable_vmware_migrate()->mutable_restore_service_node()->set_address("127.0.0.1");
        auto run = startRestore(request);
        ASSERT_NE(run.id, UUID::null);
        // The migration starts when the machine is powered on; then the images report.
        bool powered = false;
        for (int i = 0; i < 3000 && !powered; ++i) {
            auto const made = madeMachine(name);
            powered = !made.is_null() && made["vm"].value("power_state", "") == "POWERED_ON";
            if (!powered) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(powered) << agent->log();
        auto const made = madeMachine(name);
        for (auto const& properties : made["disk_properties"]) {
            EXPECT_EQ(properties.value("migrate", ""), "1");
            EXPECT_EQ(properties.value("restore", "").rfind("127.0.0.1:", 0), 0u);
        }
        proto::Error broken;
        broken.set_code(proto::errc::VDDK_WRITE);
        broken.set_message("datastore write failed");
        broken.set_severity(proto::Error::SEV_ERROR);
        for (std::size_t i = 0; i < migrating.images.size(); ++i) {
            UUID const image = migrating.images[i];
            ASSERT_TRUE(report(run.id, image, proto::job::Job::RUNNING, 65536).ok());
            bool const failing = c.fails && i == 1;
            auto const status = failing ? report(run.id, image, proto::job::Job::FAILED, 65536, {broken})
                                        : report(run.id, image, proto::job::Job::SUCCEEDED,
                                                 static_cast<std::int64_t>(migrating.contents.at(image).size()));
            ASSERT_TRUE(status.ok()) << status.error_message();
        }
        followRestore(run);
        if (c.fails) {
            EXPECT_EQ(run.state, proto::job::Job::FAILED) << agent->log();
            EXPECT_NE(run.failure.find("datastore write failed"), std::string::npos) << run.failure;
            // The image's first diagnostic is the job's failure. (Query may not have seen the job
            // again once it was added: the end line tells.)
            EXPECT_NE(run.failure.find("VDDK_WRITE"), std::string::npos) << run.failure;
            // The machine still runs from the point.
            EXPECT_EQ(locks(again, migrating.id), (std::set<std::string>{virtualBootLock}));
        } else {
            EXPECT_EQ(run.state, proto::job::Job::SUCCEEDED) << run.failure << "\n" << agent->log();
            EXPECT_TRUE(locks(again, migrating.id).empty());
        }
        // A migrated machine is never removed by the job.
        EXPECT_FALSE(madeMachine(name).is_null());
    }
}

// mirrowd killed while it copies a disk leaves its VDDK session file and the backup's
// snapshot: the restarted agent ends the session once and removes the file, and the next
// backup deletes the snapshot by its name.
TEST_F(MirrowdVMwareTest, KilledDuringABackupItsSessionIsEndedAndItsSnapshotDeletedNextTime) {
    setFaults({{"stall_read", 5}});
    auto const killed = startBackup();
    ASSERT_NE(killed.id, UUID::null);
    bool copying = false;
    for (int i = 0; i < 6000 && !copying; ++i) {
        copying = vddkdCalls("read").size() >= 5 && !sessionFiles().empty();
        if (!copying) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(copying) << agent->log();
    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait(), 1000 + SIGKILL);
    agent.reset();
    ASSERT_EQ(sessionFiles().size(), 1u);
    // A random name, and the connection's password nowhere in the clear.
    auto const session = sessionFiles()[0];
    EXPECT_TRUE(std::regex_match(session.stem().string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << session;
    EXPECT_EQ(VMwareMachine::fileBytes(session).find(VSphereStandin::kPassword), std::string::npos);
    std::string const backupSnapshot = "qyre-backup-" + to_string(vmware.instance);
    ASSERT_EQ(vmware.record()["snapshots"].size(), 1u);
    EXPECT_EQ(vmware.record()["snapshots"][0].value("name", ""), backupSnapshot);
    // The stalled program goes as a crash would take it; the session names only the vSphere
    // connection, which the next start ends.
    killLeftVddkd();
    setFaults(json::object());
    EXPECT_TRUE(vddkdCalls("cleanup").empty());

    startAgent();
    ASSERT_FALSE(HasFatalFailure());
    auto const cleanups = vddkdCalls("cleanup");
    ASSERT_EQ(cleanups.size(), 1u) << agent->log();
    EXPECT_EQ(cleanups[0].value("user", ""), VSphereStandin::kUser);
    EXPECT_EQ(cleanups[0].value("server", ""), "vcenter.test");
    EXPECT_TRUE(cleanups[0].value("credentials_ok", false));
    EXPECT_EQ(cleanups[0].value("vmx_spec", ""), "moref=vm-42");
    EXPECT_TRUE(sessionFiles().empty());

    auto const next = backup();
    EXPECT_EQ(next.state, proto::job::Job::SUCCEEDED) << next.failure << "\n" << agent->log();
    EXPECT_TRUE(next.codes.count(proto::errc::EXISTING_SNAPSHOT_DELETED)) << next.last.DebugString();
    bool deletedByName = false;
    for (auto const& call : vsphereCalls("DeleteAllSnapshots"))
        deletedByName = deletedByName || (call.value("snapshot_name", "") == backupSnapshot && call.value("deleted", 0) == 1);
    EXPECT_TRUE(deletedByName);
    EXPECT_TRUE(vmware.record()["snapshots"].empty());
    EXPECT_TRUE(sessionFiles().empty());
    StorageCombo combo(destination);
    auto images = newestImages(combo, 1);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(readBack(combo, images[diskPath("a.vmdk")]) == diskBytes("a.vmdk"));
    // The replayed session was ended once; the next backup ended its own as every backup does.
    EXPECT_EQ(vddkdCalls("cleanup").size(), 2u);
}

// A backup cancelled while a read is held ends CANCELED, its images (finished or not) deleted by
// the time it ends, no point made and its snapshot gone.
TEST_F(MirrowdVMwareTest, CancelDuringTheCopyEndsCanceledWithNoImageLeft) {
    setFaults({{"stall_read", 5}});
    auto run = startBackup();
    ASSERT_NE(run.id, UUID::null);
    bool copying = false;
    for (int i = 0; i < 6000 && !copying; ++i) {
        copying = vddkdCalls("read").size() >= 5;
        if (!copying) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(copying) << agent->log();
    auto stub = proto::backup::Backup::NewStub(channel());
    std::set<UUID> images;
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::backup::QueryRequest query;
        *query.mutable_id() = run.id;
        proto::backup::QueryResponse answer;
        ASSERT_TRUE(stub->Query(&context, query, &answer).ok());
        for (auto const& image : answer.job().backup().images())
            if (image.has_image_id()) images.insert(UUID(image.image_id()));
    }
    ASSERT_FALSE(images.empty());
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::backup::CancelRequest cancel;
        *cancel.mutable_id() = run.id;
        proto::backup::CancelResponse answer;
        auto const status = stub->Cancel(&context, cancel, &answer);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    followBackup(run);
    EXPECT_EQ(run.state, proto::job::Job::CANCELED) << run.failure << "\n" << agent->log();
    StorageCombo combo(destination);
    for (auto const& image : run.last.backup().images())
        if (image.has_image_id()) images.insert(UUID(image.image_id()));
    EXPECT_TRUE(pointIds(combo, vmware.machine).empty());
    EXPECT_TRUE(vmware.record()["snapshots"].empty());
    EXPECT_TRUE(sessionFiles().empty());
    // The image being written and the first disk's, finished, are gone when the job ends: the
    // run deleted both, no grace period or restart of the node needed.
    for (auto const& image : images) EXPECT_FALSE(combo.QueryImage(image).has_value()) << to_string(image);
}

}  // namespace
}  // namespace zorv::test
