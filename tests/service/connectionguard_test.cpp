// The server's accept when the process has no descriptor left: gRPC's own loop would stop for
// good at the first "Too many open files"; the guard takes the connection with its spare
// descriptor, closes it, and accepting goes on.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/unarycall.h"
#include "os/sockdiag.h"
#include "service/connectionguard.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

// Answers every call OK with no message.
class Answering final : public grpc::CallbackGenericService {
    struct Reactor final : grpc::ServerGenericBidiReactor {
        Reactor() { Finish(grpc::Status::OK); }
        void OnDone() override { delete this; }
    };
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        return new Reactor();
    }
};

grpc::Status callOnce(int port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(channel);
    return unaryCall(stub, "/any.Service/Call", grpc::ByteBuffer(), 5s);
}

// A server on a loopback port of its own under the guard's bounds.
std::unique_ptr<grpc::Server> guarded(Answering& service, connections::Limits const& limits, int& port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    connections::guardServer(builder, limits);
    return builder.BuildAndStart();
}

TEST(ConnectionGuard, AcceptingGoesOnWhenNoDescriptorIsLeft) {
    Answering service;
    int port = 0;
    auto server = guarded(service, connections::Limits{}, port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(callOnce(port).ok());

    // Every descriptor of the process taken.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    int const probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit few = before;
    few.rlim_cur = static_cast<rlim_t>(probe + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    // Taken, and for a second kept taken: a descriptor gRPC frees meanwhile (the first call's
    // connection, closing) is taken again.
    std::vector<int> taken;
    auto const settleUntil = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < settleUntil) {
        int const fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) taken.push_back(fd);
        else std::this_thread::sleep_for(1ms);
    }
    auto const shedBefore = connections::counts().shed;

    // Connections from another process while none is left here, held open all at once: a
    // descriptor freed late serves one of them at most.
    pid_t const child = ::fork();
    if (child == 0) {
        for (int fd : taken) ::close(fd);
        sockaddr_in agent{};
        agent.sin_family = AF_INET;
        agent.sin_port = htons(static_cast<std::uint16_t>(port));
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int> held;
        for (int i = 0; i < 20; ++i) {
            int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) ::_exit(1);
            held.push_back(fd);
        }
        ::usleep(500000);
        ::_exit(0);
    }
    EXPECT_GT(child, 0);
    int status = 0;
    EXPECT_TRUE(child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < 500 && connections::counts().shed == shedBefore; ++i) std::this_thread::sleep_for(10ms);
    auto const shed = connections::counts().shed - shedBefore;

    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_GE(shed, 1u);
    // The listener still accepts.
    auto const after = callOnce(port);
    EXPECT_TRUE(after.ok()) << after.error_message();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
}

// Past the bound for one caller a connection is closed at once; once the caller's connections
// are gone it is served again.
TEST(ConnectionGuard, ACallerPastItsBoundIsClosedAtOnceAndServedAgainAfter) {
    Answering service;
    connections::Limits limits;
    limits.maxPerCaller = 8;
    int port = 0;
    auto server = guarded(service, limits, port);
    ASSERT_TRUE(server);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<std::uint16_t>(port));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto const refusedBefore = connections::counts().refused;
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent), 0);
        held.push_back(fd);
    }
    // The connections past the bound were closed by the server: reading them ends at once.
    for (int i = 0; i < 500 && connections::counts().refused - refusedBefore < 32; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(connections::counts().refused - refusedBefore, 32u);
    EXPECT_FALSE(callOnce(port).ok());
    for (int fd : held) ::close(fd);
    grpc::Status served;
    for (int i = 0; i < 50 && !(served = callOnce(port)).ok(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(served.ok()) << served.error_message();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
}

// The kernel's owner of a connection's far end, asked once the connection is accepted: the
// account that holds it, and nobody once its owner has closed it (the kernel then reports uid
// 0 for the orphaned socket, which must not read as root).
TEST(ConnectionOwner, IsTheAccountHoldingItAndNobodyOnceItIsClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    struct Case {
        char const* what;
        unsigned uid;
        bool close;
        std::optional<unsigned> owner;
    };
    std::vector<Case> const cases{
        {"another account holding it", 65534, false, 65534u},
        {"another account that wrote and closed it", 65534, true, std::nullopt},
        {"root holding it", 0, false, 0u},
        {"root, closed", 0, true, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener, 8), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
        int done[2], release[2];
        ASSERT_EQ(::pipe(done), 0);
        ASSERT_EQ(::pipe(release), 0);
        pid_t const child = ::fork();
        if (child == 0) {
            if (c.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0)) ::_exit(3);
            int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(4);
            if (::write(fd, "x", 1) != 1) ::_exit(5);
            if (c.close) ::close(fd);
            (void)!::write(done[1], "y", 1);
            // Held until the test is done with it.
            char end = 0;
            (void)!::read(release[0], &end, 1);
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        char ready = 0;
        ASSERT_EQ(::read(done[0], &ready, 1), 1);
        // Accepted only now: a closed connection's far end is an orphan by then.
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int const fd = static_cast<int>(
            ::syscall(SYS_accept4, listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        ASSERT_GE(fd, 0);
        sockaddr_storage here{};
        socklen_t hereLength = sizeof here;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &hereLength), 0);
        auto const far = sockdiag::fromSockaddr(reinterpret_cast<sockaddr const*>(&peer), peerLength);
        auto const near = sockdiag::fromSockaddr(reinterpret_cast<sockaddr const*>(&here), hereLength);
        ASSERT_TRUE(far && near);
        EXPECT_EQ(sockdiag::owner(*far, *near), c.owner);
        (void)!::write(release[1], "z", 1);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int f : {fd, listener, done[0], done[1], release[0], release[1]}) ::close(f);
    }
}

}  // namespace
}  // namespace zorv::test
