#include "os/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
// none of the runner's pipes, not even those of runs on other threads at the same moment.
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
