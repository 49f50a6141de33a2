#pragma once

// Child processes of the storage-service tests and the benchmark: the serving program on a
// free loopback port (killed and restarted over the same repository), and any other program
// run until it is killed. Each child dies with the process that started it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "os/uuid.h"
#include "service/storage.h"

namespace zorv::test {

// A program started with its arguments; its standard output goes to a file.
class ChildProgram {
public:
    ChildProgram(std::string program, std::vector<std::string> arguments, std::filesystem::path output)
        : m_output(std::move(output)) {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!m_output.empty()) {
                if (!std::freopen(m_output.c_str(), "w", stdout)) ::_exit(126);
            }
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~ChildProgram() { kill(); }
    ChildProgram(ChildProgram const&) = delete;
    ChildProgram& operator=(ChildProgram const&) = delete;

    // SIGKILL, then reaped.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    bool running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    int pid() const { return m_pid; }
    std::string output() const {
        std::ifstream in(m_output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path m_output;
    int m_pid = -1;
};

#ifdef ZORV_TEST_STORAGE_SERVICE
// The serving program over the repository in `root`.
class StorageServiceProcess {
public:
    StorageServiceProcess(std::filesystem::path root, std::filesystem::path state, std::vector<std::string> extra = {})
        : m_root(std::move(root)), m_state(std::move(state)), m_extra(std::move(extra)) {}

    void start() {
        auto const portFile = m_state / "port";
        std::filesystem::create_directories(m_state);
        std::filesystem::remove(portFile);
        std::vector<std::string> arguments{"--root", m_root.string(), "--state", m_state.string(), "--port-file",
                                           portFile.string()};
        arguments.insert(arguments.end(), m_extra.begin(), m_extra.end());
        // A benchmark may serve from another build's program, to set two builds side by side.
        char const* program = std::getenv("ZORV_STORAGE_SERVICE_PROGRAM");
        m_child = std::make_unique<ChildProgram>(program && *program ? program : ZORV_TEST_STORAGE_SERVICE, arguments,
                                                 m_state / "stdout");
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(portFile)) {
            if (!m_child->running() || std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the storage service program did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(portFile);
        std::string node;
        in >> m_port >> node;
        m_node = UUID(node);
    }
    void kill() { m_child.reset(); }
    void restart() {
        kill();
        start();
    }
    int pid() const { return m_child ? m_child->pid() : -1; }
    int port() const { return m_port; }
    UUID node() const { return m_node; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::shared_ptr<grpc::Channel> channel() const {
        grpc::ChannelArguments arguments;
        StorageService::tuneChannel(arguments);
        return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), arguments);
    }

private:
    std::filesystem::path m_root, m_state;
    std::vector<std::string> m_extra;
    std::unique_ptr<ChildProgram> m_child;
    int m_port = 0;
    UUID m_node;
};
#endif

}  // namespace zorv::test
