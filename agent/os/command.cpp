#include "os/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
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
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "os/errors/error.h"

namespace bp = boost::process;

namespace zorv::detail {

namespace {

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

// A bounded child leads a process group of its own, so that killing the group also ends
// what it started (a pipe a grandchild holds open would keep the drain waiting).
struct OwnProcessGroup : bp::extend::handler {
    template <typename Executor>
    void on_exec_setup(Executor&) const {
        ::setpgid(0, 0);
    }
};

// Runs the program the caller opened and checked, not whatever its path names by now. A script
// is read by its interpreter through /dev/fd, so its descriptor must survive the exec; any other
// program's closes with it.
struct ExecDescriptor : bp::extend::handler {
    int fd;
    bool keepOpen;
    template <typename Executor>
    void on_exec_setup(Executor& exec) const {
        if (keepOpen) ::fcntl(fd, F_SETFD, 0);
        ::fexecve(fd, exec.cmd_line, exec.env);
        int const error = errno;
        exec.set_error(std::error_code(error, std::system_category()), "fexecve failed");
        // Never on to the exec by path that would follow.
        ::_exit(EXIT_FAILURE);
    }
};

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
    int open = 2;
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

// Waits for the child to end, until the deadline passes or `stop` says so (asked about every
// 20 ms); Closed once it has ended (and been reaped).
Drained awaitExit(bp::child& child, Clock::time_point deadline, std::function<bool()> const& stop) {
    while (child.running()) {
        if (stop && stop()) return Drained::Stopped;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Drained::Deadline;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
    return Drained::Closed;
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
    bool const timed = options.limit.count() > 0;
    // A run that may be ended early leads a group of its own, which is what gets killed.
    bool const bounded = timed || options.stop;
    auto const deadline = Clock::now() + options.limit;
    bp::pipe outPipe = makePipe();
    bp::pipe errPipe = makePipe();
    std::error_code ec;
    bp::child child;
    // Boost's launch status pipe is not close-on-exec at both ends; one launch at a time keeps
    // it out of children started by other threads.
    std::unique_lock<std::mutex> launching(launchMutex());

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
    if (options.programFd >= 0) {
        char start[2] = {};
        bool const script = ::pread(options.programFd, start, 2, 0) == 2 && start[0] == '#' && start[1] == '!';
        ExecDescriptor const exec{{}, options.programFd, script};
        child = bp::child(bp::exe = program, bp::args = args, bp::std_in.close(), bp::std_out > outPipe,
                          bp::std_err > errPipe, ec, ReapFailedChild{}, OwnProcessGroup{}, exec);
    } else if (bounded) {
        child = bp::child(bp::exe = program, bp::args = args, bp::std_in.close(), bp::std_out > outPipe,
                          bp::std_err > errPipe, ec, ReapFailedChild{}, OwnProcessGroup{});
    } else {
        child = bp::child(bp::exe = program, bp::args = args, bp::std_in.close(), bp::std_out > outPipe,
                          bp::std_err > errPipe, ec, ReapFailedChild{});
    }

    launching.unlock();
    if (ec) return zorv::Error(ec, "", zorv::proto::Error::SEV_ERROR, ZORV_HERE);

    CommandOutput result;
    Sink out{result.out, options.keepTail};
    Sink err{result.err, options.keepTail};
    int const outFd = outPipe.native_source();
    int const errFd = errPipe.native_source();
    if (!bounded && options.programFd < 0) {
        drain(outFd, errFd, out, err);
        child.wait();
        result.exitCode = child.exit_code();
        return result;
    }
    auto drained = drain(outFd, errFd, out, err, timed ? std::optional(deadline) : std::nullopt, options.stop);
    // A program may close or redirect its output long before it ends: the limit and the stop
    // bound the wait for its end just as they bound the drain.
    if (drained == Drained::Closed)
        drained = awaitExit(child, timed ? deadline : Clock::time_point::max(), options.stop);
    if (drained != Drained::Closed) {
        result.timedOut = drained == Drained::Deadline;
        result.stopped = drained == Drained::Stopped;
        ::kill(-child.id(), SIGKILL);
        ::kill(child.id(), SIGKILL);
        // What is still buffered in the pipes; a writer that escaped the group cannot hold us.
        drain(outFd, errFd, out, err, Clock::now() + std::chrono::seconds(1));
    }
    child.wait();
    result.exitCode = drained != Drained::Closed ? SIGKILL : child.exit_code();
    return result;
}

zorv::ex::expected<std::pair<std::string, int>> runCommand(std::vector<CommandElement> elements) {
    auto result = runCommandSeparately(std::move(elements));
    if (!result) return result.error();
    // Standard output first, then standard error; not interleaved by time.
    return std::make_pair(result.value().out + result.value().err, result.value().exitCode);
}

}  // namespace zorv::detail
