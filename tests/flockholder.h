#pragma once

// Another process holding a directory's exclusive flock, as a second agent over the same
// repository would: `flock -o DIR sleep 120` in a process group of its own, killed with all of
// it when the holder goes out of scope.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace zorv::test {

class FlockHolder {
public:
    explicit FlockHolder(std::filesystem::path const& directory) {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::execl("/usr/bin/flock", "flock", "-o", directory.c_str(), "/bin/sleep", "120",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~FlockHolder() { release(); }
    FlockHolder(FlockHolder const&) = delete;
    FlockHolder& operator=(FlockHolder const&) = delete;

    // Below 1 when the fork failed.
    pid_t pid() const { return m_pid; }

    // Ends the holder and all it started now; the lock is free once this returns.
    void release() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace zorv::test
