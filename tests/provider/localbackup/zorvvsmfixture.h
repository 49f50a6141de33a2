#pragma once

// The snapshot driver stand-in for tests: an xfs (reflink) on a loop device in the test's
// directory that holds the test's disk images, the stand-in serving the driver's requests over
// its socket, and loop disks made on that xfs. Needs root; `unavailable()` says why not.
//
// A test target that uses it defines ZORV_ZORVVSM_STANDIN (the stand-in program) and
// ZORV_ZORVVSM_MODULES (the folder of module files built beside it):
//
//   add_dependencies(T zorvvsm-standin zorvvsm-modules)
//   target_compile_definitions(T PRIVATE ZORV_ZORVVSM_STANDIN="$<TARGET_FILE:zorvvsm-standin>"
//                              ZORV_ZORVVSM_MODULES="${ZORV_ZORVVSM_MODULES}")
//
//   ZorvvsmStandIn standin(dir.path());          // xfs made, driver "loaded", stand-in started
//   auto disk = standin.makeLoopDisk("d", 64 << 20);
//   standin.exportToProcess();                    // this process's requests go to the stand-in
//
// Stand-in layout under directory(): dev/zorvvsmctl (socket), proc/modules, proc/kallsyms,
// proc/devices (the machine's, without the loop line), lib/modules/<release>/extra/zorvvsm/,
// sbin/modprobe and sbin/rmmod (fakes that log to "fake.log"), state/ (its own plain files).

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/command.h"

namespace zorv::test {

namespace zorvvsm_detail {
inline std::string firstLine(std::string const& text) { return text.substr(0, text.find('\n')); }

inline std::string run(std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements;
    elements.push_back({args.at(0), true});
    for (std::size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
    auto result = zorv::detail::runCommand(elements);
    if (!result) throw std::runtime_error(args[0] + ": " + result.error().what());
    if (result->second != 0)
        throw std::runtime_error(args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed (" +
                                 std::to_string(result->second) + "): " + result->first);
    return result->first;
}

inline std::string release() {
    struct utsname u {};
    ::uname(&u);
    return u.release;
}
}  // namespace zorvvsm_detail

// A sparse image attached as a loop device with partition scanning; detached at the end.
class ZorvvsmLoopDisk {
public:
    ZorvvsmLoopDisk(std::filesystem::path image, std::int64_t size) : m_image(std::move(image)) {
        { std::ofstream(m_image).flush(); }
        std::filesystem::resize_file(m_image, static_cast<std::uintmax_t>(size));
        m_device = zorvvsm_detail::firstLine(
            zorvvsm_detail::run({"/usr/sbin/losetup", "-f", "--show", "-P", m_image.string()}));
    }
    ~ZorvvsmLoopDisk() {
        std::ifstream mounts("/proc/mounts");
        std::string source, point, rest;
        std::vector<std::string> points;
        while (mounts >> source >> point && std::getline(mounts, rest))
            if (ownsNode(source)) points.push_back(point);
        for (auto const& p : points) ::umount2(p.c_str(), MNT_DETACH);
        std::vector<zorv::detail::CommandElement> detach{{"/usr/sbin/losetup", true}, {"-d", false},
                                                         {m_device, false}};
        (void)zorv::detail::runCommand(detach);
    }
    ZorvvsmLoopDisk(ZorvvsmLoopDisk const&) = delete;
    ZorvvsmLoopDisk& operator=(ZorvvsmLoopDisk const&) = delete;

    std::string const& device() const { return m_device; }
    std::filesystem::path const& image() const { return m_image; }
    // The device itself or one of its partitions ("/dev/loop1p2"), never "/dev/loop12".
    bool ownsNode(std::string const& node) const {
        if (node == m_device) return true;
        if (node.size() <= m_device.size() + 1 || node.compare(0, m_device.size(), m_device) != 0 ||
            node[m_device.size()] != 'p')
            return false;
        return node.find_first_not_of("0123456789", m_device.size() + 1) == std::string::npos;
    }
    // The node of partition n ("/dev/loop3p1"), made with partx -a since udev does not run.
    std::string partition(int n) const {
        std::string node = m_device + "p" + std::to_string(n);
        if (!std::filesystem::exists(node)) {
            std::vector<zorv::detail::CommandElement> add{{"/usr/bin/partx", true}, {"-a", false},
                                                          {m_device, false}};
            (void)zorv::detail::runCommand(add);
        }
        return node;
    }

private:
    std::filesystem::path m_image;
    std::string m_device;
};

class ZorvvsmStandIn {
public:
    struct Options {
        // Size of the xfs that holds the disks and their clones (sparse).
        std::int64_t xfsSize = std::int64_t(1) << 30;
        // Without it the stand-in answers loader and driver-information requests only.
        bool xfs = true;
        // Install this module file as the driver ("" for none) and load it with the fake modprobe.
        std::string module = "zorvvsm-1.0.ko";
        bool load = true;
        bool start = true;
    };

    // Empty when the stand-in can run here, else why not (for GTEST_SKIP).
    static std::string unavailable() {
        if (::geteuid() != 0) return "needs root (loop devices, xfs mounts, FIFREEZE)";
        if (!std::filesystem::exists("/dev/loop-control")) return "no loop devices here";
        if (!std::filesystem::exists("/usr/sbin/mkfs.xfs")) return "mkfs.xfs missing (xfsprogs)";
        std::ifstream fs("/proc/filesystems");
        std::string line;
        bool xfs = false;
        while (std::getline(fs, line)) xfs = xfs || line.find("\txfs") != std::string::npos;
        if (!xfs) return "the kernel has no xfs";
        return {};
    }

    static std::filesystem::path program() { return ZORV_ZORVVSM_STANDIN; }
    static std::filesystem::path modules() { return ZORV_ZORVVSM_MODULES; }

    explicit ZorvvsmStandIn(std::filesystem::path const& testDir) : ZorvvsmStandIn(testDir, Options{}) {}
    ZorvvsmStandIn(std::filesystem::path const& testDir, Options const& options)
        : m_testDir(testDir), m_dir(testDir / "zorvvsm"), m_xfs(testDir / "xfs") {
        try {
            setUp(options);
        } catch (...) {
            tearDown();
            throw;
        }
    }

    ~ZorvvsmStandIn() { tearDown(); }
    ZorvvsmStandIn(ZorvvsmStandIn const&) = delete;
    ZorvvsmStandIn& operator=(ZorvvsmStandIn const&) = delete;

private:
    void setUp(Options const& options) {
        namespace fs = std::filesystem;
        fs::create_directories(m_dir);
        fs::permissions(m_dir, fs::perms(0755));
        for (char const* d : {"dev", "proc", "sbin", "state"}) fs::create_directories(m_dir / d);
        { std::ofstream(m_dir / "proc/modules").flush(); }
        { std::ofstream(m_dir / "proc/kallsyms").flush(); }
        writeProcDevices();
        fs::create_symlink(program(), m_dir / "sbin/modprobe");
        fs::create_symlink(program(), m_dir / "sbin/rmmod");

        if (options.xfs) {
            fs::create_directories(m_xfs);
            m_xfsDisk = std::make_unique<ZorvvsmLoopDisk>(m_testDir / "xfs.img", options.xfsSize);
            zorvvsm_detail::run({"/usr/sbin/mkfs.xfs", "-q", "-f", "-m", "reflink=1", m_xfsDisk->device()});
            if (::mount(m_xfsDisk->device().c_str(), m_xfs.c_str(), "xfs", 0, nullptr) != 0)
                throw std::runtime_error("mount xfs failed: " + std::to_string(errno));
            m_mounted = true;
        }

        if (!options.module.empty()) installModule(options.module);
        if (options.start) start();
        if (options.load) fakeModprobe({"zorvvsm"});
    }

    void tearDown() {
        try {
            stop();
            cleanup();
        } catch (...) {
        }
        m_disks.clear();
        if (m_mounted) ::umount2(m_xfs.c_str(), MNT_DETACH);
        m_mounted = false;
        m_xfsDisk.reset();
        if (m_exported) ::unsetenv("__ZORV_VSNAP_STANDIN_DIR");
    }

public:

    std::filesystem::path const& directory() const { return m_dir; }
    std::filesystem::path const& xfs() const { return m_xfs; }
    // "NAME=VALUE" for a child's environment.
    std::string environment() const { return std::string("__ZORV_VSNAP_STANDIN_DIR=") + m_dir.string(); }
    // This process's requests go to the stand-in. Call before the first request: the loader's
    // file roots are taken from the environment once.
    void exportToProcess() {
        ::setenv("__ZORV_VSNAP_STANDIN_DIR", m_dir.c_str(), 1);
        m_exported = true;
    }

    // A loop disk whose image lies on the stand-in's xfs, so that snapshots can clone it.
    ZorvvsmLoopDisk& makeLoopDisk(std::string const& name, std::int64_t size) {
        m_disks.push_back(std::make_unique<ZorvvsmLoopDisk>(m_xfs / (name + ".img"), size));
        return *m_disks.back();
    }

    void start() {
        if (m_pid > 0) return;
        namespace fs = std::filesystem;
        fs::remove(m_dir / "dev/zorvvsmctl");
        std::string log = (m_dir / "standin.log").string();
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(program().c_str(), "zorvvsm-standin", "serve", m_dir.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        m_pid = pid;
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(m_dir / "dev/zorvvsmctl")) return;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("zorvvsm stand-in ended at start; see " + log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("zorvvsm stand-in did not start");
    }
    // A clean stop: the stand-in releases what it holds.
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // A crash: snapshots and their loop devices stay behind until the next start.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }
    // Reaps a stand-in that ended by itself (a "die" fault); true when it has ended.
    bool reap() {
        if (m_pid <= 0) return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }
    // Detaches every snapshot device the stand-in's state lists (as its start does).
    void cleanup() { control({"cleanup"}); }

    // Test controls (see the stand-in's usage): {"keep-clones", "on"}, {"forget"},
    // {"fault", "refuse", "N", "ERRNO"[, "REQUEST"]}, {"fault", "empty-run", "N"},
    // {"fault", "overlong-run", "N"}, {"fault", "die", "N"}, {"fault", "clear"},
    // {"rmmod-fails", "on"}, {"export", "off"}.
    void control(std::vector<std::string> const& args) {
        std::vector<std::string> full{program().string(),
                                      args.at(0) == "cleanup" ? "cleanup" : "control", m_dir.string()};
        for (std::size_t i = args.at(0) == "cleanup" ? 1 : 0; i < args.size(); ++i) full.push_back(args[i]);
        zorvvsm_detail::run(full);
    }

    // Puts a built module file in place as the installed driver ("extra", or another folder).
    void installModule(std::string const& file, std::string const& folder = "extra",
                       std::string const& name = "zorvvsm") {
        namespace fs = std::filesystem;
        fs::path target = m_dir / "lib/modules" / zorvvsm_detail::release() / folder / "zorvvsm" / (name + ".ko");
        fs::create_directories(target.parent_path());
        fs::copy_file(modules() / file, target, fs::copy_options::overwrite_existing);
    }
    // Runs the fake modprobe as the loader would.
    void fakeModprobe(std::vector<std::string> const& args) {
        std::vector<std::string> full{(m_dir / "sbin/modprobe").string()};
        full.insert(full.end(), args.begin(), args.end());
        zorvvsm_detail::run(full);
    }

    // The fakes' log: one line per run, program and arguments.
    std::vector<std::string> fakeLog() const { return lines(m_dir / "fake.log"); }
    // Bytes read from each snapshot device while it was attached, one entry per released
    // snapshot, in the order released: ("loopN", bytes). What one backup read is the sum of the
    // entries added during it (names are reused, so never match entries by name across runs).
    std::vector<std::pair<std::string, std::uint64_t>> snapshotReads() const {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (auto const& line : lines(m_dir / "state/reads")) {
            std::istringstream is(line);
            std::string origin, name;
            std::uint64_t bytes = 0;
            if (is >> origin >> name >> bytes) out.emplace_back(name, bytes);
        }
        return out;
    }
    // The sum of the entries of snapshotReads() after the first `count`.
    std::uint64_t snapshotBytesReadSince(std::size_t count) const {
        auto const reads = snapshotReads();
        std::uint64_t sum = 0;
        for (std::size_t i = count; i < reads.size(); ++i) sum += reads[i].second;
        return sum;
    }
    // The same by name: the latest release of each name.
    std::map<std::string, std::uint64_t> bytesRead() const {
        std::map<std::string, std::uint64_t> out;
        for (auto const& [name, bytes] : snapshotReads()) out[name] = bytes;
        return out;
    }
    // Snapshot devices the stand-in still has attached (its state's snapped entries).
    std::vector<std::string> attachedSnapshots() const {
        std::vector<std::string> out;
        for (auto const& line : lines(m_dir / "state/sets")) {
            std::vector<std::string> fields;
            std::istringstream is(line);
            std::string field;
            while (std::getline(is, field, '\t')) fields.push_back(field);
            if (fields.size() > 8 && fields[8] != "-") out.push_back(fields[8]);
        }
        return out;
    }
    // Clones kept for comparison (keep-clones on): snapshot name to clone file, in order.
    std::vector<std::pair<std::string, std::filesystem::path>> keptClones() const {
        std::vector<std::pair<std::string, std::filesystem::path>> out;
        for (auto const& line : lines(m_dir / "state/kept")) {
            std::istringstream is(line);
            std::string name, path;
            if (is >> name >> path) out.emplace_back(name, path);
        }
        return out;
    }

private:
    static std::vector<std::string> lines(std::filesystem::path const& file) {
        std::vector<std::string> out;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

    // The machine's block majors without "loop", so that loop disks count as disks.
    void writeProcDevices() {
        std::ifstream in("/proc/devices");
        std::ofstream out(m_dir / "proc/devices");
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() > 4 && line.substr(line.size() - 5) == " loop") continue;
            out << line << '\n';
        }
    }

    std::filesystem::path m_testDir;
    std::filesystem::path m_dir;
    std::filesystem::path m_xfs;
    std::unique_ptr<ZorvvsmLoopDisk> m_xfsDisk;
    std::vector<std::unique_ptr<ZorvvsmLoopDisk>> m_disks;
    bool m_mounted = false;
    bool m_exported = false;
    pid_t m_pid = -1;
};

}  // namespace zorv::test
