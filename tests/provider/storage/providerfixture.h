// What the storage-node tests stand on: a provider whose mutable root, mount base and
// service-node id are the test's own, the super stand-in on a socket in the test's directory
// (an export table for NFS and CIFS, real mounts for block devices), and loop devices made
// from sparse images, all undone at the end (also after a failure).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "os/command.h"
#include "provider/storage/node/devicepreparation.h"
#include "provider/storage/storageprovider.h"
#include "tempdir.h"

namespace zorv::test {

namespace fs = std::filesystem;

inline bool isRoot() { return ::geteuid() == 0; }

// Unmounts everything mounted at or below `root`, deepest first.
inline void unmountBelow(fs::path const& root) {
    for (int pass = 0; pass < 4; ++pass) {
        auto mounts = zorv::provider::mountPaths();
        std::vector<fs::path> below;
        for (auto const& m : mounts) {
            auto text = m.string();
            if (text == root.string() || text.rfind(root.string() + "/", 0) == 0) below.push_back(m);
        }
        if (below.empty()) return;
        std::sort(below.begin(), below.end(), [](auto const& a, auto const& b) { return a.string() > b.string(); });
        for (auto const& m : below) ::umount2(m.c_str(), MNT_DETACH);
    }
}

// Waits for a condition that a peer process makes true; gives up after a long while so a
// broken peer fails the test instead of hanging it.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

#ifdef ZORV_SUPER_STANDIN
class SuperStandin {
public:
    explicit SuperStandin(fs::path dir, std::string exportSize = "32m") : m_dir(std::move(dir)) {
        fs::create_directories(m_dir);
        m_exportSize = std::move(exportSize);
        start();
    }
    ~SuperStandin() {
        stop();
        unmountBelow(m_dir / "exports");
    }

    void start() {
        fs::remove(m_dir / "ready");
        auto const socket = this->socket().string();
        auto const state = m_dir.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(ZORV_SUPER_STANDIN, ZORV_SUPER_STANDIN, "--socket", socket.c_str(), "--state", state.c_str(),
                    "--export-size", m_exportSize.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!eventually([&] { return fs::exists(m_dir / "ready"); })) throw std::runtime_error("super-standin did not start");
        ::setenv("__ZORV_SUPER_SOCKET", socket.c_str(), 1);
    }

    // Stops it as a crash would: no clean-up of its own.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // Ends the service; its export table stays for a restart.
    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    fs::path socket() const { return m_dir / "super.sock"; }
    // The directory of an export as another machine would see it.
    fs::path exportDir(std::string const& server, std::string const& path) const {
        return m_dir / "exports" / server / fs::path(path).relative_path();
    }
    fs::path makeExport(std::string const& server, std::string const& path) const {
        auto dir = exportDir(server, path);
        fs::create_directories(dir);
        return dir;
    }
    std::string requests() const {
        std::ifstream in(m_dir / "requests.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void hangMounts(bool hang) const {
        if (hang) {
            std::ofstream(m_dir / "hang-mount") << "";
        } else {
            fs::remove(m_dir / "hang-mount");
        }
    }

private:
    fs::path m_dir;
    std::string m_exportSize;
    pid_t m_pid = -1;
};
#endif

// The test's own provider: mutable root, mount base and service-node id.
class ProviderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", (dir / "root").c_str(), 1);
        config()->serviceNodeId = UUID::random();
        config()->storageOpts.clear();
        config()->autoProvisionWhitelist.clear();
        provider = makeProvider();
    }
    void TearDown() override {
        provider.reset();
        unmountBelow(dir.path());
    }

    static StartupConfig* config() { return StartupConfig::instance(); }

    std::shared_ptr<StorageProvider> makeProvider(bool startupTask = false) {
        StorageProvider::Settings settings;
        settings.mountBase = dir / "mnt";
        settings.startupTask = startupTask;
        return std::make_shared<StorageProvider>(nullptr, settings);
    }

    // Builds and registers a node.
    std::shared_ptr<StorageNode> add(proto::storagenode::Node message) {
        if (UUID(message.id()) == UUID::null) *message.mutable_id() = StorageNode::generateNodeID(message);
        auto node = provider->createNodePtr(message);
        node->setId(UUID(message.id()));
        provider->addNode(node);
        return node;
    }

    static proto::storagenode::Node localDirectory(fs::path const& target) {
        proto::storagenode::Node message;
        message.set_name("dir");
        message.set_target(target.string());
        message.mutable_local_directory();
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);
        return message;
    }

    static proto::storagenode::Node nfs(std::string const& server, std::string const& target) {
        proto::storagenode::Node message;
        message.set_name("share");
        message.set_server(server);
        message.set_target(target);
        message.mutable_nfs()->set_version("4.1");
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("correct horse");
        return message;
    }

    TempDir dir;
    std::shared_ptr<StorageProvider> provider;
};

// A sparse image attached as a loop device with partition scanning; detached at the end.
class LoopDevice {
public:
    LoopDevice(fs::path image, std::int64_t size) : m_image(std::move(image)) {
        { std::ofstream(m_image).flush(); }
        fs::resize_file(m_image, static_cast<std::uintmax_t>(size));
        auto attached = runCommand(fs::path("/usr/sbin/losetup"), "-f", "--show", "-P", m_image.string());
        if (!attached || attached->second != 0) throw std::runtime_error("losetup failed");
        m_device = attached->first.substr(0, attached->first.find('\n'));
    }
    ~LoopDevice() {
        unmountBelowDevice();
        (void)runCommand(fs::path("/usr/sbin/losetup"), "-d", m_device);
    }
    LoopDevice(LoopDevice const&) = delete;
    LoopDevice& operator=(LoopDevice const&) = delete;

    std::string const& device() const { return m_device; }
    // Drops and adds the kernel's partitions of the device, so that their nodes are made anew.
    void reloadPartitions() const {
        (void)runCommand(fs::path("/usr/bin/partx"), "-d", m_device);
        (void)runCommand(fs::path("/usr/bin/partx"), "-a", m_device);
    }

    // Whether loop devices can be made here; the reason when not.
    static std::string unavailable() {
        if (!isRoot()) return "needs root for loop devices";
        if (!fs::exists("/dev/loop-control")) return "no loop devices (/dev/loop-control missing)";
        return {};
    }

private:
    void unmountBelowDevice() {
        // Mounts of this device or its partitions, wherever a failed test left them.
        std::ifstream mounts("/proc/mounts");
        std::string source, point, rest;
        std::vector<std::string> points;
        while (mounts >> source >> point && std::getline(mounts, rest))
            if (source.rfind(m_device, 0) == 0) points.push_back(point);
        for (auto const& p : points) ::umount2(p.c_str(), MNT_DETACH);
    }

    fs::path m_image;
    std::string m_device;
};

}  // namespace zorv::test
