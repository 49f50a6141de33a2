#pragma once

// hyperv-standin on a free loopback port, for the tests that talk to the Hyper-V service. It records
// each Refresh (machine id, a tab, external id) and refuses the machines listed in its "failing" file.
// A test target using it defines ZORV_HYPERV_STANDIN as the stand-in program's path.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tempdir.h"

namespace zorv::test {

class HyperVStandin {
public:
    // errorCode: the errors.proto code of a refusal (the stand-in's own default when not given).
    explicit HyperVStandin(std::optional<int> errorCode = std::nullopt) {
        auto const portFile = (dir / "port").string(), refreshed = (dir / "refreshed").string(),
                   failing = (dir / "failing").string();
        std::ofstream(dir / "failing");
        std::vector<std::string> args{ZORV_HYPERV_STANDIN, "--port",    "0",      "--port-file", portFile,
                                      "--refreshed",       refreshed,   "--failing", failing,
                                      "--error-message",   "VM not on this host"};
        if (errorCode) args.insert(args.end(), {"--error-code", std::to_string(*errorCode)});
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 800 && !std::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream(portFile) >> m_port;
        if (m_port <= 0) {
            stop();
            throw std::runtime_error("hyperv-standin did not start");
        }
    }
    ~HyperVStandin() { stop(); }
    HyperVStandin(HyperVStandin const&) = delete;
    HyperVStandin& operator=(HyperVStandin const&) = delete;

    int port() const { return m_port; }
    std::shared_ptr<grpc::Channel> channel() const {
        return grpc::CreateChannel("127.0.0.1:" + std::to_string(m_port), grpc::InsecureChannelCredentials());
    }
    void fail(std::string const& machineId) const {
        std::ofstream(dir / "failing", std::ios::app) << machineId << "\n";
    }
    std::vector<std::string> refreshed() const {
        std::vector<std::string> lines;
        std::ifstream in(dir / "refreshed");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempDir dir;

private:
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace zorv::test
