// The agent's vSphere client against the vsphere-standin program: snapshots copy disk files,
// extents come from the files (allocated areas, or the 64 KiB blocks changed since a change
// id), the scenario scripts task polls and errors, CreateVM makes disk files and keeps no
// secret.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/vmware/vmwareclient.h"
#include "common/grpcpeer.h"
#include "common/config/testpeers.h"
#include "common/vspherestandin.h"
#include "errors.pb.h"
#include "os/errors/error.h"

namespace fs = std::filesystem;
namespace vm = zorv::proto::vmware;
using nlohmann::json;
using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace {

constexpr std::int64_t kKiB = 1024, kMiB = 1024 * kKiB;

void writeAt(fs::path const& file, std::int64_t offset, std::string const& data) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

std::string readAll(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json disk(std::string const& path, int key, std::string const& mode = "PERSISTENT") {
    return {{"path", path}, {"device_key", key}, {"disk_mode", mode}, {"capacity", 8 * kMiB}};
}

class VSphereStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile.set_server("vcenter.test");
        profile.set_user(zorv::test::VSphereStandin::kUser);
        profile.set_password(zorv::test::VSphereStandin::kPassword);
        fs::create_directories(standin.datastore() / "ds1" / "vm1");
        for (auto const* name : {"a.vmdk", "b.vmdk", "ind.vmdk"})
            fs::resize_file((std::ofstream(file(name)), file(name)), 8 * kMiB);
        writeAt(file("a.vmdk"), 0, std::string(100, 'a'));
        writeAt(file("a.vmdk"), 5 * kMiB + 70 * kKiB, std::string(10, 'z'));
        writeAt(file("b.vmdk"), 2 * kMiB, std::string(64 * kKiB, 'b'));
        standin.addMachine({{"vm",
                             {{"name", "vm1"},
                              {"instance_id", {{"value", id}}},
                              {"moid", "vm-17"},
                              {"power_state", "POWERED_ON"},
                              {"disks", {disk("[ds1] vm1/a.vmdk", 2000), disk("[ds1] vm1/b.vmdk", 2001),
                                         disk("[ds1] vm1/ind.vmdk", 2002, "INDEPENDENT_PERSISTENT")}}}},
                            {"tools_status", "STATUS_RUNNING"},
                            {"settings", {{"cpu_count", 2}, {"memory", 2048}}},
                            {"vmx", "displayName = \"vm1\"\n"}});
    }

    fs::path file(std::string const& name) const { return standin.datastore() / "ds1" / "vm1" / name; }

    VMwareClient client(VMwareClient::Callbacks callbacks = {}) {
        VMwareClient c(profile, std::move(callbacks), standin.channel());
        c.setPause([this](std::chrono::seconds) { ++pauses; });
        return c;
    }

    vm::QueryTaskResponse snapshot(VMwareClient& c, bool quiesce = true) {
        auto started = c.createSnapshotTask(zorv::UUID(id), "backup", "test", quiesce);
        EXPECT_TRUE(started.has_value());
        auto done = c.waitForTask(started->task());
        EXPECT_TRUE(done.has_value());
        return *done;
    }

    static Extents extents(VMwareClient& c, std::string const& vmId, vm::VMDK const& disk,
                           std::string const& changeId, int snapshotId) {
        Extents out;
        for (auto it = c.listExtents(zorv::UUID(vmId), disk, changeId, snapshotId, 0); it != VMwareExtentsIterator();
             ++it)
            out.emplace_back(it->offset(), it->length());
        return out;
    }

    void trackingOn(VMwareClient& c) {
        auto task = c.setChangeTrackingTask(zorv::UUID(id), true);
        ASSERT_TRUE(task.has_value());
        ASSERT_TRUE(c.waitForTask(*task).has_value());
    }

    zorv::test::ClientIdentity identity;
    zorv::test::VSphereStandin standin;
    std::string const id = to_string(zorv::UUID::random());
    vm::Profile profile;
    int pauses = 0;
};

TEST_F(VSphereStandinTest, SnapshotCopiesDisksAndChangeIdsGiveTheChangedBlocks) {
    auto c = client();
    trackingOn(c);
    auto first = snapshot(c);
    ASSERT_EQ(first.state(), vm::QueryTaskResponse::TASK_SUCCESS);
    ASSERT_TRUE(first.has_snapshot());
    auto const& snap = first.snapshot();
    EXPECT_EQ(snap.power_state(), vm::POWERED_ON);
    EXPECT_EQ(snap.tool_status(), vm::STATUS_RUNNING);
    // The independent disk is outside the snapshot: listed, as every disk of the machine, with
    // no change id and no copy.
    ASSERT_EQ(snap.vmdks_size(), 3);
    EXPECT_EQ(snap.vmdks(2).disk_mode(), vm::VMDK::INDEPENDENT_PERSISTENT);
    EXPECT_EQ(snap.vmdks(2).change_id(), "");
    std::regex const shape("([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}/1");
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(std::regex_match(snap.vmdks(i).change_id(), shape)) << snap.vmdks(i).change_id();
    EXPECT_EQ(snap.vmdks(0).change_id(), snap.vmdks(1).change_id());

    auto copyOf = [&](std::string const& moid, std::string const& name) {
        return standin.datastore() / "snapshots" / moid / "ds1" / "vm1" / name;
    };
    EXPECT_EQ(readAll(copyOf(snap.moid(), "a.vmdk")), readAll(file("a.vmdk")));
    EXPECT_EQ(readAll(copyOf(snap.moid(), "b.vmdk")), readAll(file("b.vmdk")));
    EXPECT_FALSE(fs::exists(copyOf(snap.moid(), "ind.vmdk")));

    // "*": the allocated areas in whole 64 KiB blocks.
    EXPECT_EQ(extents(c, id, snap.vmdks(0), "*", snap.id()),
              (Extents{{0, 64 * kKiB}, {5 * kMiB + 64 * kKiB, 64 * kKiB}}));
    EXPECT_EQ(extents(c, id, snap.vmdks(1), "*", snap.id()), (Extents{{2 * kMiB, 64 * kKiB}}));

    // A write after the snapshot changes the disk, not its copy; the next snapshot's extents
    // since the first change id are exactly the block written.
    writeAt(file("a.vmdk"), 3 * kMiB + 100, "changed");
    EXPECT_NE(readAll(copyOf(snap.moid(), "a.vmdk")), readAll(file("a.vmdk")));
    auto second = snapshot(c);
    ASSERT_EQ(second.state(), vm::QueryTaskResponse::TASK_SUCCESS);
    auto const& next = second.snapshot();
    EXPECT_EQ(next.vmdks(0).change_id().substr(0, 47), snap.vmdks(0).change_id().substr(0, 47));
    EXPECT_EQ(next.vmdks(0).change_id().substr(47), "/2");
    EXPECT_EQ(extents(c, id, next.vmdks(0), snap.vmdks(0).change_id(), next.id()),
              (Extents{{3 * kMiB, 64 * kKiB}}));
    EXPECT_EQ(extents(c, id, next.vmdks(1), snap.vmdks(1).change_id(), next.id()), Extents{});

    // Deleting a snapshot removes its copies.
    auto deleted = c.deleteSnapshotTask(zorv::UUID(id), snap.id());
    ASSERT_TRUE(deleted.has_value());
    ASSERT_TRUE(c.waitForTask(*deleted).has_value());
    EXPECT_FALSE(fs::exists(standin.datastore() / "snapshots" / snap.moid()));

    // Tracking switched off and on starts a new epoch: the old change id is refused.
    ASSERT_TRUE(c.waitForTask(*c.setChangeTrackingTask(zorv::UUID(id), false)).has_value());
    trackingOn(c);
    auto third = snapshot(c);
    EXPECT_NE(third.snapshot().vmdks(0).change_id().substr(0, 47), snap.vmdks(0).change_id().substr(0, 47));
    EXPECT_THROW(extents(c, id, third.snapshot().vmdks(0), next.vmdks(0).change_id(), third.snapshot().id()),
                 zorv::Error);
}

TEST_F(VSphereStandinTest, ScenarioScriptsPollsErrorsAndExtentOrder) {
    standin.setScenario({{"task_polls", 2},
                         {"snapshot_errors", {"SNAPSHOT_NOT_QUIESCED", "SNAPSHOT_NO_CHANGES"}},
                         {"extents_out_of_order", true},
                         {"extent_batch", 1}});
    std::vector<int> progress;
    auto c = client({{}, {}, [&](int p) { progress.push_back(p); }});

    auto notQuiesced = snapshot(c, true);
    EXPECT_EQ(notQuiesced.state(), vm::QueryTaskResponse::TASK_ERROR);
    EXPECT_EQ(notQuiesced.error().code(), zorv::proto::errors::SNAPSHOT_NOT_QUIESCED);
    EXPECT_EQ(progress.size(), 2u);
    EXPECT_EQ(pauses, 2);
    auto noChanges = snapshot(c, false);
    EXPECT_EQ(noChanges.error().code(), zorv::proto::errors::SNAPSHOT_NO_CHANGES);
    auto made = snapshot(c, true);
    ASSERT_EQ(made.state(), vm::QueryTaskResponse::TASK_SUCCESS);
    EXPECT_EQ(made.snapshot().id(), 1);

    // Out of order, one extent a batch: the client sees every batch as sent.
    EXPECT_EQ(extents(c, id, made.snapshot().vmdks(0), "*", made.snapshot().id()),
              (Extents{{5 * kMiB + 64 * kKiB, 64 * kKiB}, {0, 64 * kKiB}}));

    // A task the service cannot cancel: the job ends cancelled with a warning.
    standin.setScenario({{"task_polls", 5}, {"cancel_error", "CANCEL_NOT_SUPPORTED"}});
    std::vector<zorv::proto::Error> warnings;
    auto cancelling = client({[&](zorv::proto::Error const& e) { warnings.push_back(e); }, [] { return true; }, {}});
    auto started = cancelling.createSnapshotTask(zorv::UUID(id), "backup", "test", true);
    ASSERT_TRUE(started.has_value());
    auto waited = cancelling.waitForTask(started->task());
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().code(), zorv::proto::make_error_code(zorv::proto::errc::JOB_CANCELED));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code(), zorv::proto::errors::CANCEL_SNAPSHOT_NOT_SUPPORTED);
}

TEST_F(VSphereStandinTest, CreateVMMakesDisksMasksSecretsAndKeepsNoPassword) {
    auto c = client();
    vm::CreateVMRequest::DiskProperties properties;
    auto add = [&](std::string const& vmdk, std::string const& size) {
        auto& p = *properties.add_storage_profiles()->mutable_properties();
        p["vmdk"] = vmdk;
        p["size"] = size;
        p["private_key"] = "-----BEGIN PRIVATE KEY----- secret-key";
        p["cert_chain"] = "-----BEGIN CERTIFICATE----- secret-chain";
        p["api_token"] = "secret-token";
        p["storage"] = "127.0.0.1:40051";
    };
    add("disk0.vmdk", std::to_string(16 * kMiB));
    add("disk1.vmdk", std::to_string(3 * kMiB));
    (*properties.mutable_storage_profiles(0)->mutable_properties())["image_id"] = "0a1b2c3d-0000-4000-8000-000000000001";
    vm::VMSettings settings;
    settings.set_cpu_count(4);
    auto created = c.createVM("displayName = \"restored\"\n", "restored", "datastore-ds1", "host-1", true, settings,
                              properties);
    ASSERT_TRUE(created.has_value()) << created.error().what();
    auto const newId = created->vm_data().instance_id().value();
    ASSERT_EQ(created->vm_data().disks_size(), 2);
    EXPECT_EQ(created->datastore_name(), "ds1");
    // The disks are in a folder of the machine's own, on the datastore asked for.
    EXPECT_EQ(created->vm_data().disks(0).path(), "[ds1] restored/disk0.vmdk");
    EXPECT_EQ(created->vm_data().disks(1).path(), "[ds1] restored/disk1.vmdk");
    ASSERT_EQ(created->device_to_image_size(), 1);
    EXPECT_EQ(created->device_to_image(0).vmdk_path(), "[ds1] restored/disk0.vmdk");
    EXPECT_EQ(created->device_to_image(0).image_id().value(), "0a1b2c3d-0000-4000-8000-000000000001");
    // A second machine of the name gets the next folder; a file name that is a path, or a
    // datastore that is not there, is refused.
    auto second = c.createVM("", "restored", "datastore-ds1", "host-1", false, settings, properties);
    ASSERT_TRUE(second.has_value()) << second.error().what();
    EXPECT_EQ(second->vm_data().disks(0).path(), "[ds1] restored_1/disk0.vmdk");
    auto pathName = properties;
    (*pathName.mutable_storage_profiles(1)->mutable_properties())["vmdk"] = "../escape.vmdk";
    EXPECT_FALSE(c.createVM("", "other", "datastore-ds1", "host-1", false, settings, pathName).has_value());
    EXPECT_FALSE(fs::exists(standin.datastore() / "ds1" / "other"));
    EXPECT_FALSE(c.createVM("", "other", "datastore-none", "host-1", false, settings, properties).has_value());
    auto disk0 = standin.datastore() / "ds1" / "restored" / "disk0.vmdk";
    EXPECT_EQ(fs::file_size(disk0), static_cast<std::uintmax_t>(16 * kMiB));
    EXPECT_EQ(fs::file_size(standin.datastore() / "ds1" / "restored" / "disk1.vmdk"),
              static_cast<std::uintmax_t>(3 * kMiB));
    EXPECT_EQ(readAll(disk0), std::string(16 * kMiB, '\0'));

    auto record = standin.machine(newId);
    EXPECT_EQ(record["vmx"], "displayName = \"restored\"\n");
    EXPECT_EQ(record["vm"]["power_state"], "POWERED_OFF");
    for (auto const& p : record["disk_properties"]) {
        EXPECT_EQ(p["private_key"], "***");
        EXPECT_EQ(p["cert_chain"], "***");
        EXPECT_EQ(p["api_token"], "***");
        EXPECT_EQ(p["storage"], "127.0.0.1:40051");
    }

    ASSERT_TRUE(c.powerOnVM(zorv::UUID(newId)).has_value());
    EXPECT_EQ(standin.machine(newId)["vm"]["power_state"], "POWERED_ON");
    auto listed = c.listVMs(zorv::UUID::null);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 3u);

    // A wrong password is refused.
    auto wrong = profile;
    wrong.set_password("not-it");
    VMwareClient refused(wrong, {}, standin.channel());
    EXPECT_FALSE(refused.listVMs(zorv::UUID::null).has_value());

    // No state file holds the password or a secret property.
    for (auto const& entry : fs::recursive_directory_iterator(standin.state())) {
        if (!entry.is_regular_file()) continue;
        auto text = readAll(entry.path());
        EXPECT_EQ(text.find(zorv::test::VSphereStandin::kPassword), std::string::npos) << entry.path();
        for (auto const* secret : {"secret-key", "secret-chain", "secret-token"})
            EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    }

    auto removed = c.removeVMTask(zorv::UUID(newId));
    ASSERT_TRUE(removed.has_value());
    ASSERT_TRUE(c.waitForTask(*removed).has_value());
    EXPECT_FALSE(fs::exists(disk0));
    EXPECT_FALSE(fs::exists(standin.datastore() / "ds1" / "restored"));
    EXPECT_FALSE(fs::exists(standin.state() / "machines" / (newId + ".json")));

    // Each call that changed a machine is on record, without a profile.
    std::vector<std::string> calls;
    std::ifstream in(standin.state() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line);
        EXPECT_FALSE(entry.contains("profile")) << line;
        calls.push_back(entry.value("call", ""));
    }
    // The two refused creations made nothing and are not among them.
    EXPECT_EQ(calls, (std::vector<std::string>{"CreateVM", "CreateVM", "PowerOnVM", "RemoveVM"}));
}

// Mutual TLS as the agent's channels use it: a client certificate of the CA is required.
TEST(VSphereStandinTls, RequiresAClientCertificateOfTheCA) {
    zorv::test::ClientIdentity identity;
    zorv::test::TestCA ca;
    auto server = ca.issue("vsphere.test", {"vsphere.test"});
    zorv::test::VSphereStandin standin(ca.certPem(), server.certPem, server.keyPem);
    vm::Profile profile;
    profile.set_user(zorv::test::VSphereStandin::kUser);
    profile.set_password(zorv::test::VSphereStandin::kPassword);
    auto connect = [&](zorv::test::KeyPair const* client) {
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = ca.certPem();
        if (client) {
            tls.pem_cert_chain = client->certPem;
            tls.pem_private_key = client->keyPem;
        }
        grpc::ChannelArguments args;
        args.SetSslTargetNameOverride("vsphere.test");
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(standin.port()), grpc::SslCredentials(tls),
                                         args);
    };
    auto client = ca.issue("backend", {"backend.test"});
    VMwareClient trusted(profile, {}, connect(&client));
    auto listed = trusted.listVMs(zorv::UUID::null);
    ASSERT_TRUE(listed.has_value()) << listed.error().what();
    EXPECT_TRUE(listed->empty());

    VMwareClient anonymous(profile, {}, connect(nullptr));
    EXPECT_FALSE(anonymous.listVMs(zorv::UUID::null).has_value());
    zorv::test::TestCA other;
    auto stranger = other.issue("backend", {"backend.test"});
    VMwareClient foreign(profile, {}, connect(&stranger));
    EXPECT_FALSE(foreign.listVMs(zorv::UUID::null).has_value());
}

}  // namespace
