// The agent's sizing rules and the teardown of an agent object whose server never started.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "service/agent.h"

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

} // namespace
