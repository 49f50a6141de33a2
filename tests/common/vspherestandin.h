#pragma once

// vsphere-standin on a loopback port of its own choosing, with a datastore directory and a
// credentials file shared with vddkd. A test target using it defines ZORV_VSPHERE_STANDIN as
// the stand-in program's path.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "tempdir.h"

namespace zorv::test {

class VSphereStandin {
public:
    static constexpr char const* kUser = "administrator@vsphere.local";
    static constexpr char const* kPassword = "vsphere-secret-7Qx";

    // TLS with the CA and the server's key pair (PEM texts), plain text when they are empty.
    explicit VSphereStandin(std::string const& caPem = {}, std::string const& certPem = {},
                            std::string const& keyPem = {}) {
        std::filesystem::create_directories(datastore());
        std::ofstream(credentials()) << nlohmann::json{{"user", kUser}, {"password", kPassword}}.dump();
        std::ofstream(scenario()) << "{}";
        std::vector<std::string> tls{"--insecure"};
        if (!caPem.empty()) {
            std::ofstream(dir / "ca.pem") << caPem;
            std::ofstream(dir / "cert.pem") << certPem;
            std::ofstream(dir / "key.pem") << keyPem;
            tls = {"--ca", (dir / "ca.pem").string(), "--cert", (dir / "cert.pem").string(), "--key",
                   (dir / "key.pem").string()};
        }
        start(tls);
    }
    ~VSphereStandin() { stop(); }
    VSphereStandin(VSphereStandin const&) = delete;
    VSphereStandin& operator=(VSphereStandin const&) = delete;

    std::filesystem::path datastore() const { return dir / "datastore"; }
    std::filesystem::path state() const { return dir / "state"; }
    std::filesystem::path credentials() const { return dir / "credentials.json"; }
    std::filesystem::path scenario() const { return dir / "scenario.json"; }
    void setScenario(nlohmann::json const& value) const {
        auto tmp = scenario();
        tmp += ".new";
        std::ofstream(tmp) << value.dump();
        std::filesystem::rename(tmp, scenario());
    }
    int port() const { return m_port; }
    std::shared_ptr<grpc::Channel> channel() const {
        return grpc::CreateChannel("127.0.0.1:" + std::to_string(m_port), grpc::InsecureChannelCredentials());
    }
    // Writes a machine record as the stand-in keeps it.
    void addMachine(nlohmann::json const& machine) const {
        std::filesystem::create_directories(state() / "machines");
        auto id = machine["vm"]["instance_id"]["value"].get<std::string>();
        auto path = state() / "machines" / (id + ".json");
        auto tmp = path;
        tmp += ".new";
        std::ofstream(tmp) << machine.dump(2);
        std::filesystem::rename(tmp, path);
    }
    nlohmann::json machine(std::string const& id) const {
        std::ifstream in(state() / "machines" / (id + ".json"));
        return nlohmann::json::parse(in);
    }

    TempDir dir;

private:
    void start(std::vector<std::string> const& tls) {
        std::vector<std::string> args{ZORV_VSPHERE_STANDIN, "--state", state().string(), "--scenario",
                                      scenario().string()};
        args.insert(args.end(), tls.begin(), tls.end());
        std::vector<std::string> env{"VDDKD_DATASTORE=" + datastore().string(),
                                     "VDDKD_CREDENTIALS=" + credentials().string()};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        auto ready = state() / "ready";
        for (int i = 0; i < 2400 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream ports(state() / "ports");
        std::string line;
        std::getline(ports, line);
        if (line.rfind("grpc=", 0) == 0) m_port = std::atoi(line.c_str() + 5);
        if (m_port <= 0) {
            stop();
            throw std::runtime_error("vsphere-standin did not start");
        }
    }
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
