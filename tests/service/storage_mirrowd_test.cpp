// mirrowd --storage serves the Storage service on its port, over the provider it made at
// start-up.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <thread>

#include "backend/mirrowdprocess.h"
#include "common.pb.h"
#include "service/superstandin.h"
#include "storage.grpc.pb.h"
#include "tempdir.h"

namespace zorv::test {
namespace {

TEST(StorageInMirrowd, TheStorageAgentAnswersStorageCalls) {
    TempDir dir;
    SuperStandin super(dir / "super");
    NotifySocket notify(dir / "notify.sock");
    int const port = freePort();
    MirrowdProcess::Env env{
        {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
        {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
        {"__ZORV_NATIVE_PORT", std::to_string(port)},
        {"QYRE_AGENT_LOG_STDERR", "1"},
        {"GRPC_SECURE_CHANNELS", "false"},
        {"REAL_IP_ECHO_URL", ""},
        {"NOTIFY_SOCKET", notify.path().string()},
    };
    MirrowdProcess agent(dir.path(), {"--storage"}, env);
    auto stub = proto::storage::Storage::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::Status status;
    proto::storage::GetStatusResponse answer;
    for (int i = 0; i < 3000; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
        status = stub->GetStatus(&context, proto::storage::GetStatusRequest(), &answer);
        if (status.ok() || agent.exited()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << agent.log();
    EXPECT_EQ(answer.status().state(), proto::Status::HEALTHY);

    // Its provider holds no node yet: a Create on the default node is the provider's refusal,
    // not UNIMPLEMENTED.
    grpc::ClientContext context;
    proto::storage::CreateRequest request;
    request.mutable_endpoint_id()->set_value("6b0f7d36-5a36-4c1e-9a3e-7d1f3b1c2a10");
    proto::storage::CreateResponse created;
    auto refused = stub->Create(&context, request, &created);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error_code(), grpc::StatusCode::UNIMPLEMENTED) << refused.error_message();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.log();
    EXPECT_NE(agent.log().find("Shutting down storage provider"), std::string::npos);
}

}  // namespace
}  // namespace zorv::test
