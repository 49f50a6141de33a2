// A VMware machine's backups through the real mirrowd (storage, backup and its VMware queues)
// with a local-directory node: the vSphere stand-in keeps the machine and its snapshots over disk
// files, the agent starts vddkd (first on its PATH) to read them, and the test reads the images
// back through the agent's own Storage service.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/mirrowdsite.h"
#include "backup.grpc.pb.h"
#include "client/config/channel.h"
#include "client/config/config.h"
#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "common/vmwaremachine.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace zorv::test {
namespace {

constexpr std::int64_t kCapacity = VMwareMachine::kCapacity;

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
        char const* path = std::getenv("PATH");
        auto variables = env({{"DIRECTOR_ADDRESS", ""},
                 {"SERVICE_NODE_ID", to_string(UUID::random())},
                 {"PATH", std::string(ZORV_VDDKD_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                 {"TMPDIR", (dir / "tmp").string()},
                 {"__ZORV_VSPHERE_PORT", std::to_string(vsphere.port())}});
        for (auto const& [name, value] : vmware.vddkdEnvironment()) variables[name] = value;
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage", "-b", "-t"},
                                                 variables);
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        proto::storagenode::ListResponse listed;
        auto const listing = listUntilProvisioned(listed);
        ASSERT_TRUE(listing.ok()) << listing.error_message() << "\n" << agent->log();
        ASSERT_EQ(listed.nodes_size(), 1);
        ASSERT_EQ(listed.nodes(0).state(), proto::storagenode::Node::PROVISIONED) << agent->log();
        destination = serverNode("127.0.0.1:" + std::to_string(port), true, {}, nodeId);
    }

    void TearDown() override {
        if (agent) {
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->wait(), 0) << agent->log();
        }
        proto::clearChannelCache();
    }

    std::string diskPath(std::string const& name) const { return vmware.diskPath(name); }
    std::string diskBytes(std::string const& name) const { return vmware.bytes(name); }
    std::int64_t bytesRead(std::string const& name) const { return vmware.bytesRead(name); }

    // A job run through the agent's Backup service until Query no longer finds it (a finished
    // job leaves the service): the last answer and every diagnostic code seen on the way.
    struct Run {
        proto::job::Job last;
        std::set<int> codes;
        std::string failure;
    };
    Run backup() {
        auto stub = proto::backup::Backup::NewStub(channel());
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
        Run run;
        proto::backup::StartResponse started;
        {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            auto status = stub->Start(&context, request, &started);
            EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << agent->log();
            if (!status.ok()) return run;
        }
        run.last = started.job();
        auto const until = std::chrono::steady_clock::now() + 5min;
        while (std::chrono::steady_clock::now() < until) {
            for (auto const& d : run.last.diagnostics()) run.codes.insert(d.code());
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            proto::backup::QueryRequest query;
            *query.mutable_id() = started.job().id();
            proto::backup::QueryResponse answer;
            if (stub->Query(&context, query, &answer).ok()) {
                run.last = answer.job();
            } else if (agent->log().find("Job finished job_id:" + to_string(UUID(started.job().id()))) !=
                       std::string::npos) {
                // A job Start answered is not found until the agent has queued it: not found
                // means ended only once the agent released the job.
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // A job that ends failing says so in the agent's log, naming itself.
        std::istringstream lines(agent->log());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Job failed") != std::string::npos &&
                line.find(to_string(UUID(started.job().id()))) != std::string::npos)
                run.failure = line;
        return run;
    }

    std::string readBack(StorageCombo& combo, UUID const& image) {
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
    // The newest point's images by disk path; `count` points must be there.
    std::map<std::string, UUID> newestImages(StorageCombo& combo, std::size_t count) {
        auto ids = combo.getRecoveryPointIDs(vmware.machine, RepositoryClient::PointListSort::CreateDescending);
        EXPECT_TRUE(ids.has_value());
        if (!ids || ids->size() != count) {
            ADD_FAILURE() << "points: " << (ids ? ids->size() : 0) << "\n" << agent->log();
            return {};
        }
        auto point = combo.QueryRecoveryPoint(ids->front());
        EXPECT_TRUE(point.has_value());
        if (!point) return {};
        std::map<std::string, UUID> images;
        auto const& attributes = point->point().attributes().attributes();
        for (auto const& image : point->point().images()) {
            auto found = attributes.find(to_string(UUID(image.id())));
            images[found == attributes.end() ? std::string("(none)") : found->second] = UUID(image.id());
        }
        return images;
    }

    VSphereStandin vsphere;
    VMwareMachine vmware{vsphere};
    std::unique_ptr<MirrowdProcess> agent;
    proto::storage::StorageNode destination;
    UUID const nodeId = UUID::random();
};

// The first backup is full, one image per disk but the independent one, each equal to its
// disk; after one block changes the second is incremental and vddkd reads only about that block.
TEST_F(MirrowdVMwareTest, FullThenIncrementalOfTwoDisksSkippingTheIndependentOne) {
    StorageCombo combo(destination);
    auto const first = backup();
    EXPECT_TRUE(first.codes.count(proto::errc::FULL_BACKUP)) << first.last.DebugString() << agent->log();
    EXPECT_NE(first.last.state(), proto::job::Job::FAILED) << first.last.DebugString();
    EXPECT_EQ(first.failure, "");
    auto images = newestImages(combo, 1);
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

    std::mt19937 random(9);
    vmware.write("a.vmdk", 3 * 65536 + 10, 1000, random);
    auto const readA = bytesRead("a.vmdk"), readB = bytesRead("b.vmdk");
    auto const second = backup();
    EXPECT_TRUE(second.codes.count(proto::errc::INCREMENTAL_BACKUP)) << second.last.DebugString() << agent->log();
    EXPECT_NE(second.last.state(), proto::job::Job::FAILED) << second.last.DebugString();
    EXPECT_EQ(second.failure, "");
    auto next = newestImages(combo, 2);
    ASSERT_EQ(next.size(), 2u) << agent->log();
    for (auto const* name : {"a.vmdk", "b.vmdk"}) {
        ASSERT_EQ(next.count(diskPath(name)), 1u) << name;
        EXPECT_TRUE(readBack(combo, next[diskPath(name)]) == diskBytes(name)) << name;
    }
    EXPECT_GE(bytesRead("a.vmdk") - readA, 65536);
    EXPECT_LE(bytesRead("a.vmdk") - readA, 2 * 65536);
    EXPECT_LE(bytesRead("b.vmdk") - readB, 65536);
}

}  // namespace
}  // namespace zorv::test
