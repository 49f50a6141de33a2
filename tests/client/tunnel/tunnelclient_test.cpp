/*
 * Checks TunnelClient::Open against a recording tunnel service reached over an in-process channel:
 * which lane it requests, which deadline it sets, and how the returned port or a failure reaches
 * the caller. The fake's Recorder supplies the status and keeps the calls, and the handler adds a
 * port only when the lane names no remote entrance. Timeout knobs go into the shared StartupConfig
 * before each call that depends on them.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "client/tunnel/tunnelclient.h"
#include "common/config/config.h"
#include "common/grpcpeer.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace std::chrono_literals;

namespace {

// Answers like the tunnel service: a lane to a named entrance gets an empty answer, a lane to
// a port the port the peer listens on; every answer names an exit the client must not pass on.
class RecordingVuro final : public zave::proto::Vuro::Service {
public:
    grpc::Status Open(grpc::ServerContext* context, zave::proto::OpenRequest const* request,
                      zave::proto::OpenResponse* out) override {
        auto status = recorder.answer(context, "Open", *request);
        // For a named entrance the response stays empty, so its remote port reads as 0, and 0 is
        // what the client must return in that case.
        if (status.ok() && request->lane().remote_case() == zave::proto::Lane::REMOTE_NOT_SET) {
            out->set_exit_id("4f9e5a3c-0000-4000-8000-000000000001");
            out->set_remote_port(47001);
        }
        return status;
    }

    test::Recorder recorder;
};

class TunnelClientTest : public ::testing::Test {
protected:
    TunnelClient client() { return TunnelClient(server.inProcessChannel()); }

    test::ClientIdentity identity;
    RecordingVuro service;
    // Declared after the service it points to, so it is destroyed first.
    test::LoopbackServer server{{&service}};
};

// Covers a lane without a name, a lane with one, and the largest port a uint16_t can hold.
TEST_F(TunnelClientTest, OpenAsksForALaneToTheLocalPort) {
    UUID const tunnel = UUID::random();
    struct Case {
        char const* name;
        std::uint16_t port;
        std::uint16_t answer;
        char const* knobs;
        std::chrono::seconds deadline;
    };
    // The last row uses a minutes knob, which must have no effect because this timeout is counted
    // in seconds: the deadline stays at the default 30s and does not become 180s.
    Case const cases[] = {
        {"", 40051, 47001, "", 30s},
        {"agent", 40051, 0, "zave_open_seconds=90", 90s},
        {"", 65535, 47001, "zave_open_minutes=3", 30s},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.knobs);
        StartupConfig::instance()->clientTimeouts = c.knobs;
        auto const before = std::chrono::system_clock::now();
        auto result = client().Open(tunnel, c.port, c.name);
        // The result is dereferenced next, so an error must stop the test here, with its message
        // shown.
        ASSERT_TRUE(result) << result.error().what();
        EXPECT_EQ(*result, c.answer);

        auto const call = service.recorder.last();
        test::expectDeadline(call, before, c.deadline);
        EXPECT_EQ(call.header("x-zorv-snid"), to_string(identity.serviceNodeId()));
        auto const& r = call.as<zave::proto::OpenRequest>();
        EXPECT_EQ(r.tunnel_id(), to_string(tunnel));
        EXPECT_EQ(r.lane().local_case(), zave::proto::Lane::kEndpoint);
        EXPECT_EQ(r.lane().endpoint().host(), "localhost");
        EXPECT_EQ(r.lane().endpoint().port(), c.port);
        EXPECT_FALSE(r.lane().is_ephemeral());
        // True when the name is not empty, as the first character is then not the terminator.
        if (*c.name) {
            EXPECT_EQ(r.lane().remote_case(), zave::proto::Lane::kRemoteName);
            EXPECT_EQ(r.lane().remote_name(), c.name);
        } else {
            EXPECT_EQ(r.lane().remote_case(), zave::proto::Lane::REMOTE_NOT_SET);
        }
    }
}

// First a refusal by the server, then a call that runs out of time; both errors must carry the
// service name "zave".
TEST_F(TunnelClientTest, FailuresNameTheZaveService) {
    service.recorder.fail("Open", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such tunnel"));
    auto refused = client().Open(UUID::random(), 40051, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::GRPC_NOT_FOUND));
    EXPECT_EQ(refused.error().details().at("service_name"), "zave");
    EXPECT_EQ(refused.error().details().at("name"), "open");
    EXPECT_NE(refused.error().details().at("method").find("Open"), std::string::npos);
    // One recorded call means that the client did not retry after NOT_FOUND.
    EXPECT_EQ(service.recorder.calls().size(), 1u);

    // Keeps the test short: the next call gets no answer in time and ends only when this deadline
    // passes.
    StartupConfig::instance()->clientTimeouts = "zave_open_seconds=1";
    service.recorder.silence();
    auto late = client().Open(UUID::random(), 40051, "");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
    EXPECT_EQ(late.error().details().at("service_name"), "zave");
}

} // namespace
