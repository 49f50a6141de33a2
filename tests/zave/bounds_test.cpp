// What a peer can make a tunnel endpoint hold: handshakes in progress, replies it never reads,
// empty frames, lane connections and entrances, socket files; and the server's start and stop.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tunnelfixture.h"

using namespace std::chrono_literals;
using namespace zorv::test;
namespace zd = zave::detail;

namespace {

uuid const kA = idOf("aaaaaaaa-3333-4333-8333-000000000001");
uuid const kPeer = idOf("cccccccc-3333-4333-8333-000000000003");

// Sets a value for one test and puts the old one back.
template <typename T, typename V>
class Setting {
public:
    Setting(std::atomic<T>& value, V v) : m_value(value), m_old(value.load()) { m_value = static_cast<T>(v); }
    ~Setting() { m_value = m_old; }

private:
    std::atomic<T>& m_value;
    T m_old;
};
template <typename T, typename V>
Setting(std::atomic<T>&, V) -> Setting<T, V>;

// A connection from a loopback address of our choice that never says a word.
struct Silent {
    // One context for all: each of its own would hold descriptors too.
    static asio::io_context& context() {
        static asio::io_context io;
        return io;
    }
    explicit Silent(std::uint16_t port, std::string const& from = "127.0.0.1") : socket(context()) {
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // True once the server closed it.
    bool closed(std::chrono::milliseconds within = 5s) {
        pollfd pfd{socket.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(within.count())) <= 0) return false;
        char c;
        return ::recv(socket.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
    }
    tcp::socket socket;
};

class BoundsTest : public ::testing::Test {
protected:
    // The tunnel of the raw peer, on the server's thread.
    template <typename F>
    auto onTunnel(Endpoint<>& server, F&& f) {
        return server->call([&] { return f(*server->find(kPeer)); });
    }
    // Every request before this one was handled once its reply is here.
    static void sync(RawPeer& peer) {
        zd::ConnectRequest probe;
        probe.id = zd::nextID();
        probe.exit = zd::randomUUID();
        probe.socket = zd::randomUUID();
        peer.send(probe);
        for (;;) {
            auto record = peer.next();
            ASSERT_FALSE(record.empty());
            if (peer.as<zd::Ping>(record).kind == zd::kConnectReply && peer.as<zd::ConnectReply>(record).request == probe.id)
                return;
        }
    }
    // The peer answers the server's OpenRequest for a lane to target and connects it once;
    // gives the server's socket id of the connection.
    static uuid connectLane(Endpoint<>& server, RawPeer& peer, zave::Target const& target) {
        server->call([&] { server->openLane(target, std::uint16_t(0)); });
        auto request = peer.as<zd::OpenRequest>(peer.next());
        zd::OpenReply ok;
        ok.id = zd::nextID();
        ok.request = request.id;
        ok.port = 4242;
        peer.send(ok);
        zd::ConnectRequest c;
        c.id = zd::nextID();
        c.exit = request.exit;
        c.socket = zd::randomUUID();
        peer.send(c);
        auto reply = peer.as<zd::ConnectReply>(peer.next());
        EXPECT_EQ(reply.error, 0);
        return reply.socket;
    }

    TempDir tmp;
};

// A stop before run does nothing; the run after it accepts as usual.
TEST_F(BoundsTest, AStopBeforeRunDoesNothing) {
    zd::tcp::endpoint const at(asio::ip::make_address("127.0.0.1"), 0);
    zave::BasicServer<zave::TcpStream> server(kA, at, tmp / "a");
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        server.stop();
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 5s)) << "stop() before run() waited for a run";
    EXPECT_FALSE(server.stopped());
    std::thread running([&] { server.run(); });
    {
        RawPeer peer(server.bound().port(), kPeer);
        EXPECT_EQ(peer.serverId, kA);
    }
    stopping.join();
    server.stop();
    running.join();
}

// Handshakes in progress are capped in all and per address; a silent connection goes at the
// hello's deadline; a real peer gets through once the silent ones went.
TEST_F(BoundsTest, SilentConnectionsAreCappedAndDropped) {
    Setting total(zd::limits().handshakes, 4);
    Setting perAddress(zd::limits().handshakesPerAddress, 2);
    Setting hello(zd::timings().helloMs, 60000);
    Endpoint<> server(kA, tmp / "a");
    auto responding = [&] { return server->call([&] { return server->responding(); }); };
    std::vector<std::unique_ptr<Silent>> silent;
    for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<Silent>(server.port()));
    ASSERT_TRUE(eventually([&] { return responding() == 2; }));
    // A third from the same address is closed at once.
    Silent third(server.port());
    EXPECT_TRUE(third.closed());
    for (auto const* from : {"127.0.0.2", "127.0.0.3"}) silent.push_back(std::make_unique<Silent>(server.port(), from));
    ASSERT_TRUE(eventually([&] { return responding() == 4; }));
    // At the cap the next one waits in the backlog, holding nothing of the server's.
    Silent waiting(server.port(), "127.0.0.4");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(responding(), 4u);
    EXPECT_FALSE(waiting.closed(0ms));
    silent.pop_back();
    EXPECT_TRUE(eventually([&] { return responding() == 4; }));
    silent.clear();
    EXPECT_TRUE(eventually([&] { return responding() == 1; }));

    // With the hello's deadline shortened a silent one goes by itself, and a real peer comes
    // through.
    waiting.socket.close();
    EXPECT_TRUE(eventually([&] { return responding() == 0; }));
    zd::timings().helloMs = 200;
    Silent late(server.port(), "127.0.0.5");
    EXPECT_TRUE(late.closed());
    RawPeer peer(server.port(), kPeer);
    EXPECT_EQ(peer.serverId, kA);
}

// With descriptors running short the server refuses connections and rests instead of taking
// the process's last descriptors; once they are back, it accepts again.
TEST_F(BoundsTest, AcceptingKeepsADescriptorReserve) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    Setting reserve(zd::limits().descriptorReserve, 32);
    Setting pause(zd::timings().acceptPauseMs, 20);
    Setting hello(zd::timings().helloMs, 60000);
    Endpoint<> server(kA, tmp / "a");
    int const probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    // 128 descriptors: the reserve is 32, and the test itself holds what is below `probe`.
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe + 128);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<Silent>> silent;
    for (int i = 0; i < 60; ++i) {
        try {
            silent.push_back(std::make_unique<Silent>(server.port(), "127.0.0." + std::to_string(10 + i)));
        } catch (std::exception const&) {
            break;
        }
    }
    // (The silent connections' own ends take this process's descriptors too.)
    EXPECT_TRUE(eventually([&] { return server->call([&] { return server->responding(); }) >= 20; }));
    std::this_thread::sleep_for(500ms);
    auto const held = server->call([&] { return server->responding(); });
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, silent.size());
    // The process can still open descriptors: the tunnel left it its reserve.
    int const spare = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(spare, 0);
    if (spare >= 0) ::close(spare);
    silent.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(eventually([&] { return server->call([&] { return server->responding(); }) == 0; }));
    RawPeer peer(server.port(), kPeer);
    EXPECT_EQ(peer.serverId, kA);
}

// A peer's burst of connect requests to an exit keeps the same reserve: the lanes stop short
// of it, the rest are refused with EMFILE, and the process can still open descriptors.
TEST_F(BoundsTest, ConnectingLanesKeepsADescriptorReserve) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    Setting reserve(zd::limits().descriptorReserve, 32);
    Setting lanes(zd::limits().lanes, 1024);
    // It never accepts: each connection waits in its backlog, holding a descriptor on the
    // tunnel's side only.
    asio::io_context io;
    tcp::acceptor quiet(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));
    server->call([&] {
        server->openLane(zave::TcpTarget{"127.0.0.1", quiet.local_endpoint().port(), ""}, std::uint16_t(0));
    });
    auto const request = peer.as<zd::OpenRequest>(peer.next());
    zd::OpenReply ok;
    ok.id = zd::nextID();
    ok.request = request.id;
    ok.port = 4242;
    peer.send(ok);

    int const probe = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe + 128);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // All at once, as one peer can send them: each passes the tunnel's first look before any
    // of their sockets exists.
    constexpr int kRequests = 200;
    std::string burst;
    for (int i = 0; i < kRequests; ++i) {
        zd::ConnectRequest c;
        c.id = zd::nextID();
        c.exit = request.exit;
        c.socket = zd::randomUUID();
        burst.append(reinterpret_cast<char const*>(&c), sizeof c);
    }
    peer.send(burst.data(), burst.size());
    int connected = 0, refused = 0;
    std::vector<int> others;
    for (int i = 0; i < kRequests; ++i) {
        auto const record = peer.next();
        ASSERT_FALSE(record.empty()) << "reply " << i << " missing";
        auto const error = peer.as<zd::ConnectReply>(record).error;
        if (error == 0) ++connected;
        else if (error == EMFILE) ++refused;
        else others.push_back(error);
    }
    std::vector<int> spare;
    for (int fd; spare.size() < 64 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);
    for (int fd : spare) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_GT(connected, 0);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(others.empty()) << others.size() << " other errors, the first " << others.front();
    // The reserve is 32; the test's own few and the server's transient ones come out of it.
    EXPECT_GE(spare.size(), 16u) << connected << " lanes connected";
    EXPECT_EQ(onTunnel(server, [](auto& t) { return t.laneCount(); }), static_cast<std::size_t>(connected));
}

// A peer that sends requests and never reads their replies: the tunnel stops reading it at
// the write queue's bound, and every reply arrives once the peer reads again.
TEST_F(BoundsTest, RepliesThePeerDoesNotReadStopTheReader) {
    Setting bound(zd::limits().writeQueueBytes, 64u << 10);
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));
    int const fd = peer.socket().native_handle();
    zd::ConnectRequest request;
    request.exit = zd::randomUUID();
    std::vector<char> batch;
    std::size_t sent = 0;
    // Up to 64 MiB of requests, until the server has read nothing for half a second.
    while (sent < (64u << 20) / sizeof request) {
        batch.clear();
        for (int i = 0; i < 1024; ++i) {
            request.id = zd::nextID();
            request.socket = zd::randomUUID();
            auto const* p = reinterpret_cast<char const*>(&request);
            batch.insert(batch.end(), p, p + sizeof request);
        }
        std::size_t at = 0;
        while (at < batch.size()) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 500) <= 0) break;
            auto n = ::send(fd, batch.data() + at, batch.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        sent += at / sizeof request;
        if (at < batch.size()) {
            // A partial record would never be answered: finish it, then stop.
            if (auto rest = at % sizeof request; rest != 0) {
                peer.send(batch.data() + at, sizeof request - rest);
                ++sent;
            }
            break;
        }
    }
    ASSERT_LT(sent, (64u << 20) / sizeof request) << "the server read every request without its replies read";
    auto const [queued, held] = onTunnel(server, [](auto& t) { return std::pair{t.queuedRecordBytes(), t.heldByWrites()}; });
    EXPECT_TRUE(held);
    // One reply past the bound, and a ping or two.
    EXPECT_LE(queued, (64u << 10) + 1024);
    // Read again: every request is answered, in order, and the tunnel stays up.
    std::size_t replies = 0;
    for (; replies < sent; ++replies) {
        auto record = peer.next();
        ASSERT_FALSE(record.empty()) << replies << " of " << sent;
        ASSERT_EQ(peer.as<zd::Ping>(record).kind, zd::kConnectReply);
    }
    sync(peer);
    EXPECT_EQ(server.inbound(), 1u);
}

// Empty data frames to a lane whose local reader stalls queue nothing.
TEST_F(BoundsTest, EmptyFramesQueueNothing) {
    std::promise<void> release;
    auto released = release.get_future().share();
    LocalService stalled([released](tcp::socket&) { released.wait(); });
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } releaseAtEnd{release};
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));
    auto const socket = connectLane(server, peer, zave::TcpTarget{"127.0.0.1", stalled.port(), ""});
    auto chunks = [&] { return server->call([&] { return server->find(kPeer)->sockets.at(socket)->chunks; }); };
    std::vector<char> frames;
    auto add = [&](std::string const& data) {
        zd::TunnelMessage m;
        m.id = zd::nextID();
        m.socket = socket;
        m.size = static_cast<std::int32_t>(data.size());
        auto const* p = reinterpret_cast<char const*>(&m);
        frames.insert(frames.end(), p, p + sizeof m);
        frames.insert(frames.end(), data.begin(), data.end());
    };
    add("a");
    for (int i = 0; i < 100000; ++i) add({});
    add("b");
    peer.send(frames.data(), frames.size());
    sync(peer);
    EXPECT_EQ(chunks(), 2u);
    EXPECT_LE(server->call([&] { return server->find(kPeer)->sockets.at(socket)->queued(); }), 2u);
}

// Lane connections and entrances per tunnel are capped: beyond the cap a request is answered
// EAGAIN and the tunnel goes on; an entrance on a privileged port is refused.
TEST_F(BoundsTest, LanesAndEntrancesPerTunnelAreCapped) {
    Setting lanes(zd::limits().lanes, 3);
    Setting entrances(zd::limits().entrances, 2);
    LocalService echo(LocalService::echo);
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));

    auto open = [&](std::uint16_t port, uuid exit = zd::randomUUID()) {
        zd::OpenRequest r;
        r.id = zd::nextID();
        r.exit = exit;
        r.is_port = 1;
        r.port = port;
        peer.send(r);
        return peer.as<zd::OpenReply>(peer.next()).error;
    };
    EXPECT_EQ(open(80), EACCES);
    EXPECT_EQ(open(1023), EACCES);
    auto const first = zd::randomUUID();
    EXPECT_EQ(open(0, first), 0);
    EXPECT_EQ(open(0), 0);
    EXPECT_EQ(open(0), EAGAIN);
    // Replacing one of its own is no new entrance.
    EXPECT_EQ(open(0, first), 0);
    EXPECT_EQ(onTunnel(server, [](auto& t) { return t.entrances.size(); }), 2u);

    server->call([&] { server->openLane(zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::uint16_t(0)); });
    auto request = peer.as<zd::OpenRequest>(peer.next());
    zd::OpenReply ok;
    ok.id = zd::nextID();
    ok.request = request.id;
    ok.port = 4242;
    peer.send(ok);
    std::vector<int> errors;
    for (int i = 0; i < 5; ++i) {
        zd::ConnectRequest c;
        c.id = zd::nextID();
        c.exit = request.exit;
        c.socket = zd::randomUUID();
        peer.send(c);
        errors.push_back(peer.as<zd::ConnectReply>(peer.next()).error);
    }
    EXPECT_EQ(errors, (std::vector<int>{0, 0, 0, EAGAIN, EAGAIN}));
    EXPECT_EQ(onTunnel(server, [](auto& t) { return t.laneCount(); }), 3u);
    EXPECT_EQ(server.inbound(), 1u);
}

// An entrance takes its socket file with it when it closes or is replaced, and the peer's
// directory goes with the tunnel.
TEST_F(BoundsTest, EntrancesLeaveNoSocketFiles) {
    Endpoint<> server(kA, tmp / "a");
    auto const directory = tmp / "a" / "tunnels" / zd::text(kPeer);
    {
        RawPeer peer(server.port(), kPeer);
        auto const exit = zd::randomUUID();
        for (int i = 0; i < 30; ++i) {
            zd::OpenRequest r;
            r.id = zd::nextID();
            r.exit = exit;
            auto const name = "svc" + std::to_string(i);
            std::memcpy(r.name, name.data(), name.size());
            peer.send(r);
            ASSERT_EQ(peer.as<zd::OpenReply>(peer.next()).error, 0) << i;
        }
        // Another lane's entrance beside it.
        zd::OpenRequest other;
        other.id = zd::nextID();
        other.exit = zd::randomUUID();
        std::memcpy(other.name, "other", 5);
        peer.send(other);
        ASSERT_EQ(peer.as<zd::OpenReply>(peer.next()).error, 0);
        std::vector<std::string> files;
        for (auto const& e : std::filesystem::directory_iterator(directory)) files.push_back(e.path().filename());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"other", "svc29"}));
    }
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(directory); }));
    // The same peer again: its entrances are made in a fresh directory.
    RawPeer again(server.port(), kPeer);
    zd::OpenRequest r;
    r.id = zd::nextID();
    r.exit = zd::randomUUID();
    std::memcpy(r.name, "svc", 3);
    again.send(r);
    EXPECT_EQ(again.as<zd::OpenReply>(again.next()).error, 0);
    EXPECT_TRUE(std::filesystem::exists(directory / "svc"));
}

} // namespace
