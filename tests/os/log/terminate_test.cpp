#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zorvex/terminate.h"

using zorv::dbg::frame_t;

namespace {

struct ChildResult {
    std::string err;
    int status = 0;
};

// Runs fn in a child whose standard error is a pipe, and collects what it wrote.
ChildResult inChild(std::function<void()> fn) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        fn();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &r.status, 0);
    return r;
}

bool abortedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

bool contains(std::string const& s, std::string const& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(FrameParseTest, SymbolLineForms) {
    struct Case {
        std::string text;
        frame_t want;
    };
    std::vector<Case> cases = {
        {"[0x401]", {"", "", 0, 0x401}},
        {"/lib/libc.so.6(+0x2e3) [0x7e3]", {"/lib/libc.so.6", "", 0x2e3, 0x7e3}},
        {"/usr/lib/libfoo.so(_ZN3foo3barEv+0x1a) [0x4f0]", {"/usr/lib/libfoo.so", "foo::bar()", 0x1a, 0x4f0}},
        {"./prog(main+0x10) [0x55]", {"./prog", "main", 0x10, 0x55}},
        {"./prog() [0x20]", {"./prog", "", 0, 0x20}},
        // Forms the C library does not write: what cannot be found stays empty.
        {"no brackets at all", {"", "", 0, 0}},
        {"mod[0x9]", {"", "", 0, 0x9}},
        {"mod(sym-0x5) [0x9]", {"mod", "", 0, 0x9}},
    };
    for (auto const& c : cases) {
        frame_t f = zorv::dbg::detail::parse_frame_name(c.text);
        EXPECT_EQ(f.module, c.want.module) << c.text;
        EXPECT_EQ(f.function, c.want.function) << c.text;
        EXPECT_EQ(f.offset, c.want.offset) << c.text;
        EXPECT_EQ(f.address, c.want.address) << c.text;
    }
    EXPECT_THROW(zorv::dbg::detail::parse_frame_name("m(+0x1) [zz]"), std::invalid_argument);
    EXPECT_THROW(zorv::dbg::detail::parse_frame_name("m(f+q) [0x1]"), std::invalid_argument);
}

TEST(FrameParseTest, FrameText) {
    EXPECT_EQ(zorv::dbg::to_string(frame_t{"/usr/lib/libfoo.so", "foo::bar()", 0x1a, 0x4f0}),
              "/usr/lib/libfoo.so [0x1a] foo::bar() [ret: 0x4f0]");
    EXPECT_EQ(zorv::dbg::to_string(frame_t{"", "", 0, 0x401}), " [ret: 0x401]");
    EXPECT_EQ(zorv::dbg::to_string(std::vector<frame_t>{{"a", "", 0, 0}, {"b", "", 0, 0}}), "a\nb\n");

    auto frames = zorv::dbg::detail::process_btdata({reinterpret_cast<void*>(&contains)});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].address, reinterpret_cast<std::uintptr_t>(&contains));
    EXPECT_TRUE(zorv::dbg::detail::process_btdata({}).empty());
}

TEST(TerminateTest, WithoutAnException) {
    auto r = inChild([] { zorv::dbg::terminate(""); });
    EXPECT_TRUE(abortedBy(r.status, SIGABRT));
    EXPECT_EQ(r.err.rfind("zorv::dbg::terminate() !!\nTraceback (most recent call first):\n  ", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, "zorv::dbg::terminate() called without an active exception\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "called with message")) << r.err;
    EXPECT_FALSE(contains(r.err, "\033")) << "no colour when standard error is not a terminal";
}

TEST(TerminateTest, ReportsTheExceptionInFlight) {
    auto runtime = inChild([] {
        zorv::dbg::install_parachutes();
        try {
            throw std::runtime_error("volume vanished");
        } catch (...) {
            zorv::dbg::terminate("while mounting");
        }
    });
    EXPECT_TRUE(abortedBy(runtime.status, SIGABRT));
    EXPECT_TRUE(contains(runtime.err, "zorv::dbg::terminate() called with message:\n  while mounting\n\n")) << runtime.err;
    EXPECT_TRUE(contains(runtime.err, "called while exception of type \"std::runtime_error\" in-flight\n"))
        << runtime.err;
    EXPECT_TRUE(contains(runtime.err, "std::runtime_error::what():\n  volume vanished\n")) << runtime.err;

    // An uncaught throw (on a thread of its own, away from the test runner's catch) reaches the
    // installed handler.
    auto number = inChild([] {
        zorv::dbg::install_parachutes();
        std::thread([] { throw 42; }).join();
    });
    EXPECT_TRUE(abortedBy(number.status, SIGABRT));
    EXPECT_TRUE(contains(number.err, "exception of type \"int\" in-flight")) << number.err;
    EXPECT_TRUE(contains(number.err, "Terminated with a non-exception-typed object being thrown!\n")) << number.err;
}

TEST(TerminateTest, FatalSignals) {
    auto segv = inChild([] {
        zorv::dbg::install_parachutes();
        std::raise(SIGSEGV);
    });
    EXPECT_TRUE(abortedBy(segv.status, SIGABRT));
    EXPECT_TRUE(contains(segv.err, "called with message:\n  Received SIGSEGV (Segmentation fault)\n")) << segv.err;

    // With a handler installed before, the trace is printed and that handler runs.
    auto fpe = inChild([] {
        std::signal(SIGFPE, [](int sig) { ::_exit(sig == SIGFPE ? 7 : 1); });
        zorv::dbg::install_parachutes();
        std::raise(SIGFPE);
    });
    EXPECT_TRUE(WIFEXITED(fpe.status) && WEXITSTATUS(fpe.status) == 7) << fpe.err;
    EXPECT_EQ(fpe.err.rfind("Received SIGFPE (Arithmetic fault)\nTraceback (most recent call first):\n", 0), 0u)
        << fpe.err;

    // An ignored disposition is never called; the signal ends the process.
    auto ill = inChild([] {
        std::signal(SIGILL, SIG_IGN);
        zorv::dbg::install_parachutes();
        std::raise(SIGILL);
    });
    EXPECT_TRUE(abortedBy(ill.status, SIGILL)) << ill.err;
    EXPECT_TRUE(contains(ill.err, "Received SIGILL (Illegal instruction)\nTraceback")) << ill.err;
}

TEST(DebuggerTest, DetectsATracer) {
    EXPECT_FALSE(zorv::dbg::check_for_debugger());
    zorv::dbg::wait_for_debugger_attach(0);  // returns at once

    auto traced = inChild([] {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::_exit(zorv::dbg::check_for_debugger() ? 0 : 1);
    });
    if (WIFEXITED(traced.status) && WEXITSTATUS(traced.status) == 2) GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_TRUE(WIFEXITED(traced.status) && WEXITSTATUS(traced.status) == 0);
}
