// The locks that keep one agent per mutable root and one holder per repository, and the one
// line a program ends on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "os/errors/error.h"
#include "os/repositorylock.h"
#include "os/rootlock.h"
#include "os/startuperror.h"
#include "tempdir.h"

namespace {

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

// A link named like the lock file is refused, naming it: neither the file it points to nor a
// file at a dangling link's target is written, created or locked.
TEST(MutableRootLock, ALinkInPlaceOfTheLockFileIsRefused) {
    for (bool const dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        zorv::test::TempDir dir;
        auto const root = dir / "root";
        std::filesystem::create_directories(root);
        auto const target = dir / "precious";
        if (!dangling) std::ofstream(target) << "keep these bytes\n";
        auto const link = root / zorv::MutableRootLock::kFileName;
        std::filesystem::create_symlink(target, link);
        try {
            zorv::MutableRootLock const lock(root);
            ADD_FAILURE() << "the lock was taken through a link";
        } catch (zorv::Error const& e) {
            auto const line = zorv::oneLine(e);
            EXPECT_NE(line.find(link.string()), std::string::npos) << line;
            EXPECT_NE(line.find("symbolic link"), std::string::npos) << line;
        }
        if (dangling) {
            EXPECT_FALSE(std::filesystem::exists(target));
        } else {
            std::ifstream in(target);
            std::string const text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "keep these bytes\n");
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
}

// Tries the repository's lock from this process: "" when it was taken (and let go again), else
// the error's text and code.
std::pair<std::string, std::error_code> tryRepositoryLock(std::filesystem::path const& directory) {
    try {
        zorv::RepositoryLock const lock(directory);
        return {"", {}};
    } catch (zorv::Error const& e) {
        return {e.what(), e.code()};
    }
}

// A holder in a child process, which either waits or runs another program: the directory is
// refused to anyone else while it lives, named with the holder's pid, and nothing is added to
// the directory; the lock goes with the holder's descriptor.
TEST(RepositoryLock, OneHolderAtATimeNamedByItsPidAndNoFileAdded) {
    enum class Then { wait, exec };
    for (auto const then : {Then::wait, Then::exec}) {
        SCOPED_TRACE(then == Then::wait ? "holder waits" : "holder runs a program");
        zorv::test::TempDir dir;
        auto const repository = dir / "repository";
        std::filesystem::create_directories(repository);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t const child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            try {
                static std::optional<zorv::RepositoryLock> lock;
                lock.emplace(repository);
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
            auto const [refused, code] = tryRepositoryLock(repository);
            EXPECT_EQ(code, std::errc::device_or_resource_busy) << refused;
            EXPECT_NE(refused.find("Another process holds the repository " + repository.string()), std::string::npos)
                << refused;
            EXPECT_NE(refused.find("(pid " + std::to_string(child) + ")"), std::string::npos) << refused;
            EXPECT_EQ(zorv::RepositoryLock::holder(repository), child);
        } else {
            for (int i = 0; i < 100 && !tryRepositoryLock(repository).first.empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(tryRepositoryLock(repository).first, "");
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(tryRepositoryLock(repository).first, "");
        EXPECT_EQ(zorv::RepositoryLock::holder(repository), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_empty(repository));
    }
}

// What is no directory is told with its own reason, not as held.
TEST(RepositoryLock, NoDirectoryIsToldWithItsReason) {
    zorv::test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    struct Case {
        std::filesystem::path path;
        std::errc code;
    };
    for (auto const& c : {Case{dir / "gone", std::errc::no_such_file_or_directory},
                          Case{dir / "file", std::errc::not_a_directory}}) {
        auto const [refused, code] = tryRepositoryLock(c.path);
        EXPECT_EQ(code, c.code) << refused;
        EXPECT_NE(refused.find("repository"), std::string::npos) << refused;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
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
