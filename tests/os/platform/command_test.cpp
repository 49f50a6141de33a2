#include "os/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "os/env.h"
#include "os/errors/error.h"
#include "tempdir.h"

namespace {

using zorv::runCommand;

std::pair<std::string, int> sh(std::string const& script) {
    auto r = runCommand(std::string("/bin/sh"), "-c", script);
    EXPECT_TRUE(r) << script;
    return r.value();
}

bool hasChildren() {
    errno = 0;
    return !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

TEST(ProcessRunner, MissingProgramIsFailedResultWithoutZombie) {
    auto r = runCommand(std::filesystem::path("/nonexistent/program"), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_STREQ(r.error().what(), "");
    EXPECT_FALSE(hasChildren());
}

TEST(ProcessRunner, StandardOutputThenStandardError) {
    // Written error first; the result still starts with standard output.
    auto [out, code] = sh("head -c 1500 /dev/zero | tr '\\0' e >&2; head -c 2000 /dev/zero | tr '\\0' o");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, std::string(2000, 'o') + std::string(1500, 'e'));
    EXPECT_EQ(sh("echo only-error >&2").first, "only-error\n");
}

TEST(ProcessRunner, LargeStandardErrorBeforeOutputDoesNotStall) {
    auto [out, code] = sh("head -c 300000 /dev/zero >&2; echo done");
    EXPECT_EQ(code, 0);
    ASSERT_EQ(out.size(), 5u + 300000u);
    EXPECT_EQ(out.substr(0, 5), "done\n");
    EXPECT_EQ(out.find_first_not_of('\0', 5), std::string::npos);
}

TEST(ProcessRunner, ExitCodesAndSignals) {
    auto exited = sh("echo partial; exit 3");
    EXPECT_EQ(exited, std::make_pair(std::string("partial\n"), 3));
    EXPECT_EQ(sh("kill -9 $$").second, 9);
    EXPECT_FALSE(hasChildren());
}

TEST(ProcessRunner, StandardInputIsClosed) {
    EXPECT_EQ(sh("if [ -e /proc/$$/fd/0 ]; then echo open; else echo closed; fi").first, "closed\n");
}

// Children see descriptors 1 and 2 and whatever the test process itself left inheritable;
// none of the runner's pipes, not even those of runs on other threads at the same moment, bounded
// runs (under their reapers) among them.
TEST(ProcessRunner, ChildrenInheritNoPipes) {
    std::set<int> inheritable = {1, 2};
    for (auto const& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags != -1 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
    }
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (t % 2) {
                    auto r = zorv::runCommandWithin(std::chrono::milliseconds(60000), std::string("/bin/sh"), "-c",
                                                    "sleep 0.01; ls /proc/$$/fd");
                    if (r) outputs[t] += r.value().out;
                    continue;
                }
                auto r = runCommand(std::string("/bin/sh"), "-c", "sleep 0.01; ls /proc/$$/fd");
                if (r) outputs[t] += r.value().first;
            }
        });
    for (auto& t : threads) t.join();
    for (auto const& out : outputs) {
        std::istringstream in(out);
        int lines = 0;
        for (int fd; in >> fd; ++lines) EXPECT_TRUE(inheritable.count(fd)) << "leaked fd " << fd;
        EXPECT_GE(lines, 10);
    }
}

TEST(ProcessRunner, CommandLineFormSearchesPathAndSplitsWords) {
    zorv::test::TempDir dir;
    auto script = dir.write("zorv-args", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::string oldPath = zorv::getEnvVar("PATH").value_or("");
    zorv::setEnvVar("PATH", dir.path().string() + ":" + oldPath);

    auto line = runCommand("zorv-args -lno MOUNTPOINT \"/dev/a b\"");
    auto quotes = runCommand("zorv-args  say\\\"hi\\\" \"\" \"");
    // The direct form never searches PATH.
    auto direct = runCommand(std::string("zorv-args"), "x");
    zorv::setEnvVar("PATH", oldPath);

    ASSERT_TRUE(line);
    EXPECT_EQ(line.value().first, "[-lno]\n[MOUNTPOINT]\n[/dev/a b]\n");
    ASSERT_TRUE(quotes);
    EXPECT_EQ(quotes.value().first, "[say\"hi\"]\n[]\n[\"]\n");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().code(), std::error_code(ENOENT, std::system_category()));
}

TEST(ProcessRunner, CommandLineFormNeverRunsFromTheWorkingDirectory) {
    zorv::test::TempDir dir;
    for (char const* name : {"uname", "zorv-planted"}) {
        auto planted = dir.write(name, "#!/bin/sh\necho planted\n");
        std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    }
    auto const oldCwd = std::filesystem::current_path();
    std::string const oldPath = zorv::getEnvVar("PATH").value_or("");
    std::filesystem::current_path(dir.path());
    auto real = runCommand("uname -s");
    auto missing = runCommand("zorv-planted");
    // An empty or relative PATH entry stands for the working directory too.
    zorv::setEnvVar("PATH", ":.:" + oldPath);
    auto emptyEntry = runCommand("zorv-planted");
    zorv::setEnvVar("PATH", oldPath);
    auto slash = runCommand("./zorv-planted");
    std::filesystem::current_path(oldCwd);

    ASSERT_TRUE(real);
    EXPECT_EQ(real.value().first, "Linux\n");
    for (auto const* failed : {&missing, &emptyEntry}) {
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error().code(), std::error_code(ENOENT, std::system_category()));
    }
    // A name with a slash is taken as given.
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash.value().first, "planted\n");
}

TEST(ProcessRunner, ArgumentsPassUnchangedAndEmptyFirstElementIsSkipped) {
    auto r = runCommand(std::string(""), "/bin/echo", std::string("a  b"), "$HOME", "*");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().first, "a  b $HOME *\n");
    auto path = runCommand(std::filesystem::path("/bin/echo"));
    ASSERT_TRUE(path);
    EXPECT_EQ(path.value().first, "\n");
}

}  // namespace

namespace {

// Alive and not a zombie left for a parent that does not reap.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool goneWithin(pid_t pid, std::chrono::seconds timeout) {
    auto const until = std::chrono::steady_clock::now() + timeout;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

long maxRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A program that writes 256 MiB costs the runner no more than the tail it keeps of each stream.
TEST(ProcessRunner, KeptTailDropsTheRestWhileDraining) {
    zorv::CommandOptions options;
    options.keepTail = 16;
    long const before = maxRssKiB();
    auto r = zorv::runCommandWithin(options, std::string("/bin/sh"), "-c",
                                    "yes | head -c 268435456; printf 'last words'; printf 'the end' >&2; exit 4");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().out, "y\ny\ny\nlast words");
    EXPECT_EQ(r.value().err, "the end");
    EXPECT_EQ(r.value().exitCode, 4);
    EXPECT_FALSE(r.value().timedOut || r.value().stopped);
    EXPECT_LT(maxRssKiB() - before, 32 * 1024);
}

// The limit and the caller's stop each end the run and kill what the program started too,
// long before it would have ended, also once the program has closed its output.
TEST(ProcessRunner, LimitAndStopKillTheWholeGroup) {
    zorv::test::TempDir dir;
    auto const pidFile = dir / "pid";
    struct Case {
        char const* what;
        std::chrono::milliseconds limit;
        bool stop;
        char const* then;
    };
    Case const cases[] = {{"the limit", std::chrono::milliseconds(300), false, ""},
                          {"the caller's stop", std::chrono::milliseconds(0), true, ""},
                          {"the limit, output closed", std::chrono::milliseconds(300), false, "exec >/dev/null 2>&1; "},
                          {"the caller's stop, output closed", std::chrono::milliseconds(0), true,
                           "exec >/dev/null 2>&1; "}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(pidFile);
        auto const began = std::chrono::steady_clock::now();
        zorv::CommandOptions options;
        options.limit = c.limit;
        options.keepTail = 1024;
        if (c.stop)
            options.stop = [&] { return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(300); };
        auto r = zorv::runCommandWithin(options, std::string("/bin/sh"), "-c",
                                        "sleep 60 >/dev/null 2>&1 & echo $! > '" + pidFile.string() + "'; echo started; " + c.then +
                                            "exec sleep 60");
        auto const took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value().out, "started\n");
        EXPECT_EQ(r.value().exitCode, SIGKILL);
        EXPECT_EQ(r.value().timedOut, !c.stop);
        EXPECT_EQ(r.value().stopped, c.stop);
        EXPECT_LT(took, std::chrono::seconds(20));
        std::ifstream in(pidFile);
        pid_t grandchild = 0;
        ASSERT_TRUE(in >> grandchild);
        EXPECT_TRUE(goneWithin(grandchild, std::chrono::seconds(10)));
        if (alive(grandchild)) ::kill(grandchild, SIGKILL);
    }
    EXPECT_FALSE(hasChildren());
}

// The program the caller opened runs, whatever its path names by the time it starts; a binary
// gets the name given as argument 0, a script's interpreter reads it through /dev/fd. A
// descriptor of a file that may not be executed fails the start.
TEST(ProcessRunner, ProgramDescriptorRunsTheFileThatWasOpened) {
    zorv::test::TempDir dir;
    auto const path = dir.write("program", "#!/bin/sh\necho checked \"$0\" \"$1\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto const swapped = dir.write("swapped", "#!/bin/sh\necho swapped\n");
    std::filesystem::permissions(swapped, std::filesystem::perms::owner_all);
    auto const plain = dir.write("plain", "#!/bin/sh\necho plain\n");
    std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        char const* what;
        std::filesystem::path open;
        std::string expected;
    };
    Case const cases[] = {
        {"a script, replaced after it was opened", path, "checked /dev/fd/"},
        {"a binary under another name", "/usr/bin/echo", "arg\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        int const fd = ::open(c.open.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.open == path) std::filesystem::rename(swapped, path);
        zorv::CommandOptions options;
        options.programFd = fd;
        auto r = zorv::runCommandWithin(options, path, "arg");
        ::close(fd);
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r.value().out, c.open == path ? c.expected + std::to_string(fd) + " arg\n" : c.expected);
        EXPECT_EQ(r.value().exitCode, 0);
    }
    int const fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zorv::CommandOptions options;
    options.programFd = fd;
    auto r = zorv::runCommandWithin(options, plain, "arg");
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::error_code(EACCES, std::system_category()));
    EXPECT_FALSE(hasChildren());
}

}  // namespace

namespace {

// What a program started that left its process group and session (setsid), and the
// grandchild of a daemon-style double fork whose parent is gone: each writes its own pid.
std::string escapers(std::filesystem::path const& pids) {
    std::string const record = "echo \\$\\$ >> '" + pids.string() + "'; exec sleep 60";
    return "setsid /usr/bin/dash -c \"" + record + "\" >/dev/null 2>&1 & "
           "setsid /usr/bin/dash -c \"/usr/bin/dash -c \\\"" + "echo \\\\\\$\\\\\\$ >> '" + pids.string() +
           "'; exec sleep 60\\\" & exit 0\" >/dev/null 2>&1 & ";
}

std::vector<pid_t> recorded(std::filesystem::path const& file, std::size_t count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 1000; ++i) {
        pids.clear();
        std::ifstream in(file);
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        if (pids.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
}

// Whatever the program started, also what left its process group and session or was orphaned
// by a double fork, ends with a run that is ended: at the limit and at the caller's stop; so
// does all of it, the program too, when the program killed its parent first (SIGKILL cannot be
// blocked). None of it is alive when the call returns.
TEST(ProcessRunner, EveryDescendantEndsWithTheRun) {
    zorv::test::TempDir dir;
    auto const pidFile = dir / "pids";
    struct Case {
        char const* what;
        std::chrono::milliseconds limit;
        bool stop;
        // Done before the program says it has started.
        char const* first;
    };
    Case const cases[] = {
        {"the limit", std::chrono::milliseconds(1500), false, ""},
        {"the caller's stop", std::chrono::milliseconds(0), true, ""},
        {"its parent killed, the limit", std::chrono::milliseconds(1500), false, "kill -KILL $PPID; "},
        {"its parent killed, the caller's stop", std::chrono::milliseconds(0), true, "kill -KILL $PPID; "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(pidFile);
        std::filesystem::remove(dir / "said");
        std::atomic<bool> started{false};
        zorv::CommandOptions options;
        options.limit = c.limit;
        // The stop comes once both have written their pid and the program has said so.
        if (c.stop) options.stop = [&] { return started.load(); };
        std::thread watcher;
        if (c.stop)
            watcher = std::thread([&] {
                recorded(dir / "said", 1);
                started = true;
            });
        std::string const wait = "while [ $(wc -l < '" + pidFile.string() + "' 2>/dev/null || echo 0) -lt 2 ]; do sleep 0.01; done; ";
        auto r = zorv::runCommandWithin(options, std::string("/usr/bin/dash"), "-c",
                                        escapers(pidFile) + wait + c.first + "echo started; echo $$ > '" +
                                            (dir / "said").string() + "'; exec sleep 60");
        if (watcher.joinable()) watcher.join();
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r.value().out, "started\n");
        EXPECT_EQ(r.value().exitCode, SIGKILL);
        EXPECT_EQ(r.value().timedOut, !c.stop);
        EXPECT_EQ(r.value().stopped, c.stop);
        EXPECT_FALSE(r.value().unbounded);
        auto pids = recorded(pidFile, 2);
        ASSERT_EQ(pids.size(), 2u);
        auto const program = recorded(dir / "said", 1);
        ASSERT_EQ(program.size(), 1u);
        pids.push_back(program.front());
        for (pid_t pid : pids) {
            EXPECT_FALSE(alive(pid)) << pid;
            if (alive(pid)) ::kill(pid, SIGKILL);
        }
    }
    EXPECT_FALSE(hasChildren());
}

// The parent pid of a process, from its stat line; 0 when it is gone.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// A program that ends by itself may leave something running on purpose (mount's FUSE daemon):
// that outlives the call, handed on to a parent that reaps it (never left a zombie below a gone
// reaper), whether it left the program's group, was orphaned by a double fork, or stayed in the
// group with the output pipe open; the call answers with the program's own exit code, also
// when the program killed its parent on the way.
TEST(ProcessRunner, WhatAProgramLeavesRunningWhenItEndsOutlivesTheRun) {
    zorv::test::TempDir dir;
    auto const pidFile = dir / "pids";
    for (std::string const first : {"", "kill -KILL $PPID; "}) {
        SCOPED_TRACE(first);
        std::filesystem::remove(pidFile);
        zorv::CommandOptions options;
        options.limit = std::chrono::seconds(60);
        std::string const wait = "while [ $(wc -l < '" + pidFile.string() + "' 2>/dev/null || echo 0) -lt 3 ]; do sleep 0.01; done; ";
        auto r = zorv::runCommandWithin(options, std::string("/usr/bin/dash"), "-c",
                                        escapers(pidFile) + "sleep 60 & echo $! >> '" + pidFile.string() + "'; " +
                                            wait + first + "echo started; exit 5");
        auto const pids = recorded(pidFile, 3);
        struct Kill {
            std::vector<pid_t> const& pids;
            ~Kill() {
                for (pid_t pid : pids) ::kill(pid, SIGKILL);
            }
        } const kill{pids};
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r.value().out, "started\n");
        EXPECT_EQ(r.value().exitCode, 5);
        EXPECT_FALSE(r.value().timedOut || r.value().stopped);
        ASSERT_EQ(pids.size(), 3u);
        // Still running a while after the call, below a living parent that is not ours.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (pid_t pid : pids) {
            EXPECT_TRUE(alive(pid)) << pid;
            pid_t const parent = parentOf(pid);
            EXPECT_TRUE(parent == 1 || alive(parent)) << pid << " below " << parent;
        }
        EXPECT_FALSE(hasChildren());
    }
}

// The program cannot shake off its bounds by signalling the process that watches over it: one
// that sends its parent a signal that would end it (USR1, ALRM), stops it (STOP) or kills it
// (KILL) is still ended, with what it started, at the limit and at the caller's stop.
TEST(ProcessRunner, SignallingItsWatcherDoesNotFreeTheProgram) {
    zorv::test::TempDir dir;
    auto const pidFile = dir / "pid";
    struct Case {
        char const* signal;
        bool stop;
    };
    Case const cases[] = {{"USR1", false}, {"ALRM", false}, {"STOP", false}, {"KILL", false},
                          {"STOP", true},  {"KILL", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.signal) + (c.stop ? ", the caller's stop" : ", the limit"));
        std::filesystem::remove(pidFile);
        zorv::CommandOptions options;
        std::atomic<bool> signalled{false};
        if (c.stop)
            options.stop = [&] { return signalled.load(); };
        else
            options.limit = std::chrono::milliseconds(1500);
        // The stop comes once the program has signalled.
        std::thread watcher;
        if (c.stop)
            watcher = std::thread([&] {
                recorded(dir / "signalled", 1);
                signalled = true;
            });
        auto r = zorv::runCommandWithin(options, std::string("/usr/bin/dash"), "-c",
                                        "sleep 60 >/dev/null 2>&1 & echo $! > '" + pidFile.string() + "'; kill -" +
                                            c.signal + " $PPID; echo $$ > '" + (dir / "signalled").string() +
                                            "'; exec sleep 60");
        if (watcher.joinable()) watcher.join();
        std::filesystem::remove(dir / "signalled");
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r.value().exitCode, SIGKILL);
        EXPECT_EQ(r.value().timedOut, !c.stop);
        EXPECT_EQ(r.value().stopped, c.stop);
        std::ifstream in(pidFile);
        pid_t child = 0;
        ASSERT_TRUE(in >> child);
        EXPECT_TRUE(goneWithin(child, std::chrono::seconds(10)));
        if (alive(child)) ::kill(child, SIGKILL);
    }
    EXPECT_FALSE(hasChildren());
}

// What a shell script finds of its signals: its own blocked and ignored sets, and whether its
// traps of TERM and INT run when it signals itself.
constexpr char kSignalScript[] = "#!/bin/sh\n"
                                 // Builtins only: the shell blocks signals of its own while it
                                 // waits for a command.
                                 "while read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac; "
                                 "done </proc/$$/status\n"
                                 "trap 'echo trapped TERM' TERM\n"
                                 "kill -TERM $$\n"
                                 "trap 'echo trapped INT' INT\n"
                                 "kill -INT $$\n"
                                 "echo end\n";
constexpr char kSignalsUntouched[] = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
                                     "trapped TERM\ntrapped INT\nend\n";

// This process ignores some signals, as an agent may (SIGPIPE above all); put back after.
struct IgnoredSignals {
    static constexpr int kIgnored[] = {SIGPIPE, SIGHUP, SIGUSR2};
    struct sigaction saved[3]{};
    IgnoredSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int i = 0; i < 3; ++i) ::sigaction(kIgnored[i], &ignore, &saved[i]);
    }
    ~IgnoredSignals() {
        for (int i = 0; i < 3; ++i) ::sigaction(kIgnored[i], &saved[i], nullptr);
    }
};

// Whatever the thread that asks blocks (SIGINT and SIGTERM, as the agents' threads do) and this
// process ignores, the program starts with nothing blocked and nothing ignored, and
// its traps run: on every way the runner starts a program.
TEST(ProcessRunner, ProgramsStartWithNoSignalBlockedOrIgnored) {
    zorv::test::TempDir dir;
    auto const script = dir.write("signals", kSignalScript);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    using Run = std::function<zorv::ex::expected<std::string>()>;
    auto const output = [](auto&& r) -> zorv::ex::expected<std::string> {
        if (!r) return r.error();
        if constexpr (requires { r.value().first; })
            return r.value().first;
        else
            return r.value().out + r.value().err;
    };
    struct Case {
        char const* what;
        Run run;
    };
    Case const cases[] = {
        {"runCommand", [&] { return output(runCommand(script)); }},
        {"a command line", [&] { return output(runCommand("/bin/sh " + script.string())); }},
        {"a bounded run",
         [&] { return output(zorv::runCommandWithin(std::chrono::minutes(5), script)); }},
        {"a run the caller may stop",
         [&] {
             zorv::CommandOptions options;
             options.stop = [] { return false; };
             return output(zorv::runCommandWithin(options, script));
         }},
        {"a program the caller opened",
         [&] {
             zorv::CommandOptions options;
             options.programFd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
             auto r = zorv::runCommandWithin(options, script);
             ::close(options.programFd);
             return output(std::move(r));
         }},
    };
    IgnoredSignals const ignored;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        zorv::ex::expected<std::string> ran = std::string();
        std::thread([&] {
            sigset_t stop;
            ::sigemptyset(&stop);
            ::sigaddset(&stop, SIGINT);
            ::sigaddset(&stop, SIGTERM);
            ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            ran = c.run();
        }).join();
        ASSERT_TRUE(ran) << ran.error().what();
        EXPECT_EQ(ran.value(), kSignalsUntouched);
    }
    EXPECT_FALSE(hasChildren());
}

}  // namespace
