#pragma once

// Local backups on real loop devices: the driver stand-in with its loader roots, GPT loop disks
// (ESP and ext4), jobs made from a request's sets, and the real mirrowd as the storage agent
// they back up to.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "client/config/channel.h"
#include "client/config/config.h"
#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "backend/mirrowdprocess.h"
#include "backup.grpc.pb.h"
#include "service/superstandin.h"
#include "storagenode.grpc.pb.h"
#include <grpcpp/grpcpp.h>
#include "provider/localbackup/job.h"
#include "provider/phaselist.h"
#include "provider/vsnap_linux.h"
#include "provider/zorvvsmfixture.h"
#include "tempdir.h"

namespace zorv::test {

using namespace std::chrono_literals;

inline void run(std::vector<std::string> const& args) { test::zorvvsm_detail::run(args); }

inline std::string readRange(std::filesystem::path const& file, std::int64_t offset, std::int64_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(offset);
    std::string out(static_cast<std::size_t>(length), '\0');
    in.read(out.data(), length);
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

inline void writeFile(std::filesystem::path const& path, std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << data;
}

class LocalBackupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = ZorvvsmStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
        for (char const* tool : {"/usr/sbin/sgdisk", "/usr/sbin/mkfs.vfat", "/usr/sbin/mkfs.ext4"})
            if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " missing";
        // The machine's blkid cache is never written by the tests.
        ::setenv("BLKID_FILE", (dir.path() / "blkid.tab").c_str(), 1);
        standin = std::make_unique<ZorvvsmStandIn>(dir.path());
        standin->exportToProcess();
        // The loader's file roots are read from the environment once per process: point them
        // at this test's stand-in.
        auto& roots = detail::vsnapSources();
        auto const& d = standin->directory();
        roots.procModules = d / "proc/modules";
        roots.procKallsyms = d / "proc/kallsyms";
        roots.libModules = d / "lib/modules";
        roots.modprobe = d / "sbin/modprobe";
        roots.rmmod = d / "sbin/rmmod";
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->grpcSecureChannels = false;
        proto::detail::setChannelReadyWait(2s);
    }
    void TearDown() override {
        if (!mounted.empty()) run({"/usr/bin/umount", "-l", mounted});
        ::unsetenv("BLKID_FILE");
    }

    // GPT: an EFI system partition (vfat) and an ext4 partition over the rest.
    test::ZorvvsmLoopDisk& gptDisk(std::string const& name) {
        auto& disk = standin->makeLoopDisk(name, 64 << 20);
        run({"/usr/sbin/sgdisk", "-n1:2048:+8M", "-t1:ef00", "-n2:0:0", "-t2:8300", disk.device()});
        run({"/usr/sbin/mkfs.vfat", disk.partition(1)});
        run({"/usr/sbin/mkfs.ext4", "-q", "-F", disk.partition(2)});
        return disk;
    }

    template <typename J = LocalBackupJob>
    std::shared_ptr<J> makeJob(std::vector<std::string> const& include, std::vector<std::string> const& exclude = {}) {
        proto::backup::StartRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        request.mutable_local();  // still what routes a request to the local child
#pragma GCC diagnostic pop
        *request.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
        if (destination) *request.mutable_destination() = *destination;
        for (auto const& v : include) request.add_volume_device_names_to_include(v);
        for (auto const& v : exclude) request.add_volume_device_names_to_exclude(v);
        auto job = std::make_shared<J>(request, proto::job::UpdateConfig{}, UUID::random());
        job->setSource({machine, "localbackup-test"});
        return job;
    }

    static std::vector<int> codes(Job const& job) {
        std::vector<int> out;
        for (auto const& d : job.diagnosticsCopy()) out.push_back(d.code());
        return out;
    }

    test::TempDir dir;
    std::unique_ptr<ZorvvsmStandIn> standin;
    // The destination: the real mirrowd as a storage agent over a local-directory node.
    void startStorageAgent(std::vector<std::string> args = {"--storage"}) {
        namespace fs = std::filesystem;
        fs::create_directories(dir.path() / "storage");
        // The agent's configuration folder follows its identity: "backend" for a storage agent,
        // "backup" for one that also backs up.
        for (char const* identity : {"backend", "backup"}) {
            fs::create_directories(dir.path() / "root" / identity);
            std::ofstream(dir.path() / "root" / identity / "nodes.json")
                << R"({"nodes": [{"id": {"value": ")" << to_string(nodeId) << R"("}, "name": "local", "target": ")"
                << (dir.path() / "storage").string()
                << R"(", "localDirectory": {}, "encryption": {"cipherSuite": "AES_256_GMAC_V1"}}]})";
        }
        super = std::make_unique<test::SuperStandin>(dir.path() / "super");
        notify = std::make_unique<test::NotifySocket>(dir.path() / "notify.sock");
        port = test::freePort();
        agent = std::make_unique<test::MirrowdProcess>(
            dir.path(), args,
            test::MirrowdProcess::Env{
                {"__ZORV_VSNAP_STANDIN_DIR", standin->directory().string()},
                {"BLKID_FILE", (dir.path() / "agent-blkid.tab").string()},
                // A random id of its own: these machines have no DMI product id to derive one from.
                {"SERVICE_NODE_ID", to_string(UUID::random())},
                {"__ZORV_MUTABLE_ROOT", (dir.path() / "root").string()},
                {"__ZORV_SUPER_SOCKET", (dir.path() / "super" / "super.sock").string()},
                {"__ZORV_NATIVE_PORT", std::to_string(port)},
                {"QYRE_AGENT_LOG_STDERR", "1"},
                {"GRPC_SECURE_CHANNELS", "false"},
                {"DIRECTOR_ADDRESS", ""},
                {"REAL_IP_ECHO_URL", ""},
                {"NOTIFY_SOCKET", notify->path().string()},
            });
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        destination = test::serverNode("127.0.0.1:" + std::to_string(port), true, {}, nodeId);
        // Provisioning makes the node's repository shortly after the start.
        auto nodes = proto::storagenode::StorageNode::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
        for (int i = 0; i < 1000; ++i) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            proto::storagenode::ListResponse listed;
            if (nodes->List(&context, proto::storagenode::ListRequest(), &listed).ok() && listed.nodes_size() == 1 &&
                listed.nodes(0).state() == proto::storagenode::Node::PROVISIONED)
                return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the storage node was not provisioned\n" << agent->log();
    }

    UUID nodeId = UUID::random();
    std::unique_ptr<test::SuperStandin> super;
    std::unique_ptr<test::NotifySocket> notify;
    int port = 0;
    std::unique_ptr<test::MirrowdProcess> agent;
    std::optional<proto::storage::StorageNode> destination;
    UUID machine = UUID::random();
    std::string mounted;
};

}  // namespace zorv::test
