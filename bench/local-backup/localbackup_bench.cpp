// The local backup end to end: a GPT loop disk on the driver stand-in's xfs, one partition over
// it filled with the engine benchmark's image (64 KiB blocks, 40% random, 30% zero, 30% text),
// backed up through a running mirrowd (storage, local backup and restore services; a
// local-directory node under the scratch folder) and restored by it onto a second loop device.
// Beside it in the same run, restic backs the same device up from standard input (encrypted,
// compression auto) and restores it with `restic dump` onto the second device, writing every
// byte, and again with `restic dump` into `dd conv=sparse`, which skips the zero blocks as the
// agent's restore does (onto the device zeroed before). Then 5% of the
// blocks, at random, are rewritten and both back up again. The page cache is dropped before
// each timed step; restores are timed with their flush. Every restore is compared with the
// source disk, the incremental point's too (untimed). Should the agent's Restore service fail,
// the failure is printed, the "restore" row is left out, and the same restore job run in this
// process against the agent's Storage service gives "restore-in-process" instead.
//
// Needs root (loop devices, xfs, drop_caches). ZORV_BENCH_LOCALBACKUP_GIB sets the disk size
// (default 4, fractions allowed); the scratch folder under build/bench takes about four times
// that and is removed on every way out, with the loop devices, mounts and processes.
// ZORV_BENCH_LOCALBACKUP_HOST=vm (a name of this machine other than localhost) has the agent
// write over the block stream, as to another agent's node. ZORV_BENCH_LOCALBACKUP_ONLY=backup
// stops after the full backups of both (and fio's read): for pairs of builds and profiles.
// ZORV_BENCH_LOCALBACKUP_DIR puts the scratch folder elsewhere (a tmpfs, say, to take the
// disk out of the figures). ZORV_BENCH_LOCALBACKUP_MIRROWD runs another build's agent program
// (a saved copy of the base, say) under the same bench, for back-to-back pairs. The jobs are
// given the node as the director gives the agent its own (the agent's id in the server's TLS
// name), so they reach it over the agent's in-process channel;
// ZORV_BENCH_LOCALBACKUP_CHANNEL=network leaves the id out, and they go over loopback TCP.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend/mirrowdprocess.h"
#include "backup.grpc.pb.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "client/storage/storagecombo.h"
#include "common/agentjobs.h"
#include "common/diskimage.h"
#include "common/diskchange.h"
#include "common/fio.h"
#include "common/outsideprogram.h"
#include "common/restorerun.h"
#include "os/command.h"
#include "provider/restore/localrestorejob.h"
#include "provider/localbackup/zorvvsmfixture.h"
#include "restore.grpc.pb.h"
#include "results.h"
#include "service/superstandin.h"
#include "storagenode.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zorv::bench::disk;
using zorv::bench::dropCaches;
using zorv::bench::NoListing;
using zorv::bench::timed;

using zorv::bench::checkInterrupted;
using zorv::bench::envNumber;
using zorv::bench::g_child;
using zorv::bench::g_interrupted;
using zorv::bench::runRedirected;
using zorv::bench::statusKiB;

namespace {

std::string tail(fs::path const& file, std::size_t bytes = 2000) { return zorv::bench::fileTail(file, bytes); }

// The user and system CPU seconds a process has used so far (0 when it cannot be read).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command's name, which may hold spaces, in its parentheses.
    auto const close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14) utime = std::stoull(field);
        if (k == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void run(std::vector<std::string> const& args) { zorv::test::zorvvsm_detail::run(args); }

void zeroDevice(std::string const& device, std::int64_t size) {
    int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    std::uint64_t range[2] = {0, static_cast<std::uint64_t>(size)};
    bool const ok = fd >= 0 && ::ioctl(fd, BLKZEROOUT, range) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("zeroing " + device + " failed");
}

void flushDevice(std::string const& device) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + device);
    int const rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("fsync of " + device + " failed");
}

// The partition's data: chunks of the generator's blocks, numbered from the partition's start.
std::vector<Range> chunks(std::int64_t size) {
    std::vector<Range> ranges;
    for (std::int64_t offset = 0; offset < size; offset += ChunkSize)
        ranges.push_back({offset, std::min(ChunkSize, size - offset)});
    return ranges;
}

void fillPartition(std::string const& node, Content const& content, std::int64_t size) {
    int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + node);
    Feeder feeder(content, BaseSeed, chunks(size));
    bool ok = true;
    while (auto chunk = feeder.next()) {
        if (g_interrupted) break;
        auto const n = static_cast<ssize_t>(chunk->data.size());
        ok = ok && ::pwrite(fd, chunk->data.data(), chunk->data.size(), chunk->offset) == n;
        feeder.done(std::move(chunk));
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    checkInterrupted();
    if (!ok) throw std::runtime_error("writing the image onto " + node + " failed");
}

// The snapshot devices' read counts the stand-in has written so far, one per release.
struct SnapshotRead {
    std::string name;
    std::uint64_t bytes;
};
std::vector<SnapshotRead> snapshotReads(fs::path const& standinDir) {
    std::vector<SnapshotRead> out;
    std::ifstream in(standinDir / "state/reads");
    std::string dev, name;
    std::uint64_t bytes = 0;
    while (in >> dev >> name >> bytes) out.push_back({name, bytes});
    return out;
}

// Bytes read so far from every loop device. The kernel keeps a device's counters across detach
// and attach, so the stand-in's count at release includes what earlier users of the same number
// read: this is the base to take off.
std::map<std::string, std::uint64_t> loopReadCounters() {
    std::map<std::string, std::uint64_t> out;
    for (auto const& entry : fs::directory_iterator("/sys/block")) {
        auto const name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::uint64_t ios = 0, merges = 0, sectors = 0;
        if (stat >> ios >> merges >> sectors) out[name] = sectors * 512;
    }
    return out;
}

// A running mirrowd with storage, local backup and restore over a local-directory node.
class Agent {
public:
    // The node is encrypted with `password`, handed over the StorageNode service so that the
    // agent keeps it protected as it keeps any user's.
    Agent(fs::path const& root, zorv::test::ZorvvsmStandIn const& standin, std::string const& password)
        : m_root(root), m_serviceNode(UUID::random()) {
        fs::create_directories(root / "storage");
        for (char const* identity : {"backend", "backup"}) fs::create_directories(root / "root" / identity);
        m_super = std::make_unique<zorv::test::SuperStandin>(root / "super");
        m_notify = std::make_unique<zorv::test::NotifySocket>(root / "notify.sock");
        m_port = zorv::test::freePort();
        char const* program = std::getenv("ZORV_BENCH_LOCALBACKUP_MIRROWD");
        m_process = std::make_unique<zorv::test::MirrowdProcess>(
            program && *program ? std::string(program) : std::string(ZORV_MIRROWD), root,
            std::vector<std::string>{"--storage", "-g", "-l"},
            zorv::test::MirrowdProcess::Env{
                {"__ZORV_VSNAP_STANDIN_DIR", standin.directory().string()},
                {"BLKID_FILE", (root / "agent-blkid.tab").string()},
                // These machines have no DMI product id to derive one from.
                {"SERVICE_NODE_ID", zorv::to_string(m_serviceNode)},
                {"__ZORV_MUTABLE_ROOT", (root / "root").string()},
                {"__ZORV_SUPER_SOCKET", (root / "super" / "super.sock").string()},
                {"__ZORV_NATIVE_PORT", std::to_string(m_port)},
                {"QYRE_AGENT_LOG_STDERR", "1"},
                {"GRPC_SECURE_CHANNELS", "false"},
                {"DIRECTOR_ADDRESS", ""},
                {"REAL_IP_ECHO_URL", ""},
                {"NOTIFY_SOCKET", m_notify->path().string()},
            });
        m_channel = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
        m_node = zorv::bench::startLocalNode(*m_process, m_channel, root / "storage", password,
                                             [&] { return tail(root / "mirrowd.err"); });
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The address jobs reach the node at. ZORV_BENCH_LOCALBACKUP_HOST names another host of
    // this machine (its own name, say): the agent then takes the node for another agent's and
    // writes to it over the block stream, as to a node elsewhere.
    std::string nodeAddress() const {
        char const* host = std::getenv("ZORV_BENCH_LOCALBACKUP_HOST");
        return (host && *host ? std::string(host) : std::string("127.0.0.1")) + ":" + std::to_string(m_port);
    }
    std::shared_ptr<grpc::Channel> channel() const { return m_channel; }
    pid_t pid() const { return m_process->pid(); }
    std::string logTail() const { return tail(m_root / "mirrowd.err", 4000); }
    // As the director names a node: its server's TLS name carries the serving agent's id after
    // "@", which is how the agent knows its own node and takes its in-process channel to it.
    // ZORV_BENCH_LOCALBACKUP_CHANNEL=network leaves the id out: the jobs then reach the node
    // over loopback TCP, as an agent does a node that it cannot tell for its own.
    zorv::proto::storage::StorageNode node() const {
        auto node = zorv::bench::nodeAt(m_node, nodeAddress());
        char const* channel = std::getenv("ZORV_BENCH_LOCALBACKUP_CHANNEL");
        bool const network = channel && std::string_view(channel) == "network";
        char const* host = std::getenv("ZORV_BENCH_LOCALBACKUP_HOST");
        if (!network && !(host && *host))
            node.mutable_server()->set_target_name_override("localhost@" + zorv::to_string(m_serviceNode));
        return node;
    }
    void checkAlive() {
        if (m_process->exited()) throw std::runtime_error("mirrowd ended: " + logTail());
    }

private:
    fs::path m_root;
    // The agent's own service-node id.
    UUID m_serviceNode;
    UUID m_node;
    std::unique_ptr<zorv::test::SuperStandin> m_super;
    std::unique_ptr<zorv::test::NotifySocket> m_notify;
    int m_port = 0;
    std::unique_ptr<zorv::test::MirrowdProcess> m_process;
    std::shared_ptr<grpc::Channel> m_channel;
};

struct BackupRun {
    double seconds = 0;
    // The scan phase as seen by polling: from the first answer in it (or the last before it)
    // to the first answer past it.
    double scanSeconds = 0;
    // What the scan found to send (the copy phase's total).
    std::int64_t copyBytes = 0;
    // Each phase by name with the seconds from Start to the first answer that showed it, in
    // the order seen; a phase shorter than one poll may not be seen at all.
    std::vector<std::pair<std::string, double>> phaseSeen;
    zorv::proto::job::Job last;
};

// Starts a backup of the disk's partition and waits for the job to leave the provider (a
// finished job does); timed from Start to that moment.
BackupRun backup(Agent& agent, UUID const& machine, std::string const& partition) {
    auto stub = zorv::proto::backup::Backup::NewStub(agent.channel());
    zorv::proto::backup::StartRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    request.mutable_local();  // what routes a request to the local backup
#pragma GCC diagnostic pop
    *request.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
    *request.mutable_destination() = agent.node();
    request.add_volume_device_names_to_include(partition);
    BackupRun result;
    auto const start = Clock::now();
    auto const started = zorv::bench::startJob(*stub, request, "backup");
    result.last = started;
    std::optional<Clock::time_point> beforeScan, scanSeen, afterScan;
    auto phaseOf = [](zorv::proto::job::Job const& job) -> int {
        auto const& phases = job.backup().phases();
        if (phases.empty()) return 0;
        auto const& last = phases.Get(phases.size() - 1);
        if (last.has_scan_extents()) return 2;
        if (last.has_copy() || last.has_create_recovery_point() || last.has_cleanup()) return 3;
        return 1;
    };
    zorv::bench::pollJob(
        *stub, started, "backup", [&] { agent.checkAlive(); },
        [&](zorv::proto::job::Job const& job, Clock::time_point now) {
            result.last = job;
            if (auto const& phases = job.backup().phases(); !phases.empty()) {
                auto const& phase = phases.Get(phases.size() - 1);
                auto const* field = phase.GetDescriptor()->FindFieldByNumber(static_cast<int>(phase.phase_case()));
                std::string const name = field ? field->name() : "unknown";
                if (result.phaseSeen.empty() || result.phaseSeen.back().first != name)
                    result.phaseSeen.emplace_back(name, seconds(now - start));
            }
            switch (phaseOf(job)) {
            case 0:
            case 1: beforeScan = now; break;
            case 2: if (!scanSeen) scanSeen = now; break;
            case 3: if (!afterScan) afterScan = now; break;
            }
        });
    result.seconds = seconds(Clock::now() - start);
    result.phaseSeen.emplace_back("end", result.seconds);
    for (auto const& phase : result.last.backup().phases())
        if (phase.has_copy()) result.copyBytes = phase.copy().total_bytes();
    auto const scanStart = scanSeen ? *scanSeen : beforeScan.value_or(start);
    auto const scanEnd = afterScan.value_or(Clock::now());
    result.scanSeconds = seconds(scanEnd - scanStart);
    return result;
}

// The newest point's images after a backup that should have made the `expected`th point.
std::vector<zorv::proto::storage::Image> newestImages(Agent& agent, StorageCombo& combo, UUID const& machine,
                                                      std::size_t expected, BackupRun const& run) {
    auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
    if (!points) throw std::runtime_error(std::string("listing recovery points failed: ") + points.error().what());
    if (points->size() != expected)
        throw std::runtime_error("the backup made no recovery point; its last state:\n" + run.last.DebugString() +
                                 "\n" + agent.logTail());
    auto queried = combo.QueryRecoveryPoint(UUID(points->front().id()));
    if (!queried) throw std::runtime_error(std::string("querying the recovery point failed: ") + queried.error().what());
    std::vector<zorv::proto::storage::Image> images(queried->point().images().begin(), queried->point().images().end());
    if (images.size() != 1) throw std::runtime_error("the recovery point has " + std::to_string(images.size()) + " images, not 1");
    std::printf("local-backup: point %s, image %s (%s)\n", zorv::to_string(UUID(points->front().id())).c_str(),
                zorv::to_string(UUID(images[0].id())).c_str(),
                images[0].attributes().attributes().count("part1.backup_type")
                    ? images[0].attributes().attributes().at("part1.backup_type").c_str()
                    : "no backup type");
    return images;
}

std::string backupType(zorv::proto::storage::Image const& image) {
    auto const& attributes = image.attributes().attributes();
    auto found = attributes.find("part1.backup_type");
    return found == attributes.end() ? std::string("(none)") : found->second;
}

// Restores the point's image onto the device through the Restore service; timed from Start
// to the job's end and the device's flush.
double restore(Agent& agent, UUID const& point, UUID const& image, std::string const& device, UUID& jobId) {
    auto stub = zorv::proto::restore::Restore::NewStub(agent.channel());
    zorv::proto::restore::StartRequest request;
    *request.mutable_recovery_point_id() = point;
    *request.mutable_storage_node() = agent.node();
    (*request.mutable_local()->mutable_disks())[zorv::to_string(image)] = device;
    auto const start = Clock::now();
    auto const started = zorv::bench::startJob(*stub, request, "restore");
    jobId = UUID(started.id());
    zorv::bench::pollJob(
        *stub, started, "restore", [&] { agent.checkAlive(); }, [](zorv::proto::job::Job const&, Clock::time_point) {});
    flushDevice(device);
    return seconds(Clock::now() - start);
}

// The agent's "Job failed" line of a job, if it logged one.
std::string jobFailure(Agent const& agent, fs::path const& log, UUID const& job) {
    std::istringstream lines(zorv::test::readFile(log));
    std::string const id = zorv::to_string(job);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Job failed") != std::string::npos && line.find(id) != std::string::npos) return line;
    return "no \"Job failed\" line; the log ends:\n" + agent.logTail();
}

// The same restore job in this process, reading from the running agent's Storage service:
// the figure to set beside restic's when the agent's own Restore service refuses the run.
double restoreInProcess(Agent& agent, UUID const& point, UUID const& image, std::string const& device) {
    zorv::proto::restore::StartRequest request;
    *request.mutable_recovery_point_id() = point;
    *request.mutable_storage_node() = agent.node();
    (*request.mutable_local()->mutable_disks())[zorv::to_string(image)] = device;
    NoListing noListing;
    auto const start = Clock::now();
    auto job = std::make_shared<zorv::LocalRestoreJob>(request, zorv::proto::job::UpdateConfig());
    job->executeInCurrentThread();
    if (job->state() != zorv::Job::SUCCEEDED) {
        auto diagnostics = job->diagnosticsCopy();
        throw std::runtime_error("the in-process restore failed: " +
                                 (diagnostics.empty() ? std::string() : diagnostics.back().ShortDebugString()));
    }
    flushDevice(device);
    return seconds(Clock::now() - start);
}

char const* verdict(bool met) { return met ? "met" : "missed"; }

// Ends a run that was asked for the full backups only.
struct BackupOnlyDone {};

// fio's buffered sequential read of the source from a cold page cache, in the unit the backup
// reads in: what the disk allows a backup of it at most. Empty when fio is missing or fails.
std::optional<double> fioSequentialRead(std::string const& device, std::int64_t size) {
    if (!zorv::bench::fioInstalled()) return std::nullopt;
    dropCaches();
    return zorv::bench::runFio(zorv::bench::FioJob("source", "read", "1M", size).onFile(device).with("--readonly"));
}

}  // namespace

int main() {
    // Progress lines show up in a log as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::printf("local-backup bench skipped: needs root for loop devices, xfs and drop_caches\n");
        return 0;
    }
    if (auto why = zorv::test::ZorvvsmStandIn::unavailable(); !why.empty()) {
        std::printf("local-backup bench skipped: %s\n", why.c_str());
        return 0;
    }
    for (char const* tool : {"/usr/bin/restic", "/usr/sbin/sgdisk", "/usr/bin/partx"})
        if (!fs::exists(tool)) {
            std::printf("local-backup bench skipped: %s missing\n", tool);
            return 0;
        }
    struct sigaction action {};
    action.sa_handler = zorv::bench::onStopSignal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

    int rc = 0;
    static char const* const keptLogs[] = {"local-backup-mirrowd.log", "local-backup-standin.log", "local-backup-restic.log"};
    for (char const* log : keptLogs) {
        std::error_code ignored;
        fs::remove(fs::path(PROGRAM_DIR) / log, ignored);
    }
    // A short name: the stand-in's and the super service's unix sockets live below it.
    char const* scratch = std::getenv("ZORV_BENCH_LOCALBACKUP_DIR");
    fs::path const root = fs::path(scratch && *scratch ? scratch : PROGRAM_DIR) /
                          ("lb-" + zorv::to_string(UUID::random()).substr(0, 8));
    try {
        double const gib = envNumber("ZORV_BENCH_LOCALBACKUP_GIB", 4);
        // Whole 4 MiB chunks; the partition leaves 1 MiB at each end for the GPT.
        std::int64_t const size = std::max<std::int64_t>(16 * MiB, std::llround(gib * double(GiB)) / ChunkSize * ChunkSize);
        std::int64_t const partitionOffset = MiB;
        std::int64_t const partitionSize = size - 2 * MiB;
        double const mib = double(size) / double(MiB);
        fs::create_directories(root);
        ::setenv("BLKID_FILE", (root / "blkid.tab").c_str(), 1);
        std::printf("local-backup: %.0f MiB disk, scratch %s\n", mib, root.c_str());

        zorv::test::ZorvvsmStandIn::Options options;
        // The disk, what the snapshots keep of its old blocks, and room for xfs itself.
        options.xfsSize = size + size / 2 + GiB;
        zorv::test::ZorvvsmStandIn standin(root, options);
        auto& disk = standin.makeLoopDisk("source", size);
        run({"/usr/sbin/sgdisk", "-o", "-n1:" + std::to_string(partitionOffset / 512) + ":" +
                                           std::to_string((partitionOffset + partitionSize) / 512 - 1),
             "-t1:8300", disk.device()});
        std::string const partition = disk.partition(1);
        Content const content;
        fillPartition(partition, content, partitionSize);

        zorv::StartupConfig::instance()->serviceNodeId = UUID::random();
        zorv::StartupConfig::instance()->grpcSecureChannels = false;
        zorv::proto::detail::setChannelReadyWait(10s);
        // One secret for both repositories, in a file only root reads (restic takes it from there).
        std::string const password = (root / "password").string();
        std::string secret = "local-backup-bench-" + zorv::to_string(UUID::random());
        {
            int fd = ::open(password.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            std::string const line = secret + "\n";
            bool const ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            if (fd >= 0) ::close(fd);
            if (!ok) throw std::runtime_error("cannot write the password file " + password);
        }
        Agent agent(root, standin, secret);
        StorageCombo combo(agent.node());
        UUID const machine = UUID::random();

        char const* only = std::getenv("ZORV_BENCH_LOCALBACKUP_ONLY");
        bool const backupOnly = only && std::string_view(only) == "backup";
        // mirrowd: the full backup.
        dropCaches();
        std::printf("local-backup: mirrowd pid %d, full backup starts at %.3f s (monotonic)\n", static_cast<int>(agent.pid()),
                    seconds(Clock::now().time_since_epoch()));
        double const cpuBefore = cpuSeconds(agent.pid());
        auto const full = backup(agent, machine, partition);
        // What the backup cost mirrowd, whatever else the machine runs meanwhile.
        double const fullCpu = cpuSeconds(agent.pid()) - cpuBefore;
        std::printf("local-backup: full backup phases (seconds from Start, first seen):");
        for (auto const& [name, at] : full.phaseSeen) std::printf(" %s %.3f", name.c_str(), at);
        std::printf("\n");
        auto const fullImages = newestImages(agent, combo, machine, 1, full);
        if (backupType(fullImages[0]) != "full") throw std::runtime_error("the first backup is " + backupType(fullImages[0]));
        auto points = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
        UUID const fullPoint(points.value().front().id());
        // The disk's own pace, beside the backup's (compression and AES-256-GCM on).
        auto const fioRead = fioSequentialRead(partition, partitionSize);

        ::setenv("RESTIC_PASSWORD_FILE", password.c_str(), 1);
        ::setenv("RESTIC_CACHE_DIR", (root / "restic-cache").c_str(), 1);
        std::string const repo = (root / "restic").string();
        fs::path const resticLog = root / "restic.log";
        auto resticInit = [&] {
            runRedirected({"/usr/bin/restic", "-q", "-r", repo, "init", "--repository-version", "2"}, "/dev/null",
                          "/dev/null", resticLog);
        };
        // restic backs the same device up from standard input, from a cold page cache; seconds.
        auto resticBackup = [&] {
            dropCaches();
            return timed([&] {
                runRedirected({"/usr/bin/restic", "-q", "-r", repo, "backup", "--compression", "auto", "--stdin",
                               "--stdin-filename", "disk.img"},
                              disk.device(), "/dev/null", resticLog);
            });
        };
        if (backupOnly) {
            resticInit();
            double const resticSeconds = resticBackup();
            double const rate = mib / full.seconds;
            zorv::bench::headline("local-backup", "backup", rate, "MiB/s",
                                  zorv::bench::Peer{"restic", mib / resticSeconds, "restic backup --stdin < device"});
            std::printf("local-backup: full %.2f s (restic %.2f s): %.1f MiB/s beside %.1f (%.2fx); fio's read %.1f; "
                        "mirrowd peak %.1f MiB, %.2f CPU-s\n",
                        full.seconds, resticSeconds, rate, mib / resticSeconds, rate * resticSeconds / mib,
                        fioRead.value_or(0), double(statusKiB(agent.pid(), "VmHWM")) / 1024, fullCpu);
            throw BackupOnlyDone{};
        }

        // mirrowd: the restore onto a second disk beside the scratch folder's files.
        double restoreSeconds = 0, inProcessSeconds = 0, resticBackupSeconds = 0, resticRestoreSeconds = 0;
        double resticSparseSeconds = 0;
        std::string restoreFailure;
        zorv::test::ZorvvsmLoopDisk target(root / "target.img", size);
        {
            dropCaches();
            UUID restoreJob;
            restoreSeconds = restore(agent, fullPoint, UUID(fullImages[0].id()), target.device(), restoreJob);
            try {
                compareContents(disk.device(), target.device(), size, "mirrowd's restore");
            } catch (std::runtime_error const& e) {
                if (g_interrupted) throw;
                restoreFailure = std::string(e.what()) + "\n" + jobFailure(agent, root / "mirrowd.err", restoreJob);
                std::printf("local-backup: the Restore service of mirrowd failed: %s\n", restoreFailure.c_str());
                zeroDevice(target.device(), size);
                dropCaches();
                inProcessSeconds = restoreInProcess(agent, fullPoint, UUID(fullImages[0].id()), target.device());
                compareContents(disk.device(), target.device(), size, "the in-process restore");
            }

            // restic: the same device from standard input, then dumped onto the second disk.
            resticInit();
            resticBackupSeconds = resticBackup();
            // Nothing of mirrowd's restore may be left for restic's to pass off as its own.
            zeroDevice(target.device(), size);
            dropCaches();
            resticRestoreSeconds = timed([&] {
                runRedirected({"/usr/bin/restic", "-q", "-r", repo, "dump", "latest", "disk.img"}, "/dev/null",
                              target.device(), resticLog);
                flushDevice(target.device());
            });
            compareContents(disk.device(), target.device(), size, "restic's restore");
            // Skipping the zero blocks leaves the zeros the device was given before the clock.
            // 64 KiB blocks: the image's zero blocks' own size and alignment.
            zeroDevice(target.device(), size);
            dropCaches();
            resticSparseSeconds = timed([&] {
                zorv::bench::runPiped({"/usr/bin/restic", "-q", "-r", repo, "dump", "latest", "disk.img"},
                                      {"/usr/bin/dd", "of=" + target.device(), "bs=64K", "iflag=fullblock",
                                       "conv=sparse,notrunc", "status=none"},
                                      "/dev/null", resticLog);
                flushDevice(target.device());
            });
            compareContents(disk.device(), target.device(), size, "restic's restore through sparse dd");
            // No second disk with the source's partition table while the source is backed up.
            zeroDevice(target.device(), size);
        }

        // 5% of the blocks change; both back up again.
        std::int64_t const changed = rewriteBlocks(partition, content, partitionSize, 0.05, 20261219);
        auto const readsBefore = snapshotReads(standin.directory()).size();
        dropCaches();
        auto const countersBefore = loopReadCounters();
        auto const incremental = backup(agent, machine, partition);
        auto const incrementalImages = newestImages(agent, combo, machine, 2, incremental);
        if (backupType(incrementalImages[0]) != "incremental")
            throw std::runtime_error("the second backup is " + backupType(incrementalImages[0]));
        auto const reads = snapshotReads(standin.directory());
        std::uint64_t read = 0;
        for (std::size_t i = readsBefore; i < reads.size(); ++i) {
            auto const base = countersBefore.find(reads[i].name);
            std::uint64_t const before = base == countersBefore.end() ? 0 : base->second;
            read += reads[i].bytes >= before ? reads[i].bytes - before : reads[i].bytes;
        }
        // Where the incremental's time goes, as the polls saw it (each figure up to one poll late).
        std::printf("local-backup: incremental phases (seconds from Start, first seen):");
        for (auto const& [name, at] : incremental.phaseSeen) std::printf(" %s %.3f", name.c_str(), at);
        std::printf("\n");
        std::printf("local-backup: the incremental found %lld bytes to send; %zu snapshot read counts, %llu bytes\n",
                    static_cast<long long>(incremental.copyBytes), reads.size() - readsBefore,
                    static_cast<unsigned long long>(read));
        if (reads.size() == readsBefore) throw std::runtime_error("the stand-in counted no snapshot reads");

        // Untimed: the incremental point restores to the disk as it is now.
        {
            auto listed = combo.ListRecoveryPoints(machine, std::nullopt, RepositoryClient::PointListSort::CreateDescending);
            UUID const point(listed.value().front().id());
            UUID const image(incrementalImages[0].id());
            UUID job;
            if (restoreFailure.empty()) {
                restore(agent, point, image, target.device(), job);
            } else {
                restoreInProcess(agent, point, image, target.device());
            }
            compareContents(disk.device(), target.device(), size, "the incremental's restore");
        }
        std::int64_t const peakKiB = statusKiB(agent.pid(), "VmHWM");

        double const resticIncrementalSeconds = resticBackup();

        using zorv::bench::Peer;
        using zorv::bench::record;
        double const backupRate = mib / full.seconds, resticBackupRate = mib / resticBackupSeconds;
        bool const restored = restoreFailure.empty();
        double const restoreRate = mib / (restored ? restoreSeconds : inProcessSeconds);
        double const resticRestoreRate = mib / resticRestoreSeconds;
        double const readRatio = double(read) / double(changed);
        double const peakMiB = double(peakKiB) / 1024;
        using zorv::bench::headline;
        headline("local-backup", "backup", backupRate, "MiB/s",
                 Peer{"restic", resticBackupRate, "restic backup --stdin < device"});
        if (fioRead)
            record("local-backup", "backup-fio", backupRate, "MiB/s",
                   Peer{"fio-read", *fioRead, "fio sequential read of the device"});
        // A restore the agent's service failed has no "restore" row; the same job run here does:
        // the job without the service is no headline.
        record("local-backup", restored ? "restore" : "restore-in-process", restoreRate, "MiB/s",
               Peer{"restic", resticRestoreRate, "restic dump > device, flush (writes every byte; ours skips zeros)"},
               restored ? zorv::bench::RowClass::headline : zorv::bench::RowClass::diagnostic);
        record("local-backup", restored ? "restore-vs-sparse" : "restore-in-process-vs-sparse", restoreRate, "MiB/s",
               Peer{"restic", mib / resticSparseSeconds, "restic dump | dd bs=64K conv=sparse, flush (both skip zeros)"},
               restored ? zorv::bench::RowClass::headline : zorv::bench::RowClass::diagnostic);
        headline("local-backup", "incremental", mib / incremental.seconds, "MiB/s",
                 Peer{"restic", mib / resticIncrementalSeconds, "restic backup --stdin < device, second time"});
        record("local-backup", "incremental-read-ratio", readRatio, "ratio");
        record("local-backup", "scan-seconds", incremental.scanSeconds, "s");
        record("local-backup", "peak-rss-mib", peakMiB, "MiB", Peer{"goal", 384});
        std::printf("local-backup: full %.2f s, restore %.2f s, incremental %.2f s (restic %.2f, %.2f, %.2f s); "
                    "incremental read %llu of %lld changed bytes\n",
                    full.seconds, restored ? restoreSeconds : inProcessSeconds, incremental.seconds, resticBackupSeconds, resticRestoreSeconds,
                    resticIncrementalSeconds, static_cast<unsigned long long>(read), static_cast<long long>(changed));
        std::printf("goal backup >= 1.5x restic: %s (%.2fx)\n", verdict(backupRate >= 1.5 * resticBackupRate),
                    backupRate / resticBackupRate);
        if (restored)
            std::printf("goal restore >= 3x restic: %s (%.2fx)\n", verdict(restoreRate >= 3 * resticRestoreRate),
                        restoreRate / resticRestoreRate);
        else
            std::printf("goal restore >= 3x restic: missed, mirrowd's Restore service failed (the same job in "
                        "this process: %.2fx)\n",
                        restoreRate / resticRestoreRate);
        std::printf("goal incremental read <= 1.1x changed bytes: %s (%.3fx)\n", verdict(readRatio <= 1.1), readRatio);
        std::printf("goal incremental time <= 1/3 of restic's: %s (%.3f of it)\n",
                    verdict(incremental.seconds * 3 <= resticIncrementalSeconds),
                    incremental.seconds / resticIncrementalSeconds);
        std::printf("goal peak RSS < 384 MiB: %s (%.1f MiB)\n", verdict(peakMiB < 384), peakMiB);
        if (fioRead)
            std::printf("moonshot backup >= 0.8x fio's sequential read of the source: %s (%.2fx of %.1f MiB/s)\n",
                        verdict(backupRate >= 0.8 * *fioRead), backupRate / *fioRead, *fioRead);

        // The node's password must never reach the agent's log or its stored configuration.
        std::vector<fs::path> files{root / "mirrowd.err", root / "mirrowd.out"};
        for (auto const& entry : fs::recursive_directory_iterator(root / "root"))
            if (entry.is_regular_file()) files.push_back(entry.path());
        for (auto const& file : files)
            if (zorv::test::readFile(file).find(secret) != std::string::npos)
                throw std::runtime_error("the node's password is in the clear in " + file.string());
    } catch (BackupOnlyDone const&) {
    } catch (std::exception const& e) {
        std::fprintf(stderr, "local-backup bench failed: %s\n", e.what());
        rc = 1;
        // The agent's and the stand-in's logs outlive the scratch folder, to see what went wrong.
        std::error_code ignored;
        for (auto const& [from, to] : {std::pair{root / "mirrowd.err", keptLogs[0]},
                                       std::pair{root / "zorvvsm" / "standin.log", keptLogs[1]},
                                       std::pair{root / "restic.log", keptLogs[2]}})
            if (fs::exists(from, ignored)) {
                fs::copy_file(from, fs::path(PROGRAM_DIR) / to, fs::copy_options::overwrite_existing, ignored);
                std::fprintf(stderr, "local-backup: kept %s/%s\n", PROGRAM_DIR, to);
            }
    }
    // Every device, mount and process above has been released by now; the files go last.
    std::error_code ec;
    fs::remove_all(root, ec);
    ::unsetenv("BLKID_FILE");
    return rc;
}
