#include <chrono>
#include <future>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "errors.pb.h"
#include "os/errors/error.h"
#include "service/tunneldouble.h"
#include "zave/zave.h"

using namespace std::chrono_literals;

namespace {

zave::ServiceOptions options(bool secure) {
    zave::ServiceOptions o;
    o.id = "11111111-1111-4111-8111-111111111111";
    o.listen = {"0.0.0.0", 40055};
    if (secure) {
        o.certificate = "/auth/certificate.pem";
        o.key = "/auth/key.pem";
    }
    return o;
}

TEST(ZaveTest, WithoutTunnelMakingAServiceSaysSo) {
    try {
        zave::makeService(options(true));
        FAIL() << "a service was made without a tunnel";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), make_error_code(zorv::proto::errc::UNIMPLEMENTED));
        EXPECT_STREQ(e.what(), "The tunnel is not in this build");
    }
}

// The double keeps the order callers rely on: the signal runs on the server's thread before
// the connect future is ready, and a reconnection emits again.
TEST(ZaveTest, DoubleEmitsBeforeTheFutureAndOnReconnect) {
    zorv::test::TunnelDouble tunnels;
    tunnels.scriptPeer("127.0.0.1", 4000, "director-id");
    auto service = zave::makeService(options(true));
    auto& server = zave::base(service->server());
    EXPECT_TRUE(std::holds_alternative<zave::TlsServer*>(service->server()));

    std::promise<void> seen;
    std::atomic<int> emissions{0};
    std::thread::id caller = std::this_thread::get_id(), emitter;
    server.tunnel_connected.connect([&](std::shared_ptr<zave::Tunnel> t) {
        emitter = std::this_thread::get_id();
        EXPECT_EQ(t->id(), "director-id");
        EXPECT_EQ(t->remote_endpoint().address().to_string(), "127.0.0.1");
        if (++emissions == 2) seen.set_value();
    });
    auto id = server.async_connect("127.0.0.1", 4000, "bored-tun");
    ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(id.get(), "director-id");
    EXPECT_EQ(emissions.load(), 1);
    EXPECT_NE(emitter, caller);
    ASSERT_TRUE(server.tunnel("director-id"));

    tunnels.server().reconnect("director-id");
    ASSERT_EQ(seen.get_future().wait_for(10s), std::future_status::ready);

    auto failed = server.async_connect("127.0.0.1", 4001, "bored-tun");
    ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(failed.get(), std::runtime_error);

    tunnels.script().scriptHang("127.0.0.1", 4002);
    auto hung = server.async_connect("127.0.0.1", 4002, "bored-tun");
    EXPECT_EQ(hung.wait_for(50ms), std::future_status::timeout);
    service.reset();
    ASSERT_EQ(hung.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(hung.get(), std::runtime_error);
    EXPECT_EQ(tunnels.server().connects().size(), 3u);
}

TEST(ZaveTest, DoubleOpenAnswersPortsAndScriptedFailures) {
    zorv::test::TunnelDouble tunnels;
    auto service = zave::makeService(options(false));
    EXPECT_TRUE(std::holds_alternative<zave::TcpServer*>(service->server()));
    grpc::ServerBuilder builder;
    builder.RegisterService(service.get());
    auto server = builder.BuildAndStart();
    auto channel = server->InProcessChannel({});
    auto stub = zave::proto::Vuro::NewStub(channel);

    tunnels.script().failOpens({grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
    auto open = [&](int port) {
        zave::proto::OpenRequest req;
        req.set_tunnel_id("t");
        req.mutable_lane()->mutable_endpoint()->set_host("localhost");
        req.mutable_lane()->mutable_endpoint()->set_port(port);
        zave::proto::OpenResponse resp;
        grpc::ClientContext ctx;
        ctx.AddMetadata("x-zorv-snid", "me");
        auto status = stub->Open(&ctx, req, &resp);
        return status.ok() ? resp.remote_port() : -status.error_code();
    };
    EXPECT_EQ(open(40051), -grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(open(40051), 50000);
    EXPECT_EQ(open(40052), 50001);
    auto opens = tunnels.script().opens();
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[1].snid, "me");
    EXPECT_EQ(opens[2].request.lane().endpoint().port(), 40052);
    server->Shutdown();
}

} // namespace
