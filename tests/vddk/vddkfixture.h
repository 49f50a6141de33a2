#pragma once

// A VDDK stand-in set-up per test: a datastore, a state directory for the stand-in's records,
// a fault file and a mutable root of their own, all under one fresh temporary directory. Disk
// paths carry the directory's unique name, since shared-memory names derive from them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tempdir.h"
#include "vddk/client.h"

extern char** environ;

namespace zorv::test {

class VddkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "ds" / "store");
        std::filesystem::create_directories(dir / "state");
        ::setenv("VDDKD_DATASTORE", (dir / "ds").c_str(), 1);
        ::setenv("VDDKD_STATE", (dir / "state").c_str(), 1);
        ::setenv("VDDKD_FAULTS", (dir / "faults.json").c_str(), 1);
        ::setenv("VDDKD_CREDENTIALS", (dir / "credentials.json").c_str(), 1);
        ::setenv("__ZORV_MUTABLE_ROOT", (dir / "root").c_str(), 1);
        ::unsetenv("__VDDK_SERVICE_PID");
        dir.write("credentials.json",
                  R"({"server": "vc.example", "user": "backup", "password": "s3cr3t-\"pw"})");
        vddk::Timing t;
        t.socketPause = std::chrono::milliseconds(10);
        t.socketAttempts = 500;
        t.childExitBudget = std::chrono::milliseconds(3000);
        vddk::setTiming(t);
    }

    void TearDown() override {
        for (auto pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            std::error_code ec;
            std::filesystem::remove(vddk::socketPath(pid), ec);
        }
    }

    static std::filesystem::path program() { return VDDKD_PROGRAM; }

    vddk::Connection::Params params(bool readOnly = true) const {
        vddk::Connection::Params p;
        p.vmxSpec = "moref=vm-17";
        p.server = "vc.example";
        p.thumbprint = "AA:BB";
        p.user = "backup";
        p.password = "s3cr3t-\"pw";
        p.readOnly = readOnly;
        return p;
    }

    // A disk file of the datastore "store" and its path as the service names it.
    std::string makeDisk(std::string const& name, std::string const& content) {
        auto rel = dir.path().filename().string() + "/" + name;
        dir.write("ds/store/" + rel, content);
        return "[store] " + rel;
    }
    std::filesystem::path diskFile(std::string const& name) const {
        return dir.path() / "ds" / "store" / dir.path().filename() / name;
    }

    void faults(std::string const& text) { dir.write("faults.json", text); }

    std::vector<std::string> ops() const {
        std::vector<std::string> result;
        std::ifstream in(dir.path() / "state" / "calls.jsonl");
        for (std::string line; std::getline(in, line);)
            result.push_back(nlohmann::json::parse(line)["op"].get<std::string>());
        return result;
    }
    std::vector<nlohmann::json> calls(std::string const& op) const {
        std::vector<nlohmann::json> result;
        std::ifstream in(dir.path() / "state" / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line);
            if (j["op"] == op) result.push_back(j);
        }
        return result;
    }

    // Starts a stand-in of the test's own and waits for its socket.
    pid_t startStandIn() {
        std::string path = program().string();
        char* argv[] = {path.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
        started.push_back(pid);
        // A file of that name may be left by a killed program with the same pid: only a socket
        // that takes a connection is this program's.
        auto socket = vddk::socketPath(pid);
        for (int i = 0; i < 1000 && !listening(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid;
    }

    static bool listening(std::filesystem::path const& socket) { return vddk::listening(socket); }

    static bool running(pid_t pid) {
        return ::waitpid(pid, nullptr, WNOHANG) == 0 && ::kill(pid, 0) == 0;
    }

    static std::string readAll(std::filesystem::path const& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    TempDir dir;
    std::vector<pid_t> started;
};

}  // namespace zorv::test
