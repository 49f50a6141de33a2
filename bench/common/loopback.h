// The loopback's own throughput, measured with iperf3 beside a benchmark's stream figures: one
// TCP stream, or several at once, for a few seconds. Several streams run as as many iperf3
// pairs in parallel: iperf3 before 3.16 (Debian 12 has 3.12) drives all the streams of one
// run (-P) from one thread, which then caps them at about one stream's figure. Without iperf3
// the figure is absent and the benchmark says so.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/freeport.h"
#include "common/outsideprogram.h"

namespace zorv::bench {

inline char const* const kIperf3 = "/usr/bin/iperf3";

namespace loopback {

// Starts a program from an argument list with standard output on `out` (or nowhere) and
// standard error on nowhere.
inline pid_t spawn(std::vector<std::string> args, std::filesystem::path const& out) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t const pid = ::fork();
    if (pid != 0) return pid;
    int const quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int const output = out.empty() ? quiet : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (quiet < 0 || output < 0) ::_exit(126);
    ::dup2(quiet, 0);
    ::dup2(output, 1);
    ::dup2(quiet, 2);
    ::execv(args[0].c_str(), argv.data());
    ::_exit(127);
}

inline int wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A serving program that prints its port on standard output, started with its output in
// `dir`; the port is empty when none came within 20 s. The program is stopped when this goes.
class PortServer {
public:
    PortServer(std::vector<std::string> args, std::filesystem::path const& dir) {
        std::filesystem::create_directories(dir);
        auto const portFile = dir / "stream-port";
        m_child = spawn(std::move(args), portFile);
        for (int i = 0; i < 400 && m_port.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(portFile);
            std::string line;
            if (std::getline(in, line) && in) m_port = line;
        }
    }
    PortServer(PortServer const&) = delete;
    PortServer& operator=(PortServer const&) = delete;
    ~PortServer() {
        ::kill(m_child, SIGTERM);
        wait(m_child);
    }
    std::string address() const { return m_port.empty() ? std::string() : "127.0.0.1:" + m_port; }

private:
    pid_t m_child = -1;
    std::string m_port;
};

// The receiver's total in the client's report, "... 12345 Mbits/sec ... receiver", in MiB/s.
inline std::optional<double> receiverMiBs(std::filesystem::path const& out) {
    std::ifstream in(out);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("receiver") != std::string::npos) last = line;
    auto const unit = last.find("Mbits/sec");
    if (unit == std::string::npos || unit < 2) return std::nullopt;
    auto const number = last.rfind(' ', unit - 2);
    if (number == std::string::npos) return std::nullopt;
    return std::atof(last.substr(number + 1, unit - number - 1).c_str()) * 1e6 / 8 / double(1 << 20);
}

}  // namespace loopback

// MiB/s of `streams` TCP streams at once over 127.0.0.1 for `seconds`, as iperf3's receivers
// counted them; nothing without iperf3 or when a pair failed (the reason on standard error).
inline std::optional<double> loopbackMiBs(std::filesystem::path const& dir, int streams, int seconds = 3) {
    namespace fs = std::filesystem;
    if (!fs::exists(kIperf3)) return std::nullopt;
    fs::create_directories(dir);
    std::vector<std::string> ports;
    std::vector<pid_t> servers;
    for (int i = 0; i < streams; ++i) {
        ports.push_back(std::to_string(zorv::test::freePort()));
        servers.push_back(loopback::spawn({kIperf3, "-s", "-1", "-B", "127.0.0.1", "-p", ports.back()}, {}));
    }
    std::vector<std::optional<double>> figures(static_cast<std::size_t>(streams));
    std::vector<std::thread> clients;
    for (int i = 0; i < streams; ++i) {
        clients.emplace_back([&, i] {
            auto const out = dir / ("iperf3-" + std::to_string(streams) + "-" + std::to_string(i) + ".out");
            for (int attempt = 0; attempt < 50 && !g_interrupted; ++attempt) {
                pid_t const client = loopback::spawn({kIperf3, "-c", "127.0.0.1", "-p", ports[static_cast<std::size_t>(i)],
                                                      "-t", std::to_string(seconds), "-f", "m"},
                                                     out);
                int const status = loopback::wait(client);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    figures[static_cast<std::size_t>(i)] = loopback::receiverMiBs(out);
                    if (!figures[static_cast<std::size_t>(i)])
                        std::fprintf(stderr, "iperf3 printed no receiver's total: %s\n", fileTail(out, 2000).c_str());
                    return;
                }
                // The server may not listen yet.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::fprintf(stderr, "iperf3 did not connect: %s\n", fileTail(out, 2000).c_str());
        });
    }
    for (auto& t : clients) t.join();
    for (pid_t const server : servers) {
        ::kill(server, SIGTERM);
        loopback::wait(server);
    }
    double total = 0;
    for (auto const& figure : figures) {
        if (!figure) return std::nullopt;
        total += *figure;
    }
    return total;
}

}  // namespace zorv::bench
