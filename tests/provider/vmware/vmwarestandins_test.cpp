// A machine's backups through both stand-in programs: the vSphere stand-in keeps the machine,
// its snapshots and change tracking over disk files, vddkd reads those files, the storage test
// server keeps the images.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/config/channel.h"
#include "client/config/config.h"
#include "client/config/testpeers.h"
#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/grpcpeer.h"
#include "common/vspherestandin.h"
#include "provider/vmwarebackup/job.h"
#include "vddk/client.h"

using namespace zorv;
namespace fs = std::filesystem;
namespace vm = zorv::proto::vmware;
using nlohmann::json;

namespace {

constexpr std::int64_t kCapacity = std::int64_t{4} << 20;

class VMwareStandinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartupConfig::instance()->grpcSecureChannels = false;
        proto::clearChannelCache();
        port = std::make_unique<test::ScopedEnv>("__ZORV_VSPHERE_PORT", std::to_string(vsphere.port()).c_str());
        datastoreEnv = std::make_unique<test::ScopedEnv>("VDDKD_DATASTORE", vsphere.datastore().c_str());
        credentialsEnv = std::make_unique<test::ScopedEnv>("VDDKD_CREDENTIALS", vsphere.credentials().c_str());
        stateEnv = std::make_unique<test::ScopedEnv>("VDDKD_STATE", (vsphere.dir / "vddkd").c_str());
        fs::create_directories(vsphere.dir / "vddkd");
        fs::create_directories(root.path() / "common");
        VMwareBackupJob::setPause([](std::chrono::seconds) {});
        vddk::Timing timing;
        timing.socketPause = std::chrono::milliseconds(10);
        timing.socketAttempts = 100;
        timing.childExitBudget = std::chrono::milliseconds(3000);
        vddk::setTiming(timing);
        destination = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
        profile.set_server("vcenter.test");
        profile.set_user(test::VSphereStandin::kUser);
        profile.set_password(test::VSphereStandin::kPassword);

        // Shared-memory names derive from disk paths: each test's disks are its own.
        folder = vsphere.dir.path().filename().string();
        fs::create_directories(vsphere.datastore() / "ds" / folder);
        std::mt19937 random(5);
        for (auto const* name : {"a.vmdk", "b.vmdk", "ind.vmdk"}) {
            auto file = diskFile(name);
            { std::ofstream touch(file); }
            fs::resize_file(file, kCapacity);
            write(name, 0, 100000, random);
            write(name, std::int64_t{2} << 20, 65536, random);
        }
        auto disk = [&](std::string const& name, int key, std::string const& mode) {
            return json{{"path", diskPath(name)}, {"device_key", key}, {"disk_mode", mode},
                        {"capacity", kCapacity},   {"controller_id", 0}, {"unit_id", key - 2000},
                        {"id", {{"value", to_string(UUID::random())}}}};
        };
        vsphere.addMachine({{"vm",
                             {{"name", "web"},
                              {"instance_id", {{"value", to_string(instance)}}},
                              {"moid", "vm-42"},
                              {"power_state", "POWERED_ON"},
                              {"disks", {disk("a.vmdk", 2000, "PERSISTENT"), disk("b.vmdk", 2001, "PERSISTENT"),
                                         disk("ind.vmdk", 2002, "INDEPENDENT_PERSISTENT")}}}},
                            {"tools_status", "STATUS_RUNNING"},
                            {"settings", {{"cpu_count", 2}, {"memory", std::int64_t{4} << 30}}},
                            {"vmx", "guestOS = \"ubuntu-64\"\n"},
                            {"change_tracking", false}});
        startVddkd();
    }

    void TearDown() override {
        vddk::setTiming({});
        VMwareBackupJob::setPause({});
        if (vddkd > 0) {
            ::kill(vddkd, SIGKILL);
            ::waitpid(vddkd, nullptr, 0);
        }
        proto::clearChannelCache();
    }

    void startVddkd() {
        std::string const program = std::string(ZORV_VDDKD_DIR) + "/vddkd";
        vddkd = ::fork();
        ASSERT_GE(vddkd, 0);
        if (vddkd == 0) {
            ::execl(program.c_str(), "vddkd", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        fs::path const socket = fs::temp_directory_path() / ("com.varnholt.agent.vddk." + std::to_string(vddkd));
        for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(fs::exists(socket));
        servicePid = std::make_unique<test::ScopedEnv>("__VDDK_SERVICE_PID", std::to_string(vddkd).c_str());
    }

    std::string diskPath(std::string const& name) const { return "[ds] " + folder + "/" + name; }
    fs::path diskFile(std::string const& name) const { return vsphere.datastore() / "ds" / folder / name; }
    void write(std::string const& name, std::int64_t offset, std::int64_t length, std::mt19937& random) const {
        std::string data(static_cast<std::size_t>(length), '\0');
        for (auto& c : data) c = static_cast<char>(random() % 250 + 1);
        int fd = ::open(diskFile(name).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), length);
        ::close(fd);
    }
    std::string readFile(std::string const& name) const {
        std::ifstream in(diskFile(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<VMwareBackupJob> backup() {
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
    std::int64_t bytesRead(std::string const& name) {
        std::ifstream in(vsphere.dir / "vddkd" / "counts.json");
        if (!in) return 0;
        auto counts = json::parse(in);
        return counts.contains(diskPath(name)) ? counts[diskPath(name)].value("read", std::int64_t{0}) : 0;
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

    test::ClientIdentity identity;
    test::TempRoot root;
    test::VSphereStandin vsphere;
    test::TestStorageServer storage;
    proto::storage::StorageNode destination;
    std::unique_ptr<test::ScopedEnv> port, datastoreEnv, credentialsEnv, stateEnv, servicePid;
    pid_t vddkd = -1;
    vm::Profile profile;
    std::string folder;
    UUID const machine = UUID::random();
    UUID const instance = UUID::random();
};

TEST_F(VMwareStandinsTest, FullThenIncrementalOfTwoDisksSkippingTheIndependentOne) {
    auto first = backup();
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << failure(*first);
    EXPECT_TRUE(hasDiagnostic(*first, proto::errc::FULL_BACKUP));
    auto record = vsphere.machine(to_string(instance));
    EXPECT_TRUE(record["change_tracking"].get<bool>());
    // Every snapshot was deleted: none and no copy is left.
    EXPECT_TRUE(record["snapshots"].empty());
    EXPECT_FALSE(fs::exists(vsphere.datastore() / "snapshots") && !fs::is_empty(vsphere.datastore() / "snapshots"));
    auto point = newestPoint();
    ASSERT_EQ(point.images_size(), 2);
    auto const& attributes = point.attributes().attributes();
    std::map<std::string, UUID> images;
    for (auto const& image : point.images()) images[attributes.at(to_string(UUID(image.id())))] = UUID(image.id());
    ASSERT_EQ(images.count(diskPath("a.vmdk")), 1u);
    ASSERT_EQ(images.count(diskPath("b.vmdk")), 1u);
    EXPECT_TRUE(readBack(images[diskPath("a.vmdk")]) == readFile("a.vmdk"));
    EXPECT_TRUE(readBack(images[diskPath("b.vmdk")]) == readFile("b.vmdk"));
    EXPECT_EQ(bytesRead("ind.vmdk"), 0);
    EXPECT_GE(bytesRead("a.vmdk"), 100000 + 65536);

    // One 64 KiB block of one disk changes: the next backup is incremental and reads that
    // block (and what the job probes), not the disks again.
    std::mt19937 random(9);
    write("a.vmdk", 3 * 65536 + 10, 1000, random);
    auto const readA = bytesRead("a.vmdk"), readB = bytesRead("b.vmdk");
    auto second = backup();
    ASSERT_EQ(second->state(), Job::SUCCEEDED) << failure(*second);
    EXPECT_TRUE(hasDiagnostic(*second, proto::errc::INCREMENTAL_BACKUP)) << failure(*second);
    auto next = newestPoint();
    ASSERT_EQ(next.images_size(), 2);
    auto const& nextAttributes = next.attributes().attributes();
    for (auto const& image : next.images()) {
        auto const& path = nextAttributes.at(to_string(UUID(image.id())));
        EXPECT_TRUE(readBack(UUID(image.id())) == readFile(path == diskPath("a.vmdk") ? "a.vmdk" : "b.vmdk")) << path;
    }
    EXPECT_GE(bytesRead("a.vmdk") - readA, 65536);
    EXPECT_LE(bytesRead("a.vmdk") - readA, 2 * 65536);
    EXPECT_LE(bytesRead("b.vmdk") - readB, 65536);
}

}  // namespace
