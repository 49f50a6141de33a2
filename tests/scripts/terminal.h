#pragma once

// For tests of the scripts in a terminal: a terminal window (a pseudo-terminal with an
// interactive bash as its session leader) that can be typed at and closed, and the adoption of
// what the shell started once it is gone, for its exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::test {

// A terminal window: a pseudo-terminal whose other side is the controlling terminal of an
// interactive bash, the session's leader, as a terminal emulator starts it. Its output is read
// as it comes (the window shows it); a line typed is a command for that shell. Closing it
// closes the pseudo-terminal's master, as a window that closes does: the kernel hangs up the
// session, the shell passes the hang-up on to its jobs and exits, and the kernel then hangs up
// the foreground group again as its session leader exits. Two hang-ups, close together.
class Terminal {
public:
    explicit Terminal(std::vector<std::string> env) {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal");
        env.push_back("TERM=dumb");
        env.push_back("PS1=tb$ ");
        env.push_back("HISTFILE=/dev/null");
        env.push_back("HISTSIZE=0");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        m_shell = ::fork();
        if (m_shell == 0) {
            ::setsid();
            int const slave = ::open(name, O_RDWR);
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            if (slave > 2) ::close(slave);
            // As a terminal emulator starts its shell: no signal blocked or ignored.
            for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        m_reader = std::thread([this] { read(); });
    }
    ~Terminal() {
        close();
        if (m_shell > 0) {
            ::kill(m_shell, SIGKILL);
            ::waitpid(m_shell, nullptr, 0);
        }
    }

    pid_t shell() const { return m_shell; }
    // Reaps the shell once it has ended.
    void reapShell() {
        if (m_shell > 0 && ::waitpid(m_shell, nullptr, 0) == m_shell) m_shell = -1;
    }
    // What the window shows, without the carriage returns of the terminal's line ends.
    std::string output() const {
        std::lock_guard lock(m_mutex);
        std::string text;
        for (char c : m_output)
            if (c != '\r') text += c;
        return text;
    }
    // Waits until the output holds every text; false when the time ran out first.
    bool waitFor(std::vector<std::string> const& texts, std::chrono::seconds time = std::chrono::minutes(5)) const {
        auto const until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            auto const out = output();
            bool all = true;
            for (auto const& t : texts) all = all && out.find(t) != std::string::npos;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void type(std::string const& line) const {
        std::string const text = line + "\n";
        if (::write(m_master, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot type at the terminal");
    }
    // The window closes.
    void close() {
        if (m_master < 0) return;
        m_closing = true;
        if (m_reader.joinable()) m_reader.join();
        ::close(m_master);
        m_master = -1;
    }

private:
    void read() {
        char buffer[4096];
        while (!m_closing) {
            pollfd fd{m_master, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            ssize_t const n = ::read(m_master, buffer, sizeof buffer);
            // EIO once nothing holds the other side open.
            if (n <= 0) return;
            std::lock_guard lock(m_mutex);
            m_output.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int m_master = -1;
    pid_t m_shell = -1;
    std::atomic<bool> m_closing{false};
    mutable std::mutex m_mutex;
    std::string m_output;
    std::thread m_reader;
};

// While it lives, this process adopts the orphans of what it started (a child subreaper): the
// script, once the shell it ran under is gone, so that its exit status can be had.
class Adopter {
public:
    Adopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Adopter() {
        reapEnded();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // The exit status (or 1000 + the signal) of `pid`, once it is this process's child and has
    // ended; -1 when that did not happen within the time.
    static int waitFor(pid_t pid, std::chrono::seconds time) {
        auto const until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // ECHILD while it is still the shell's child.
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Reaps what has ended among the adopted (their zombies would count as processes of the
    // script's group).
    static void reapEnded() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

// The whole of a small file (of /proc), or "" when it cannot be read.
inline std::string readText(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The processes whose parent is `parent`, with their command lines (NULs as spaces).
inline std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto const stat = readText(entry.path() / "stat");
        // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses.
        auto const close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent) continue;
        auto line = readText(entry.path() / "cmdline");
        for (auto& c : line)
            if (c == '\0') c = ' ';
        found.emplace_back(static_cast<pid_t>(std::stoi(name)), line);
    }
    return found;
}

}  // namespace zorv::test
