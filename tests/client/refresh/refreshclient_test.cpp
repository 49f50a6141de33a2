#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/refresh/refreshclient.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace refresh = zorv::proto::refresh;
using Hello = refresh::SetStorageNodeRecoveryPoint::Hello;

namespace {

// The director's refresh service as far as the client sees it: it keeps what it was sent and
// can answer with an error, optionally after reading only the first few messages.
class FakeRefresh final : public refresh::Refresh::Service {
public:
    grpc::Status SetStorageNodeRecoveryPoints(
        grpc::ServerContext* context,
        grpc::ServerReader<refresh::SetStorageNodeRecoveryPoint>* reader,
        refresh::SetStorageNodeRecoveryPointsResponse*) override {
        std::lock_guard lock(mutex);
        ++calls;
        deadline = context->deadline();
        metadata.clear();
        for (auto const& [k, v] : context->client_metadata())
            metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        messages.clear();
        refresh::SetStorageNodeRecoveryPoint message;
        while ((!readLimit || messages.size() < *readLimit) && reader->Read(&message))
            messages.push_back(message);
        return answer;
    }

    std::mutex mutex;
    int calls = 0;
    std::chrono::system_clock::time_point deadline;
    std::multimap<std::string, std::string> metadata;
    std::vector<refresh::SetStorageNodeRecoveryPoint> messages;
    grpc::Status answer = grpc::Status::OK;
    std::optional<std::size_t> readLimit;
};

class RefreshClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto dir = std::filesystem::temp_directory_path() /
                   ("refresh-test-" + to_string(UUID::random()));
        std::filesystem::create_directories(dir);
        s_root = dir;
        ::setenv("__ZORV_MUTABLE_ROOT", dir.c_str(), 1);
        auto* config = StartupConfig::instance();
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        config->serviceNodeId = UUID::random();
        config->tenantId = UUID::random();
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(s_root, ignored);
    }

    void SetUp() override {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        ASSERT_GT(port, 0);
        ::setenv("__ZORV_REFRESH_PORT", std::to_string(port).c_str(), 1);
        proto::clearChannelCache();
    }
    void TearDown() override {
        if (server) server->Shutdown();
        StartupConfig::instance()->clientTimeouts.clear();
        ::unsetenv("__ZORV_REFRESH_PORT");
        proto::clearChannelCache();
    }

    static std::vector<proto::repository::RecoveryPoint> points(int n) {
        std::vector<proto::repository::RecoveryPoint> result(static_cast<std::size_t>(n));
        for (auto& p : result) {
            *p.mutable_id() = UUID::random();
            *p.mutable_endpoint_id() = UUID::random();
        }
        return result;
    }

    static inline std::filesystem::path s_root;
    FakeRefresh service;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

TEST_F(RefreshClientTest, SendsHelloThenEveryPointInOrderForEachAction) {
    struct Case {
        RefreshClient::Action action;
        Hello::Action sent;
    };
    auto node = UUID::random();
    auto sent = points(3);
    for (auto [action, expected] : std::vector<Case>{
             {RefreshClient::Action::RefreshNode, Hello::REFRESH_NODE_RPS},
             {RefreshClient::Action::Create, Hello::CREATE_RPS},
             {RefreshClient::Action::Delete, Hello::DELETE_RPS},
             {RefreshClient::Action::Update, Hello::UPDATE_RPS},
             {RefreshClient::Action::RefreshMachine, Hello::REFRESH_MACHINE_RPS}}) {
        SCOPED_TRACE(Hello::Action_Name(expected));
        auto result = RefreshClient().SetStorageNodeRecoveryPoints(node, sent, action);
        ASSERT_TRUE(result) << result.error().what();

        std::lock_guard lock(service.mutex);
        ASSERT_EQ(service.messages.size(), 4u);
        ASSERT_TRUE(service.messages[0].has_hello());
        auto const& hello = service.messages[0].hello();
        EXPECT_EQ(hello.action(), expected);
        EXPECT_EQ(UUID(hello.storage_node_id()), node);
        EXPECT_EQ(UUID(hello.node_hello().service_node_id()),
                  StartupConfig::instance()->serviceNodeId);
        EXPECT_EQ(UUID(hello.node_hello().tenant_id()),
                  StartupConfig::instance()->tenantId.get());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_TRUE(service.messages[i + 1].has_recovery_point());
            EXPECT_EQ(service.messages[i + 1].recovery_point().SerializeAsString(),
                      sent[i].SerializeAsString());
        }
        auto snid = service.metadata.find("x-zorv-snid");
        ASSERT_NE(snid, service.metadata.end());
        EXPECT_EQ(snid->second, to_string(StartupConfig::instance()->serviceNodeId));
    }
}

TEST_F(RefreshClientTest, EmptyListSendsOnlyTheHello) {
    ASSERT_TRUE(RefreshClient().SetStorageNodeRecoveryPoints(UUID::random(), {},
                                                             RefreshClient::Action::RefreshNode));
    std::lock_guard lock(service.mutex);
    ASSERT_EQ(service.messages.size(), 1u);
    EXPECT_EQ(service.messages[0].hello().action(), Hello::REFRESH_NODE_RPS);
}

TEST_F(RefreshClientTest, ActionOutOfRangeThrowsWithoutACall) {
    for (int bad : {5, 17, -1}) {
        try {
            RefreshClient().SetStorageNodeRecoveryPoints(
                UUID::random(), points(1), static_cast<RefreshClient::Action>(bad));
            FAIL() << "no error for " << bad;
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            EXPECT_STREQ(e.what(), "Invalid action");
            EXPECT_EQ(e.details().at("actual"), std::to_string(bad));
        }
    }
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.calls, 0);
}

TEST_F(RefreshClientTest, DeadlineFollowsTheKnob) {
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(RefreshClient().SetStorageNodeRecoveryPoints(UUID::random(), points(1),
                                                             RefreshClient::Action::Update));
    {
        std::lock_guard lock(service.mutex);
        EXPECT_GT(service.deadline, before + 29min);
        EXPECT_LT(service.deadline, before + 31min);
    }
    StartupConfig::instance()->clientTimeouts =
        "refresh_set_storage_node_recovery_points_minutes=2";
    before = std::chrono::system_clock::now();
    ASSERT_TRUE(RefreshClient().SetStorageNodeRecoveryPoints(UUID::random(), points(1),
                                                             RefreshClient::Action::Update));
    std::lock_guard lock(service.mutex);
    EXPECT_GT(service.deadline, before + 1min);
    EXPECT_LT(service.deadline, before + 3min);
}

TEST_F(RefreshClientTest, FailedStatusIsReturnedAsItsError) {
    {
        std::lock_guard lock(service.mutex);
        service.answer = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not this node");
    }
    auto result = RefreshClient().SetStorageNodeRecoveryPoints(UUID::random(), points(2),
                                                               RefreshClient::Action::Create);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(),
              proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
}

TEST_F(RefreshClientTest, ServiceEndingTheStreamEarlyStopsTheWritesAndFails) {
    {
        std::lock_guard lock(service.mutex);
        service.readLimit = 1;
        service.answer = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "enough");
    }
    // Large enough that the writes outrun the flow-control window once the service stops.
    auto many = points(2000);
    for (auto& p : many) (*p.mutable_attributes()->mutable_attributes())["pad"] = std::string(4096, 'x');
    auto result = RefreshClient().SetStorageNodeRecoveryPoints(UUID::random(), many,
                                                               RefreshClient::Action::RefreshNode);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(),
              proto::make_error_code(proto::errc::GRPC_RESOURCE_EXHAUSTED));
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.messages.size(), 1u);
}

TEST_F(RefreshClientTest, UnreachableServiceFails) {
    server->Shutdown();
    server.reset();
    auto result = RefreshClient().SetStorageNodeRecoveryPoints(UUID::random(), points(1),
                                                               RefreshClient::Action::Update);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
}

} // namespace
