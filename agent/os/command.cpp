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
#include <mutex>
#include <optional>
#include <system_error>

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

using Clock = std::chrono::steady_clock;

// Drains both pipes as data arrives so that the child never blocks on a full one. With a
// deadline, returns false once it passes with a pipe still open.
bool drain(int outFd, int errFd, std::string& out, std::string& err,
           std::optional<Clock::time_point> deadline = std::nullopt) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buf[4096];
    int open = 2;
    while (open > 0) {
        int wait = -1;
        if (deadline) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait = static_cast<int>(std::min<long long>(left, 60000));
        }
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
    return true;
}

}  // namespace

zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements) {
    return runCommandSeparately(std::move(elements), std::chrono::milliseconds(0));
}

zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements,
                                                       std::chrono::milliseconds limit) {
    bool const bounded = limit.count() > 0;
    auto const deadline = Clock::now() + limit;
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
    if (bounded)
        child = bp::child(bp::exe = program, bp::args = args, bp::std_in.close(), bp::std_out > outPipe,
                          bp::std_err > errPipe, ec, ReapFailedChild{}, OwnProcessGroup{});
    else
        child = bp::child(bp::exe = program, bp::args = args, bp::std_in.close(), bp::std_out > outPipe,
                          bp::std_err > errPipe, ec, ReapFailedChild{});

    launching.unlock();
    if (ec) return zorv::Error(ec, "", zorv::proto::Error::SEV_ERROR, ZORV_HERE);

    CommandOutput result;
    if (!bounded) {
        drain(outPipe.native_source(), errPipe.native_source(), result.out, result.err);
        child.wait();
        result.exitCode = child.exit_code();
        return result;
    }
    if (!drain(outPipe.native_source(), errPipe.native_source(), result.out, result.err, deadline)) {
        result.timedOut = true;
        ::kill(-child.id(), SIGKILL);
        ::kill(child.id(), SIGKILL);
        // What is still buffered in the pipes; a writer that escaped the group cannot hold us.
        drain(outPipe.native_source(), errPipe.native_source(), result.out, result.err,
              Clock::now() + std::chrono::seconds(1));
    }
    child.wait();
    result.exitCode = result.timedOut ? SIGKILL : child.exit_code();
    return result;
}

zorv::ex::expected<std::pair<std::string, int>> runCommand(std::vector<CommandElement> elements) {
    auto result = runCommandSeparately(std::move(elements));
    if (!result) return result.error();
    // Standard output first, then standard error; not interleaved by time.
    return std::make_pair(result.value().out + result.value().err, result.value().exitCode);
}

}  // namespace zorv::detail
