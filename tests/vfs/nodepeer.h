// A store emulator that runs on Node.js (s3rver, azurite) as a child process of the test: it
// dies with the test, its port is read from what it prints when it listens, and it can be
// stopped, killed as in a crash, or silenced (alive, never answering).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

class NodePeer {
public:
    NodePeer() = default;
    NodePeer(NodePeer const&) = delete;
    NodePeer& operator=(NodePeer const&) = delete;
    ~NodePeer() { stop(); }

    // Runs `node ARGS...` with ENV added to its environment and waits (up to a minute) for the
    // line that `listening` matches; its first group is the port. `what` names the peer in
    // the error when it does not start.
    void start(std::vector<std::string> const& args, std::vector<std::string> const& env, std::regex const& listening,
               std::string const& what) {
        if (pid_ > 0) return;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("node"));
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Nothing outlives the test: the server dies with its parent.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 2);
            for (auto const& e : env) ::putenv(const_cast<char*>(e.c_str()));
            ::execvp("node", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        port_ = waitForPort(out[0], listening);
        ::close(out[0]);
        if (port_ <= 0) {
            stop();
            throw std::runtime_error(what + " did not start");
        }
    }

    int port() const { return port_; }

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

    // SIGTERM, then SIGKILL when it has not ended within 5 seconds.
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
        kill();
    }

private:
    static int waitForPort(int fd, std::regex const& listening) {
        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

}  // namespace zorv::test
