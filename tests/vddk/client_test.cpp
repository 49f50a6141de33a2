#include "vddk/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logcapture.h"
#include "common/thrown.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "vddk.pb.h"
#include "vddkfixture.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using zorv::test::thrown;
using zorv::test::VddkFixture;

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

fs::path shmFile(std::string const& diskPath) {
    return fs::path("/dev/shm") / vddk::sharedMemoryName(diskPath).substr(1);
}

TEST(VddkConversions, PrepareRequestCarriesSessionOnlyWithCookie) {
    vddk::Connection::Params p{"moref=vm-1", "vc", "thumb", "", "su", "sk", "user", "pw", true};
    auto request = vddk::toProto(p);
    EXPECT_EQ(request.vmx_spec(), "moref=vm-1");
    EXPECT_TRUE(request.read_only());
    EXPECT_EQ(request.profile().server(), "vc");
    EXPECT_EQ(request.profile().thumbprint(), "thumb");
    EXPECT_EQ(request.profile().user(), "user");
    EXPECT_EQ(request.profile().password(), "pw");
    EXPECT_FALSE(request.has_session());
    auto back = vddk::fromProto(request);
    EXPECT_EQ(back.sessionUser, "");
    EXPECT_EQ(back.sessionKey, "");
    EXPECT_EQ(back.password, "pw");

    p.cookie = "cookie";
    request = vddk::toProto(p);
    ASSERT_TRUE(request.has_session());
    EXPECT_EQ(request.session().username(), "su");
    back = vddk::fromProto(request);
    EXPECT_EQ(back.cookie, "cookie");
    EXPECT_EQ(back.sessionKey, "sk");
    EXPECT_EQ(back.vmxSpec, "moref=vm-1");
    EXPECT_TRUE(back.readOnly);
}

TEST(VddkConversions, SharedMemoryNameReplacesSlashes) {
    EXPECT_EQ(vddk::sharedMemoryName("[ds] vm/a/disk.vmdk"), "/[ds] vm_a_disk.vmdk");
    EXPECT_EQ(vddk::socketPath(-5).filename(), "com.varnholt.agent.vddk.-5");
}

TEST(VddkSearch, FirstRegularExecutableWins) {
    zorv::test::TempDir dir;
    fs::create_directories(dir / "a" / "vddkd");                 // a directory
    dir.write("b/vddkd", "#!/bin/sh\n");                          // not executable
    fs::permissions(dir / "b" / "vddkd", fs::perms::owner_read | fs::perms::owner_write);
    dir.write("c/vddkd", "#!/bin/sh\n");
    fs::permissions(dir / "c" / "vddkd", fs::perms::owner_all);
    dir.write("d/vddkd", "#!/bin/sh\n");
    fs::permissions(dir / "d" / "vddkd", fs::perms::owner_all);
    // Root may run anything, but not a file without any execute bit.
    EXPECT_EQ(vddk::findProgram({dir / "missing", dir / "a", dir / "b", dir / "c", dir / "d"}),
              dir / "c" / "vddkd");
    EXPECT_EQ(vddk::findProgram({dir / "a", dir / "b"}), fs::path());
}

TEST(VddkSearch, PathDirectoriesThenTheProgramsOwn) {
    auto saved = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", "/one:/two::/three", 1);
    auto paths = vddk::searchPaths();
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], "/one");
    EXPECT_EQ(paths[1], "/two");
    EXPECT_EQ(paths[2], "/three");
    EXPECT_EQ(paths[3], fs::canonical("/proc/self/exe").parent_path());
    // The list the client uses was taken once, at start-up.
    EXPECT_EQ(vddk::g_searchPaths.back(), paths[3]);
}

// Run by ctest with the stand-in's directory first on PATH (see CMakeLists.txt).
TEST(VddkPathSearch, StartsTheStandInFoundOnPath) {
    if (!std::getenv("VDDK_PATH_SEARCH_TEST")) GTEST_SKIP() << "needs the stand-in on PATH";
    zorv::test::TempDir dir;
    ::setenv("__ZORV_MUTABLE_ROOT", dir.path().c_str(), 1);
    ::unsetenv("__VDDK_SERVICE_PID");
    ::setenv("VDDKD_CREDENTIALS", "", 1);
    vddk::Client client(vddk::Connection::Params{}, {});
    EXPECT_GT(client.pid(), 0);
    client.prepare();
}

TEST_F(VddkFixture, MissingProgramFailsWithoutSearch) {
    auto error = thrown([&] { vddk::Client client(params(), dir / "nowhere" / "vddkd"); });
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
    EXPECT_STREQ(error.what(), "VDDK service not found");
}

TEST_F(VddkFixture, ReadsWritesAndQueriesThroughSharedMemory) {
    auto data = pattern(3 * 65536 + 100, 7);
    auto disk = makeDisk("rw.vmdk", data);
    zorv::test::LogCapture log;
    {
        vddk::Client client(params(false), program());
        EXPECT_GT(client.pid(), 0);
        client.prepareAndConnect("");
        client.open(disk, vddk::VMDK::OPEN_RESTORE);
        EXPECT_TRUE(fs::exists(shmFile(disk)));
        struct stat st{};
        ASSERT_EQ(::stat(shmFile(disk).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(client.capacity(disk), (3 * 65536 + 100 + 511) / 512);
        EXPECT_EQ(client.mode(disk), vddk::VMDK::NBD);

        std::string buffer(131072, '\0');
        client.read(disk, 65536, boost::asio::buffer(buffer));
        EXPECT_EQ(buffer, data.substr(65536, 131072));

        auto fresh = pattern(65536, 99);
        client.write(disk, 0, boost::asio::buffer(fresh));
        client.read(disk, 0, boost::asio::buffer(buffer.data(), 65536));
        EXPECT_EQ(buffer.substr(0, 65536), fresh);

        // A zero-length transfer at an aligned offset is still sent.
        client.read(disk, 131072, boost::asio::mutable_buffer());

        auto extents = client.allocatedBlocks(disk, 0, 4 * 65536);
        ASSERT_EQ(extents.size(), 1u);
        EXPECT_EQ(extents[0], (vddk::Extent{0, 3 * 65536 + 100}));

        client.close(disk);
        EXPECT_FALSE(fs::exists(shmFile(disk)));
        // What the open reported stays; the buffer does not.
        EXPECT_EQ(client.mode(disk), vddk::VMDK::NBD);
        auto error = thrown([&] { client.read(disk, 0, boost::asio::buffer(buffer)); });
        EXPECT_STREQ(error.what(), ("No handle found for path=" + disk).c_str());
    }
    EXPECT_EQ(readAll(diskFile("rw.vmdk")).substr(0, 65536), pattern(65536, 99));
    EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(readAll(dir / "state" / "calls.jsonl").find("s3cr3t"), std::string::npos);
    EXPECT_THAT(ops(), ElementsAre("prepare", "connect", "open", "read", "write", "read", "read",
                                   "allocatedBlocks", "close", "shutdown"));
}

TEST_F(VddkFixture, TransferLimitsAndUnknownDisks) {
    auto disk = makeDisk("limits.vmdk", pattern(2 * 1048576, 3));
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    std::string big(1048577, '\0');

    struct Case {
        std::int64_t offset;
        std::size_t size;
        char const* message;  // nullptr: accepted
    } const cases[] = {
        {0, 1048576, nullptr},
        {65536, 4096, nullptr},
        {0, 1048577, "Buffer size must not exceed 1MiB"},
        {512, 4096, "I/O must be done at 64K-aligned offsets."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        auto run = [&] { client.read(disk, c.offset, boost::asio::buffer(big.data(), c.size)); };
        if (c.message == nullptr) {
            EXPECT_NO_THROW(run());
        } else {
            auto error = thrown(run);
            EXPECT_EQ(error.code(), std::errc::invalid_argument);
            EXPECT_STREQ(error.what(), c.message);
            auto writeError = thrown(
                [&] { client.write(disk, c.offset, boost::asio::buffer(big.data(), c.size)); });
            EXPECT_STREQ(writeError.what(), c.message);
        }
    }
    EXPECT_STREQ(thrown([&] { client.capacity("[store] never"); }).what(),
                 "No info found for path=[store] never");
    EXPECT_STREQ(thrown([&] { client.read("[store] never", 0, boost::asio::buffer(big.data(), 1)); })
                     .what(),
                 "No handle found for path=[store] never");
    // Only the two accepted reads reached the service.
    auto all = ops();
    EXPECT_EQ(std::count(all.begin(), all.end(), "read"), 2);
}

TEST_F(VddkFixture, SecondOpenIsIgnoredAndRefusedOpenLeavesNoBuffer) {
    auto disk = makeDisk("twice.vmdk", pattern(65536, 1));
    auto missing = "[store] " + dir.path().filename().string() + "/missing.vmdk";
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    {
        zorv::test::LogCapture log;
        client.open(disk, vddk::VMDK::OPEN_BACKUP);
        client.open(disk, vddk::VMDK::OPEN_BACKUP);
        EXPECT_EQ(log.count("Ignoring second open call"), 1);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto error = thrown([&] { client.open(missing, vddk::VMDK::OPEN_BACKUP); });
        EXPECT_EQ(error.code(), zorv::proto::make_error_code(zorv::proto::errc::VDDK_OPEN));
        EXPECT_THAT(error.what(), HasSubstr("missing.vmdk"));
        EXPECT_EQ(error.systemCode().category().name(), std::string("vddk"));
        EXPECT_FALSE(fs::exists(shmFile(missing)));
    }
    auto all = ops();
    EXPECT_EQ(std::count(all.begin(), all.end(), "open"), 3);
}

TEST_F(VddkFixture, ClosedDiskOpensAgainWithAFreshBuffer) {
    auto data = pattern(2 * 65536, 8);
    auto disk = makeDisk("reopen.vmdk", data);
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    std::string buffer(65536, '\0');
    // A disk whose size disagrees is closed and opened again, many times over.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        client.open(disk, vddk::VMDK::OPEN_BACKUP);
        EXPECT_EQ(client.capacity(disk), 2 * 65536 / 512);
        client.read(disk, 65536 * (round % 2), boost::asio::buffer(buffer));
        EXPECT_EQ(buffer, data.substr(65536 * (round % 2), 65536));
        client.close(disk);
        EXPECT_FALSE(fs::exists(shmFile(disk)));
    }
    // Closed without a read in between, too.
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    client.close(disk);
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    client.read(disk, 0, boost::asio::buffer(buffer));
    EXPECT_EQ(buffer, data.substr(0, 65536));
    auto all = ops();
    EXPECT_EQ(std::count(all.begin(), all.end(), "open"), 5);
    EXPECT_EQ(std::count(all.begin(), all.end(), "close"), 4);
}

TEST_F(VddkFixture, CollidingSharedMemoryNamesRefusedWithoutHarm) {
    auto first = makeDisk("a/b.vmdk", pattern(65536, 5));
    auto second = makeDisk("a_b.vmdk", pattern(65536, 6));
    ASSERT_EQ(vddk::sharedMemoryName(first), vddk::sharedMemoryName(second));
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    client.open(first, vddk::VMDK::OPEN_BACKUP);
    auto error = thrown([&] { client.open(second, vddk::VMDK::OPEN_BACKUP); });
    EXPECT_THAT(error.what(), HasSubstr(first));
    EXPECT_THAT(error.what(), HasSubstr(second));
    // The first disk's buffer is untouched and still carries its data.
    std::string buffer(65536, '\0');
    client.read(first, 0, boost::asio::buffer(buffer));
    EXPECT_EQ(buffer, pattern(65536, 5));
    // A second client of the same process meets the same guard.
    vddk::Client other(params(), program());
    other.prepareAndConnect("");
    EXPECT_THAT(thrown([&] { other.open(first, vddk::VMDK::OPEN_BACKUP); }).what(),
                HasSubstr("held by"));
    client.read(first, 0, boost::asio::buffer(buffer));
    EXPECT_EQ(buffer, pattern(65536, 5));
}

TEST_F(VddkFixture, ServiceEnforcesOrderCredentialsAndReadOnly) {
    auto disk = makeDisk("order.vmdk", pattern(65536, 2));
    {
        vddk::Client client(params(), program());
        auto error = thrown([&] { client.open(disk, vddk::VMDK::OPEN_BACKUP); });
        EXPECT_EQ(error.code(), zorv::proto::make_error_code(zorv::proto::errc::VDDK_INIT));
        EXPECT_FALSE(fs::exists(shmFile(disk)));
        client.prepareAndConnect("");
        client.open(disk, vddk::VMDK::OPEN_BACKUP);
        std::string buffer(4096, 'x');
        error = thrown([&] { client.write(disk, 0, boost::asio::buffer(buffer)); });
        EXPECT_EQ(error.code(), zorv::proto::make_error_code(zorv::proto::errc::VDDK_WRITE));
    }
    EXPECT_EQ(readAll(diskFile("order.vmdk")), pattern(65536, 2));
    auto bad = params();
    bad.password = "wrong";
    vddk::Client client(bad, program());
    auto error = thrown([&] { client.prepare(); });
    EXPECT_EQ(error.code(), zorv::proto::make_error_code(zorv::proto::errc::VDDK_CONNECT));
}

TEST_F(VddkFixture, SnapshotMoidSelectsTheSnapshotsCopy) {
    auto disk = makeDisk("snap.vmdk", pattern(65536, 1));
    dir.write("ds/snapshots/snapshot-9/store/" + dir.path().filename().string() + "/snap.vmdk",
              pattern(65536, 2));
    vddk::Client client(params(), program());
    client.prepareAndConnect("snapshot-9");
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    std::string buffer(65536, '\0');
    client.read(disk, 0, boost::asio::buffer(buffer));
    EXPECT_EQ(buffer, pattern(65536, 2));
}

TEST_F(VddkFixture, BrokenStreamFailsEveryLaterExchange) {
    auto disk = makeDisk("die.vmdk", pattern(2 * 65536, 4));
    faults(R"({"die_on_read": 2})");
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    std::string buffer(65536, '\0');
    client.read(disk, 0, boost::asio::buffer(buffer));
    std::string stale = buffer;
    auto first = thrown([&] { client.read(disk, 65536, boost::asio::buffer(buffer)); });
    EXPECT_TRUE(static_cast<bool>(first));
    // Never an empty success: the buffer still holds the first block, not the second.
    auto again = thrown([&] { client.read(disk, 65536, boost::asio::buffer(buffer)); });
    EXPECT_STREQ(again.what(), first.what());
    EXPECT_EQ(again.code(), first.code());
    EXPECT_EQ(buffer, stale);
    EXPECT_STREQ(thrown([&] { client.allocatedBlocks(disk, 0, 65536); }).what(), first.what());
    EXPECT_STREQ(thrown([&] { client.close(disk); }).what(), first.what());
}

TEST_F(VddkFixture, InjectedReadFailureCarriesTheKitsCode) {
    auto disk = makeDisk("fail.vmdk", pattern(65536, 4));
    faults(R"({"fail_read": 1})");
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    std::string buffer(65536, '\0');
    auto error = thrown([&] { client.read(disk, 0, boost::asio::buffer(buffer)); });
    EXPECT_EQ(error.code(), zorv::proto::make_error_code(zorv::proto::errc::VDDK_READ));
    EXPECT_EQ(error.systemCode().value(), 2);
    // An error answer does not break the stream.
    client.read(disk, 0, boost::asio::buffer(buffer));
    EXPECT_EQ(buffer, pattern(65536, 4));
}

TEST_F(VddkFixture, MalformedFaultFileFailsOneRequestNotTheStream) {
    auto disk = makeDisk("odd.vmdk", pattern(65536, 4));
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    std::string buffer(65536, '\0');
    faults(R"({"fail_read": "soon"})");
    auto error = thrown([&] { client.read(disk, 0, boost::asio::buffer(buffer)); });
    EXPECT_EQ(error.code(), zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER));
    EXPECT_THAT(error.what(), HasSubstr("vddkd"));
    // A fault file that is no object holds no fault; the stream still serves.
    faults("[1]");
    client.read(disk, 0, boost::asio::buffer(buffer));
    EXPECT_EQ(buffer, pattern(65536, 4));
    client.close(disk);
}

TEST_F(VddkFixture, ReusedProgramIsNeitherStartedNorStopped) {
    pid_t pid = startStandIn();
    ASSERT_GT(pid, 0);
    ::setenv("__VDDK_SERVICE_PID", std::to_string(pid).c_str(), 1);
    {
        zorv::test::LogCapture log;
        vddk::Client client(params(), dir / "nowhere");
        EXPECT_EQ(client.pid(), pid);
        client.prepare();
        EXPECT_EQ(log.count("Starting VDDK"), 0);
        EXPECT_EQ(log.count("Using existing VDDK session"), 1);
    }
    EXPECT_TRUE(running(pid));
    EXPECT_TRUE(calls("shutdown").empty());

    // Zero means: start one.
    ::setenv("__VDDK_SERVICE_PID", "0", 1);
    vddk::Client started(params(), program());
    EXPECT_NE(started.pid(), pid);
    EXPECT_GT(started.pid(), 0);
}

TEST_F(VddkFixture, ForeignFilesAtTheSocketPathAreIgnored) {
    vddk::Timing t;
    t.socketPause = std::chrono::milliseconds(1);
    t.socketAttempts = 50;
    vddk::setTiming(t);
    // No process of this id runs; only the file at its socket path decides.
    int const fakePid = 2000000000 - static_cast<int>(::getpid());
    auto path = vddk::socketPath(fakePid);
    ::setenv("__VDDK_SERVICE_PID", std::to_string(fakePid).c_str(), 1);

    auto bindSocket = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    };
    struct Case {
        char const* what;
        bool expectConnect;
    } const cases[] = {{"regular file", false}, {"socket of another user", false}, {"own socket", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        int fd = -1;
        if (std::string(c.what) == "regular file") {
            std::ofstream(path) << "x";
        } else {
            fd = bindSocket();
            if (std::string(c.what) == "socket of another user") {
                if (::geteuid() != 0) {
                    ::close(fd);
                    continue;
                }
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
        }
        if (c.expectConnect) {
            // Nobody serves it: the channel is made, the first exchange fails.
            vddk::Client client(params(), {});
            EXPECT_TRUE(static_cast<bool>(thrown([&] { client.prepare(); })));
        } else {
            auto error = thrown([&] { vddk::Client client(params(), {}); });
            EXPECT_EQ(error.code(), std::errc::address_not_available);
            EXPECT_STREQ(error.what(), "Failed to start VDDK session");
        }
        if (fd >= 0) ::close(fd);
    }
    fs::remove(path);
}

pid_t loggedPid(std::string const& text) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex("VDDK running pid:(\\d+)"))) return std::stoi(m[1]);
    return -1;
}

TEST_F(VddkFixture, SilentProgramIsKilled) {
    faults(R"({"silent": true})");
    vddk::Timing t;
    t.socketPause = std::chrono::milliseconds(1);
    t.socketAttempts = 100;
    vddk::setTiming(t);
    zorv::test::LogCapture log;
    auto error = thrown([&] { vddk::Client client(params(), program()); });
    EXPECT_STREQ(error.what(), "Failed to start VDDK session");
    pid_t pid = loggedPid(log.text());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(running(pid));
    EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

TEST_F(VddkFixture, TeardownShutsDownAndKillsOnlyWhenIgnored) {
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        faults(ignore ? R"({"ignore_shutdown": true})" : "{}");
        vddk::Timing t;
        t.socketPause = std::chrono::milliseconds(10);
        t.childExitBudget = std::chrono::milliseconds(ignore ? 200 : 20000);
        vddk::setTiming(t);
        zorv::test::LogCapture log;
        pid_t pid = -1;
        {
            vddk::Client client(params(), program());
            pid = client.pid();
            client.prepare();
        }
        EXPECT_EQ(log.count("Timeout reached waiting for VDDK child"), ignore ? 1 : 0);
        EXPECT_NE(::kill(pid, 0), 0);
        // Nothing is left that a later program of the same id could be mistaken for.
        EXPECT_FALSE(fs::exists(vddk::socketPath(pid)));
    }
    EXPECT_EQ(calls("shutdown").size(), 2u);
}

TEST_F(VddkFixture, StartedProgramBlocksNoSignalOfTheAgent) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    {
        vddk::Client client(params(), program());
        std::ifstream status("/proc/" + std::to_string(client.pid()) + "/status");
        std::string line, blocked;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) blocked = line;
        EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(VddkFixture, CancelEndsTheProgramAndAWaitingExchange) {
    auto disk = makeDisk("cancel.vmdk", pattern(65536, 4));
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    std::thread canceller([&] { client.cancel(); });
    canceller.join();
    std::string buffer(65536, '\0');
    // The program is gone: the next exchange fails, and so does every later one.
    auto error = thrown([&] {
        for (int i = 0; i < 1000; ++i) {
            client.read(disk, 0, boost::asio::buffer(buffer));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(static_cast<bool>(error));
    EXPECT_EQ(calls("shutdown").size(), 1u);
}

TEST_F(VddkFixture, CancelFromAnotherThreadEndsAStuckRead) {
    auto disk = makeDisk("stuck.vmdk", pattern(65536, 4));
    faults(R"({"stall_read": 1})");
    vddk::Client client(params(), program());
    client.prepareAndConnect("");
    client.open(disk, vddk::VMDK::OPEN_BACKUP);
    std::optional<zorv::Error> failure;
    std::thread reader([&] {
        std::string buffer(65536, '\0');
        try {
            client.read(disk, 0, boost::asio::buffer(buffer));
        } catch (zorv::Error const& e) {
            failure = e;
        }
    });
    // The read has reached the service and waits there.
    for (int i = 0; i < 1000 && calls("read").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.cancel();
    reader.join();
    ASSERT_TRUE(failure.has_value());
    // The read failed because of the cancel, and says so: its job ends CANCELED, not FAILED.
    EXPECT_EQ(failure->code(), zorv::proto::make_error_code(zorv::proto::errc::JOB_CANCELED)) << failure->what();
}

TEST_F(VddkFixture, CleanupRecordsTheConnectionWithoutThePassword) {
    auto p = params();
    p.cookie = "cookie-1";
    vddk::Client::cleanup(p, program());
    auto cleanups = calls("cleanup");
    ASSERT_EQ(cleanups.size(), 1u);
    EXPECT_EQ(cleanups[0]["user"], "backup");
    EXPECT_EQ(cleanups[0]["vmx_spec"], "moref=vm-17");
    EXPECT_EQ(cleanups[0]["has_session"], true);
    EXPECT_EQ(cleanups[0]["credentials_ok"], true);
    EXPECT_EQ(calls("shutdown").size(), 1u);
    EXPECT_EQ(readAll(dir / "state" / "calls.jsonl").find("s3cr3t"), std::string::npos);

    auto error = thrown([&] { vddk::Client::cleanup(p, dir / "nowhere"); });
    EXPECT_STREQ(error.what(), "VDDK service not found");
}

}  // namespace

namespace {

bool zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(VddkFixture, ProgramThatDiedIsReapedWithoutLeftovers) {
    auto disk = makeDisk("died.vmdk", pattern(65536, 4));
    faults(R"({"die_on_read": 1})");
    pid_t pid = -1;
    {
        vddk::Client client(params(), program());
        pid = client.pid();
        client.prepareAndConnect("");
        client.open(disk, vddk::VMDK::OPEN_BACKUP);
        std::string buffer(65536, '\0');
        EXPECT_THROW(client.read(disk, 0, boost::asio::buffer(buffer)), zorv::Error);
        for (int i = 0; i < 500 && !zombie(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(zombie(pid));
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped
    EXPECT_FALSE(fs::exists(shmFile(disk)));
}

}  // namespace

namespace {

// Leaves a socket file nobody listens at, as a program that died leaves its own.
void leaveStaleSocket(std::filesystem::path const& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
}

}  // namespace

// Pids come round again: the program just started may find its socket's name taken by a file
// a dead program left. The client waits until its own program listens there.
TEST_F(VddkFixture, StartedProgramIsReachedPastAStaleSocketOfItsPid) {
    auto const tmp = dir / "tmp";
    fs::create_directories(tmp);
    char const* saved = std::getenv("TMPDIR");
    std::string const savedText = saved ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Stale files for the next pids the system hands out.
    int last = 0;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    for (int pid = last + 1; pid <= last + 400; ++pid) leaveStaleSocket(vddk::socketPath(pid));
    auto disk = makeDisk("stale.vmdk", pattern(65536, 3));
    std::string failure;
    int pid = 0;
    try {
        vddk::Client client(params(false), program());
        pid = client.pid();
        client.prepareAndConnect("");
        client.open(disk, vddk::VMDK::OPEN_RESTORE);
    } catch (std::exception const& e) {
        failure = e.what();
    }
    if (saved) ::setenv("TMPDIR", savedText.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(failure, "");
    if (pid <= last || pid > last + 400) GTEST_SKIP() << "the program's pid fell outside the staged range";
}
