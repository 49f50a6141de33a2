#include "os/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/process/child.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/args.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/pipe.hpp>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "os/errors/error.h"

namespace bp = boost::process;

namespace zorv::detail {

namespace {

// What every program we start begins with, whatever the thread that asked for it blocks or this
// process ignores or handles: an empty signal mask and every signal at its default disposition.
// Our agents block SIGINT and SIGTERM in all their threads and may ignore SIGPIPE; a program
// that inherited that could not be stopped gently, and would hand it on to all it starts.
// Called in the child between fork and exec: system calls only.
void defaultSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (::sigaction(signal, &action, nullptr) == 0) continue;
        // The C library refuses its own two (32 and 33) and the kernel SIGKILL and SIGSTOP. An
        // ignored disposition of the library's own survives exec, though: GNU make starts its
        // recipes with both ignored, and what this process got so would reach the program. The
        // kernel takes them; this child runs no thread that the library would signal with them.
#if defined(__x86_64__) || defined(__aarch64__)
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            unsigned long mask;
        } const byDefault{SIG_DFL, 0, nullptr, 0};
        ::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, sizeof byDefault.mask);
#endif
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The same for a program Boost starts, set up last in its child.
struct DefaultSignals : bp::extend::handler {
    template <typename Executor>
    void on_exec_setup(Executor&) const {
        defaultSignals();
    }
};

// A child that was forked but could not run its program has already exited; reap it so that
// no zombie is left behind.
struct ReapFailedChild : bp::extend::handler {
    template <typename Executor>
    void on_error(Executor& exec, std::error_code const&) const {
        if (exec.pid > 0) {
            while (::waitpid(exec.pid, nullptr, 0) == -1 && errno == EINTR) {
            }
        }
    }
};

// Our pipe ends are close-on-exec from the start: children started meanwhile on other
// threads inherit none of them (an inherited write end would keep our read from ending).
bp::pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == -1)
        throw bp::process_error(std::error_code(errno, std::system_category()), "pipe(2) failed");
    return bp::pipe(fds[0], fds[1]);
}

// Words at blanks outside double quotes; a quoted word loses its quotes and \" inside a word
// is a plain quote. (Boost's own splitter reads past a word made of one quote.)
std::vector<std::string> splitCommandLine(std::string const& line) {
    std::vector<std::string> words;
    auto entry = [&](std::size_t begin, std::size_t end) {
        std::string w = line.substr(begin, end - begin);
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
        for (std::size_t i = 0; (i = w.find("\\\"", i)) != std::string::npos; ++i) w.erase(i, 1);
        words.push_back(std::move(w));
    };
    bool quoted = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (!quoted && line[i] == ' ') {
            if (i > begin) entry(begin, i);
            begin = i + 1;
        }
    }
    if (begin < line.size()) entry(begin, line.size());
    return words;
}

// What execvp would run, every PATH directory included (Boost's own search skips the first).
// The program of a command line: a name with a slash is taken as given; any other is looked
// up along PATH only. Neither the working directory nor an empty or relative PATH entry (which
// stand for it) is searched, so a file planted there is never run in place of the program.
std::optional<std::string> searchPath(std::string const& name) {
    if (name.find('/') != std::string::npos) return name;
    char const* path = std::getenv("PATH");
    if (!path || name.empty()) return std::nullopt;
    std::string dirs = path;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

std::mutex& launchMutex() {
    static std::mutex m;
    return m;
}

using Clock = std::chrono::steady_clock;

// Where drained bytes go: everything, or only the last `tail` bytes.
struct Sink {
    std::string& text;
    std::optional<std::size_t> tail;

    void append(char const* data, std::size_t size) {
        text.append(data, size);
        // Trimmed only once twice the tail has gathered, so each byte is moved about once.
        if (tail && text.size() > 2 * *tail + 4096) trim();
    }
    void trim() {
        if (tail && text.size() > *tail) text.erase(0, text.size() - *tail);
    }
};

enum class Drained { Closed, Deadline, Stopped };

// Drains both pipes as data arrives so that the child never blocks on a full one, until both
// are closed, the deadline passes or `stop` says so (asked every 100 ms).
Drained drain(int outFd, int errFd, Sink out, Sink err, std::optional<Clock::time_point> deadline = std::nullopt,
              std::function<bool()> const& stop = {}) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    Sink* sinks[2] = {&out, &err};
    char buf[4096];
    int open = (outFd >= 0) + (errFd >= 0);
    auto const finish = [&](Drained how) {
        out.trim();
        err.trim();
        return how;
    };
    while (open > 0) {
        if (stop && stop()) return finish(Drained::Stopped);
        int wait = -1;
        if (deadline) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return finish(Drained::Deadline);
            wait = static_cast<int>(std::min<long long>(left, 60000));
        }
        if (stop) wait = wait < 0 ? 100 : std::min(wait, 100);
        int n = ::poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw bp::process_error(std::error_code(errno, std::system_category()), "poll failed");
        }
        if (n == 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return finish(Drained::Closed);
}

// ---------------------------------------------------------------------------------------------
// Bounded runs. A program that may be ended early runs under a reaper: a child of ours that is a
// child subreaper (so everything the program starts stays below it, whatever process group or
// session it moves to) and, when it is told to (a byte on the control pipe, or the pipe closing
// because this process died), kills all it has below it until nothing is left. The program's
// parent is not the reaper but a process of its own between them, which only waits for the
// program's end: a program that kills its parent (SIGKILL cannot be blocked) is handed to the
// reaper with all it started, and is bounded all the same. A program that ends by itself
// ends the reaper's watch: what it left running (the FUSE daemon of a mount, say) is no longer
// bounded, and goes to init when the reaper leaves. Both block every signal that can be
// blocked; one the program stops is continued (the parent by the reaper, the reaper by us).
// Only a reaper that dies all the same (the program would have to seek out its parent's parent)
// leaves us the program's group to kill, and the rest unbounded. Both are forks of a threaded
// process that never exec: they use only system calls, no allocation, no locks.

struct ReaperReport {
    // Forked (value: the program's pid, before it may run), Started, FailedToStart (value:
    // errno), ProgramEnded (value: wait status), Done (value: descendants still there when the
    // reaper gave up).
    std::int32_t kind = 0;
    std::int32_t value = 0;
};
enum ReportKind : std::int32_t { Started = 1, FailedToStart = 2, ProgramEnded = 3, Done = 4, Forked = 5 };

// What the reaper needs, made before the fork.
struct ReaperPlan {
    char const* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int programFd = -1;
    bool keepProgramFd = false;
    int outWrite = -1;
    int errWrite = -1;
    int controlRead = -1;
    int reportWrite = -1;
};

// The reaper ignores the first five and must see its children end (SIGCHLD, last); every other
// signal that can be is blocked in it from its start.
constexpr int kReaperSignals[6] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD};
// How long the reaper goes on killing before it gives up on what the kernel keeps alive (a
// process stuck in an uninterruptible wait dies with its SIGKILL pending once it leaves it).
constexpr long kReaperGiveUpMs = 5000;

void writeReport(int fd, ReportKind kind, std::int32_t value) {
    ReaperReport const report{kind, value};
    // A pipe write of this size is atomic; a runner that is gone no longer reads it.
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

long monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Closes every descriptor from 3 on but those in `keep` (ascending, negatives ignored).
void closeAllBut(int const* keep, int count) {
    unsigned from = 3;
    auto closeRange = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (::syscall(SYS_close_range, first, last, 0) == 0) return;
        rlimit limit{};
        unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20))
                           : 65536u;
        for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
    };
    for (int i = 0; i < count; ++i) {
        if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < from) continue;
        closeRange(from, static_cast<unsigned>(keep[i]) - 1);
        from = static_cast<unsigned>(keep[i]) + 1;
    }
    closeRange(from, ~0u);
}

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// SIGKILL to every process whose parent is the reaper; their own children come to it next.
// Only unreaped children of ours are named, so no pid can have been reused meanwhile.
void killChildren(pid_t self) {
    int const dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char entries[8192];
    for (;;) {
        long const n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            auto const* entry = reinterpret_cast<LinuxDirent64 const*>(entries + at);
            at += entry->d_reclen;
            char const* name = entry->d_name;
            long pid = 0;
            bool digits = *name != '\0';
            for (char const* c = name; *c; ++c) {
                if (*c < '0' || *c > '9') {
                    digits = false;
                    break;
                }
                pid = pid * 10 + (*c - '0');
            }
            if (!digits || pid <= 0) continue;
            char path[64] = "/proc/";
            std::size_t length = 6;
            for (char const* c = name; *c && length < sizeof path - 6; ++c) path[length++] = *c;
            std::memcpy(path + length, "/stat", 6);
            int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            ssize_t const got = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (got <= 0) continue;
            stat[got] = '\0';
            // "pid (name) state ppid ...": the name may hold anything, so from the last ')'.
            char const* close = nullptr;
            for (char const* c = stat; *c; ++c)
                if (*c == ')') close = c;
            if (!close || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') continue;
            long parent = 0;
            for (char const* c = close + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
            if (parent == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    ::close(dir);
}

// A child of ours the program stopped (SIGSTOP cannot be blocked) is continued: a stopped
// reaper would neither report the program's end nor kill at the limit, a stopped parent would
// hold the program's end from the reaper.
void continueIfStopped(pid_t child) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == child)
        ::kill(child, SIGCONT);
}

[[noreturn]] void runProgram(ReaperPlan const& plan, int failedWrite, int goRead) {
    // Held until the runner has been told our pid, so that it can kill our group whatever
    // becomes of the processes above us. No word (the reaper is gone): it never runs.
    char go = 0;
    ssize_t heard;
    do heard = ::read(goRead, &go, 1);
    while (heard < 0 && errno == EINTR);
    if (heard != 1) ::_exit(127);
    ::close(goRead);
    ::setpgid(0, 0);
    // Nothing of what its parent and the reaper block or ignore reaches the program. A signal
    // sent to it meanwhile is pending, and acts on it now as it would have once it ran.
    defaultSignals();
    // Above the standard descriptors first: either pipe end may sit on 1 or 2 itself.
    int const out = ::fcntl(plan.outWrite, F_DUPFD_CLOEXEC, 10);
    int const err = ::fcntl(plan.errWrite, F_DUPFD_CLOEXEC, 10);
    int error = 0;
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) error = errno;
    ::close(0);
    if (error == 0) {
        if (plan.programFd >= 0) {
            // A script is read by its interpreter through /dev/fd: its descriptor stays open.
            ::fcntl(plan.programFd, F_SETFD, plan.keepProgramFd ? 0 : FD_CLOEXEC);
            ::fexecve(plan.programFd, plan.argv, plan.envp);
        } else {
            ::execve(plan.program, plan.argv, plan.envp);
        }
        error = errno;
    }
    while (::write(failedWrite, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The program's parent: forks it, tells the reaper its pid and waits for its end without
// reaping it, then leaves, so that the reaper (the program's next parent) reaps it and learns
// how it ended. Should the program kill it first, the program goes to the reaper alive, with
// all it started. Every signal that can be is blocked here, as in the reaper.
[[noreturn]] void runParent(ReaperPlan const& plan, int failedWrite, int goRead, int toldWrite) {
    pid_t const program = ::fork();
    if (program == 0) {
        ::close(toldWrite);
        runProgram(plan, failedWrite, goRead);
    }
    std::int32_t const said = program > 0 ? program : -errno;
    while (::write(toldWrite, &said, sizeof said) < 0 && errno == EINTR) {
    }
    ::close(toldWrite);
    ::close(failedWrite);
    ::close(goRead);
    ::close(plan.outWrite);
    ::close(plan.errWrite);
    if (plan.programFd >= 0) ::close(plan.programFd);
    if (program < 0) ::_exit(1);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

[[noreturn]] void runReaper(ReaperPlan const& plan) {
    // Its own group, deaf to the signals a terminal or a stopping service sends, and to any other
    // the program may send its parent (all blocked since the fork): it must outlive the program
    // to end it.
    ::setpgid(0, 0);
    for (int const signal : kReaperSignals) {
        struct sigaction action {};
        action.sa_handler = signal == SIGCHLD ? SIG_DFL : SIG_IGN;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    int keep[5] = {plan.outWrite, plan.errWrite, plan.controlRead, plan.reportWrite, plan.programFd};
    std::sort(std::begin(keep), std::end(keep));
    closeAllBut(keep, 5);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        writeReport(plan.reportWrite, FailedToStart, errno);
        ::_exit(1);
    }
    sigset_t children;
    ::sigemptyset(&children);
    ::sigaddset(&children, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &children, nullptr);
    int const childSignals = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    int failed[2];
    int go[2];
    int told[2];
    if (childSignals < 0 || ::pipe2(failed, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 ||
        ::pipe2(told, O_CLOEXEC) != 0) {
        writeReport(plan.reportWrite, FailedToStart, errno);
        ::_exit(1);
    }
    pid_t const parent = ::fork();
    if (parent == 0) {
        ::close(go[1]);
        ::close(failed[0]);
        ::close(told[0]);
        ::close(childSignals);
        ::close(plan.controlRead);
        ::close(plan.reportWrite);
        runParent(plan, failed[1], go[0], told[1]);
    }
    int const forkError = errno;
    ::close(go[0]);
    ::close(failed[1]);
    ::close(told[1]);
    ::close(plan.outWrite);
    ::close(plan.errWrite);
    if (plan.programFd >= 0) ::close(plan.programFd);
    if (parent < 0) {
        writeReport(plan.reportWrite, FailedToStart, forkError);
        ::_exit(1);
    }
    // The program's pid, or the parent's fork error; nothing when the parent died before.
    std::int32_t said = 0;
    ssize_t got = -1;
    for (;;) {
        pollfd p{told[0], POLLIN, 0};
        if (::poll(&p, 1, 10) == 1) {
            do got = ::read(told[0], &said, sizeof said);
            while (got < 0 && errno == EINTR);
            break;
        }
        continueIfStopped(parent);
    }
    ::close(told[0]);
    pid_t const program = got == sizeof said && said > 0 ? static_cast<pid_t>(said) : -1;
    if (program > 0) {
        writeReport(plan.reportWrite, Forked, program);
        // Lets the program run; without this word it never does.
        char const word = 'g';
        while (::write(go[1], &word, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(go[1]);
    // Whether the program started is known once its exec has gone through (the pipe closes) or
    // failed (it writes why); a kill may come before either.
    int launch = failed[0];
    auto const launched = [&] {
        int error = 0;
        ssize_t n;
        do n = ::read(launch, &error, sizeof error);
        while (n < 0 && errno == EINTR);
        ::close(launch);
        launch = -1;
        if (n == sizeof error) {
            writeReport(plan.reportWrite, FailedToStart, error);
        } else {
            writeReport(plan.reportWrite, Started, 0);
        }
    };

    pid_t const self = ::getpid();
    bool programEnded = false;
    bool parentGone = false;
    bool killing = false;
    bool controlOpen = true;
    long killingSince = 0;
    int left = 0;
    if (program < 0) {
        ::close(launch);
        launch = -1;
        writeReport(plan.reportWrite, FailedToStart, got == sizeof said && said < 0 ? -said : ECHILD);
        killing = true;
        killingSince = monotonicMs();
    }
    for (;;) {
        bool none = false;
        for (;;) {
            int status = 0;
            pid_t const ended = ::waitpid(-1, &status, WNOHANG);
            if (ended > 0) {
                if (ended == parent) parentGone = true;
                // The program comes to us once its parent has seen it end, or once its parent
                // is gone; either way its end is ours to report.
                if (ended == program) {
                    // What it wrote before it ended is there to read.
                    if (launch >= 0) launched();
                    programEnded = true;
                    writeReport(plan.reportWrite, ProgramEnded, status);
                }
                continue;
            }
            if (ended < 0 && errno == EINTR) continue;
            none = ended < 0 && errno == ECHILD;
            break;
        }
        // A parent the program stopped would hold its end from us.
        if (!parentGone) continueIfStopped(parent);
        // Ended by itself: what it leaves running is meant to outlive it (a mount's daemon). The
        // ended children are reaped above; the living ones go to init once we leave.
        if (programEnded && !killing) break;
        if (killing) {
            if (none) break;
            if (monotonicMs() - killingSince > kReaperGiveUpMs) {
                left = 1;
                break;
            }
            // While the program is unreaped its group id cannot be taken by anyone else.
            if (!programEnded && program > 0) ::kill(-program, SIGKILL);
            killChildren(self);
        }
        pollfd fds[3] = {
            {controlOpen ? plan.controlRead : -1, POLLIN, 0}, {childSignals, POLLIN, 0}, {launch, POLLIN, 0}};
        int const ready = ::poll(fds, 3, killing ? 10 : -1);
        if (ready <= 0) continue;
        if (fds[2].revents && launch >= 0) launched();
        if (fds[1].revents) {
            signalfd_siginfo info;
            while (::read(childSignals, &info, sizeof info) > 0) {
            }
        }
        if (fds[0].revents) {
            char byte = 0;
            ssize_t const n = ::read(plan.controlRead, &byte, 1);
            // A request to kill, or the runner's process is gone.
            if (n >= 0 || (errno != EINTR && errno != EAGAIN)) {
                if (n <= 0) controlOpen = false;
                if (!killing) {
                    killing = true;
                    killingSince = monotonicMs();
                }
            }
        }
    }
    writeReport(plan.reportWrite, Done, left);
    ::_exit(0);
}

// Reads one report of the reaper; nullopt once it is gone without one.
std::optional<ReaperReport> readReport(int fd) {
    ReaperReport report;
    ssize_t got;
    do got = ::read(fd, &report, sizeof report);
    while (got < 0 && errno == EINTR);
    if (got != sizeof report) return std::nullopt;
    return report;
}

// Waits for the reaper to end: it does once its work is done or it has given up. One that is
// still there much later is killed (what it had below it is killed already).
void reapReaper(pid_t reaper) {
    auto const until = Clock::now() + std::chrono::milliseconds(kReaperGiveUpMs + 5000);
    for (;;) {
        pid_t const ended = ::waitpid(reaper, nullptr, WNOHANG);
        if (ended == reaper || (ended < 0 && errno != EINTR)) return;
        if (ended == 0 && Clock::now() > until) {
            ::kill(reaper, SIGKILL);
            while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A write to a pipe whose reader may be gone, without the SIGPIPE that would end this process.
void writeWithoutSigpipe(int fd, char byte) {
    sigset_t pipe, previous;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    ssize_t n;
    do n = ::write(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE && !::sigismember(&previous, SIGPIPE)) {
        // Ours, pending on this thread: taken before the mask goes back.
        timespec const now{0, 0};
        while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The program, known by a descriptor that names that process alone: its pid, and so its group
// id, cannot be taken by another process while it has not ended.
struct ProgramHandle {
    pid_t pid = -1;
    int fd = -1;
    ~ProgramHandle() {
        if (fd >= 0) ::close(fd);
    }
    void open(pid_t program) {
        pid = program;
        fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    }
    bool running() const {
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    // The program's group, and the program itself should it have left it.
    void kill() const {
        if (!running()) return;
        ::kill(-pid, SIGKILL);
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
};

// The pipe ends of one run, closed on every way out.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void close(int& fd) {
        if (fd < 0) return;
        ::close(fd);
        for (auto& held : fds)
            if (held == fd) held = -1;
        fd = -1;
    }
};

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

// A bounded run under a reaper: the limit, the caller's stop and the program's own end each
// end everything the program started.
zorv::ex::expected<CommandOutput> runReaped(std::string const& program, std::vector<std::string>& args,
                                            CommandOptions const& options) {
    bool const timed = options.limit.count() > 0;
    auto const deadline = Clock::now() + options.limit;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    Descriptors held;
    int out[2], err[2], control[2], report[2];
    for (int* pair : {out, err, control, report}) {
        if (::pipe2(pair, O_CLOEXEC) == -1)
            throw bp::process_error(std::error_code(errno, std::system_category()), "pipe(2) failed");
        held.fds.push_back(pair[0]);
        held.fds.push_back(pair[1]);
    }
    ReaperPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = environ;
    plan.programFd = options.programFd;
    if (options.programFd >= 0) {
        char magic[2] = {};
        plan.keepProgramFd = ::pread(options.programFd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    }
    plan.outWrite = out[1];
    plan.errWrite = err[1];
    plan.controlRead = control[0];
    plan.reportWrite = report[1];

    pid_t reaper;
    int forkError = 0;
    {
        // One launch at a time, as for unbounded runs: the reaper closes whatever it inherited,
        // but Boost's status pipe of a launch on another thread must not reach it meanwhile.
        std::lock_guard<std::mutex> launching(launchMutex());
        // The reaper starts with every signal blocked: none sent to it can run one of this
        // process's handlers in it, or end it, before it is set up.
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        reaper = ::fork();
        if (reaper == 0) runReaper(plan);
        forkError = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (reaper < 0)
        return zorv::Error(std::error_code(forkError, std::system_category()), "", zorv::proto::Error::SEV_ERROR,
                           ZORV_HERE);
    held.close(out[1]);
    held.close(err[1]);
    held.close(control[0]);
    held.close(report[1]);
    // On every way out: the reaper is told (its control pipe closes) and waited for.
    struct Ending {
        pid_t reaper;
        Descriptors& held;
        int& control;
        ~Ending() {
            held.close(control);
            reapReaper(reaper);
        }
    } const ending{reaper, held, control[1]};
    CommandOutput result;
    Sink sinks[2] = {{result.out, options.keepTail}, {result.err, options.keepTail}};
    int streams[2] = {out[0], err[0]};
    std::optional<int> programStatus;
    ProgramHandle started;
    // The reaper died (SIGKILL, the one signal it cannot block) before the program ended: what
    // it had below it is init's now, and only the program's group is ours to kill at the limit
    // or the stop.
    bool orphaned = false;
    bool done = false;
    bool asked = false;
    auto const ask = [&] {
        asked = true;
        if (!orphaned) {
            writeWithoutSigpipe(control[1], 'K');
            ::kill(reaper, SIGCONT);
        }
        // Not left to the reaper alone: it may be stopped, or gone.
        if (!programStatus) started.kill();
    };
    // Told to kill, or done with the program, the reaper ends within its give-up time; one that
    // does not is let go then.
    auto const patience = std::chrono::milliseconds(kReaperGiveUpMs + 2000);
    // How often a reaper that may have been stopped is looked at.
    constexpr long long kWatchMs = 100;
    std::optional<Clock::time_point> letGoAt;
    char buf[4096];
    while (!done) {
        if (!programStatus && !asked) {
            if (options.stop && options.stop()) {
                result.stopped = true;
                ask();
            } else if (timed && Clock::now() >= deadline) {
                result.timedOut = true;
                ask();
            }
        }
        if (!letGoAt && (asked || programStatus)) letGoAt = Clock::now() + patience;
        long long wait = -1;
        if (letGoAt) {
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(*letGoAt - Clock::now()).count();
            if (wait <= 0) break;
        } else if (timed) {
            wait = std::max<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
        }
        if (options.stop || !orphaned) wait = wait < 0 ? kWatchMs : std::min(wait, kWatchMs);
        pollfd fds[4] = {{streams[0], POLLIN, 0},
                         {streams[1], POLLIN, 0},
                         {orphaned ? -1 : report[0], POLLIN, 0},
                         {orphaned ? started.fd : -1, POLLIN, 0}};
        int const n = ::poll(fds, 4, wait < 0 ? -1 : static_cast<int>(std::min<long long>(wait, 60000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw bp::process_error(std::error_code(errno, std::system_category()), "poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i] < 0 || fds[i].revents == 0) continue;
            ssize_t const got = ::read(streams[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i].append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                held.close(streams[i]);
            }
        }
        if (!orphaned) continueIfStopped(reaper);
        if (fds[2].revents) {
            auto const next = readReport(report[0]);
            if (!next) {
                // Gone without a word: after the program's end that is the end; before it, the
                // program runs on unwatched, and is watched here until it ends or is killed.
                if (programStatus || !started.running()) break;
                orphaned = true;
                continue;
            }
            if (next->kind == FailedToStart)
                return zorv::Error(std::error_code(next->value, std::system_category()), "",
                                   zorv::proto::Error::SEV_ERROR, ZORV_HERE);
            if (next->kind == Forked) started.open(static_cast<pid_t>(next->value));
            if (next->kind == ProgramEnded) programStatus = next->value;
            if (next->kind == Done) done = true;
        }
        if (orphaned && !started.running()) break;
    }
    // What is still buffered in the pipes; a writer that escaped the reaper cannot hold us.
    drain(streams[0], streams[1], sinks[0], sinks[1], Clock::now() + std::chrono::seconds(1));
    if (asked) {
        result.exitCode = SIGKILL;
        result.unbounded = orphaned;
    } else if (programStatus) {
        result.exitCode = exitCodeOf(*programStatus);
    } else {
        return zorv::Error(std::error_code(ECHILD, std::system_category()),
                           "The process that watched over the program ended before it", zorv::proto::Error::SEV_ERROR,
                           ZORV_HERE);
    }
    return result;
}

}  // namespace

zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements) {
    return runCommandSeparately(std::move(elements), CommandOptions{});
}

zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements,
                                                       std::chrono::milliseconds limit) {
    CommandOptions options;
    options.limit = limit;
    return runCommandSeparately(std::move(elements), options);
}

zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements,
                                                       CommandOptions const& options) {
    std::string program;
    std::vector<std::string> args;
    if (elements.size() == 1 && !elements.front().isPath) {
        // A command line: split into words, the program looked up along PATH.
        args = splitCommandLine(elements.front().text);
        if (!args.empty()) {
            auto found = searchPath(args.front());
            // What a launch of a missing program answers.
            if (!found)
                return zorv::Error(std::error_code(ENOENT, std::system_category()), "",
                                   zorv::proto::Error::SEV_ERROR, ZORV_HERE);
            program = std::move(*found);
            args.erase(args.begin());
        }
    } else {
        for (auto& e : elements) {
            if (program.empty())
                program = std::move(e.text);
            else
                args.push_back(std::move(e.text));
        }
    }
    // A run that may be ended early, or of a program the caller opened, runs under a reaper.
    if (options.limit.count() > 0 || options.stop || options.programFd >= 0) return runReaped(program, args, options);

    bp::pipe outPipe = makePipe();
    bp::pipe errPipe = makePipe();
    std::error_code ec;
    bp::child child;
    // Boost's launch status pipe is not close-on-exec at both ends; one launch at a time keeps
    // it out of children started by other threads.
    std::unique_lock<std::mutex> launching(launchMutex());
    child = bp::child(bp::exe = program, bp::args = args, bp::std_in.close(), bp::std_out > outPipe,
                      bp::std_err > errPipe, ec, ReapFailedChild{}, DefaultSignals{});

    launching.unlock();
    if (ec) return zorv::Error(ec, "", zorv::proto::Error::SEV_ERROR, ZORV_HERE);

    CommandOutput result;
    Sink out{result.out, options.keepTail};
    Sink err{result.err, options.keepTail};
    drain(outPipe.native_source(), errPipe.native_source(), out, err);
    child.wait();
    result.exitCode = child.exit_code();
    return result;
}

zorv::ex::expected<std::pair<std::string, int>> runCommand(std::vector<CommandElement> elements) {
    auto result = runCommandSeparately(std::move(elements));
    if (!result) return result.error();
    // Standard output first, then standard error; not interleaved by time.
    return std::make_pair(result.value().out + result.value().err, result.value().exitCode);
}

}  // namespace zorv::detail

namespace zorv {

std::optional<std::filesystem::path> findProgram(std::string const& name,
                                                 std::vector<std::filesystem::path> const& directories,
                                                 bool alongPath) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    auto executable = [](std::filesystem::path const& candidate) {
        std::error_code ec;
        return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
    };
    for (auto const& directory : directories) {
        auto const candidate = directory / name;
        if (executable(candidate)) return candidate;
    }
    if (!alongPath) return std::nullopt;
    // Only absolute entries: an empty or relative one stands for the working directory.
    char const* path = std::getenv("PATH");
    std::string const dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t const colon = std::min(dirs.find(':', start), dirs.size());
        std::string const dir = dirs.substr(start, colon - start);
        if (!dir.empty() && dir.front() == '/' && executable(std::filesystem::path(dir) / name))
            return std::filesystem::path(dir) / name;
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace zorv
