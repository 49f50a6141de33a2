// s3rver (from tests/peers) on a free loopback port with its state under a fresh temporary
// directory, started by the fixture and stopped with it (or killed and started again on its
// state); the back end's settings point at it for the fixture's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "tempdir.h"
#include "vfs/s3/detail.h"
#include "vfs/s3/s3.h"

namespace vfs::s3::test {

// s3rver checks Signature Version 4 against its one built-in key pair.
inline constexpr char const* S3rverKey = "S3RVER";

class S3rver {
public:
    S3rver() { start(); }

    // Runs the server on the state the last one left, on a new port.
    void start() {
        if (pid_ > 0) return;
        std::filesystem::path script = std::filesystem::path(ZORV_TEST_PEERS_DIR) / "node_modules/s3rver/bin/s3rver.js";
        if (!std::filesystem::exists(script))
            throw std::runtime_error("s3rver is not installed: run scripts/install-deps (" + script.string() + ")");
        std::filesystem::create_directories(dir.path() / "state");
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
            // s3rver's continuation tokens use DES, which Node 20's OpenSSL 3 keeps in the
            // legacy provider.
            ::execlp("node", "node", "--openssl-legacy-provider", script.c_str(), "-d", state.c_str(), "-a", "127.0.0.1", "-p", "0", "--silent",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        port_ = waitForPort(out[0]);
        ::close(out[0]);
        if (port_ <= 0) {
            stop();
            throw std::runtime_error("s3rver did not start");
        }
    }

    ~S3rver() { stop(); }

    int port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    // The settings that aim the back end at this server, with short transport bounds.
    Settings settings() const {
        Settings s;
        s.testEndpoint = endpoint();
        s.testKey = S3rverKey;
        s.connectTimeoutMs = 5000;
        s.requestTimeoutMs = 20000;
        return s;
    }

    // SIGKILL, as a crash of the service: nothing is flushed or answered.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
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

private:
    static int waitForPort(int fd) {
        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::regex const listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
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

    pid_t pid_ = -1;
    int port_ = 0;
};

// A running server, the settings aimed at it and a fresh bucket.
class S3Test : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vfs::s3::settings();
        vfs::s3::setSettings(server.settings());
        bucket::container::create(bucketName);
    }
    void TearDown() override { vfs::s3::setSettings(saved_); }

    FileSystem open() const {
        return bucket::open(bucket::LOCALHOST, "ignored", zorv::secure_string("ignored"), "", bucketName);
    }
    detail::S3Container& container(FileSystem const& fs) const {
        return dynamic_cast<detail::S3Container&>(*fs.impl());
    }
    // A client of this server with other credentials, for the failures s3rver answers.
    Aws::S3::S3Client clientWithKey(std::string const& key) const {
        detail::ClientSetup setup;
        setup.configuration.endpointOverride = server.endpoint();
        setup.configuration.scheme = Aws::Http::Scheme::HTTP;
        setup.configuration.maxAttempts = 1;
        setup.credentials = Aws::Auth::AWSCredentials(key, zorv::secure_string(key.begin(), key.end()));
        setup.virtualAddressing = false;
        return detail::makeClient(setup);
    }

    S3rver server;
    std::string bucketName = "zorv-test";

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

}  // namespace vfs::s3::test
