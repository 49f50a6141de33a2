#pragma once

// The real mirrowd in a test's directory: its own mutable root, the super service's stand-in,
// a free agent port (common/freeport.h), a NOTIFY_SOCKET that records what systemd would be
// told, and its log on standard error in a file.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/freeport.h"

extern char** environ;

namespace zorv::test {

inline std::string readFile(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds a TCP port on all addresses while it lives.
class PortHolder {
public:
    explicit PortHolder(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot hold the port");
    }
    ~PortHolder() { ::close(m_fd); }

private:
    int m_fd = -1;
};

// Receives what the program tells systemd.
class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path) : m_path(std::move(path)) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("cannot bind the notify socket");
    }
    ~NotifySocket() { ::close(m_fd); }
    std::filesystem::path const& path() const { return m_path; }

    // Every message received so far, in order.
    std::vector<std::string> messages() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            m_messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return m_messages;
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::vector<std::string> m_messages;
};

class MirrowdProcess {
public:
    using Env = std::map<std::string, std::optional<std::string>>;

#ifdef ZORV_MIRROWD
    // Starts mirrowd with args; env entries override (a nullopt removes the variable).
    MirrowdProcess(std::filesystem::path const& dir, std::vector<std::string> const& args, Env const& env)
        : MirrowdProcess(ZORV_MIRROWD, dir, args, env) {}
#endif
    // Starts another agent program the same way.
    MirrowdProcess(std::string const& program, std::filesystem::path const& dir, std::vector<std::string> const& args,
                   Env const& env)
        : m_out(dir / "mirrowd.out"), m_err(dir / "mirrowd.err") {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // What a developer's shell might carry must not reach the program under test.
        for (char const* name : {"DIRECTOR_ADDRESS", "DIRECTOR_SERVICE_NODE_ID", "SERVICE_NODE_ID", "GRPC_LIMITS",
                                 "SYSTEM_SETTINGS", "CLIENT_TIMEOUTS"})
            vars.erase(name);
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
            int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~MirrowdProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return m_pid; }
    // Never with a pid of -1 or 0 once the process was reaped: kill(-1, ...) signals every
    // process the test may signal, kill(0, ...) its own process group.
    void signal(int sig) const {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    std::string out() const { return readFile(m_out); }
    std::string log() const { return readFile(m_err); }

    // Waits until the log holds text; false when the process ended or time ran out first.
    bool waitForLog(std::string const& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(text) != std::string::npos) return true;
            if (exited()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit status (or 1000 + signal), or -1 when it did not end in time (then it is killed).
    int wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (!exited() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_status) {
            if (m_pid > 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
            m_pid = -1;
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
    std::filesystem::path m_out;
    std::filesystem::path m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The positions of the lines in text, in the order given; npos for a missing one.
inline std::vector<std::size_t> positions(std::string const& text, std::vector<std::string> const& lines) {
    std::vector<std::size_t> result;
    for (auto const& line : lines) result.push_back(text.find(line));
    return result;
}

} // namespace zorv::test
