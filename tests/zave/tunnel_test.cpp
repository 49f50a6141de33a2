// Tunnels between real endpoints on loopback: the raw bytes a peer sends and gets back, lanes
// through two tunnel servers, replacement, keep-alive, reconnection, and bounded lane queues.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "childfds.h"
#include "common/freeport.h"
#include "tunnelfixture.h"

using namespace std::chrono_literals;
using namespace zorv::test;
namespace zd = zave::detail;

namespace {

uuid const kA = idOf("aaaaaaaa-0000-4000-8000-000000000001");
uuid const kB = idOf("bbbbbbbb-0000-4000-8000-000000000002");
uuid const kPeer = idOf("cccccccc-0000-4000-8000-000000000003");

zd::OpenRequest openPort(std::uint16_t port) {
    zd::OpenRequest r;
    r.id = zd::nextID();
    r.exit = zd::randomUUID();
    r.is_port = 1;
    r.port = port;
    return r;
}

zd::OpenRequest openName(std::string const& name) {
    zd::OpenRequest r;
    r.id = zd::nextID();
    r.exit = zd::randomUUID();
    std::memcpy(r.name, name.data(), std::min<std::size_t>(name.size(), 64));
    return r;
}

std::string roundTrip(std::uint16_t port, std::string const& data) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(data));
    std::string back(data.size(), '\0');
    asio::read(s, asio::buffer(back));
    return back;
}

class TunnelTest : public ::testing::Test {
protected:
    TempDir tmp;
};

TEST_F(TunnelTest, HandshakeTakesThePeerIdWhateverTheMagicAndPingsAtOnce) {
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer, 0x1122334455667788);
    EXPECT_EQ(peer.serverId, kA);
    std::uint32_t kind = 0;
    ASSERT_TRUE(peer.receive(&kind, 4));
    EXPECT_EQ(kind, zd::kPing);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));
    EXPECT_TRUE(server->call([&] { return server->find(kPeer) != nullptr; }));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "a" / "tunnels" / zd::text(kPeer)));
}

// Every request a peer can get wrong is answered with its error, and the tunnel stays up.
TEST_F(TunnelTest, ErrorRepliesLeaveTheTunnelUp) {
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    asio::io_context io;
    tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::any(), 0));

    struct Row {
        std::string what;
        zd::OpenRequest request;
        int error;
    };
    std::vector<Row> rows{
        {"port in use", openPort(busy.local_endpoint().port()), 98},
        {"dot-dot", openName(".."), 22},
        {"dot-dot inside", openName("a/../../b"), 22},
        {"empty name", openName(""), 22},
        {"the directory itself", openName("."), 22},
        {"a separator only", openName("/"), 22},
        {"path too long", openName(std::string(64, 'x')), 36},
        {"a free port", openPort(0), 0},
        {"a socket name", openName("svc"), 0},
    };
    for (auto const& row : rows) {
        peer.send(row.request);
        auto reply = peer.as<zd::OpenReply>(peer.next());
        EXPECT_EQ(reply.request, row.request.id) << row.what;
        EXPECT_EQ(reply.error, row.error) << row.what;
        if (row.request.is_port == 1 && row.error == 0) {
            EXPECT_NE(reply.port, 0) << row.what;
        } else {
            EXPECT_EQ(reply.port, 0) << row.what;
        }
    }
    // An entrance replaced by a new request for its lane: the old one's accept ends, quietly.
    auto replacing = openPort(0);
    replacing.exit = rows[7].request.exit;
    peer.send(replacing);
    EXPECT_EQ(peer.as<zd::OpenReply>(peer.next()).error, 0);

    auto const socket = tmp / "a" / "tunnels" / zd::text(kPeer) / "svc";
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "a" / "tunnels" / "b"));

    // A connection request for no exit.
    zd::ConnectRequest connect;
    connect.id = zd::nextID();
    connect.exit = zd::randomUUID();
    connect.socket = zd::randomUUID();
    peer.send(connect);
    auto reply = peer.as<zd::ConnectReply>(peer.next());
    EXPECT_EQ(reply.request, connect.id);
    EXPECT_EQ(reply.error, 3);
    EXPECT_TRUE(reply.socket.is_nil());

    // Exits whose targets are not there: the server opens lanes on its inbound tunnel.
    auto const closedPort = static_cast<std::uint16_t>(freePort());
    for (auto [target, error] : {std::pair<zave::Target, int>{zave::TcpTarget{"127.0.0.1", closedPort, ""}, 111},
                                 {std::filesystem::path(tmp / "missing.sock"), 2}}) {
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
        auto r = peer.as<zd::ConnectReply>(peer.next());
        EXPECT_EQ(r.request, c.id);
        EXPECT_EQ(r.error, error);
        // The close of the failed connection names our socket, never a live one of the server's.
        EXPECT_FALSE(r.socket.is_nil());
    }
    EXPECT_EQ(server.inbound(), 1u);
}

// Each malformed frame ends its tunnel, at once: an oversized size is refused before any of
// its payload arrives.
TEST_F(TunnelTest, MalformedFramesEndTheTunnel) {
    Endpoint<> server(kA, tmp / "a");
    struct Row {
        std::string what;
        std::function<void(RawPeer&)> send;
    };
    std::vector<Row> rows{
        {"negative id", [](RawPeer& p) { zd::Ping m; m.id = -1; p.send(m); }},
        {"unknown kind", [](RawPeer& p) { std::uint32_t k = 0xDEADBEEF; p.send(&k, 4); }},
        {"negative size", [](RawPeer& p) { zd::TunnelMessage m; m.id = 1; m.size = -1; p.send(m); }},
        {"oversized size", [](RawPeer& p) { zd::TunnelMessage m; m.id = 1; m.size = 1025; p.send(m); }},
        {"truncated record",
         [](RawPeer& p) {
             auto r = openPort(0);
             p.send(&r, 20);
             p.socket().shutdown(tcp::socket::shutdown_send);
         }},
        {"unmatched reply", [](RawPeer& p) { zd::OpenReply r; r.id = 1; r.request = 999999; p.send(r); }},
    };
    for (auto const& row : rows) {
        RawPeer peer(server.port(), kPeer);
        ASSERT_TRUE(eventually([&] { return server.inbound() == 1; })) << row.what;
        row.send(peer);
        EXPECT_TRUE(peer.ended()) << row.what;
        EXPECT_TRUE(eventually([&] { return server.inbound() == 0; })) << row.what;
    }
}

TEST_F(TunnelTest, LanesCarryDataBothWaysThroughTwoEndpoints) {
    Endpoint<> a(kA, tmp / "a"), b(kB, tmp / "b");
    LocalService echo(LocalService::echo);
    EXPECT_EQ(a.connect(b.port()), zd::text(kB));
    auto const port = a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::uint16_t(0));
    ASSERT_NE(port, 0);
    for (std::size_t size : {1u, 3000u, 5000u, 1u << 20}) {
        auto const data = pattern(size, static_cast<unsigned>(size));
        EXPECT_EQ(roundTrip(port, data), data) << size;
    }
    // Many lanes at once.
    std::vector<std::future<bool>> clients;
    for (int i = 0; i < 24; ++i)
        clients.push_back(std::async(std::launch::async, [&, i] {
            auto const data = pattern(200000 + i, i);
            return roundTrip(port, data) == data;
        }));
    for (auto& c : clients) EXPECT_TRUE(c.get());

    // A unix entrance in the peer's directory, to the same exit.
    a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::string("echo.sock"));
    auto const path = tmp / "b" / "tunnels" / zd::text(kA) / "echo.sock";
    asio::io_context io;
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(path.string()));
    auto const data = pattern(70000);
    asio::write(s, asio::buffer(data));
    std::string back(data.size(), '\0');
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, data);

    // A unix exit.
    auto const exitPath = tmp / "exit.sock";
    asio::local::stream_protocol::acceptor unixEcho(io, asio::local::stream_protocol::endpoint(exitPath.string()));
    std::thread serving([&] {
        asio::local::stream_protocol::socket c(io);
        unixEcho.accept(c);
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            auto n = c.read_some(asio::buffer(buf), ec);
            if (ec) return;
            asio::write(c, asio::buffer(buf, n), ec);
        }
    });
    auto const unixPort = a.open(zd::text(kB), std::filesystem::path(exitPath), std::uint16_t(0));
    auto const small = pattern(5000, 3);
    EXPECT_EQ(roundTrip(unixPort, small), small);
    serving.join();
}

// A reply followed at once by the close of its connection reaches the client whole.
TEST_F(TunnelTest, AReplyThenACloseArriveWhole) {
    Endpoint<> a(kA, tmp / "a"), b(kB, tmp / "b");
    auto const reply = pattern(3u << 20, 9);
    LocalService talker([&](tcp::socket& s) {
        char c;
        asio::read(s, asio::buffer(&c, 1));
        asio::write(s, asio::buffer(reply));
        // Closed at once, with the tail possibly still in the tunnel.
    });
    a.connect(b.port());
    auto const port = a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", talker.port(), ""}, std::uint16_t(0));
    for (int round = 0; round < 3; ++round) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        asio::write(s, asio::buffer("?", 1));
        std::string got;
        char buf[65536];
        boost::system::error_code ec;
        for (;;) {
            auto n = s.read_some(asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec) break;
        }
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        EXPECT_EQ(got.size(), reply.size());
        EXPECT_TRUE(got == reply);
    }
}

// A second tunnel of the same peer replaces the first; the first one's end leaves the new one
// filed.
TEST_F(TunnelTest, TheSamePeerReplacesItsTunnel) {
    Endpoint<> server(kA, tmp / "a");
    RawPeer first(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));
    auto const old = server->call([&] { return server->find(kPeer); });
    RawPeer second(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server->call([&] { return server->find(kPeer) != old; }); }));
    EXPECT_TRUE(first.ended());
    // Long enough for the old tunnel's end handler to have run.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.inbound(), 1u);
    auto request = openPort(0);
    second.send(request);
    EXPECT_EQ(second.as<zd::OpenReply>(second.next()).error, 0);
}

// The silence watchdog runs from the tunnel's start: a peer that never pings goes too.
TEST_F(TunnelTest, ASilentPeerIsTimedOut) {
    zd::timings().silenceMs = 300;
    Endpoint<> server(kA, tmp / "a");
    for (bool const pings : {true, false}) {
        RawPeer peer(server.port(), kPeer);
        if (pings) {
            zd::Ping ping;
            ping.id = zd::nextID();
            peer.send(ping);
        }
        EXPECT_TRUE(peer.ended()) << pings;
        EXPECT_TRUE(eventually([&] { return server.inbound() == 0; })) << pings;
    }
    zd::timings().silenceMs = 120000;
}

TEST_F(TunnelTest, AnOutboundTunnelReconnectsWithItsLastingLanesOnly) {
    zd::timings().reconnectMs = 100;
    LocalService echo(LocalService::echo);
    // Both ports are bound again by number, so neither may come from the automatic range.
    auto const fixed = static_cast<std::uint16_t>(freePort());
    auto const bPort = static_cast<std::uint16_t>(freePort());
    Endpoint<> a(kA, tmp / "a");
    auto b = std::make_unique<Endpoint<>>(kB, tmp / "b", bPort);
    a.connect(bPort);
    EXPECT_EQ(a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", echo.port(), ""}, fixed), fixed);
    a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::uint16_t(0));
    EXPECT_EQ(b->entrances(), 2u);

    b.reset();
    b = std::make_unique<Endpoint<>>(kB, tmp / "b", bPort);
    ASSERT_TRUE(eventually([&] { return b->entrances() == 1; }));
    auto const data = pattern(10000);
    EXPECT_EQ(roundTrip(fixed, data), data);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b->entrances(), 1u);
    zd::timings().reconnectMs = 5000;
}

// Slow local readers get every byte in order, in both directions at once, while other lanes'
// frames share the tunnel: a write the local connection takes only in part waits for room and
// goes on, and a sender that closes at once still has its tail delivered before the end.
TEST_F(TunnelTest, SlowReadersGetEveryByteInOrder) {
    Endpoint<> a(kA, tmp / "a"), b(kB, tmp / "b");
    std::size_t const size = 6u << 20;
    // Small reads with pauses: writes to this connection keep meeting a full buffer.
    auto slowRead = [](tcp::socket& s, std::string& got) {
        char buf[16384];
        boost::system::error_code ec;
        for (int i = 1;; ++i) {
            auto const n = s.read_some(asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec) return ec;
            if (i % 4 == 0) std::this_thread::sleep_for(1ms);
        }
    };
    // Behind one exit: answers the seed it is sent with that seed's pattern and closes at once.
    LocalService talker([&](tcp::socket& s) {
        unsigned char seed = 0;
        asio::read(s, asio::buffer(&seed, 1));
        asio::write(s, asio::buffer(pattern(size, seed)));
    });
    // Behind the other: reads slowly and checks what came against the seed of its first byte.
    std::atomic<int> whole{0}, broken{0};
    LocalService checker([&](tcp::socket& s) {
        std::string got;
        slowRead(s, got);
        bool const ok = got.size() == size + 1 && got.compare(1, size, pattern(size, static_cast<unsigned char>(got[0]))) == 0;
        ++(ok ? whole : broken);
    });
    a.connect(b.port());
    auto const talkerPort = a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", talker.port(), ""}, std::uint16_t(0));
    auto const checkerPort = a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", checker.port(), ""}, std::uint16_t(0));

    auto connect = [](asio::io_context& io, std::uint16_t port) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return s;
    };
    std::vector<std::future<std::string>> lanes;
    for (unsigned char seed = 1; seed <= 4; ++seed) {
        lanes.push_back(std::async(std::launch::async, [&, seed]() -> std::string {
            asio::io_context io;
            auto s = connect(io, talkerPort);
            asio::write(s, asio::buffer(&seed, 1));
            std::string got;
            auto const ec = slowRead(s, got);
            if (ec != asio::error::eof) return "ended with " + ec.message();
            if (got.size() != size) return "got " + std::to_string(got.size()) + " bytes";
            return got == pattern(size, seed) ? "" : "bytes out of order";
        }));
        lanes.push_back(std::async(std::launch::async, [&, seed]() -> std::string {
            asio::io_context io;
            auto s = connect(io, checkerPort);
            unsigned char const first = static_cast<unsigned char>(seed + 100);
            asio::write(s, asio::buffer(&first, 1));
            asio::write(s, asio::buffer(pattern(size, first)));
            s.shutdown(tcp::socket::shutdown_send);
            return "";
        }));
    }
    for (auto& lane : lanes) EXPECT_EQ(lane.get(), "");
    EXPECT_TRUE(eventually([&] { return whole + broken == 4; }));
    EXPECT_EQ(whole, 4);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(a.inbound() + b.inbound(), 1u);
}

// A local application that stops reading ends its own lane with ENOBUFS; the others flow on.
TEST_F(TunnelTest, AStalledReaderEndsOnlyItsLane) {
    Endpoint<> a(kA, tmp / "a"), b(kB, tmp / "b");
    LocalService echo(LocalService::echo);
    std::promise<void> release;
    auto released = release.get_future().share();
    LocalService stalled([released](tcp::socket&) { released.wait(); });
    a.connect(b.port());
    auto const stalledPort = a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", stalled.port(), ""}, std::uint16_t(0));
    auto const echoPort = a.open(zd::text(kB), zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::uint16_t(0));

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), stalledPort));
    std::string const block(1u << 20, 'z');
    std::size_t sent = 0;
    boost::system::error_code ec;
    while (sent < (256u << 20)) {
        asio::write(s, asio::buffer(block), ec);
        if (ec) break;
        sent += block.size();
        if (sent == (8u << 20)) {
            auto const data = pattern(100000);
            EXPECT_EQ(roundTrip(echoPort, data), data);
        }
    }
    EXPECT_TRUE(ec) << "the stalled lane never ended";
    EXPECT_GE(sent, zd::kLaneQueueBound / 2);
    EXPECT_LT(sent, 128u << 20);
    auto const data = pattern(100000, 5);
    EXPECT_EQ(roundTrip(echoPort, data), data);
    EXPECT_EQ(a.inbound() + b.inbound(), 1u);
    release.set_value();
}

// Children the process starts inherit no tunnel connection.
TEST_F(TunnelTest, ChildrenHoldNoTunnelSocket) {
    Endpoint<> a(kA, tmp / "a"), b(kB, tmp / "b");
    a.connect(b.port());
    ASSERT_TRUE(eventually([&] { return b.inbound() == 1; }));
    auto inode = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return "socket:[" + std::to_string(st.st_ino) + "]";
    };
    auto const outbound = a->call([&] { return inode(boost::beast::get_lowest_layer(a->find(kB)->stream).native_handle()); });
    auto const inbound = b->call([&] { return inode(boost::beast::get_lowest_layer(b->find(kA)->stream).native_handle()); });
    auto const listing = childDescriptors();
    EXPECT_EQ(listing.find(outbound), std::string::npos) << listing;
    EXPECT_EQ(listing.find(inbound), std::string::npos) << listing;
}

// Replies complete the requests whose ids they carry, in whatever order they come; a second
// reply to the same request matches nothing and ends the tunnel.
TEST_F(TunnelTest, RepliesMatchTheirRequestsInAnyOrder) {
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));
    zave::Lane const first{zave::TcpTarget{"127.0.0.1", 1111, ""}, std::uint16_t(0)};
    zave::Lane const second{zave::TcpTarget{"127.0.0.1", 2222, ""}, std::uint16_t(0)};
    std::atomic<int> opened{0};
    server->lane_opened.connect([&](zave::Lane const&, auto) { ++opened; });
    server->call([&] {
        server->openLane(first.first, first.second);
        server->openLane(second.first, second.second);
    });
    auto const r1 = peer.as<zd::OpenRequest>(peer.next());
    auto const r2 = peer.as<zd::OpenRequest>(peer.next());
    for (auto [request, port] : {std::pair{r2, 5002}, std::pair{r1, 5001}}) {
        zd::OpenReply reply;
        reply.id = zd::nextID();
        reply.request = request.id;
        reply.port = static_cast<std::uint16_t>(port);
        peer.send(reply);
    }
    ASSERT_TRUE(eventually([&] { return opened == 2; }));
    auto const ports = server->call([&] {
        auto t = server->find(kPeer);
        return std::pair{t->opened.at(first), t->opened.at(second)};
    });
    EXPECT_EQ(ports.first, 5001);
    EXPECT_EQ(ports.second, 5002);
    zd::OpenReply again;
    again.id = zd::nextID();
    again.request = r1.id;
    peer.send(again);
    EXPECT_TRUE(peer.ended());
}

// Closing a tunnel drops the requests that wait for replies: their callers learn it.
TEST_F(TunnelTest, ClosingATunnelDropsWaitingRequests) {
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    ASSERT_TRUE(eventually([&] { return server.inbound() == 1; }));
    auto opening = std::async(std::launch::async, [&] {
        return server.open(zd::text(kPeer), zave::TcpTarget{"127.0.0.1", 1, ""}, std::uint16_t(0));
    });
    auto request = peer.as<zd::OpenRequest>(peer.next());
    EXPECT_EQ(request.is_port, 1);
    server->call([&] { server->closePeer(kPeer); });
    EXPECT_THROW(opening.get(), std::future_error);
    EXPECT_TRUE(peer.ended());
    EXPECT_EQ(server.inbound(), 0u);
}

TEST_F(TunnelTest, BothEndsPingAtTheirPace) {
    zd::timings().pingMs = 50;
    Endpoint<> server(kA, tmp / "a");
    RawPeer peer(server.port(), kPeer);
    for (int i = 0; i < 3; ++i) {
        zd::Ping ping;
        ASSERT_TRUE(peer.receive(&ping, sizeof ping)) << i;
        EXPECT_EQ(ping.kind, zd::kPing);
        EXPECT_GE(ping.id, 0);
    }
    zd::timings().pingMs = 60000;
}

} // namespace
