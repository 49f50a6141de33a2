// What the storage-node benchmarks stand on: the super service's stand-in (state and socket
// under a folder of the run, its socket named in __ZORV_SUPER_SOCKET) and a sparse image
// attached as a loop device with its partitions scanned; both undone when they go.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "os/command.h"

namespace zorv::bench {

#ifdef ZORV_SUPER_STANDIN
class SuperStandin {
public:
    // Its state in dir/super, its socket dir/super.sock.
    explicit SuperStandin(std::filesystem::path const& dir) : m_state(dir / "super") {
        auto const socket = (dir / "super.sock").string();
        auto const state = m_state.string();
        std::filesystem::create_directories(m_state);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(ZORV_SUPER_STANDIN, ZORV_SUPER_STANDIN, "--socket", socket.c_str(), "--state", state.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !std::filesystem::exists(m_state / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::setenv("__ZORV_SUPER_SOCKET", socket.c_str(), 1);
    }
    ~SuperStandin() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::umount2((m_state / "exports").c_str(), MNT_DETACH);
    }
    SuperStandin(SuperStandin const&) = delete;
    SuperStandin& operator=(SuperStandin const&) = delete;

private:
    std::filesystem::path m_state;
    pid_t m_pid = -1;
};
#endif

class LoopImage {
public:
    LoopImage(std::filesystem::path const& image, std::uintmax_t size) {
        { std::ofstream(image).flush(); }
        std::filesystem::resize_file(image, size);
        auto attached = zorv::runCommand(std::filesystem::path("/usr/sbin/losetup"), "-f", "--show", "-P", image.string());
        if (attached && attached->second == 0) m_device = attached->first.substr(0, attached->first.find('\n'));
    }
    ~LoopImage() {
        if (!m_device.empty()) (void)zorv::runCommand(std::filesystem::path("/usr/sbin/losetup"), "-d", m_device);
    }
    LoopImage(LoopImage const&) = delete;
    LoopImage& operator=(LoopImage const&) = delete;

    // The loop device; empty when losetup failed.
    std::string const& device() const { return m_device; }

private:
    std::string m_device;
};

}  // namespace zorv::bench
