// What the end-to-end benchmarks share around the outside programs they run (restic, the
// agent): a stop signal that ends the program running now and makes every wait give up, a
// program run from an argument list with its standard streams on files (or two piped into one
// another), a size knob from the environment and a figure from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::bench {

// Set by SIGINT, SIGTERM or SIGHUP: every wait of the bench gives up and the cleanup runs.
inline volatile sig_atomic_t g_interrupted = 0;
// The outside program running now, stopped by the same signals.
inline std::atomic<pid_t> g_child{0};

inline void onStopSignal(int) {
    g_interrupted = 1;
    pid_t const child = g_child.load();
    if (child > 0) ::kill(child, SIGTERM);
}

inline void checkInterrupted() {
    if (g_interrupted) throw std::runtime_error("interrupted");
}

// A positive number from the environment, `fallback` when unset; anything else is refused.
inline double envNumber(char const* name, double fallback) {
    char const* value = std::getenv(name);
    if (!value || !*value) return fallback;
    char* end = nullptr;
    double const number = std::strtod(value, &end);
    if (end == value || *end || !(number > 0)) throw std::runtime_error(std::string(name) + " is not a positive number: " + value);
    return number;
}

inline std::string textTail(std::string const& text, std::size_t bytes) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

inline std::string fileTail(std::filesystem::path const& file, std::size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return textTail(text, bytes);
}

// A field of /proc/PID/status in KiB (VmHWM, VmRSS), 0 when absent.
inline std::int64_t statusKiB(pid_t pid, std::string const& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atoll(line.c_str() + field.size() + 1);
    return 0;
}

// Runs a program from an argument list (no shell) with standard input and output on files
// (restic reads a disk from stdin and dumps it through stdout); standard error goes to `log`.
// Throws with the log's end when it fails, and when a stop signal came meanwhile.
inline void runRedirected(std::vector<std::string> const& args, std::filesystem::path const& in,
                          std::filesystem::path const& out, std::filesystem::path const& log) {
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t const pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        int const input = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        int const output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        int const error = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (input < 0 || output < 0 || error < 0) ::_exit(126);
        ::dup2(input, 0);
        ::dup2(output, 1);
        ::dup2(error, 2);
        ::execv(strings[0].c_str(), argv.data());
        ::_exit(127);
    }
    g_child = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    checkInterrupted();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + (args.size() > 4 ? " " + args[4] : std::string()) + " failed (status " +
                                 std::to_string(status) +
                                 "): " + fileTail(log, 2000));
}

// `first | second > out`, both from argument lists (no shell), standard error of both into `log`
// (restic dumping a disk into dd). Throws with the log's end when either fails, and when a stop
// signal came meanwhile; a stop ends the first, and the second then sees the end of its input.
inline void runPiped(std::vector<std::string> const& first, std::vector<std::string> const& second,
                     std::filesystem::path const& out, std::filesystem::path const& log) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    auto start = [&](std::vector<std::string> const& args, int input, int output) {
        std::vector<std::string> strings = args;
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t const pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            ::signal(SIGHUP, SIG_DFL);
            int const error = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (input < 0 || output < 0 || error < 0) ::_exit(126);
            ::dup2(input, 0);
            ::dup2(output, 1);
            ::dup2(error, 2);
            ::execv(strings[0].c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    };
    auto wait = [](pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    };
    int const nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int const output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t const writer = start(first, nothing, pipeFds[1]);
    g_child = writer;
    pid_t reader = -1;
    try {
        reader = start(second, pipeFds[0], output);
    } catch (...) {
        ::kill(writer, SIGTERM);
    }
    for (int fd : {pipeFds[0], pipeFds[1], nothing, output})
        if (fd >= 0) ::close(fd);
    int const writerStatus = wait(writer);
    g_child = 0;
    int const readerStatus = reader > 0 ? wait(reader) : -1;
    checkInterrupted();
    auto failed = [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; };
    if (reader <= 0) throw std::runtime_error(second[0] + " could not start");
    if (failed(writerStatus) || failed(readerStatus))
        throw std::runtime_error(first[0] + " | " + second[0] + " failed (status " + std::to_string(writerStatus) +
                                 ", " + std::to_string(readerStatus) + "): " + fileTail(log, 2000));
}

}  // namespace zorv::bench
