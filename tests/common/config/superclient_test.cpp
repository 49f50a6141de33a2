/*
 * Runs the client of the super service against a Unix socket in a temporary directory and checks
 * its replies as well as its refusals. The base fixture points an environment variable at a path
 * where nothing listens yet. Each test then settles what sits there: nothing, a listener that
 * never accepts, a gRPC server in this process, or a forked process under another user. Tests that
 * need root for their peer skip themselves otherwise.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/grpc/superclient.h"
#include "fakesuper.h"
#include "testpeers.h"

using namespace zorv;
using namespace zorv::test;

namespace {

class SuperClientTest : public ::testing::Test {
protected:
    TempRoot root;
    // Members are built in this order because the socket path comes from root and env reads the
    // socket string. They are destroyed in reverse, so the variable is restored before the
    // directory goes.
    std::string socket = (root.path() / "super.sock").string();
    ScopedEnv env{"__ZORV_SUPER_SOCKET", socket.c_str()};
};

class RootSuperClientTest : public SuperClientTest {
protected:
    FakeSuper service;
    std::unique_ptr<grpc::Server> server;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a root-owned service";
        grpc::ServerBuilder builder;
        builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        // gtest runs TearDown even after SetUp has skipped or failed, and server is then still
        // null.
        if (server) server->Shutdown();
    }
};

} // namespace

TEST_F(SuperClientTest, NoServiceGivesUnavailable) {
    SuperClient client;
    auto r = client.getUpdateChannel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
    EXPECT_FALSE(client.applyUpdates());
}

TEST_F(SuperClientTest, FullBacklogTimesOutInsteadOfHanging) {
    // Anyone may bind the path and never accept: fill the backlog so that a blocking connect
    // would wait for ever.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    // A backlog of 0 still lets the kernel queue something, so the loop connects until it sees
    // EAGAIN, which is how a non-blocking Unix socket learns that the queue is full.
    for (int i = 0; i < 16; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(c, 0);
        queued.push_back(c);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
    StartupConfig::instance()->clientTimeouts = "super_connect_seconds=1";
    // The call runs on its own thread so that the test can limit how long it waits for it.
    auto call = std::async(std::launch::async, [] { return SuperClient().getUpdateChannel(); });
    // Generous: the configured second is what matters, a loaded machine may add to it.
    bool const finished = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Closing the listener releases a connect that does hang, so the test always ends.
    ::close(listener);
    auto r = call.get();
    for (int c : queued) ::close(c);
    // The setting sits in a shared instance, so it is cleared before the assertions, which leave
    // the test early when they fail.
    StartupConfig::instance()->clientTimeouts.clear();
    ASSERT_TRUE(finished) << "connect to a full backlog did not time out";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
    EXPECT_EQ(r.error().systemCode(), std::error_code(ETIMEDOUT, std::system_category()));
    EXPECT_STREQ(r.error().what(), "Timed out connecting to the super service");
}

TEST_F(RootSuperClientTest, CallsAndReplies) {
    SuperClient client;
    auto channel = client.getUpdateChannel();
    ASSERT_TRUE(channel) << channel.error().what();
    EXPECT_EQ(*channel, "stable");
    EXPECT_EQ(service.lastMetadata.count("x-zorv-snid"), 1u);
    // The expected count follows the host's configuration: 0 when no address is set, 1 when there
    // is one.
    EXPECT_EQ(service.lastMetadata.count("x-real-ip"), StartupConfig::instance()->realIPAddress.get().empty() ? 0u : 1u);

    ASSERT_TRUE(client.setUpdateChannel("beta"));
    EXPECT_EQ(service.lastChannel, "beta");
    EXPECT_EQ(getUpgradeChannel(), "stable");

    auto packages = client.checkUpdates();
    ASSERT_TRUE(packages);
    ASSERT_EQ(packages->size(), 3u);
    EXPECT_EQ((*packages)[2].name, "c");
    EXPECT_EQ((*packages)[0].installTime, 0);

    // 0 means power off and 1 reboot; 7 shows that a number outside these two is sent as a reboot.
    for (auto [action, expected] : std::vector<std::pair<int, proto::super::SystemShutdownRequest::ShutdownAction>>{
             {0, proto::super::SystemShutdownRequest::SHUTDOWN_ACTION_POWEROFF},
             {1, proto::super::SystemShutdownRequest::SHUTDOWN_ACTION_REBOOT},
             {7, proto::super::SystemShutdownRequest::SHUTDOWN_ACTION_REBOOT}}) {
        ASSERT_TRUE(client.systemShutdown({action, 30, "maintenance"}));
        EXPECT_EQ(service.lastShutdown.action(), expected);
        EXPECT_EQ(service.lastShutdown.delay_minutes(), 30);
        EXPECT_EQ(service.lastShutdown.reason_message(), "maintenance");
    }
    EXPECT_EQ(*client.setSystemState(proto::super::OPERATIONAL), proto::super::UPDATING);
    auto setting = client.getSystemSetting("k");
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->key(), "");

    auto mount = client.mount({"cifs", "//h/s", "/mnt/x", "ro"});
    ASSERT_FALSE(mount);
    EXPECT_EQ(mount.error().details().at("service_name"), "super");
    EXPECT_EQ(mount.error().details().at("name"), "mount");
}

TEST_F(RootSuperClientTest, SocketNotOwnedByRootIsRefused) {
    // The server still runs as root and only the socket file changes hands, so the refusal here
    // rests on the file's owner.
    ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
    SuperClient client;
    auto r = client.getUpdateChannel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
}

TEST_F(SuperClientTest, NonRootPeerIsRefused) {
    // This test uses the base fixture because the child needs the path free to bind it. The
    // directory is opened to all users since the child creates the socket there after giving up
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another user";
    ::chmod(root.path().c_str(), 0777);
    // The child writes one byte once it is listening. Without that wait the client could come too
    // early and find no socket at all.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The impostor: an unprivileged process listening on the service's path.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) _exit(3);
        (void)!::write(ready[1], "x", 1);
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    SuperClient client;
    auto r = client.getUpdateChannel();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The checks wait until the child has been killed and reaped, so a failing one leaves no
    // process behind.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
    EXPECT_STREQ(r.error().what(), "Super service peer is not root");
}
