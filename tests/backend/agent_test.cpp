// The agent's sizing rules, the teardown of an agent object whose server never started, the
// lock that keeps one agent per mutable root, and the one line a program ends on.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "os/errors/error.h"
#include "os/rootlock.h"
#include "os/startuperror.h"
#include "service/agent.h"
#include "tempdir.h"

namespace {

TEST(AgentSizing, ServerMemoryQuota) {
    struct Case {
        std::optional<std::uint64_t> memory;
        std::uint64_t quota;
    };
    constexpr std::uint64_t GiB = 1ULL << 30;
    Case const cases[] = {
        {std::nullopt, 1024}, {0, 0},          {3, 0 /* a quarter rounds to 1 byte: below 1 MiB */},
        {3 * GiB, 1024},      {6 * GiB, 2048}, {16 * GiB, 4096},
        {32 * GiB, 8192},     {64 * GiB, 8192}, {1024 * GiB, 8192},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.memory ? std::to_string(*c.memory) : "unknown");
        EXPECT_EQ(zorv::agent::defaultQuotaMiB(c.memory), c.quota);
    }
}

TEST(AgentSizing, KernelDirtyMemorySetting) {
    struct Case {
        std::int64_t bytes;
        std::int64_t ratio;
        std::optional<std::uint64_t> memory;
        std::string key;
        std::string value;
    };
    constexpr std::uint64_t GiB = 1ULL << 30;
    Case const cases[] = {
        {1073741824, 10, 16 * GiB, "proc_sys_vm_dirty_bytes", "1073741824"},
        {1073741824, 10, 8 * GiB, "proc_sys_vm_dirty_ratio", "10"},
        {1073741824, 10, std::nullopt, "proc_sys_vm_dirty_ratio", "10"},
        // Exactly 10 GiB: both sides equal, the ratio wins.
        {1073741824, 10, 10737418240ULL, "proc_sys_vm_dirty_ratio", "10"},
        {1073741824, 5, 32 * GiB, "proc_sys_vm_dirty_bytes", "1073741824"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.memory ? std::to_string(*c.memory) : "unknown");
        auto const [key, value] = zorv::agent::dirtyMemorySetting(c.bytes, c.ratio, c.memory);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
    }
}

TEST(AgentLifecycle, ShutdownBeforeTheServerOnlyMarksIt) {
    Agent agent;
    agent.shutdown();
    agent.shutdown();
    EXPECT_EQ(agent.trackedForTesting(), 0u);
}

// The exit watchdog in a child process: armed past its time it ends the process with 0 (the
// child never reaches its own exit status 7); disarmed in time it lets the process go on.
TEST(AgentLifecycle, ExitWatchdogEndsAHangingTeardownWithZero) {
    struct Case {
        std::chrono::milliseconds watchdog;
        std::chrono::milliseconds work;
        int status;
    };
    Case const cases[] = {{std::chrono::milliseconds(100), std::chrono::seconds(20), 0},
                          {std::chrono::seconds(20), std::chrono::milliseconds(10), 7}};
    for (auto const& c : cases) {
        pid_t pid = ::fork();
        if (pid == 0) {
            {
                ScopedRavodadar watchdog(c.watchdog);
                std::this_thread::sleep_for(c.work);
            }
            ::_exit(7);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

// Tries the lock from this process: "" when it was taken (and let go again), else the error.
std::string tryLock(std::filesystem::path const& root) {
    try {
        zorv::MutableRootLock const lock(root);
        return "";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::device_or_resource_busy) << e.what();
        return e.what();
    }
}

// A holder in a child process: it takes the lock, says so on a pipe, then either waits to be
// killed or runs another program (which must not inherit the lock).
TEST(MutableRootLock, OneHolderAtATimeNamedByItsPid) {
    enum class Then { wait, exec };
    for (auto const then : {Then::wait, Then::exec}) {
        SCOPED_TRACE(then == Then::wait ? "holder waits" : "holder runs a program");
        zorv::test::TempDir dir;
        auto const root = dir / "root";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t const child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            try {
                static std::optional<zorv::MutableRootLock> lock;
                lock.emplace(root);
            } catch (...) {
                ::_exit(3);
            }
            (void)!::write(fds[1], "x", 1);
            if (then == Then::exec) ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        char c = 0;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ::close(fds[0]);
        if (then == Then::wait) {
            auto const refused = tryLock(root);
            EXPECT_NE(refused.find(root.string()), std::string::npos) << refused;
            EXPECT_NE(refused.find("pid " + std::to_string(child)), std::string::npos) << refused;
            std::ifstream in(root / zorv::MutableRootLock::kFileName);
            std::string pid;
            in >> pid;
            EXPECT_EQ(pid, std::to_string(child));
        } else {
            // The program runs on, but the lock went with the agent's own descriptor.
            for (int i = 0; i < 100 && !tryLock(root).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(tryLock(root), "");
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // A killed holder leaves the lock file, not the lock.
        EXPECT_EQ(tryLock(root), "");
    }
}

TEST(StartupError, OneLineWithoutLocationsOrRepeats) {
    zorv::Error error(std::errc::device_or_resource_busy, "Another agent runs on the mutable root /r (pid 12)");
    error.details().path(std::filesystem::path("/r"));
    error.details()["pid"] = "12";
    error.details()["port"] = "40051";
    auto const line = zorv::oneLine(error);
    EXPECT_EQ(line, "Another agent runs on the mutable root /r (pid 12): Device or resource busy (port: 40051)");
    zorv::Error multi(std::errc::invalid_argument, "two\nlines");
    EXPECT_EQ(zorv::oneLine(multi).find('\n'), std::string::npos) << zorv::oneLine(multi);
}

} // namespace
