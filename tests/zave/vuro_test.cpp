// The Vuro service over real tunnel servers, called through in-process gRPC channels.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tunnelfixture.h"
#include "zave.grpc.pb.h"
#include "zave/zave/service.h"

using namespace std::chrono_literals;
using namespace zorv::test;
using ::testing::HasSubstr;
namespace zd = zave::detail;
namespace zp = zave::proto;

namespace {

std::string const kA = "aaaaaaaa-1111-4111-8111-000000000001";
std::string const kB = "bbbbbbbb-1111-4111-8111-000000000002";

// One service with its gRPC server and a stub on its in-process channel.
struct Vuro {
    Vuro(std::string id, std::filesystem::path root) {
        zave::ServiceOptions o;
        o.id = std::move(id);
        o.listen = {"127.0.0.1", 0};
        o.root = std::move(root);
        service = zave::makeTunnelService(o);
        grpc::ServerBuilder builder;
        builder.RegisterService(service.get());
        grpc = builder.BuildAndStart();
        stub = zp::Vuro::NewStub(grpc->InProcessChannel({}));
    }
    ~Vuro() {
        grpc->Shutdown(std::chrono::system_clock::now() + 5s);
        service.reset();
    }
    zave::BasicServer<zave::TcpStream>& server() {
        return *static_cast<zave::BasicServer<zave::TcpStream>*>(std::get<zave::TcpServer*>(service->server()));
    }
    std::uint16_t port() { return server().bound().port(); }

    grpc::Status open(zp::OpenRequest const& request, zp::OpenResponse& response) {
        grpc::ClientContext context;
        return stub->Open(&context, request, &response);
    }
    grpc::Status query(std::string const& id, zp::QueryResponse& response) {
        grpc::ClientContext context;
        zp::QueryRequest request;
        request.set_tunnel_id(id);
        return stub->Query(&context, request, &response);
    }

    std::unique_ptr<zave::Service> service;
    std::unique_ptr<grpc::Server> grpc;
    std::unique_ptr<zp::Vuro::Stub> stub;
};

zp::OpenRequest lane(std::string const& tunnel, int port, int remotePort = -1, std::string remoteName = {}) {
    zp::OpenRequest r;
    r.set_tunnel_id(tunnel);
    r.mutable_lane()->mutable_endpoint()->set_host("127.0.0.1");
    r.mutable_lane()->mutable_endpoint()->set_port(port);
    if (remotePort >= 0) r.mutable_lane()->set_remote_port(remotePort);
    if (!remoteName.empty()) r.mutable_lane()->set_remote_name(remoteName);
    return r;
}

class VuroTest : public ::testing::Test {
protected:
    TempDir tmp;
};

TEST_F(VuroTest, ErrorReplies) {
    Vuro a(kA, tmp / "a");
    zp::QueryResponse q;
    ASSERT_TRUE(a.query("", q).ok());
    EXPECT_EQ(q.server().id(), kA);
    EXPECT_EQ(q.server().root_path(), (tmp / "a" / "tunnels").string());
    EXPECT_EQ(q.server().lanes_size() + q.server().inbound_size() + q.server().outbound_size(), 0);

    struct Row {
        std::string what;
        std::function<grpc::Status()> call;
        grpc::StatusCode code;
        std::string message;
    };
    zp::OpenResponse r;
    std::vector<Row> rows{
        {"query of an unknown tunnel", [&] { return a.query(kB, q); }, grpc::StatusCode::UNKNOWN, "Tunnel not found"},
        {"query of a malformed id", [&] { return a.query("aaaa-bbbb", q); }, grpc::StatusCode::UNKNOWN,
         "invalid uuid string"},
        {"open on an unknown tunnel", [&] { return a.open(lane(kB, 40051), r); }, grpc::StatusCode::UNKNOWN,
         "Element not found"},
        {"open to port 65537", [&] { return a.open(lane(kB, 65537), r); }, grpc::StatusCode::INVALID_ARGUMENT,
         "lane.endpoint.port"},
        {"open for remote port 70000", [&] { return a.open(lane("", 40051, 70000), r); },
         grpc::StatusCode::INVALID_ARGUMENT, "lane.remote_port"},
        {"close of an empty id",
         [&] {
             grpc::ClientContext c;
             zp::CloseRequest req;
             zp::CloseResponse resp;
             return a.stub->Close(&c, req, &resp);
         },
         grpc::StatusCode::UNKNOWN, "invalid uuid string"},
        {"close of an unknown id",
         [&] {
             grpc::ClientContext c;
             zp::CloseRequest req;
             req.set_tunnel_id(kB);
             zp::CloseResponse resp;
             return a.stub->Close(&c, req, &resp);
         },
         grpc::StatusCode::OK, ""},
    };
    for (auto const& row : rows) {
        auto status = row.call();
        EXPECT_EQ(status.error_code(), row.code) << row.what << ": " << status.error_message();
        EXPECT_THAT(status.error_message() + status.error_details(), HasSubstr(row.message)) << row.what;
    }
    // Server-wide lanes answer the port asked for, and nothing for a name.
    EXPECT_TRUE(a.open(lane("", 40051, 4000), r).ok());
    EXPECT_EQ(r.remote_port(), 4000);
    r.Clear();
    EXPECT_TRUE(a.open(lane("", 40051, -1, "svc"), r).ok());
    EXPECT_EQ(r.remote_port(), 0);
    ASSERT_TRUE(a.query("", q).ok());
    EXPECT_EQ(q.server().lanes_size(), 2);
}

TEST_F(VuroTest, ConnectOpenQueryEventsAndClose) {
    Vuro a(kA, tmp / "a"), b(kB, tmp / "b");
    LocalService echo(LocalService::echo);

    // B's events, on a stream of their own.
    grpc::ClientContext eventsContext;
    zp::EventsRequest eventsRequest;
    auto events = b.stub->Events(&eventsContext, eventsRequest);
    // Subscribed (beside the service's own logging slot) before anything happens.
    ASSERT_TRUE(eventually([&] { return b.server().tunnel_accepted.num_slots() >= 2; }));

    zp::ConnectRequest connect;
    connect.mutable_endpoint()->set_host("127.0.0.1");
    connect.mutable_endpoint()->set_port(b.port());
    zp::ConnectResponse connected;
    {
        grpc::ClientContext c;
        ASSERT_TRUE(a.stub->Connect(&c, connect, &connected).ok());
    }
    EXPECT_EQ(connected.remote_id(), kB);
    zp::Event event;
    ASSERT_TRUE(events->Read(&event));
    ASSERT_TRUE(event.has_accepted());
    EXPECT_EQ(event.accepted().tunnel().remote_id(), kA);

    // Opening the same lane again answers its port and opens nothing more at the peer.
    zp::OpenResponse first, again;
    ASSERT_TRUE(a.open(lane(kB, echo.port()), first).ok());
    ASSERT_NE(first.remote_port(), 0);
    ASSERT_TRUE(a.open(lane(kB, echo.port()), again).ok());
    EXPECT_EQ(again.remote_port(), first.remote_port());
    zp::OpenResponse named;
    ASSERT_TRUE(a.open(lane(kB, echo.port(), -1, "echo"), named).ok());
    EXPECT_EQ(named.remote_port(), 0);

    zp::QueryResponse q;
    ASSERT_TRUE(b.query(kA, q).ok());
    EXPECT_EQ(q.tunnel().remote_id(), kA);
    EXPECT_EQ(q.tunnel().remote_host(), "127.0.0.1");
    EXPECT_EQ(q.tunnel().entrances_size(), 2);
    ASSERT_TRUE(a.query(kB, q).ok());
    EXPECT_EQ(q.tunnel().exits_size(), 2);
    EXPECT_EQ(q.tunnel().lanes_size(), 2);
    ASSERT_TRUE(a.query("", q).ok());
    ASSERT_EQ(q.server().outbound_size(), 1);
    EXPECT_EQ(q.server().outbound(0).remote_id(), kB);

    // Queries from many threads while lanes open and data flows.
    std::atomic<bool> failed{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&, i] {
            for (int n = 0; n < 30; ++n) {
                zp::QueryResponse r;
                if (!(i % 2 ? a.query(kB, r) : b.query("", r)).ok()) failed = true;
                zp::OpenResponse o;
                if (!a.open(lane(kB, echo.port()), o).ok() || o.remote_port() != first.remote_port()) failed = true;
            }
        });
    auto const data = pattern(300000);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), first.remote_port()));
    asio::write(s, asio::buffer(data));
    std::string back(data.size(), '\0');
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, data);
    for (auto& t : callers) t.join();
    EXPECT_FALSE(failed);

    // Close on B ends the inbound tunnel there; a client that goes away ends its stream.
    {
        grpc::ClientContext c;
        zp::CloseRequest req;
        req.set_tunnel_id(kA);
        zp::CloseResponse resp;
        ASSERT_TRUE(b.stub->Close(&c, req, &resp).ok());
    }
    ASSERT_TRUE(b.query("", q).ok());
    EXPECT_EQ(q.server().inbound_size(), 0);
    eventsContext.TryCancel();
    while (events->Read(&event)) {
    }
    EXPECT_EQ(events->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(VuroTest, EventsEndWhenTheServiceStops) {
    auto a = std::make_unique<Vuro>(kA, tmp / "a");
    grpc::ClientContext context;
    zp::EventsRequest request;
    auto events = a->stub->Events(&context, request);
    std::this_thread::sleep_for(100ms);
    auto stopping = std::async(std::launch::async, [&] { a->server().stop(); });
    zp::Event event;
    EXPECT_FALSE(events->Read(&event));
    EXPECT_TRUE(events->Finish().ok());
    stopping.get();
}

// An Open whose peer never answers ends when its tunnel is closed, instead of holding its
// gRPC thread for good.
TEST_F(VuroTest, AnOpenEndsWhenItsTunnelCloses) {
    Vuro a(kA, tmp / "a");
    auto const peerId = "cccccccc-1111-4111-8111-000000000003";
    RawPeer peer(a.port(), idOf(peerId));
    ASSERT_TRUE(eventually([&] { return a.server().call([&] { return a.server().inbound().size(); }) == 1; }));
    auto opening = std::async(std::launch::async, [&] {
        zp::OpenResponse r;
        return a.open(lane(peerId, 40051), r);
    });
    auto request = peer.as<zd::OpenRequest>(peer.next());
    EXPECT_EQ(request.is_port, 1);
    grpc::ClientContext c;
    zp::CloseRequest close;
    close.set_tunnel_id(peerId);
    zp::CloseResponse closed;
    ASSERT_TRUE(a.stub->Close(&c, close, &closed).ok());
    ASSERT_EQ(opening.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(opening.get().ok());
}

// An Open its caller gives up on ends at the caller's deadline and forgets its request: the
// peer's late reply is dropped quietly and the tunnel stays up.
TEST_F(VuroTest, AnOpenEndsAtItsCallersDeadline) {
    Vuro a(kA, tmp / "a");
    auto const peerId = "cccccccc-1111-4111-8111-000000000004";
    RawPeer peer(a.port(), idOf(peerId));
    ASSERT_TRUE(eventually([&] { return a.server().call([&] { return a.server().inbound().size(); }) == 1; }));
    auto pending = [&] {
        return a.server().call([&] { return a.server().find(idOf(peerId))->pending.size(); });
    };
    std::vector<zd::OpenRequest> requests;
    for (int i = 0; i < 5; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 300ms);
        zp::OpenResponse r;
        auto const started = std::chrono::steady_clock::now();
        auto status = a.stub->Open(&context, lane(peerId, 40051 + i), &r);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
        requests.push_back(peer.as<zd::OpenRequest>(peer.next()));
        // The service's own side of the call ends with it, not with the tunnel.
        EXPECT_TRUE(eventually([&] { return pending() == 0; }, 5s)) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    for (auto const& request : requests) {
        zd::OpenReply late;
        late.id = zd::nextID();
        late.request = request.id;
        late.port = 4000;
        peer.send(late);
    }
    zd::Ping ping;
    ping.id = zd::nextID();
    peer.send(ping);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.server().call([&] { return a.server().inbound().size(); }), 1u);
}

} // namespace
