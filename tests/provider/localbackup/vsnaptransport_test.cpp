// The checks before a request goes to the driver stand-in's socket: only a socket that root
// made, in directories nobody else can write, served by a root process, is spoken to; anything
// else is refused naming the path and why, and a stand-in that is not there is no driver.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "provider/localbackup/vsnap_linux.h"
#include "provider/localbackup/vsnapfixture.h"
#include "tempdir.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::RecordingDriver;
using test::TempDir;

constexpr uid_t kNobody = 65534;

std::string detail(Error const& e, std::string const& key) {
    auto found = e.details().find(key);
    return found == e.details().end() ? std::string("(none)") : found->second;
}

class StandInTransport : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (a root-owned stand-in and other owners)";
        standin = dir / "standin";
        socket = standin / "dev/zorvvsmctl";
        recorder = std::make_unique<RecordingDriver>(standin);
        ::setenv(vsnap::kStandInVariable, standin.c_str(), 1);
    }
    void TearDown() override { ::unsetenv(vsnap::kStandInVariable); }

    // One request as the agent sends it. errno is left as a failed lookup leaves it, so that no
    // check may read an errno of its own it did not set.
    static ex::expected<void> request() {
        errno = ENOENT;
        return VSnap().snapTheSet(UUID::random());
    }

    TempDir dir;
    fs::path standin;
    fs::path socket;
    std::unique_ptr<RecordingDriver> recorder;
};

TEST_F(StandInTransport, AnythingButRootsOwnSocketIsRefusedNamingPathAndWhy) {
    ASSERT_TRUE(request()) << "the arrangement as made is served";
    ASSERT_EQ(recorder->requests().size(), 1u);
    recorder->clear();

    fs::path const dev = standin / "dev";
    fs::path const aside = dir / "aside";
    auto chown = [](fs::path const& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, 0), 0) << p; };
    struct Case {
        char const* what;
        std::function<void()> spoil;
        std::function<void()> mend;
        fs::path path;
        char const* why;
    };
    std::vector<Case> const cases{
        {"directory writable by others", [&] { fs::permissions(standin, fs::perms(0757)); },
         [&] { fs::permissions(standin, fs::perms(0755)); }, standin, "writable by others"},
        {"directory writable by its group", [&] { fs::permissions(standin, fs::perms(0775)); },
         [&] { fs::permissions(standin, fs::perms(0755)); }, standin, "writable by others"},
        {"dev writable by others", [&] { fs::permissions(dev, fs::perms(0777)); },
         [&] { fs::permissions(dev, fs::perms(0755)); }, dev, "writable by others"},
        {"directory not root's", [&] { chown(standin, kNobody); }, [&] { chown(standin, 0); }, standin,
         "not owned by root"},
        {"dev not root's", [&] { chown(dev, kNobody); }, [&] { chown(dev, 0); }, dev, "not owned by root"},
        {"socket not root's", [&] { chown(socket, kNobody); }, [&] { chown(socket, 0); }, socket,
         "not owned by root"},
        {"a plain file in the socket's place",
         [&] {
             fs::rename(socket, aside);
             std::ofstream(socket).flush();
         },
         [&] {
             fs::remove(socket);
             fs::rename(aside, socket);
         },
         socket, "not a socket"},
        {"a symlink to the socket",
         [&] {
             fs::rename(socket, aside);
             fs::create_symlink(aside, socket);
         },
         [&] {
             fs::remove(socket);
             fs::rename(aside, socket);
         },
         socket, "not a socket"},
        {"dev a symlink to a root-owned directory",
         [&] {
             fs::rename(dev, aside);
             fs::create_directory_symlink(aside, dev);
         },
         [&] {
             fs::remove(dev);
             fs::rename(aside, dev);
         },
         dev, "not a directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        if (HasFatalFailure()) return;
        auto refused = request();
        c.mend();
        if (HasFatalFailure()) return;
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), std::errc::permission_denied) << refused.error().what();
        EXPECT_STREQ(refused.error().what(), "Snapshot driver stand-in refused");
        EXPECT_EQ(detail(refused.error(), "path"), c.path.string());
        EXPECT_EQ(detail(refused.error(), "why"), c.why);
        EXPECT_TRUE(recorder->requests().empty()) << "a refused stand-in was sent the request";
        recorder->clear();
        ASSERT_TRUE(request()) << "mended, the stand-in is served again";
        recorder->clear();
    }
}

// A socket that root made but a process that dropped root serves: refused by the peer's
// credentials.
TEST_F(StandInTransport, APeerThatIsNotRootIsRefused) {
    fs::path const other = dir / "other";
    fs::create_directories(other / "dev");
    fs::permissions(other, fs::perms(0755));
    fs::permissions(other / "dev", fs::perms(0755));
    std::string const path = (other / "dev/zorvvsmctl").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the test process has threads.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(3);
        if (::listen(s, 4) != 0) ::_exit(4);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            int c = ::accept(s, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    bool const listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::setenv(vsnap::kStandInVariable, other.c_str(), 1);
    auto refused = request();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(listening) << "the serving child did not start";

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the socket itself is root's";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), std::errc::permission_denied) << refused.error().what();
    EXPECT_EQ(detail(refused.error(), "path"), path);
    EXPECT_EQ(detail(refused.error(), "why"), "peer not root");
}

// A stand-in that is not there, or nobody serving its socket, is a driver that is not loaded.
// A peer that stays silent fails the request with ETIMEDOUT once the receive time-out has
// passed, rather than stalling every snapshot; a reply longer than the record sent is refused
// and never written into it.
TEST_F(StandInTransport, ASilentPeerTimesOutAndAnOverlongReplyIsRefused) {
    auto& sources = detail::vsnapSources();
    auto const saved = sources.standInReceiveTimeout;
    sources.standInReceiveTimeout = std::chrono::milliseconds(200);
    recorder->answer([](std::uint32_t, std::vector<std::uint8_t>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::pair<int, int>{0, 0};
    });
    auto const started = std::chrono::steady_clock::now();
    auto silent = request();
    auto const waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().code(), std::errc::timed_out) << silent.error().what();
    EXPECT_LT(waited, std::chrono::milliseconds(1500));

    recorder->answer([](std::uint32_t, std::vector<std::uint8_t>& reply) {
        reply.resize(reply.size() + 4096, 0xAB);
        return std::pair<int, int>{0, 0};
    });
    auto overlong = request();
    sources.standInReceiveTimeout = saved;
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error().code(), std::errc::protocol_error) << overlong.error().what();
}

TEST_F(StandInTransport, AStandInThatIsNotThereIsNoSnapshotDriver) {
    struct Case {
        char const* what;
        std::function<void()> arrange;
    };
    std::vector<Case> const cases{
        {"nobody serving the socket", [&] { recorder.reset(); }},
        {"no socket", [&] { fs::remove(socket); }},
        {"no dev folder", [&] { fs::remove_all(standin / "dev"); }},
        {"no directory", [&] { fs::remove_all(standin); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto none = request();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().code(), proto::make_error_code(proto::errc::NO_SNAPSHOT_DRIVER)) << none.error().what();
    }
}

}  // namespace
}  // namespace zorv
