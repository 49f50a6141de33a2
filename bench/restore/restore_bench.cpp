// The local restore: the engine benchmark's image (64 KiB blocks, 40% random, 30% zero, 30%
// text) in a local-directory repository (format-3 object store, LZ4, AES-256-GCM), restored by
// LocalRestoreJob onto a loop device over a file on the same disk, read through the Storage
// service of `mirrowd --storage` on loopback, which serves the repository as its node; MiB/s of
// image size, the final flush included. Beside it, in the same run: restic restoring the same
// bytes onto that file system, and dd writing them raw onto the same loop device, once every byte
// and once skipping the zero blocks (conv=sparse onto a fresh device) as the job does.
// Needs root (loop devices); ZORV_BENCH_RESTORE_MIB sets the image size (default 4096),
// ZORV_BENCH_RESTORE_STREAMS the job's read streams per image, ZORV_BENCH_RESTORE_DIR the folder
// the scratch goes under, and ZORV_BENCH_RESTORE_PEERS which peers run beside (all, the
// default; dd; none), for back-to-back runs of two builds without restic's backup between.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "backend/mirrowdprocess.h"
#include "common/diskimage.h"
#include "common/programrun.h"
#include "common/restorerun.h"
#include "os/command.h"
#include "os/heap.h"
#include "provider/restore/localrestorejob.h"
#include "provider/storage/nodelist.h"
#include "results.h"
#include "service/superstandin.h"
#include "storagenode.grpc.pb.h"
#include "vfs/local.h"

namespace fs = std::filesystem;
using namespace zorv::bench::disk;
using zorv::bench::dropCaches;
using zorv::bench::envInteger;
using zorv::bench::NoListing;
using zorv::bench::runProgram;
using zorv::bench::timed;

namespace {

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string const kPassword = "restore bench";

// The repository as a backup leaves it, written by the engine straight into the directory the
// agent's node will serve.
UUID writeRepository(fs::path const& dir, UUID const& node, Content const& content, std::int64_t size,
                     UUID const& image) {
    namespace cipher = zorv::proto::storageencryption;
    fs::create_directories(dir);
    zorv::storage::Backend backend([] { return 64; }, vfs::local::filesystem(), dir, "");
    zorv::encryption::AtRestCredentials credentials;
    credentials.password = zorv::secure_string(kPassword.begin(), kPassword.end());
    must(backend.provision(node, credentials, cipher::AES_256_GCM_V1, zorv::storage::Presets::Cloud), "provision");
    must(backend.setCompression(zorv::proto::storageencoding::COMPRESS_LZ4), "compression");
    writeImage(backend, content, BaseSeed, wholeImage(size), imageMessage(image, size));
    return recoveryPoint(backend, image);
}

// The agent's node list naming the repository, its password protected as the agent keeps it
// (under the key of the agent's mutable root, which this process shares for the purpose).
void writeNodeList(fs::path const& agentRoot, fs::path const& repository, UUID const& node) {
    namespace sn = zorv::proto::storagenode;
    ::setenv("__ZORV_MUTABLE_ROOT", agentRoot.c_str(), 1);
    sn::NodeList list;
    auto* entry = list.add_nodes();
    *entry->mutable_id() = node;
    entry->set_name("bench");
    entry->set_target(repository.string());
    entry->mutable_local_directory();
    entry->set_compression(zorv::proto::storageencoding::COMPRESS_LZ4);
    auto* encryption = entry->mutable_encryption();
    encryption->set_cipher_suite(zorv::proto::storageencryption::AES_256_GCM_V1);
    encryption->set_is_encrypted(true);
    std::string password = kPassword;
    zorv::storage::localObfuscate(password);
    encryption->mutable_creds()->mutable_symmetric()->set_password(password);
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(list, &json).ok())
        throw std::runtime_error("cannot write the node list");
    fs::create_directories(agentRoot / "backend");
    std::ofstream(agentRoot / "backend" / "nodes.json") << json;
}

// Waits until the agent's node has opened the repository.
void waitForNode(zorv::test::MirrowdProcess& agent, int port) {
    namespace sn = zorv::proto::storagenode;
    if (!agent.waitForLog("Agent serving gRPC insecurely", std::chrono::seconds(60)))
        throw std::runtime_error("mirrowd did not start:\n" + agent.log());
    auto nodes = sn::StorageNode::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    for (int i = 0; i < 3000; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        sn::ListResponse listed;
        if (nodes->List(&context, sn::ListRequest(), &listed).ok() && listed.nodes_size() == 1) {
            auto state = listed.nodes(0).state();
            if (state == sn::Node::PROVISIONED) return;
            if (state == sn::Node::ERRORED || state == sn::Node::AWAITING_USER_ACTION)
                throw std::runtime_error("the agent's node did not open the repository: " +
                                         listed.nodes(0).error().DebugString());
        }
        if (agent.exited()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the agent's node was not provisioned:\n" + agent.log());
}

} // namespace

int main() {
    // The job shares the heaps as it does inside mirrowd: its peak is the agent's.
    zorv::heap::limitArenas();
    if (::geteuid() != 0) {
        std::printf("restore bench skipped: needs root for loop devices\n");
        return 0;
    }
    std::int64_t const size = envInteger("ZORV_BENCH_RESTORE_MIB", 4096) * MiB;
    char const* scratch = std::getenv("ZORV_BENCH_RESTORE_DIR");
    char const* peersSetting = std::getenv("ZORV_BENCH_RESTORE_PEERS");
    std::string const peers = peersSetting && *peersSetting ? peersSetting : "all";
    if (peers != "all" && peers != "dd" && peers != "none") {
        std::fprintf(stderr, "ZORV_BENCH_RESTORE_PEERS is all, dd or none, not %s\n", peers.c_str());
        return 2;
    }
    fs::path const root = fs::path(scratch && *scratch ? scratch : PROGRAM_DIR) /
                          ("restore-" + zorv::to_string(UUID::random()));
    fs::create_directories(root);
    std::string loop;
    int rc = 0;
    try {
        Content const content;
        UUID const node = UUID::random();
        UUID const image = UUID::random();
        UUID const point = writeRepository(root / "repository", node, content, size, image);
        { std::ofstream(root / "disk.img"); }
        fs::resize_file(root / "disk.img", static_cast<std::uintmax_t>(size));
        loop = runProgram({"/usr/sbin/losetup", "-f", "--show", root.string() + "/disk.img"}, "losetup");
        while (!loop.empty() && loop.back() == '\n') loop.pop_back();

        // The real agent serves the repository as its local-directory node, insecurely on a
        // free loopback port.
        writeNodeList(root / "agent", root / "repository", node);
        zorv::test::SuperStandin super(root / "super");
        int const port = zorv::test::freePort();
        auto agent = std::make_unique<zorv::test::MirrowdProcess>(
            root, std::vector<std::string>{"--storage"},
            zorv::test::MirrowdProcess::Env{
                {"__ZORV_MUTABLE_ROOT", (root / "agent").string()},
                {"__ZORV_SUPER_SOCKET", (root / "super" / "super.sock").string()},
                {"__ZORV_NATIVE_PORT", std::to_string(port)},
                {"SERVICE_NODE_ID", zorv::to_string(UUID::random())},
                {"QYRE_AGENT_LOG_STDERR", "1"},
                {"GRPC_SECURE_CHANNELS", "false"},
                {"DIRECTOR_ADDRESS", ""},
                {"REAL_IP_ECHO_URL", ""},
            });
        waitForNode(*agent, port);

        zorv::proto::restore::StartRequest request;
        *request.mutable_recovery_point_id() = point;
        *request.mutable_storage_node()->mutable_node_id() = node;
        request.mutable_storage_node()->mutable_server()->set_address("127.0.0.1:" + std::to_string(port));
        request.mutable_storage_node()->mutable_server()->set_insecure(true);
        (*request.mutable_local()->mutable_disks())[zorv::to_string(image)] = loop;

        NoListing noListing;
        if (auto streams = envInteger("ZORV_BENCH_RESTORE_STREAMS", 0); streams > 0)
            zorv::LocalRestoreJob::readStreams() = static_cast<int>(streams);
        dropCaches();
        PeakMemory peak;
        // What the process held before the job began (the repository's writing above, the
        // libraries), to read the peak against.
        std::printf("restore: resident before the job %.1f MiB\n", double(statusKiB("VmRSS")) / 1024);
        auto job = std::make_shared<zorv::LocalRestoreJob>(request, zorv::proto::job::UpdateConfig());
        std::string const loadBefore = loadAverage();
        // When the copy phase has seen every byte written: the rest of the job's time is the
        // device's flush and what follows it.
        std::atomic<bool> ended{false};
        std::atomic<double> copied{0};
        auto const began = Clock::now();
        std::thread watch([&] {
            while (!ended) {
                auto const message = job->toMessage();
                if (message.restore().phases_size() > 0) {
                    auto const& copy = message.restore().phases(0).copy();
                    if (copy.total_bytes() > 0 && copy.bytes_processed() >= copy.total_bytes()) {
                        copied = seconds(Clock::now() - began);
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        double const restoreSeconds = timed([&] { job->executeInCurrentThread(); });
        ended = true;
        watch.join();
        double const peakMiB = peak.stop();
        std::printf("restore: local restore %.2f s (copy %.2f s, then %.2f s), %.1f MiB/s, peak %.1f MiB, load %s -> %s\n",
                    restoreSeconds, copied.load(), restoreSeconds - copied.load(),
                    double(size) / double(MiB) / restoreSeconds, peakMiB, loadBefore.c_str(), loadAverage().c_str());
        if (job->state() != zorv::Job::SUCCEEDED) {
            auto diagnostics = job->diagnosticsCopy();
            throw std::runtime_error("restore failed: " +
                                     (diagnostics.empty() ? std::string() : diagnostics.back().DebugString()));
        }
        {
            // Every byte of the disk against the generator.
            std::ifstream disk(loop, std::ios::binary);
            std::string got(ChunkSize, '\0'), expected(ChunkSize, '\0');
            for (std::int64_t at = 0; at < size; at += ChunkSize) {
                disk.read(got.data(), ChunkSize);
                content.fill(BaseSeed, at, gsl::span<char>(expected.data(), expected.size()));
                if (!disk || got != expected)
                    throw std::runtime_error("restored disk differs at " + std::to_string(at));
            }
        }
        // The disk is what the bench has to keep the longest; the repository goes first.
        agent->signal(SIGTERM);
        if (agent->wait() != 0) throw std::runtime_error("mirrowd did not end cleanly:\n" + agent->log());
        agent.reset();
        fs::remove_all(root / "repository");
        double const mib = double(size) / double(MiB);
        using zorv::bench::Peer;
        if (peers != "none") {
            {
                std::ofstream raw(root / "image.raw", std::ios::binary);
                std::string chunk(ChunkSize, '\0');
                for (std::int64_t at = 0; at < size; at += ChunkSize) {
                    content.fill(BaseSeed, at, gsl::span<char>(chunk.data(), chunk.size()));
                    raw.write(chunk.data(), ChunkSize);
                }
            }

            dropCaches();
            std::string const ddLoad = loadAverage();
            double const ddSeconds = timed([&] {
                runProgram({"/usr/bin/dd", "if=" + (root / "image.raw").string(), "of=" + loop, "bs=1M",
                            "oflag=direct", "conv=fsync", "status=none"},
                           "dd");
            });
            std::printf("restore: dd %.2f s, %.1f MiB/s, load %s -> %s\n", ddSeconds, mib / ddSeconds,
                        ddLoad.c_str(), loadAverage().c_str());
            zorv::bench::headline("restore", "local-restore-dd", mib / restoreSeconds, "MiB/s",
                                  Peer{"dd", mib / ddSeconds,
                                       "dd bs=1M oflag=direct conv=fsync (writes every byte; ours skips zero blocks)"});

            // dd skipping the zero blocks needs a device that reads zero where it skips, as the
            // job's did: a fresh one over a fresh sparse file. Its 64 KiB blocks are the image's
            // zero blocks' size and alignment; the page cache merges them, the fsync flushes.
            runProgram({"/usr/sbin/losetup", "-d", loop}, "losetup -d");
            loop.clear();
            fs::remove(root / "disk.img");
            { std::ofstream(root / "disk.img"); }
            fs::resize_file(root / "disk.img", static_cast<std::uintmax_t>(size));
            loop = runProgram({"/usr/sbin/losetup", "-f", "--show", root.string() + "/disk.img"}, "losetup");
            while (!loop.empty() && loop.back() == '\n') loop.pop_back();
            dropCaches();
            std::string const sparseLoad = loadAverage();
            double const sparseSeconds = timed([&] {
                runProgram({"/usr/bin/dd", "if=" + (root / "image.raw").string(), "of=" + loop, "bs=64K",
                            "conv=sparse,fsync", "status=none"},
                           "dd conv=sparse");
            });
            std::printf("restore: dd conv=sparse %.2f s, %.1f MiB/s, load %s -> %s\n", sparseSeconds,
                        mib / sparseSeconds, sparseLoad.c_str(), loadAverage().c_str());
            zorv::bench::headline("restore", "local-restore-dd-sparse", mib / restoreSeconds, "MiB/s",
                                  Peer{"dd", mib / sparseSeconds, "dd bs=64K conv=sparse,fsync (both skip zero blocks)"});
        }

        runProgram({"/usr/sbin/losetup", "-d", loop}, "losetup -d");
        loop.clear();
        fs::remove(root / "disk.img");

        if (peers == "all") {
            // restic: the same file backed up, then restored onto the same file system.
            std::ofstream(root / "restic-password") << "bench-password\n";
            ::setenv("RESTIC_PASSWORD_FILE", (root / "restic-password").c_str(), 1);
            ::setenv("RESTIC_CACHE_DIR", (root / "restic-cache").c_str(), 1);
            auto const repo = (root / "restic").string();
            runProgram({"/usr/bin/restic", "-q", "-r", repo, "init"}, "restic init");
            runProgram({"/usr/bin/restic", "-q", "-r", repo, "backup", (root / "image.raw").string()}, "restic backup");
            fs::remove(root / "image.raw");
            dropCaches();
            std::string const resticLoad = loadAverage();
            double const resticSeconds = timed([&] {
                runProgram({"/usr/bin/restic", "-q", "-r", repo, "restore", "latest", "--target",
                            (root / "restic-out").string()},
                           "restic restore");
                ::sync();
            });
            std::printf("restore: restic %.2f s, %.1f MiB/s, load %s -> %s\n", resticSeconds, mib / resticSeconds,
                        resticLoad.c_str(), loadAverage().c_str());
            zorv::bench::headline("restore", "local-restore", mib / restoreSeconds, "MiB/s",
                                  Peer{"restic", mib / resticSeconds,
                                       "restic restore --target, sync (writes every byte; ours skips zero blocks)"});
        } else {
            zorv::bench::record("restore", "local-restore", mib / restoreSeconds, "MiB/s");
        }
        zorv::bench::record("restore", "peak-rss-mib", peakMiB, "MiB", Peer{"goal", 256});
    } catch (std::exception const& e) {
        std::fprintf(stderr, "restore bench failed: %s\n", e.what());
        rc = 1;
    }
    if (!loop.empty()) (void)zorv::runCommand(std::string("/usr/sbin/losetup"), "-d", loop);
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
