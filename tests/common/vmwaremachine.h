#pragma once

// A vSphere machine on the vSphere stand-in (common/vspherestandin.h), as the VMware tests back
// it up: "web" (moid "vm-42") with two 4 MiB disks holding some data and an independent third,
// change tracking off, its disk files in the stand-in's datastore where vddkd reads them. And
// vddkd as a child of the test, for tests that run the agent's VDDK client in process (a test
// target using it defines ZORV_VDDKD_DIR as the program's directory).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/vspherestandin.h"
#include "os/uuid.h"

namespace zorv::test {

class VMwareMachine {
public:
    static constexpr std::int64_t kCapacity = std::int64_t{4} << 20;
    static constexpr char const* kMoid = "vm-42";
    static constexpr char const* kName = "web";

    // Disk contents come from a generator seeded with `seed`: 100000 bytes at the start and
    // one 64 KiB block at 2 MiB of every disk.
    explicit VMwareMachine(VSphereStandin const& standin, unsigned seed = 5) : vsphere(standin) {
        // Shared-memory names derive from disk paths: each test's disks are its own.
        folder = vsphere.dir.path().filename().string();
        std::filesystem::create_directories(vsphere.datastore() / "ds" / folder);
        std::filesystem::create_directories(vddkdState());
        std::mt19937 random(seed);
        for (auto const* name : {"a.vmdk", "b.vmdk", "ind.vmdk"}) {
            { std::ofstream touch(diskFile(name)); }
            std::filesystem::resize_file(diskFile(name), kCapacity);
            write(name, 0, 100000, random);
            write(name, std::int64_t{2} << 20, 65536, random);
        }
        auto disk = [&](std::string const& name, int key, std::string const& mode) {
            return nlohmann::json{{"path", diskPath(name)}, {"device_key", key}, {"disk_mode", mode},
                                  {"capacity", kCapacity},   {"controller_id", 0}, {"unit_id", key - 2000},
                                  {"id", {{"value", to_string(UUID::random())}}}};
        };
        vsphere.addMachine({{"vm",
                             {{"name", kName},
                              {"instance_id", {{"value", to_string(instance)}}},
                              {"moid", kMoid},
                              {"power_state", "POWERED_ON"},
                              {"disks", {disk("a.vmdk", 2000, "PERSISTENT"), disk("b.vmdk", 2001, "PERSISTENT"),
                                         disk("ind.vmdk", 2002, "INDEPENDENT_PERSISTENT")}}}},
                            {"tools_status", "STATUS_RUNNING"},
                            {"settings", {{"cpu_count", 2}, {"memory", std::int64_t{4} << 30}}},
                            {"vmx", "guestOS = \"ubuntu-64\"\n"},
                            {"change_tracking", false}});
    }

    // "[ds] <folder>/<name>", as vSphere names the disk.
    std::string diskPath(std::string const& name) const { return "[ds] " + folder + "/" + name; }
    std::filesystem::path diskFile(std::string const& name) const {
        return vsphere.datastore() / "ds" / folder / name;
    }
    // Random bytes (never zero) over [offset, offset + length) of a disk.
    void write(std::string const& name, std::int64_t offset, std::int64_t length, std::mt19937& random) const {
        std::string data(static_cast<std::size_t>(length), '\0');
        for (auto& c : data) c = static_cast<char>(random() % 250 + 1);
        int fd = ::open(diskFile(name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + diskFile(name).string());
        bool const written = ::pwrite(fd, data.data(), data.size(), offset) == length;
        ::close(fd);
        if (!written) throw std::runtime_error("cannot write " + diskFile(name).string());
    }
    std::string bytes(std::string const& name) const { return fileBytes(diskFile(name)); }
    static std::string fileBytes(std::filesystem::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Where vddkd keeps its records (VDDKD_STATE).
    std::filesystem::path vddkdState() const { return vsphere.dir / "vddkd"; }
    // The bytes vddkd has read of a disk, by its counts file.
    std::int64_t bytesRead(std::string const& name) const {
        std::ifstream in(vddkdState() / "counts.json");
        if (!in) return 0;
        auto counts = nlohmann::json::parse(in);
        return counts.contains(diskPath(name)) ? counts[diskPath(name)].value("read", std::int64_t{0}) : 0;
    }
    // vddkd's environment beside the stand-in's: the same datastore and credentials.
    std::map<std::string, std::string> vddkdEnvironment() const {
        return {{"VDDKD_DATASTORE", vsphere.datastore().string()},
                {"VDDKD_CREDENTIALS", vsphere.credentials().string()},
                {"VDDKD_STATE", vddkdState().string()}};
    }
    nlohmann::json record() const { return vsphere.machine(to_string(instance)); }

    VSphereStandin const& vsphere;
    std::string folder;
    UUID const machine = UUID::random();
    UUID const instance = UUID::random();
};

#ifdef ZORV_VDDKD_DIR
}  // namespace zorv::test

#include "vddk/client.h"

namespace zorv::test {

// vddkd started by the test with the test's environment, listening once constructed; killed
// when destroyed. Its socket is in TMPDIR, named by its pid.
class VddkdProgram {
public:
    VddkdProgram() {
        std::string const program = std::string(ZORV_VDDKD_DIR) + "/vddkd";
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("cannot fork");
        if (m_pid == 0) {
            // A socket file of this pid is one a killed program left.
            auto const stale = ::vddk::socketPath(::getpid());
            ::unlink(stale.c_str());
            ::execl(program.c_str(), "vddkd", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto const socket = ::vddk::socketPath(m_pid);
        // Given a minute, for loaded machines; one that exited is not waited for. Listening
        // counts, not the file: the file may be older than the program.
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!::vddk::listening(socket)) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("vddkd exited before listening");
            }
            if (std::chrono::steady_clock::now() > until) {
                stop();
                throw std::runtime_error("vddkd did not listen");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~VddkdProgram() { stop(); }
    VddkdProgram(VddkdProgram const&) = delete;
    VddkdProgram& operator=(VddkdProgram const&) = delete;

    pid_t pid() const { return m_pid; }
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // A killed program leaves its socket file; a later program with this pid would find it.
        auto const socket = ::vddk::socketPath(m_pid);
        ::unlink(socket.c_str());
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};
#endif

}  // namespace zorv::test
