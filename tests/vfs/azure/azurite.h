// azurite's blob service (from tests/peers) on a free loopback port with its state under a
// fresh temporary directory, started by the fixture and stopped with it. The account and its
// key are made up per run and handed to azurite, so no key is built in anywhere.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tempdir.h"
#include "vfs/azure/azure.h"
#include "vfs/azure/detail.h"

namespace vfs::azure::test {

inline std::string randomText(size_t n, std::string const& alphabet) {
    std::random_device device;
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[device() % alphabet.size()]);
    return out;
}

class Azurite {
public:
    Azurite() {
        std::filesystem::path script =
            std::filesystem::path(ZORV_TEST_PEERS_DIR) / "node_modules/azurite/dist/src/blob/main.js";
        if (!std::filesystem::exists(script))
            throw std::runtime_error("azurite is not installed: run scripts/install-deps (" + script.string() + ")");
        std::filesystem::create_directories(dir.path() / "state");
        // A 32-byte key, Base64 as connection strings carry it.
        key = randomText(43, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") + "=";
        script_ = script.string();
        start(0);
    }

    // Starts the server again on its state and its port, after stop() or kill().
    void restart() { start(port_); }

    // The way a crash ends it: no chance to finish anything.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    ~Azurite() { stop(); }

    std::string blobEndpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + account; }
    std::string connectionString() const {
        return "DefaultEndpointsProtocol=http;AccountName=" + account + ";AccountKey=" + key +
               ";BlobEndpoint=" + blobEndpoint() + ";";
    }

    Settings settings() const {
        Settings s;
        s.testAccountName = account;
        s.testAccountKey = zorv::secure_string(key.begin(), key.end());
        s.testBlobEndpoint = blobEndpoint();
        s.openRetryInterval = std::chrono::milliseconds(50);
        s.connectTimeoutMs = 5000;
        s.requestTimeoutMs = 20000;
        return s;
    }

    // SIGSTOP: connections are still accepted by the kernel and never answered.
    void silence() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void wake() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    zorv::test::TempDir dir;
    std::string account = "acct" + randomText(6, "abcdefghijklmnopqrstuvwxyz0123456789");
    std::string key;

private:
    void start(int port) {
        std::string const accounts = "AZURITE_ACCOUNTS=" + account + ":" + key;
        std::string const portText = std::to_string(port);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::string const state = (dir.path() / "state").string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Nothing outlives the test: the server dies with its parent.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 2);
            ::putenv(const_cast<char*>(accounts.c_str()));
            ::execlp("node", "node", script_.c_str(), "--blobHost", "127.0.0.1", "--blobPort", portText.c_str(),
                     "--location", state.c_str(), "--silent", "--disableTelemetry", "--skipApiVersionCheck",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        port_ = waitForPort(out[0]);
        ::close(out[0]);
        if (port_ <= 0) {
            stop();
            throw std::runtime_error("azurite did not start");
        }
    }

    static int waitForPort(int fd) {
        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::regex const listening("listens on http://127\\.0\\.0\\.1:([0-9]+)");
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buffer[512];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return -1;
            text.append(buffer, static_cast<size_t>(n));
            std::smatch m;
            if (std::regex_search(text, m, listening)) return std::stoi(m[1]);
        }
        return -1;
    }

    std::string script_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A running server, the settings aimed at it and a fresh container.
class AzureTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vfs::azure::settings();
        vfs::azure::setSettings(server.settings());
        fs = container::create(server.connectionString(), containerName);
    }
    void TearDown() override { vfs::azure::setSettings(saved_); }

    AzureBlob& blob(FileSystem const& f) const { return dynamic_cast<AzureBlob&>(*f.impl()); }

    // A raw view of the container for checks behind the file system's back.
    ::azure::storage::cloud_blob_container raw() const {
        return ::azure::storage::cloud_storage_account::parse(server.connectionString())
            .create_cloud_blob_client()
            .get_container_reference(containerName);
    }

    Azurite server;
    std::string containerName = "zorv-test";
    FileSystem fs{std::make_shared<AzureBlob>(std::string("unset"), ::azure::storage::cloud_blob_client(),
                                              ::azure::storage::cloud_blob_container(),
                                              std::make_shared<::azure::storage::operation_context const>())};
    ::azure::storage::operation_context context;

private:
    Settings saved_;
};

inline std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

}  // namespace vfs::azure::test
