#pragma once

// A program started by a test: arguments as a list, the test's own environment with changes
// (a nullopt removes a variable), standard input from a file or the test's own, standard
// output and error into files, and the child killed when the test dies or lets it go.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::test {

using ChildEnv = std::map<std::string, std::optional<std::string>>;

inline std::string readFile(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChildProcess {
public:
    struct Files {
        std::optional<std::filesystem::path> in;  // the test's own standard input when unset
        std::filesystem::path out;
        std::filesystem::path err;
    };

    ChildProcess(std::string const& program, std::vector<std::string> const& args, ChildEnv const& env,
                 Files const& files) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (auto const& [key, value] : env) {
            if (value)
                vars[key] = *value;
            else
                vars.erase(key);
        }
        std::vector<std::string> envStrings;
        for (auto const& [k, v] : vars) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);

        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (files.in) {
                int in = ::open(files.in->c_str(), O_RDONLY);
                ::dup2(in, 0);
            }
            int out = ::open(files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    ~ChildProcess() { kill(); }

    pid_t pid() const { return m_pid; }
    // Never with a pid of -1 or 0 once the process was reaped: kill(-1, ...) signals every
    // process the test may signal, kill(0, ...) its own process group.
    void signal(int sig) const {
        if (m_pid > 0) ::kill(m_pid, sig);
    }

    // The exit status (or 1000 + signal), or -1 when it did not end in time (then it is killed).
    int wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (!exited() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!m_status) {
            kill();
            return -1;
        }
        return *m_status;
    }

    bool exited() {
        if (m_status) return true;
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            m_pid = -1;
            return true;
        }
        return false;
    }

private:
    void kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    std::optional<int> m_status;
};

}  // namespace zorv::test
