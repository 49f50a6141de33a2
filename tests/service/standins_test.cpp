#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "director.grpc.pb.h"
#include "eventqueue.grpc.pb.h"
#include "scheduler.grpc.pb.h"
#include "service/registration.h"
#include "service/trustfixture.h"

using namespace zorv;
namespace fs = std::filesystem;

namespace {

class StandinTest : public test::TrustFixture {
protected:
    // Connects to the director's address but checks its certificate against target, because the
    // certificate carries a name and not the address. The deadline keeps a call without an answer
    // from hanging the test.
    grpc::StatusCode heartbeat(std::shared_ptr<grpc::ChannelCredentials> credentials, std::string const& target) {
        grpc::ChannelArguments args;
        args.SetSslTargetNameOverride(target);
        auto stub = proto::director::Director::NewStub(
            grpc::CreateCustomChannel(m_director->grpcAddress(), credentials, args));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        proto::director::HeartbeatRequest request;
        request.mutable_id()->set_value(to_string(nodeId));
        proto::director::HeartbeatResponse response;
        return stub->Heartbeat(&context, request, &response).error_code();
    }
};

// The director's services accept only a client certificate of its CA, and the agent's own
// enrolment is one.
TEST_F(StandinTest, DirectorPortAsksAClientCertificateOfItsCA) {
    auto& d = director();
    establishDirectorTrust(Service::Agent, false);
    // Read only after trust is established, since the enrolment provides these files.
    auto const roots = read(auth() / "ca-certificate.pem");
    auto const target = "director@" + d.id();

    grpc::SslCredentialsOptions enrolled{roots, read(auth() / "key.pem"), read(auth() / "certificate.pem")};
    EXPECT_EQ(heartbeat(grpc::SslCredentials(enrolled), target), grpc::StatusCode::OK);
    auto calls = d.calls("Heartbeat");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("client=backend@" + to_string(nodeId)), std::string::npos) << calls[0];

    grpc::SslCredentialsOptions none{roots, "", ""};
    // Only "not OK" is expected, as a failed handshake has no status of its own from the service.
    EXPECT_NE(heartbeat(grpc::SslCredentials(none), target), grpc::StatusCode::OK);
    // A pair of another CA: the other stand-in's own server certificate.
    test::DirectorStandin other(m_tmp / "other", {});
    // The roots stay the right ones, so the client accepts the director and only the director's
    // check of the client can fail.
    grpc::SslCredentialsOptions foreign{roots, other.read("ca-key.pem"), other.read("ca-cert.pem")};
    EXPECT_NE(heartbeat(grpc::SslCredentials(foreign), target), grpc::StatusCode::OK);
    // A client that expects another name refuses the director.
    EXPECT_NE(heartbeat(grpc::SslCredentials(enrolled), "director@someone-else"), grpc::StatusCode::OK);
    // Still the one call from the enrolled client: the refused connections never reached the
    // handler.
    EXPECT_EQ(d.calls("Heartbeat").size(), 1u);
}

TEST_F(StandinTest, DispatchKeepsEventsAndAnswersScriptedFailures) {
    auto& d = director(test::DirectorStandinOptions::plain());
    auto stub = proto::eventqueue::Dispatch::NewStub(
        grpc::CreateChannel(d.grpcAddress(), grpc::InsecureChannelCredentials()));
    auto post = [&](std::string const& message) {
        grpc::ClientContext context;
        proto::eventqueue::PostRequest request;
        request.mutable_event()->set_comment(message);
        proto::eventqueue::PostResponse response;
        return stub->Post(&context, request, &response).error_code();
    };
    // The leading 8 is gRPC's number for RESOURCE_EXHAUSTED. With the count at 1, the first post
    // gets that status and the second goes through.
    d.script("Post.fail", "8 busy");
    d.script("Post.fail-times", "1");
    EXPECT_EQ(post("first"), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(post("second"), grpc::StatusCode::OK);
    // Compares the whole file, so it also shows that the failed post left no event behind.
    EXPECT_EQ(d.read("events.jsonl"), "{\"comment\":\"second\"}\n");
}

TEST_F(StandinTest, SchedulerAnswersTheCallersAddress) {
    test::SchedulerStandin scheduler(m_tmp / "scheduler");
    auto stub = proto::scheduler::Scheduler::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(scheduler.port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    proto::scheduler::RegisterRequest request;
    request.mutable_service_node_id()->set_value(to_string(nodeId));
    request.set_target_name_override("backend@" + to_string(nodeId));
    proto::scheduler::RegisterResponse response;
    ASSERT_TRUE(stub->Register(&context, request, &response).ok());
    // The address comes back without a port.
    EXPECT_EQ(response.peer_address(), "127.0.0.1");
    EXPECT_NE(scheduler.requests().find("Register service_node_id=" + to_string(nodeId) +
                                        " target_name_override=backend@" + to_string(nodeId)),
              std::string::npos);
}

} // namespace
