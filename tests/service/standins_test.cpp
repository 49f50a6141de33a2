#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "director.grpc.pb.h"
#include "eventqueue.grpc.pb.h"
#include "refresh.grpc.pb.h"
#include "scheduler.grpc.pb.h"
#include "service/superstandin.h"
#include "super.grpc.pb.h"
#include "service/registration.h"
#include "service/trustfixture.h"

using namespace zorv;
namespace fs = std::filesystem;

namespace {

class StandinTest : public test::TrustFixture {
protected:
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
    auto const roots = read(auth() / "ca-certificate.pem");
    auto const target = "director@" + d.id();

    grpc::SslCredentialsOptions enrolled{roots, read(auth() / "key.pem"), read(auth() / "certificate.pem")};
    EXPECT_EQ(heartbeat(grpc::SslCredentials(enrolled), target), grpc::StatusCode::OK);
    auto calls = d.calls("Heartbeat");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("client=backend@" + to_string(nodeId)), std::string::npos) << calls[0];

    grpc::SslCredentialsOptions none{roots, "", ""};
    EXPECT_NE(heartbeat(grpc::SslCredentials(none), target), grpc::StatusCode::OK);
    // A pair of another CA: the other stand-in's own server certificate.
    test::DirectorStandin other(m_tmp / "other", {});
    grpc::SslCredentialsOptions foreign{roots, other.read("ca-key.pem"), other.read("ca-cert.pem")};
    EXPECT_NE(heartbeat(grpc::SslCredentials(foreign), target), grpc::StatusCode::OK);
    // A client that expects another name refuses the director.
    EXPECT_NE(heartbeat(grpc::SslCredentials(enrolled), "director@someone-else"), grpc::StatusCode::OK);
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
    d.script("Post.fail", "8 busy");
    d.script("Post.fail-times", "1");
    EXPECT_EQ(post("first"), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(post("second"), grpc::StatusCode::OK);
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
    EXPECT_EQ(response.peer_address(), "127.0.0.1");
    EXPECT_NE(scheduler.requests().find("Register service_node_id=" + to_string(nodeId) +
                                        " target_name_override=backend@" + to_string(nodeId)),
              std::string::npos);
}

// System settings are recorded and kept, never applied to the machine.
TEST_F(StandinTest, SuperRecordsSystemSettingsAndState) {
    test::SuperStandin super(m_tmp / "super");
    auto stub = proto::super::Super::NewStub(
        grpc::CreateChannel("unix:" + (m_tmp / "super" / "super.sock").string(), grpc::InsecureChannelCredentials()));
    {
        grpc::ClientContext context;
        proto::super::SetSystemSettingRequest request;
        request.mutable_setting()->set_key("vm.dirty_bytes");
        request.mutable_setting()->set_value("268435456");
        proto::super::SetSystemSettingResponse response;
        ASSERT_TRUE(stub->SetSystemSetting(&context, request, &response).ok());
    }
    {
        grpc::ClientContext context;
        proto::super::GetSystemSettingRequest request;
        request.set_key("vm.dirty_bytes");
        proto::super::GetSystemSettingResponse response;
        ASSERT_TRUE(stub->GetSystemSetting(&context, request, &response).ok());
        EXPECT_EQ(response.setting().value(), "268435456");
    }
    {
        grpc::ClientContext context;
        proto::super::SetSystemStateRequest request;
        request.set_state(proto::super::ERRORED);
        proto::super::SetSystemStateResponse response;
        ASSERT_TRUE(stub->SetSystemState(&context, request, &response).ok());
    }
    super.script("SetSystemSetting.fail", "9 refused");
    {
        grpc::ClientContext context;
        proto::super::SetSystemSettingRequest request;
        request.mutable_setting()->set_key("vm.dirty_ratio");
        proto::super::SetSystemSettingResponse response;
        EXPECT_EQ(stub->SetSystemSetting(&context, request, &response).error_code(),
                  grpc::StatusCode::FAILED_PRECONDITION);
    }
    EXPECT_NE(super.requests().find("SetSystemSetting key=vm.dirty_bytes value=268435456\n"), std::string::npos)
        << super.requests();
    EXPECT_NE(super.requests().find("SetSystemState state=ERRORED\n"), std::string::npos);
}

TEST_F(StandinTest, RegisterAnswersAsScriptedAndRefreshStreamsAreKept) {
    auto& d = director(test::DirectorStandinOptions::plain());
    auto channel = grpc::CreateChannel(d.grpcAddress(), grpc::InsecureChannelCredentials());
    auto director = proto::director::Director::NewStub(channel);
    auto registerOnce = [&](proto::director::RegisterResponse& response) {
        grpc::ClientContext context;
        proto::director::RegisterRequest request;
        request.mutable_id()->set_value(to_string(nodeId));
        request.set_hostname("node-1");
        auto* s = request.add_services();
        s->set_service(static_cast<decltype(s->service())>(1));
        s->set_port(50000);
        return director->Register(&context, request, &response).error_code();
    };
    d.script("Register.reply", "event_sequence_id: 42\n");
    proto::director::RegisterResponse response;
    ASSERT_EQ(registerOnce(response), grpc::StatusCode::OK);
    EXPECT_EQ(response.event_sequence_id(), 42u);
    d.script("Register.fail", "9 site registration required");
    EXPECT_EQ(registerOnce(response), grpc::StatusCode::FAILED_PRECONDITION);
    auto calls = d.calls("Register");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("hostname=node-1 services=1:50000"), std::string::npos) << calls[0];

    auto refresh = proto::refresh::Refresh::NewStub(channel);
    grpc::ClientContext context;
    proto::refresh::SetStorageNodeRecoveryPointsResponse done;
    auto writer = refresh->SetStorageNodeRecoveryPoints(&context, &done);
    proto::refresh::SetStorageNodeRecoveryPoint message;
    message.mutable_hello();
    ASSERT_TRUE(writer->Write(message));
    ASSERT_TRUE(writer->WritesDone());
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(d.calls("SetStorageNodeRecoveryPoints").size(), 1u);
    EXPECT_NE(d.calls("SetStorageNodeRecoveryPoints")[0].find("messages=1"), std::string::npos);
}

} // namespace
