/*
 * Drives maintenance jobs against a fake vSphere and the agent's own Backup service, both served
 * over loopback gRPC on ports published through environment variables. The fixture starts one
 * backup that blocks on a latch, so a running job exists while maintenance decides what is left
 * over. A test then plants files in a temporary directory, runs a job to its end, and compares the
 * surviving files with the calls the fake recorded. The servers must be up before the ports are
 * exported, and the latch must be opened in teardown or the backup never ends.
 */
#include "provider/maintenance/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup.grpc.pb.h"
#include "client/storage/combofixture.h"
#include "client/vmware/fakevsphere.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "common/config/testpeers.h"
#include "common/grpcpeer.h"
#include "provider/jobs/jobend.h"
#include "provider/jobs/jobfixture.h"
#include "provider/backup/backup.h"
#include "service/jobservice.h"
#include "tempdir.h"

// The request kinds are deprecated in the schema, yet still what callers send.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace zorv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vm = zorv::proto::vmware;

namespace {

using test::waitEnded;

// A running VMware backup as the Backup service lists it.
class VMwareBackupJob : public Job {
public:
    VMwareBackupJob(proto::job::UpdateConfig const& config, UUID const& id, std::string moid, UUID disk,
                    test::Latch& release)
        : Job(config, id), m_moid(std::move(moid)), m_disk(disk), m_release(release) {}
    // Publishes the machine and disk this backup occupies. The cleanup test relies on both:
    // abc-vm-42 must survive because of the moid, and device 2001 must stay attached because of
    // the disk id.
    void addDetailLocked(proto::job::Job& message) const override {
        auto* details = message.mutable_backup()->mutable_vmware_details();
        details->set_moid(m_moid);
        *details->add_vmdks()->mutable_id() = m_disk;
    }
    ex::expected<void> run() override {
        // Blocks until TearDown opens the latch, which keeps the job in its running state
        // throughout the test body.
        m_release.wait();
        return {};
    }

private:
    std::string m_moid;
    UUID m_disk;
    test::Latch& m_release;
};

vm::VMDK disk(UUID const& id, int key, vm::VMDK::DiskMode mode) {
    vm::VMDK d;
    *d.mutable_id() = id;
    d.set_device_key(key);
    d.set_disk_mode(mode);
    return d;
}

class MaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->grpcSecureChannels = false;
        proto::setDefaultService(Service::Agent);
        // Each test has servers on its own ports, so a channel cached by an earlier test must not
        // be reused.
        proto::clearChannelCache();

        // The agent's own Backup service, with one running backup of vm-42.
        BackupProvider::ChildFactories f;
        // The factory ignores the request's content and always builds the vm-42 job, so the random
        // machine id sent below has no effect on what is listed.
        f.local = [this](int n) {
            auto make = [this](proto::backup::StartRequest const&, proto::job::UpdateConfig const& c, UUID const& id,
                               LocalBackupProvider::BackupSource const&) -> std::shared_ptr<Job> {
                return std::make_shared<VMwareBackupJob>(c, id, "vm-42", activeDisk, release);
            };
            return std::make_shared<LocalBackupProvider>(n, make);
        };
        backup = std::make_unique<JobService<BackupProvider, proto::backup::Backup>>(f);
        {
            std::lock_guard lock(backup->provider().mutex);
            backup->provider().config.set_local_enabled(true);
        }
        proto::backup::StartRequest r;
        // Selects the local kind, which leads to the factory above even though the resulting job
        // reports VMware details.
        r.mutable_local();
        *r.mutable_source()->mutable_machine()->mutable_machine_id() = UUID::random();
        ASSERT_TRUE(backup->provider().start(r).has_value());

        agent = std::make_unique<test::LoopbackServer>(std::vector<grpc::Service*>{backup.get()});
        vsphere = std::make_unique<test::LoopbackServer>(std::vector<grpc::Service*>{&fake});
        // The port numbers are known only once the servers exist, hence the order here.
        agentPort = std::make_unique<test::ScopedEnv>("__ZORV_NATIVE_PORT", std::to_string(agent->port()).c_str());
        vspherePort = std::make_unique<test::ScopedEnv>("__ZORV_VSPHERE_PORT", std::to_string(vsphere->port()).c_str());

        // The service node VM and one more machine.
        auto* node = fake.listReply.add_vm_datas();
        *node->mutable_instance_id() = backend;
        // The disks cover three cases: 2001 is independent but used by the running backup, 2002 is
        // independent and idle, 2003 is persistent. Only 2002 qualifies for detaching.
        node->set_moid("vm-1");
        *node->add_disks() = disk(activeDisk, 2001, vm::VMDK::INDEPENDENT_NONPERSISTENT);
        *node->add_disks() = disk(UUID::random(), 2002, vm::VMDK::INDEPENDENT_NONPERSISTENT);
        *node->add_disks() = disk(UUID::random(), 2003, vm::VMDK::PERSISTENT);
        auto* other = fake.listReply.add_vm_datas();
        *other->mutable_instance_id() = vm43;
        // Matches the suffix of the abc-vm-43 directory that the cleanup test plants.
        other->set_moid("vm-43");
        fake.task.set_moid("task-1");
    }
    void TearDown() override {
        // Must come first: the blocked backup can finish only after this, and the fixture's
        // members are destroyed after TearDown.
        release.open();
        vsphere->stop();
        agent->stop();
        proto::clearChannelCache();
    }

    // Without a backend the vSphere kind is still selected, just with its instance id unset.
    // Leaving the kind out altogether would be a different request.
    proto::maintenance::StartRequest request(bool withBackend = true) const {
        proto::maintenance::StartRequest r;
        if (withBackend) *r.mutable_vsphere()->mutable_backend_instance_id() = backend;
        else r.mutable_vsphere();
        return r;
    }
    // Waits for the job to end before the local provider goes out of scope, so callers can inspect
    // final results at once. Task pauses are replaced by a no-op to keep tests fast. Returns null
    // when the start is refused, which callers must check.
    std::shared_ptr<Job> run(proto::maintenance::StartRequest const& r) {
        MaintenanceProvider provider(1, tmp.path());
        provider.setTaskPause([](std::chrono::seconds) {});
        auto started = provider.start(r);
        EXPECT_TRUE(started.has_value());
        if (!started.has_value()) return nullptr;
        waitEnded(*started.value());
        return started.value();
    }
    std::vector<std::string> callsOf(std::string const& rpc) const {
        std::vector<std::string> out;
        for (auto const& c : fake.recorder.calls())
            if (c.rpc == rpc) out.push_back(c.rpc);
        return out;
    }

    test::TempRoot root;
    // The provider cleans tmp; outside holds the targets of planted links and must come through
    // untouched.
    test::TempDir tmp, outside;
    // Declared before backup, hence destroyed after it, because the running job keeps a reference
    // to this latch.
    test::Latch release;
    // Shared by the running backup's details and device 2001, which is what marks that disk as in
    // use.
    UUID const activeDisk = UUID::random();
    UUID const backend = UUID::random();
    UUID const vm43 = UUID::random();
    std::unique_ptr<JobService<BackupProvider, proto::backup::Backup>> backup;
    test::FakeVSphere fake;
    // The servers are given raw pointers to backup and fake. Members are destroyed in reverse
    // order, so the servers go before the services they serve.
    std::unique_ptr<test::LoopbackServer> agent, vsphere;
    std::unique_ptr<test::ScopedEnv> agentPort, vspherePort;
};

} // namespace

TEST_F(MaintenanceTest, LocalRequestIsRefused) {
    MaintenanceProvider provider(1, tmp.path());
    proto::maintenance::StartRequest r;
    r.mutable_local();
    // The refusal comes from start() itself, so there is no job to wait for and the run() helper
    // would not fit.
    auto started = provider.start(r);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code(), proto::make_error_code(proto::errc::UNIMPLEMENTED));
    EXPECT_STREQ(started.error().what(), "Local Maintenance not implemented");
}

TEST_F(MaintenanceTest, RemovesLeftoversButSparesRunningBackupsLinksAndOtherUsersDirectories) {
    // Leftovers of vm-43, a running backup's directory, and names planted to steer a deletion.
    fs::create_directories(tmp / "abc-vm-42");
    fs::create_directories(tmp / "abc-vm-43" / "sub");
    std::ofstream(tmp / "abc-vm-43" / "disk.vmdk") << "x";
    std::ofstream(outside / "precious") << "keep me";
    fs::create_directories(outside / "tree");
    std::ofstream(outside / "tree" / "file") << "keep me too";
    // Sits inside a tree that is to be deleted: the link must go with it, while the files behind
    // it stay.
    fs::create_directory_symlink(outside.path(), tmp / "abc-vm-43" / "sub" / "escape");
    // The name has the form of a leftover, but the entry is a link, so neither it nor its target
    // may be removed.
    fs::create_directory_symlink(outside / "tree", tmp / "link-vm-44");
    std::ofstream(tmp / "x-vm-1") << "a file";
    fs::create_directories(tmp / "sub" / "x-vm-2");  // not directly in the temporary directory
    bool const asRoot = ::geteuid() == 0;
    // Only root can hand a directory to another user, so this case is checked only when the test
    // runs as root.
    if (asRoot) {
        fs::create_directories(tmp / "theirs-vm-45");
        ASSERT_EQ(::chown((tmp / "theirs-vm-45").c_str(), 65534, 65534), 0);
    }

    auto job = run(request());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state(), Job::SUCCEEDED);

    EXPECT_TRUE(fs::exists(tmp / "abc-vm-42"));
    EXPECT_FALSE(fs::exists(tmp / "abc-vm-43"));
    EXPECT_TRUE(fs::is_symlink(tmp / "link-vm-44"));
    EXPECT_TRUE(fs::exists(tmp / "x-vm-1"));
    EXPECT_TRUE(fs::exists(tmp / "sub" / "x-vm-2"));
    if (asRoot) {
        EXPECT_TRUE(fs::exists(tmp / "theirs-vm-45"));
    }
    std::string text;
    // Reads the content back, since a truncated file would still pass an existence check.
    std::getline(std::ifstream(outside / "precious"), text);
    EXPECT_EQ(text, "keep me");
    EXPECT_TRUE(fs::exists(outside / "tree" / "file"));

    // Only the idle independent disk is detached, and only vm-43 is consolidated.
    std::vector<int> keys;
    std::vector<UUID> consolidated;
    for (auto const& c : fake.recorder.calls()) {
        // One call may carry several keys, so they are flattened. Comparing with exactly {2002}
        // also fails if a key is sent twice.
        if (c.rpc == "RemoveDevicesFromVmTask")
            for (auto k : c.as<vm::RemoveVMDevicesRequest>().device_keys()) keys.push_back(k);
        if (c.rpc == "ConsolidateVMTask") consolidated.emplace_back(c.as<vm::ConsolidateVMRequest>().vm_instance_id());
    }
    EXPECT_EQ(keys, std::vector<int>{2002});
    EXPECT_EQ(consolidated, std::vector<UUID>{vm43});

    auto const message = job->toMessage();
    // The closing phases are indexed from the end, since others may precede them. With three
    // phases the indexes are 0, 1 and 2; fewer would make n - 3 negative.
    ASSERT_GE(message.maintenance().phases_size(), 3);
    auto n = message.maintenance().phases_size();
    EXPECT_TRUE(message.maintenance().phases(n - 3).has_cleanup_vddk());
    EXPECT_TRUE(message.maintenance().phases(n - 2).has_consolidate_vm());
    EXPECT_TRUE(message.maintenance().phases(n - 1).has_cleanup());
}

TEST_F(MaintenanceTest, WithoutBackendInstanceNothingIsTouched) {
    fs::create_directories(tmp / "abc-vm-43");
    test::LogCapture log;
    auto job = run(request(false));
    ASSERT_TRUE(job);
    // A missing backend id is logged once and does not fail the job.
    EXPECT_EQ(job->state(), Job::SUCCEEDED);
    EXPECT_EQ(log.count("Backend Instance ID is not set."), 1);
    EXPECT_TRUE(fs::exists(tmp / "abc-vm-43"));
    EXPECT_TRUE(callsOf("RemoveDevicesFromVmTask").empty());
    EXPECT_TRUE(callsOf("ConsolidateVMTask").empty());
}

TEST(MaintenanceRemoveTest, RemovalNeverFollowsALinkGivenAsTheDirectory) {
    test::TempDir dir, target;
    std::ofstream(target / "keep") << "x";
    fs::create_directory_symlink(target.path(), dir / "planted-vm-7");
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Calls the removal directly, without the provider's own selection of entries, so the refusal
    // must come from removeTreeAt. The name is resolved relative to the open directory, and a link
    // there raises an error instead of being followed.
    EXPECT_THROW(maintenance::removeTreeAt(fd, "planted-vm-7"), std::system_error);
    ::close(fd);
    EXPECT_TRUE(fs::exists(target / "keep"));
    EXPECT_TRUE(fs::is_symlink(dir / "planted-vm-7"));
}
