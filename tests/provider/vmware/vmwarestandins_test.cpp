// A machine's backups through both stand-in programs: the vSphere stand-in keeps the machine,
// its snapshots and change tracking over disk files, vddkd reads those files, the storage test
// server keeps the images.

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/grpcpeer.h"
#include "common/vmwaremachine.h"
#include "provider/vmware/vmwarejobs.h"
#include "provider/vmware/backup/job.h"
#include "vddk/client.h"

using namespace zorv;
namespace fs = std::filesystem;
namespace vm = zorv::proto::vmware;
using nlohmann::json;

namespace {

constexpr std::int64_t kCapacity = test::VMwareMachine::kCapacity;

// Runs real backup jobs in the test process against the three servers. The job finds vSphere and
// vddkd through environment variables, so SetUp has to export them before a job or the vddkd
// program starts, and the ScopedEnv members keep them for the length of one test.
class VMwareStandinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartupConfig::instance()->grpcSecureChannels = false;
        // A channel cached by an earlier test would still lead to that test's port.
        proto::clearChannelCache();
        port = std::make_unique<test::ScopedEnv>("__ZORV_VSPHERE_PORT", std::to_string(vsphere.port()).c_str());
        // Exported before VddkdProgram is made further down, since a child process gets its
        // environment when it starts.
        for (auto const& [name, value] : vmware.vddkdEnvironment())
            env.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value.c_str()));
        fs::create_directories(root.path() / "common");
        // Replaces the job's waits with nothing, so that polling costs no time.
        VMwareBackupJob::setPause([](std::chrono::seconds) {});
        vddk::Timing timing;
        // 100 attempts with 10 ms between them bound the wait for the socket at about one second.
        timing.socketPause = std::chrono::milliseconds(10);
        timing.socketAttempts = 100;
        timing.childExitBudget = std::chrono::milliseconds(3000);
        vddk::setTiming(timing);
        destination = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
        profile.set_server("vcenter.test");
        profile.set_user(test::VSphereStandin::kUser);
        profile.set_password(test::VSphereStandin::kPassword);
        vddkd = std::make_unique<test::VddkdProgram>();
        // Needs the pid, so it can only follow the start of vddkd.
        servicePid = std::make_unique<test::ScopedEnv>("__VDDK_SERVICE_PID", std::to_string(vddkd->pid()).c_str());
    }

    // Timing and pause are set for the whole process and would carry over into later tests, so
    // both go back to their defaults. vddkd is stopped here, while the variables it was started
    // with are still set.
    void TearDown() override {
        vddk::setTiming({});
        VMwareBackupJob::setPause({});
        vddkd.reset();
        proto::clearChannelCache();
    }

    std::string diskPath(std::string const& name) const { return vmware.diskPath(name); }
    std::string readFile(std::string const& name) const { return vmware.bytes(name); }
    std::int64_t bytesRead(std::string const& name) const { return vmware.bytesRead(name); }

    // Runs the job in the calling thread, so its state is final on return. A failed backup is seen
    // in state(), and failure() gives the text for the message.
    std::shared_ptr<VMwareBackupJob> backup() {
        auto job = test::makeVMwareBackupJob(destination, vmware.machine, vmware.instance, profile,
                                             test::VMwareMachine::kMoid, test::VMwareMachine::kName);
        job->executeInCurrentThread();
        return job;
    }

    std::string readBack(UUID const& image) { return test::imageBytes(destination, image, kCapacity); }
    proto::repository::RecoveryPoint newestPoint() { return test::newestPoint(destination, vmware.machine); }
    static bool hasDiagnostic(Job const& job, proto::errc code) { return test::hasDiagnostic(job, code); }
    static std::string failure(Job const& job) { return test::lastDiagnostic(job); }

    test::ClientIdentity identity;
    test::TempRoot root;
    test::VSphereStandin vsphere;
    // Takes vsphere by reference, so it has to stay declared after it: it is then built later and
    // destroyed earlier.
    test::VMwareMachine vmware{vsphere};
    test::TestStorageServer storage;
    proto::storage::StorageNode destination;
    std::unique_ptr<test::ScopedEnv> port, servicePid;
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    std::unique_ptr<test::VddkdProgram> vddkd;
    vm::Profile profile;
};

TEST_F(VMwareStandinsTest, FullThenIncrementalOfTwoDisksSkippingTheIndependentOne) {
    auto first = backup();
    ASSERT_EQ(first->state(), Job::SUCCEEDED) << failure(*first);
    EXPECT_TRUE(hasDiagnostic(*first, proto::errc::FULL_BACKUP));
    auto record = vmware.record();
    EXPECT_TRUE(record["change_tracking"].get<bool>());
    // Every snapshot was deleted: none and no copy is left.
    EXPECT_TRUE(record["snapshots"].empty());
    // Passes when the directory is missing as well as when it is empty.
    EXPECT_FALSE(fs::exists(vsphere.datastore() / "snapshots") && !fs::is_empty(vsphere.datastore() / "snapshots"));
    auto point = newestPoint();
    ASSERT_EQ(point.images_size(), 2);
    auto const& attributes = point.attributes().attributes();
    std::map<std::string, UUID> images;
    // The point's attributes lead from image id to disk path. The map turns this round, so each
    // image can be found by its disk whatever the order of the images.
    for (auto const& image : point.images()) images[attributes.at(to_string(UUID(image.id())))] = UUID(image.id());
    ASSERT_EQ(images.count(diskPath("a.vmdk")), 1u);
    ASSERT_EQ(images.count(diskPath("b.vmdk")), 1u);
    // A plain comparison inside EXPECT_TRUE keeps the disk's binary contents out of the message
    // when it fails.
    EXPECT_TRUE(readBack(images[diskPath("a.vmdk")]) == readFile("a.vmdk"));
    EXPECT_TRUE(readBack(images[diskPath("b.vmdk")]) == readFile("b.vmdk"));
    // The independent disk has no image among the two and must not be opened for reading its data
    // either.
    EXPECT_EQ(bytesRead("ind.vmdk"), 0);
    EXPECT_GE(bytesRead("a.vmdk"), 100000 + 65536);

    // One 64 KiB block of one disk changes: the next backup is incremental and reads that
    // block (and what the job probes), not the disks again.
    std::mt19937 random(9);
    // The write covers bytes 196618 to 197617. The fourth block runs from 196608 to 262143, so
    // exactly one block is touched.
    vmware.write("a.vmdk", 3 * 65536 + 10, 1000, random);
    // The counters keep growing over both backups, so the second one is measured as a difference.
    auto const readA = bytesRead("a.vmdk"), readB = bytesRead("b.vmdk");
    auto second = backup();
    ASSERT_EQ(second->state(), Job::SUCCEEDED) << failure(*second);
    EXPECT_TRUE(hasDiagnostic(*second, proto::errc::INCREMENTAL_BACKUP)) << failure(*second);
    auto next = newestPoint();
    ASSERT_EQ(next.images_size(), 2);
    auto const& nextAttributes = next.attributes().attributes();
    for (auto const& image : next.images()) {
        // The images may come in another order than in the first point, so the path decides which
        // file to compare with.
        auto const& path = nextAttributes.at(to_string(UUID(image.id())));
        EXPECT_TRUE(readBack(UUID(image.id())) == readFile(path == diskPath("a.vmdk") ? "a.vmdk" : "b.vmdk")) << path;
    }
    // At least the changed block of 65536 bytes, and at most one more block's worth for what the
    // job probes. The unchanged disk may only cost the latter.
    EXPECT_GE(bytesRead("a.vmdk") - readA, 65536);
    EXPECT_LE(bytesRead("a.vmdk") - readA, 2 * 65536);
    EXPECT_LE(bytesRead("b.vmdk") - readB, 65536);
}

}  // namespace
