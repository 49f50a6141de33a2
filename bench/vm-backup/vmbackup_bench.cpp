// A VMware machine backed up and restored end to end through a running mirrowd (storage, VMware
// backup and restore; an encrypted local-directory node), with the vSphere stand-in keeping the
// machine and vddkd (first on the agent's PATH) reading and writing its disk: one disk file of
// the benchmarks' disk-like image (64 KiB blocks, 40% random, 30% zero, 30% text, every block
// written). Beside it in the same run restic backs the same file up from standard input
// (encrypted, compression auto) and restores it with `restic restore --target`, as a user would,
// writing every byte; and dumps it into `dd conv=sparse`, which skips the zero blocks as the
// agent's restore does (this restic's restore has no --sparse). Then 5% of the blocks, at random, are rewritten and both back up again; the
// incremental's vddkd read count is set against the bytes that changed. The page cache is
// dropped before each timed step; restores are timed with their flush; every restore is
// compared with the disk.
//
// The datastore is an xfs (reflink) on a loop device in the scratch folder, so that the
// stand-in's snapshots and change-tracking copies are clones, as a hypervisor's snapshot costs
// next to nothing; everything else of the run lives there too. Needs root (loop device, mount,
// drop_caches). ZORV_BENCH_VMBACKUP_GIB sets the disk size (default 4, fractions allowed) and
// ZORV_BENCH_MIRROWD another agent program to run (an older build, say); the
// scratch folder under build/bench takes about three times that at its peak and is removed on
// every way out, with the mount, the loop device and the processes.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "backend/mirrowdsite.h"
#include "backup.grpc.pb.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "client/storage/storagecombo.h"
#include "common/agentjobs.h"
#include "common/diskimage.h"
#include "common/diskchange.h"
#include "common/outsideprogram.h"
#include "common/vspherestandin.h"
#include "os/command.h"
#include "restore.grpc.pb.h"
#include "results.h"
#include "storagenode.grpc.pb.h"
#include "vddk/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zorv::bench::disk;
using nlohmann::json;

using zorv::bench::checkInterrupted;
using zorv::bench::envNumber;
using zorv::bench::g_child;
using zorv::bench::g_interrupted;
using zorv::bench::runRedirected;
using zorv::bench::statusKiB;

namespace {

std::string tail(std::string const& text, std::size_t bytes = 4000) { return zorv::bench::textTail(text, bytes); }

std::string run(std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements;
    elements.push_back({args.at(0), true});
    for (std::size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
    auto result = zorv::detail::runCommand(elements);
    if (!result) throw std::runtime_error(args[0] + ": " + result.error().what());
    if (result->second != 0)
        throw std::runtime_error(args[0] + " failed (" + std::to_string(result->second) + "): " + result->first);
    return result->first;
}

void dropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Reads the whole file once, 1 MiB at a time, and throws on a short read. The kernel is told the
// reads go front to back, as the VDDK stand-in tells it of the disks it opens.
void bareRead(fs::path const& file, std::int64_t size) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(MiB);
    for (std::int64_t at = 0; at < size; at += MiB) {
        auto const want = static_cast<std::size_t>(std::min<std::int64_t>(MiB, size - at));
        if (::pread(fd, buffer.data(), want, at) != static_cast<ssize_t>(want)) {
            ::close(fd);
            throw std::runtime_error("short read of " + file.string());
        }
    }
    ::close(fd);
}

template <typename F>
double timed(F&& f) {
    auto const start = Clock::now();
    f();
    return seconds(Clock::now() - start);
}

void fsyncFile(fs::path const& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    int const rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("fsync of " + file.string() + " failed");
}

// An xfs with reflinks on a sparse image attached as a loop device, mounted; all of it undone
// at the end, the image file too.
class XfsMount {
public:
    XfsMount(fs::path const& image, fs::path const& point, std::int64_t size) : m_image(image), m_point(point) {
        { std::ofstream(m_image).flush(); }
        fs::resize_file(m_image, static_cast<std::uintmax_t>(size));
        auto device = run({"/usr/sbin/losetup", "-f", "--show", m_image.string()});
        m_device = device.substr(0, device.find('\n'));
        try {
            run({"/usr/sbin/mkfs.xfs", "-q", "-f", "-m", "reflink=1", m_device});
            fs::create_directories(m_point);
            // Discard hands what the run deletes back to the image, so it takes no more than it holds.
            if (::mount(m_device.c_str(), m_point.c_str(), "xfs", 0, "discard") != 0)
                throw std::runtime_error("mounting the xfs failed: " + std::string(std::strerror(errno)));
            m_mounted = true;
        } catch (...) {
            release();
            throw;
        }
    }
    ~XfsMount() { release(); }
    XfsMount(XfsMount const&) = delete;
    XfsMount& operator=(XfsMount const&) = delete;
    fs::path const& point() const { return m_point; }

private:
    void release() noexcept {
        if (m_mounted && ::umount2(m_point.c_str(), 0) != 0) ::umount2(m_point.c_str(), MNT_DETACH);
        m_mounted = false;
        if (!m_device.empty()) {
            std::vector<zorv::detail::CommandElement> detach{{"/usr/sbin/losetup", true}, {"-d", false},
                                                             {m_device, false}};
            (void)zorv::detail::runCommand(detach);
            m_device.clear();
        }
        std::error_code ignored;
        fs::remove(m_image, ignored);
    }

    fs::path m_image;
    fs::path m_point;
    std::string m_device;
    bool m_mounted = false;
};

void writeDisk(fs::path const& file, Content const& content, std::int64_t size) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    Feeder feeder(content, BaseSeed, wholeImage(size));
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
    if (!ok) throw std::runtime_error("writing the disk " + file.string() + " failed");
}

// Both files hold the same bytes over [0, size); the first difference is named.
void compareFiles(fs::path const& a, fs::path const& b, std::int64_t size, char const* what) {
    if (static_cast<std::int64_t>(fs::file_size(b)) < size)
        throw std::runtime_error(std::string(what) + ": the restored disk is " + std::to_string(fs::file_size(b)) + " bytes");
    compareContents(a.string(), b.string(), size, what);
}

struct JobRun {
    double seconds = 0;
    zorv::proto::job::Job last;
    std::set<int> codes;
    // The phases as polling saw them: the seconds from each one's first sighting to the next's.
    std::vector<std::pair<std::string, double>> phases;
};

std::string phaseName(google::protobuf::Message const& phase) {
    auto const* descriptor = phase.GetDescriptor();
    auto const* reflection = phase.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i)
        if (reflection->HasField(phase, descriptor->field(i))) return descriptor->field(i)->name();
    return "(none)";
}

// mirrowd with storage, VMware backup and VMware restore over one encrypted local-directory
// node, the stand-ins beside it.
class Agent : public zorv::test::MirrowdSite {
public:
    Agent(zorv::test::VSphereStandin const& vsphere, std::string const& password) : m_vsphere(vsphere) {
        for (char const* identity : {"backend", "backup"}) fs::create_directories(dir / "root" / identity);
        fs::create_directories(dir / "storage");
        // vddkd's socket is named by its pid in TMPDIR: a directory of the run's own.
        fs::create_directories(dir / "tmp");
        fs::create_directories(vsphere.dir / "vddkd");
        char const* path = std::getenv("PATH");
        // ZORV_BENCH_MIRROWD runs another build of the agent with the same bench (old beside new).
        char const* program = std::getenv("ZORV_BENCH_MIRROWD");
        m_process = std::make_unique<zorv::test::MirrowdProcess>(
            program && *program ? program : ZORV_MIRROWD, dir.path(), std::vector<std::string>{"--storage", "-b", "-t"},
            env({{"DIRECTOR_ADDRESS", ""},
                 {"SERVICE_NODE_ID", zorv::to_string(UUID::random())},
                 {"PATH", std::string(ZORV_VDDKD_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                 {"TMPDIR", (dir / "tmp").string()},
                 {"__ZORV_VSPHERE_PORT", std::to_string(vsphere.port())},
                 {"VDDKD_DATASTORE", vsphere.datastore().string()},
                 {"VDDKD_CREDENTIALS", vsphere.credentials().string()},
                 {"VDDKD_STATE", (vsphere.dir / "vddkd").string()}}));
        m_node = zorv::bench::startLocalNode(*m_process, channel(), dir / "storage", password,
                                             [&] { return tail(m_process->log()); });
    }
    ~Agent() {
        if (m_process) {
            m_process->signal(SIGTERM);
            m_process->wait(std::chrono::seconds(60));
        }
    }

    pid_t pid() const { return m_process->pid(); }
    std::string log() const { return m_process->log(); }
    zorv::proto::storage::StorageNode node() const {
        return zorv::bench::nodeAt(m_node, "127.0.0.1:" + std::to_string(port));
    }
    void checkAlive() {
        if (m_process->exited()) throw std::runtime_error("mirrowd ended: " + tail(log()));
    }

    // Polls a job until Query no longer finds it and the agent logged its end (a job Start
    // answered is not found until the agent has queued it); timed from Start. A job that
    // failed, or logged its failure, throws.
    template <typename Stub>
    JobRun await(Stub& stub, zorv::proto::job::Job const& started, Clock::time_point start, char const* what) {
        JobRun run;
        run.last = started;
        for (auto const& d : started.diagnostics()) run.codes.insert(d.code());
        std::string const id = zorv::to_string(UUID(started.id()));
        std::string current;
        Clock::time_point since = start;
        auto notePhase = [&](zorv::proto::job::Job const& job, Clock::time_point now) {
            std::string name;
            if (job.has_backup() && !job.backup().phases().empty())
                name = phaseName(job.backup().phases(job.backup().phases_size() - 1));
            else if (job.has_restore() && !job.restore().phases().empty())
                name = phaseName(job.restore().phases(job.restore().phases_size() - 1));
            if (name.empty() || name == current) return;
            if (!current.empty()) run.phases.emplace_back(current, seconds(now - since));
            current = name;
            since = now;
        };
        zorv::bench::pollJob(
            stub, started, what, [&] { checkAlive(); },
            [&](zorv::proto::job::Job const& job, Clock::time_point now) {
                run.last = job;
                for (auto const& d : job.diagnostics()) run.codes.insert(d.code());
                notePhase(job, now);
            },
            [&](Clock::time_point now) {
                if (log().find("Job finished job_id:" + id) == std::string::npos) return false;
                run.seconds = seconds(now - start);
                if (!current.empty()) run.phases.emplace_back(current, seconds(now - since));
                return true;
            });
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Job failed") != std::string::npos && line.find(id) != std::string::npos)
                throw std::runtime_error(std::string(what) + " failed: " + line);
        if (run.last.state() == zorv::proto::job::Job::FAILED)
            throw std::runtime_error(std::string(what) + " failed:\n" + run.last.DebugString());
        return run;
    }

    JobRun backup(UUID const& machine, UUID const& instance, std::string const& moid) {
        auto stub = zorv::proto::backup::Backup::NewStub(channel());
        zorv::proto::backup::StartRequest request;
        *request.mutable_destination() = node();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        auto* vsphere = request.mutable_vsphere();
#pragma GCC diagnostic pop
        vsphere->mutable_profile()->set_server("vcenter.test");
        vsphere->mutable_profile()->set_user(zorv::test::VSphereStandin::kUser);
        vsphere->mutable_profile()->set_password(zorv::test::VSphereStandin::kPassword);
        *vsphere->mutable_vm()->mutable_endpoint_id() = machine;
        *vsphere->mutable_vm()->mutable_instance_id() = instance;
        vsphere->mutable_vm()->set_moid(moid);
        auto const start = Clock::now();
        auto const started = zorv::bench::startJob(*stub, request, "backup");
        return await(*stub, started, start, "the backup");
    }

    JobRun restore(UUID const& point, std::string const& name) {
        auto stub = zorv::proto::restore::Restore::NewStub(channel());
        zorv::proto::restore::StartRequest request;
        *request.mutable_recovery_point_id() = point;
        *request.mutable_storage_node() = node();
        auto* target = request.mutable_new_vm();
        target->set_name(name);
        target->set_compute_moid("domain-c7");
        target->set_datastore_moid("datastore-ds");
        target->mutable_profile()->set_server("vcenter.test");
        target->mutable_profile()->set_user(zorv::test::VSphereStandin::kUser);
        target->mutable_profile()->set_password(zorv::test::VSphereStandin::kPassword);
        target->mutable_vsphere()->set_address("127.0.0.1");
        target->mutable_vsphere()->set_insecure(true);
        auto const start = Clock::now();
        auto const started = zorv::bench::startJob(*stub, request, "restore");
        return await(*stub, started, start, "the restore");
    }

private:
    zorv::test::VSphereStandin const& m_vsphere;
    std::unique_ptr<zorv::test::MirrowdProcess> m_process;
    UUID m_node;
};

// Bytes vddkd read from a disk so far (its records, updated when a disk is closed).
std::int64_t vddkRead(zorv::test::VSphereStandin const& vsphere, std::string const& path) {
    std::ifstream in(vsphere.dir / "vddkd" / "counts.json");
    if (!in) return 0;
    auto counts = json::parse(in);
    return counts.contains(path) ? counts[path].value("read", std::int64_t{0}) : 0;
}

// One VDDK client reading the whole disk through a vddkd of its own, 1 MiB at a time; its state
// folder is its own, so the agent's read counts stay as they were.
void vddkStream(zorv::test::VSphereStandin const& vsphere, fs::path const& dir, std::string const& path,
                std::int64_t size) {
    fs::create_directories(dir / "mutable");
    fs::create_directories(dir / "state");
    ::setenv("VDDKD_DATASTORE", vsphere.datastore().c_str(), 1);
    ::setenv("VDDKD_STATE", (dir / "state").c_str(), 1);
    ::setenv("__ZORV_MUTABLE_ROOT", (dir / "mutable").c_str(), 1);
    ::unsetenv("VDDKD_CREDENTIALS");
    ::unsetenv("VDDKD_FAULTS");
    ::unsetenv("__VDDK_SERVICE_PID");
    vddk::Connection::Params params;
    params.vmxSpec = "moref=vm-bench";
    params.readOnly = true;
    vddk::Client client(params, fs::path(ZORV_VDDKD_DIR) / "vddkd");
    client.prepareAndConnect("");
    client.open(path, vddk::VMDK::OPEN_BACKUP);
    std::vector<char> buffer(MiB);
    for (std::int64_t at = 0; at < size; at += MiB)
        client.read(path, at, boost::asio::buffer(buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(MiB, size - at))));
    client.close(path);
}

std::string phaseText(JobRun const& run) {
    std::string out;
    char buffer[96];
    for (auto const& [name, secs] : run.phases) {
        std::snprintf(buffer, sizeof buffer, "%s%s %.2f s", out.empty() ? "" : ", ", name.c_str(), secs);
        out += buffer;
    }
    return out;
}

char const* verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::printf("vm-backup bench skipped: needs root for a loop device, xfs and drop_caches\n");
        return 0;
    }
    for (char const* tool : {"/usr/bin/restic", "/usr/sbin/mkfs.xfs", "/usr/sbin/losetup"})
        if (!fs::exists(tool)) {
            std::printf("vm-backup bench skipped: %s missing\n", tool);
            return 0;
        }
    {
        std::ifstream filesystems("/proc/filesystems");
        std::string const known((std::istreambuf_iterator<char>(filesystems)), std::istreambuf_iterator<char>());
        if (!fs::exists("/dev/loop-control") || known.find("\txfs") == std::string::npos) {
            std::printf("vm-backup bench skipped: needs loop devices and xfs\n");
            return 0;
        }
    }
    struct sigaction action {};
    action.sa_handler = zorv::bench::onStopSignal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

    int rc = 0;
    static char const* const keptLog = "vm-backup-mirrowd.log";
    {
        std::error_code ignored;
        fs::remove(fs::path(PROGRAM_DIR) / keptLog, ignored);
    }
    // A short name: vddkd's and the super service's unix sockets live below it.
    fs::path const root = fs::path(PROGRAM_DIR) / ("vmb-" + zorv::to_string(UUID::random()).substr(0, 8));
    char const* const oldTmp = std::getenv("TMPDIR");
    std::string const savedTmp = oldTmp ? oldTmp : "";
    try {
        double const gib = envNumber("ZORV_BENCH_VMBACKUP_GIB", 4);
        std::int64_t const size = std::max<std::int64_t>(16 * MiB, std::llround(gib * double(GiB)) / ChunkSize * ChunkSize);
        double const mib = double(size) / double(MiB);
        fs::create_directories(root);
        std::printf("vm-backup: %.0f MiB disk, scratch %s\n", mib, root.c_str());
        // The disk, two restores one after the other, both repositories and xfs's own room.
        XfsMount xfs(root / "xfs.img", root / "x", 3 * size + 4 * GiB);
        // The stand-ins' and the agent's folders are made in TMPDIR: on the xfs.
        ::setenv("TMPDIR", xfs.point().c_str(), 1);
        std::string agentLog;
        try {
            zorv::StartupConfig::instance()->serviceNodeId = UUID::random();
            zorv::StartupConfig::instance()->grpcSecureChannels = false;
            zorv::proto::detail::setChannelReadyWait(10s);
            zorv::test::VSphereStandin vsphere;

            // The machine: one disk of the image, change tracking off.
            std::string const folder = "bench";
            fs::create_directories(vsphere.datastore() / "ds" / folder);
            std::string const diskPath = "[ds] " + folder + "/disk.vmdk";
            fs::path const diskFile = vsphere.datastore() / "ds" / folder / "disk.vmdk";
            Content const content;
            writeDisk(diskFile, content, size);
            UUID const instance = UUID::random(), machine = UUID::random();
            std::string const moid = "vm-bench";
            vsphere.addMachine({{"vm",
                                 {{"name", "bench"},
                                  {"instance_id", {{"value", zorv::to_string(instance)}}},
                                  {"moid", moid},
                                  {"power_state", "POWERED_ON"},
                                  {"disks", {{{"path", diskPath},
                                              {"device_key", 2000},
                                              {"disk_mode", "PERSISTENT"},
                                              {"capacity", size},
                                              {"controller_id", 0},
                                              {"unit_id", 0},
                                              {"id", {{"value", zorv::to_string(UUID::random())}}}}}}}},
                                {"tools_status", "STATUS_RUNNING"},
                                {"settings", {{"cpu_count", 2}, {"memory", std::int64_t{4} << 30}}},
                                {"vmx", "guestOS = \"ubuntu-64\"\n"},
                                {"change_tracking", false}});

            // One secret for both repositories, in a file only root reads (restic takes it there).
            fs::path const password = root / "password";
            std::string const secret = "vm-backup-bench-" + zorv::to_string(UUID::random());
            {
                int fd = ::open(password.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                std::string const line = secret + "\n";
                bool const ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
                if (fd >= 0) ::close(fd);
                if (!ok) throw std::runtime_error("cannot write the password file " + password.string());
            }
            Agent agent(vsphere, secret);
            try {
                StorageCombo combo(agent.node());
                auto newestPoint = [&](std::size_t expected) {
                    auto ids = combo.getRecoveryPointIDs(machine, RepositoryClient::PointListSort::CreateDescending);
                    if (!ids || ids->size() != expected)
                        throw std::runtime_error("expected " + std::to_string(expected) + " recovery points, found " +
                                                 std::to_string(ids ? ids->size() : 0));
                    return ids->front();
                };

                // mirrowd: the full backup.
                dropCaches();
                auto const full = agent.backup(machine, instance, moid);
                if (!full.codes.count(zorv::proto::errc::FULL_BACKUP))
                    throw std::runtime_error("the first backup was not full:\n" + full.last.DebugString());
                UUID const fullPoint = newestPoint(1);
                std::printf("vm-backup: full backup %.2f s (%s)\n", full.seconds, phaseText(full).c_str());

                // mirrowd: the restore into a new machine, its disk made by the stand-in.
                dropCaches();
                auto restored = agent.restore(fullPoint, "bench-restored");
                // The stand-in lays a new machine's disks out in a folder named after it.
                fs::path const restoredFile = vsphere.datastore() / "ds" / "bench-restored" / "disk.vmdk";
                double const restoreFlush = timed([&] { fsyncFile(restoredFile); });
                double const restoreSeconds = restored.seconds + restoreFlush;
                std::printf("vm-backup: restore %.2f s (%s, flush %.2f s)\n", restoreSeconds, phaseText(restored).c_str(),
                            restoreFlush);
                compareFiles(diskFile, restoredFile, size, "mirrowd's restore");
                fs::remove_all(restoredFile.parent_path());

                // restic: the same disk from standard input, then restored with `restic restore`
                // into a folder on the same datastore (every byte written), and dumped into dd
                // skipping zero blocks (64 KiB, the image's zero blocks' own size and alignment).
                ::setenv("RESTIC_PASSWORD_FILE", password.c_str(), 1);
                ::setenv("RESTIC_CACHE_DIR", (xfs.point() / "restic-cache").c_str(), 1);
                std::string const repo = (xfs.point() / "restic").string();
                fs::path const resticLog = root / "restic.log";
                fs::path const resticTarget = vsphere.datastore() / "restic-restored";
                // A snapshot from standard input holds the one file under the name it was given.
                fs::path const resticOut = resticTarget / "disk.vmdk";
                runRedirected({"/usr/bin/restic", "-q", "-r", repo, "init", "--repository-version", "2"}, "/dev/null",
                              "/dev/null", resticLog);
                std::vector<std::string> const resticBackup{"/usr/bin/restic", "-q", "-r", repo, "backup",
                                                            "--compression", "auto", "--stdin",
                                                            "--stdin-filename", "disk.vmdk"};
                dropCaches();
                double const resticBackupSeconds =
                    timed([&] { runRedirected(resticBackup, diskFile, "/dev/null", resticLog); });
                auto resticRestore = [&](bool sparse, char const* what) {
                    fs::create_directories(resticTarget);
                    dropCaches();
                    double const secs = timed([&] {
                        if (sparse)
                            zorv::bench::runPiped(
                                {"/usr/bin/restic", "-q", "-r", repo, "dump", "latest", "disk.vmdk"},
                                {"/usr/bin/dd", "of=" + resticOut.string(), "bs=64K", "iflag=fullblock", "conv=sparse",
                                 "status=none"},
                                "/dev/null", resticLog);
                        else
                            runRedirected({"/usr/bin/restic", "-q", "-r", repo, "restore", "latest", "--target",
                                           resticTarget.string()},
                                          "/dev/null", "/dev/null", resticLog);
                        fsyncFile(resticOut);
                    });
                    compareFiles(diskFile, resticOut, size, what);
                    fs::remove_all(resticTarget);
                    return secs;
                };
                double const resticRestoreSeconds = resticRestore(false, "restic's restore");
                double const resticSparseSeconds = resticRestore(true, "restic's sparse restore");

                // The bare stream of the backup's shape: one reader of the disk file, 1 MiB at a
                // time from a cold cache, as the VDDK stand-in reads it for the agent.
                dropCaches();
                double const bareSeconds = timed([&] { bareRead(diskFile, size); });

                // 5% of the blocks change; both back up again.
                std::int64_t const changed = rewriteBlocks(diskFile.string(), content, size, 0.05, 20261228);
                std::int64_t const readBefore = vddkRead(vsphere, diskPath);
                dropCaches();
                auto const incremental = agent.backup(machine, instance, moid);
                if (!incremental.codes.count(zorv::proto::errc::INCREMENTAL_BACKUP))
                    throw std::runtime_error("the second backup was not incremental:\n" + incremental.last.DebugString());
                newestPoint(2);
                std::int64_t const read = vddkRead(vsphere, diskPath) - readBefore;
                std::printf("vm-backup: incremental %.2f s (%s); vddkd read %lld of %lld changed bytes\n",
                            incremental.seconds, phaseText(incremental).c_str(), static_cast<long long>(read),
                            static_cast<long long>(changed));
                std::int64_t const peakKiB = statusKiB(agent.pid(), "VmHWM");

                dropCaches();
                double const resticIncrementalSeconds =
                    timed([&] { runRedirected(resticBackup, diskFile, "/dev/null", resticLog); });

                // The VDDK stand-in's own read stream of the same disk, as the backup reads it (one
                // client, 1 MiB at a time, cold cache), with state and counts of its own.
                dropCaches();
                double const vddkSeconds = timed([&] { vddkStream(vsphere, root / "bare-vddk", diskPath, size); });

                using zorv::bench::Peer;
                using zorv::bench::record;
                double const backupRate = mib / full.seconds, resticBackupRate = mib / resticBackupSeconds;
                double const restoreRate = mib / restoreSeconds, resticRestoreRate = mib / resticRestoreSeconds;
                double const incrementalRate = mib / incremental.seconds;
                double const resticIncrementalRate = mib / resticIncrementalSeconds;
                double const readRatio = double(read) / double(changed);
                double const peakMiB = double(peakKiB) / 1024;
                using zorv::bench::headline;
                headline("vm-backup", "backup", backupRate, "MiB/s",
                         Peer{"restic", resticBackupRate, "restic backup --stdin < disk"});
                record("vm-backup", "backup-beside-bare-read", backupRate, "MiB/s",
                       Peer{"pread 1 MiB", mib / bareSeconds, "one pread stream of 1 MiB, sequential hint"});
                record("vm-backup", "backup-beside-vddk-read", backupRate, "MiB/s",
                       Peer{"vddk client read", mib / vddkSeconds, "VDDK client reading through vddkd"});
                headline("vm-backup", "restore", restoreRate, "MiB/s",
                         Peer{"restic", resticRestoreRate,
                              "restic restore --target, fsync (writes every byte; ours skips zero blocks)"});
                headline("vm-backup", "restore-vs-sparse", restoreRate, "MiB/s",
                         Peer{"restic", mib / resticSparseSeconds,
                              "restic dump | dd bs=64K conv=sparse, fsync (both skip zero blocks)"});
                headline("vm-backup", "incremental", incrementalRate, "MiB/s",
                         Peer{"restic", resticIncrementalRate, "restic backup --stdin < disk, second time"});
                record("vm-backup", "incremental-read-ratio", readRatio, "ratio");
                record("vm-backup", "peak-rss-mib", peakMiB, "MiB", Peer{"goal", 384});
                std::printf("vm-backup: full %.2f s, restore %.2f s, incremental %.2f s (restic %.2f, %.2f (dump into sparse dd "
                            "%.2f), %.2f s)\n",
                            full.seconds, restoreSeconds, incremental.seconds, resticBackupSeconds,
                            resticRestoreSeconds, resticSparseSeconds, resticIncrementalSeconds);
                std::printf("vm-backup: one bare 1 MiB pread stream of the disk %.2f s (%.0f MiB/s), the VDDK "
                            "client's read of it through vddkd %.2f s (%.0f MiB/s)\n",
                            bareSeconds, mib / bareSeconds, vddkSeconds, mib / vddkSeconds);
                std::printf("goal backup >= 1.5x restic: %s (%.2fx)\n", verdict(backupRate >= 1.5 * resticBackupRate),
                            backupRate / resticBackupRate);
                std::printf("goal restore >= 2x restic: %s (%.2fx)\n", verdict(restoreRate >= 2 * resticRestoreRate),
                            restoreRate / resticRestoreRate);
                std::printf("goal incremental read <= 1.1x changed bytes: %s (%.3fx)\n", verdict(readRatio <= 1.1),
                            readRatio);
                std::printf("goal incremental time <= 1/3 of restic's: %s (%.3f of it)\n",
                            verdict(incremental.seconds * 3 <= resticIncrementalSeconds),
                            incremental.seconds / resticIncrementalSeconds);
                std::printf("goal peak RSS < 384 MiB: %s (%.1f MiB)\n", verdict(peakMiB < 384), peakMiB);

                // The node's password must not reach the agent's log or its stored configuration.
                std::vector<fs::path> files{agent.dir / "mirrowd.err", agent.dir / "mirrowd.out"};
                for (auto const& entry : fs::recursive_directory_iterator(agent.dir / "root"))
                    if (entry.is_regular_file()) files.push_back(entry.path());
                for (auto const& file : files)
                    if (zorv::test::readFile(file).find(secret) != std::string::npos)
                        throw std::runtime_error("the node's password is in the clear in " + file.string());
            } catch (...) {
                agentLog = agent.log();
                throw;
            }
            // Kept after a good run too: its lines time the jobs' steps.
            std::ofstream(fs::path(PROGRAM_DIR) / keptLog) << agent.log();
        } catch (...) {
            // The agent's log outlives the scratch folder, to see what went wrong.
            if (!agentLog.empty()) {
                std::ofstream(fs::path(PROGRAM_DIR) / keptLog) << agentLog;
                std::fprintf(stderr, "vm-backup: kept %s/%s\n", PROGRAM_DIR, keptLog);
            }
            throw;
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vm-backup bench failed: %s\n", e.what());
        rc = 1;
    }
    if (savedTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", savedTmp.c_str(), 1);
    // The processes, the mount and the loop device are gone by now; the files go last.
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
