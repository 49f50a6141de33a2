#pragma once

// Local backups on real loop devices: the driver stand-in with its loader roots, GPT loop disks
// (ESP and ext4), jobs made from a request's sets, and the real mirrowd as the storage agent
// they back up to.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "backend/mirrowdprocess.h"
#include "backup.grpc.pb.h"
#include "common/jobending.h"
#include "restore.grpc.pb.h"
#include "service/superstandin.h"
#include "storagenode.grpc.pb.h"
#include <grpcpp/grpcpp.h>
#include "provider/localbackup/job.h"
#include "provider/storage/nodelist.h"
#include "provider/jobs/phaselist.h"
#include "provider/localbackup/vsnap_linux.h"
#include "provider/localbackup/zorvvsmfixture.h"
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

// The first offset (relative to the ranges' starts) at which [offset, offset + length) of a
// file differs from the same length of another file at its offset, or of zeros when `other` is
// empty; -1 when they agree.
inline std::int64_t firstDifference(std::filesystem::path const& file, std::int64_t offset, std::int64_t length,
                                    std::filesystem::path const& other = {}, std::int64_t otherOffset = 0) {
    std::int64_t constexpr kChunk = 4 << 20;
    std::ifstream a(file, std::ios::binary), b;
    if (!other.empty()) b.open(other, std::ios::binary);
    a.seekg(offset);
    if (!other.empty()) b.seekg(otherOffset);
    std::string x(kChunk, '\0'), y(kChunk, '\0');
    for (std::int64_t done = 0; done < length; done += kChunk) {
        auto const n = std::min(kChunk, length - done);
        a.read(x.data(), n);
        if (a.gcount() != n) return done + a.gcount();
        if (other.empty()) {
            std::fill(y.begin(), y.begin() + n, '\0');
        } else {
            b.read(y.data(), n);
            if (b.gcount() != n) return done + b.gcount();
        }
        for (std::int64_t i = 0; i < n; ++i)
            if (x[static_cast<std::size_t>(i)] != y[static_cast<std::size_t>(i)]) return done + i;
    }
    return -1;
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

    // A GPT loop disk of the given size laid out as listed: sgdisk's size ("+8M", or "0" for
    // the rest), its type code, and what goes on it ("vfat", "ext4", "swap" or "" for nothing).
    struct PartitionSpec {
        std::string size, type, format;
    };
    test::ZorvvsmLoopDisk& gptDisk(std::string const& name, std::int64_t size,
                                   std::vector<PartitionSpec> const& layout) {
        auto& disk = standin->makeLoopDisk(name, size);
        std::vector<std::string> sgdisk{"/usr/sbin/sgdisk"};
        for (std::size_t i = 0; i < layout.size(); ++i) {
            auto const n = std::to_string(i + 1);
            sgdisk.push_back("-n" + n + ":" + (i == 0 ? "2048" : "0") + ":" + layout[i].size);
            sgdisk.push_back("-t" + n + ":" + layout[i].type);
        }
        sgdisk.push_back(disk.device());
        run(sgdisk);
        for (std::size_t i = 0; i < layout.size(); ++i) {
            auto const node = disk.partition(static_cast<int>(i + 1));
            if (layout[i].format == "vfat") run({"/usr/sbin/mkfs.vfat", node});
            else if (layout[i].format == "ext4") run({"/usr/sbin/mkfs.ext4", "-q", "-F", node});
            else if (layout[i].format == "swap") run({"/usr/sbin/mkswap", node});
        }
        return disk;
    }

    // Partition n's byte offset and length as the kernel reads the table.
    static std::pair<std::int64_t, std::int64_t> partitionRange(test::ZorvvsmLoopDisk const& disk, int n) {
        auto const sys = std::filesystem::path("/sys/class/block") /
                         std::filesystem::path(disk.partition(n)).filename();
        std::int64_t start = 0, sectors = 0;
        std::ifstream(sys / "start") >> start;
        std::ifstream(sys / "size") >> sectors;
        return {start * 512, sectors * 512};
    }

    // Snapshot devices still attached: the stand-in's listed sets, and any loop device over
    // one of its clones.
    std::vector<std::string> attachedSnapshots() const {
        std::vector<std::string> out;
        std::ifstream sets(standin->directory() / "state/sets");
        for (std::string line; std::getline(sets, line);) {
            auto const tab = line.rfind('\t');
            if (tab != std::string::npos && line.substr(tab + 1) != "-") out.push_back("listed " + line.substr(tab + 1));
        }
        for (auto const& entry : std::filesystem::directory_iterator("/sys/block")) {
            std::ifstream backing(entry.path() / "loop/backing_file");
            std::string file;
            if (std::getline(backing, file) && file.rfind(standin->xfs().string() + "/", 0) == 0 &&
                file.find(".clone") != std::string::npos)
                out.push_back(entry.path().filename().string() + " over " + file);
        }
        return out;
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
        std::string encoding = nodeEncoding;
        if (auto at = encoding.find("@PASSWORD@"); at != std::string::npos) {
            // The node list keeps a password protected under the agent's own key, made here
            // in the agent's root as the agent makes it.
            std::string protectedPassword = nodePassword;
            char const* saved = std::getenv("__ZORV_MUTABLE_ROOT");
            std::string const kept = saved ? saved : "";
            ::setenv("__ZORV_MUTABLE_ROOT", (dir.path() / "root").c_str(), 1);
            storage::localObfuscate(protectedPassword);
            if (saved) {
                ::setenv("__ZORV_MUTABLE_ROOT", kept.c_str(), 1);
            } else {
                ::unsetenv("__ZORV_MUTABLE_ROOT");
            }
            encoding.replace(at, 10, protectedPassword);
        }
        for (char const* identity : {"backend", "backup"}) {
            fs::create_directories(dir.path() / "root" / identity);
            std::ofstream(dir.path() / "root" / identity / "nodes.json")
                << R"({"nodes": [{"id": {"value": ")" << to_string(nodeId) << R"("}, "name": "local", "target": ")"
                << (dir.path() / "storage").string()
                << R"(", "localDirectory": {}, )" << encoding << "}]}";
        }
        super = std::make_unique<test::SuperStandin>(dir.path() / "super");
        notify = std::make_unique<test::NotifySocket>(dir.path() / "notify.sock");
        port = test::freePort();
        test::MirrowdProcess::Env env{
            {"__ZORV_VSNAP_STANDIN_DIR", standin->directory().string()},
            {"BLKID_FILE", (dir.path() / "agent-blkid.tab").string()},
            // A random id of its own: these machines have no DMI product id to derive one from.
            {"SERVICE_NODE_ID", test::ownServiceNodeId(to_string(UUID::random()))},
            {"__ZORV_MUTABLE_ROOT", (dir.path() / "root").string()},
            {"__ZORV_SUPER_SOCKET", (dir.path() / "super" / "super.sock").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(port)},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"GRPC_SECURE_CHANNELS", "false"},
            {"DIRECTOR_ADDRESS", ""},
            {"REAL_IP_ECHO_URL", ""},
            {"NOTIFY_SOCKET", notify->path().string()},
        };
        for (auto const& [key, value] : agentEnv) env[key] = value;
        agent = std::make_unique<test::MirrowdProcess>(dir.path(), args, env);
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

    // A job run through one of the agent's services until it left the service (a finished job
    // does): what Start answered, the last Query answer, and every diagnostic code seen.
    struct ServiceRun {
        bool started = false;
        std::string refused;
        proto::job::Job last;
        std::set<int> codes;
        std::set<int> imageTypes;
        std::set<std::string> images;
    };

    proto::backup::StartRequest backupRequest(std::vector<std::string> const& include) const {
        proto::backup::StartRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        request.mutable_local();
#pragma GCC diagnostic pop
        *request.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
        *request.mutable_destination() = *destination;
        for (auto const& v : include) request.add_volume_device_names_to_include(v);
        return request;
    }

    // Polls a started job until Query no longer finds it; `each` sees every answer (it may act
    // on the job, say cancel it, and returns false to stop polling early).
    template <typename Stub, typename QueryRequest, typename QueryResponse>
    static void follow(Stub& stub, proto::job::Job const& started, ServiceRun& out,
                       std::function<bool(proto::job::Job const&)> const& each = {}) {
        out.last = started;
        auto const until = std::chrono::steady_clock::now() + 10min;
        while (std::chrono::steady_clock::now() < until) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            QueryRequest query;
            *query.mutable_id() = started.id();
            QueryResponse answer;
            if (!stub.Query(&context, query, &answer).ok()) return;
            out.last = answer.job();
            for (auto const& d : answer.job().diagnostics()) out.codes.insert(d.code());
            if (answer.job().has_backup())
                for (auto const& image : answer.job().backup().images()) {
                    out.imageTypes.insert(image.type());
                    out.images.insert(to_string(UUID(image.image_id())));
                }
            if (each && !each(answer.job())) return;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the job did not end: " << out.last.DebugString();
    }

    std::unique_ptr<proto::backup::Backup::Stub> backupStub() const {
        return proto::backup::Backup::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    }

    // A backup through the agent's Backup service, followed to its end.
    ServiceRun backupThroughAgent(std::vector<std::string> const& include,
                                  std::function<bool(proto::job::Job const&)> const& each = {}) {
        ServiceRun out;
        auto stub = backupStub();
        proto::backup::StartResponse started;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        auto status = stub->Start(&context, backupRequest(include), &started);
        if (!status.ok()) {
            out.refused = status.error_message();
            return out;
        }
        out.started = true;
        for (auto const& d : started.job().diagnostics()) out.codes.insert(d.code());
        follow<proto::backup::Backup::Stub, proto::backup::QueryRequest, proto::backup::QueryResponse>(
            *stub, started.job(), out, each);
        return out;
    }

    // A restore of one image of a point onto a device through the Restore service's local
    // target, followed to its end.
    ServiceRun restoreThroughAgent(UUID const& point, UUID const& image, std::string const& device) {
        ServiceRun out;
        auto stub = proto::restore::Restore::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
        proto::restore::StartRequest request;
        *request.mutable_recovery_point_id() = point;
        *request.mutable_storage_node() = *destination;
        (*request.mutable_local()->mutable_disks())[to_string(image)] = device;
        proto::restore::StartResponse started;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        auto status = stub->Start(&context, request, &started);
        if (!status.ok()) {
            out.refused = status.error_message();
            return out;
        }
        out.started = true;
        follow<proto::restore::Restore::Stub, proto::restore::QueryRequest, proto::restore::QueryResponse>(
            *stub, started.job(), out);
        return out;
    }

    // How the agent's log says a job ended: "succeeded", "canceled", "failed" or "" (not yet).
    std::string jobEnding(proto::UUID const& job, std::chrono::seconds wait = 30s) {
        std::string const id = to_string(UUID(job));
        auto const until = std::chrono::steady_clock::now() + wait;
        do {
            std::istringstream lines(agent->log());
            auto how = loggedEnding(lines, id);
            if (!how.empty()) return how;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return {};
    }

    // The machine's points, newest first, each with its images.
    std::vector<proto::repository::RecoveryPoint> points() {
        std::vector<proto::repository::RecoveryPoint> out;
        StorageCombo combo(*destination);
        auto listed = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
        EXPECT_TRUE(listed.has_value());
        if (!listed) return out;
        for (auto const& p : *listed) {
            auto queried = combo.QueryRecoveryPoint(UUID(p.id()));
            EXPECT_TRUE(queried.has_value());
            if (queried) out.push_back(queried->point());
        }
        return out;
    }

    // A new agent over the same root and storage, as after a crash and a restart; the old
    // one is killed if still running.
    void restartStorageAgent(std::vector<std::string> args) {
        agent.reset();
        notify.reset();
        super.reset();
        for (auto const& leftover : {dir.path() / "notify.sock", dir.path() / "super" / "ready",
                                     dir.path() / "super" / "super.sock"})
            std::filesystem::remove(leftover);
        startStorageAgent(std::move(args));
    }

    // How the storage node stores blocks (members of its nodes.json entry), set before
    // startStorageAgent.
    std::string nodeEncoding = R"("encryption": {"cipherSuite": "AES_256_GMAC_V1"})";
    // Takes the place of "@PASSWORD@" in nodeEncoding, protected as the node list keeps it.
    std::string nodePassword;
    // More of the agent's environment (say LOG_LEVEL), set before startStorageAgent.
    test::MirrowdProcess::Env agentEnv;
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
