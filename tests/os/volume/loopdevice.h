#pragma once

// A loop device over a file in the test's directory, detached when the test ends. Tests that
// need one check `attached()` and skip with `why()` when this machine gives them none.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "os/command.h"

namespace zorv::test {

inline bool isRoot() { return ::geteuid() == 0; }

class LoopDevice {
public:
    LoopDevice(std::filesystem::path const& file, std::uintmax_t size) : m_file(file) {
        if (!isRoot()) {
            m_why = "needs root for loop devices";
            return;
        }
        if (!std::filesystem::exists(file)) createFile(size);
        auto attach = runCommand(std::string("/usr/sbin/losetup"), "-f", "--show", "-P",
                                 file.string());
        if (!attach || attach.value().second != 0) {
            m_why = "no loop device: " + (attach ? attach.value().first : std::string());
            return;
        }
        m_device = attach.value().first;
        while (!m_device.empty() && (m_device.back() == '\n' || m_device.back() == ' '))
            m_device.pop_back();
    }
    ~LoopDevice() { detach(); }
    LoopDevice(LoopDevice const&) = delete;
    LoopDevice& operator=(LoopDevice const&) = delete;

    bool attached() const { return !m_device.empty(); }
    std::string const& why() const { return m_why; }
    std::string const& path() const { return m_device; }
    std::filesystem::path const& file() const { return m_file; }

    // Without udev the partition nodes appear only when partx adds them.
    bool addPartitions(int expected) {
        auto node = m_device + "p" + std::to_string(expected);
        for (int i = 0; i < 25 && !std::filesystem::exists(node); ++i) ::usleep(20000);
        if (!std::filesystem::exists(node))
            (void)runCommand(std::string("/usr/bin/partx"), "-a", m_device);
        for (int i = 0; i < 50 && !std::filesystem::exists(node); ++i) ::usleep(20000);
        return std::filesystem::exists(node);
    }

    void detach() {
        if (m_device.empty()) return;
        (void)runCommand(std::string("/usr/sbin/losetup"), "-d", m_device);
        m_device.clear();
    }

private:
    void createFile(std::uintmax_t size) {
        { std::ofstream(m_file, std::ios::binary); }
        std::filesystem::resize_file(m_file, size);
    }

    std::filesystem::path m_file;
    std::string m_device;
    std::string m_why;
};

} // namespace zorv::test
