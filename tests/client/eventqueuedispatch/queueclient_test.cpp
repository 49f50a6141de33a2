#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "client/eventqueuedispatch/queueclient.h"
#include "common/config/testpeers.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace eq = zorv::proto::eventqueue;

namespace {

// The management side's dispatcher as far as the client sees it: keeps every posted event and
// answers with the status the test chose.
class FakeDispatch final : public eq::Dispatch::Service {
public:
    grpc::Status Post(grpc::ServerContext* context, eq::PostRequest const* request,
                      eq::PostResponse*) override {
        // Held: no answer until the caller gives up.
        while (hold && !context->IsCancelled()) std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mutex);
        events.push_back(request->event());
        deadlines.push_back(context->deadline());
        metadata.clear();
        for (auto const& [k, v] : context->client_metadata())
            metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        return answer;
    }

    std::mutex mutex;
    std::vector<proto::Event> events;
    std::vector<std::chrono::system_clock::time_point> deadlines;
    std::multimap<std::string, std::string> metadata;
    grpc::Status answer = grpc::Status::OK;
    std::atomic<bool> hold{false};
};

// Exposes the channel a client was given.
struct PeekClient : event::QueueClient {
    proto::ChannelPtr peek() const { return channel; }
};

class QueueClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* config = StartupConfig::instance();
        config->grpcSecureChannels = false;
        // Nothing answers HTTPS here, so discovery falls back to its cache file, if any.
        config->directorAddress = "127.0.0.1";
        config->serviceNodeId = UUID::random();
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        proto::clearChannelCache();
    }
    void TearDown() override {
        if (server) server->Shutdown();
        StartupConfig::instance()->clientTimeouts.clear();
        proto::clearChannelCache();
    }

    static proto::Event fullEvent() {
        proto::Event e;
        *e.mutable_id() = UUID::random();
        *e.mutable_service_node_id() = UUID::random();
        e.set_event_type(proto::Event::FAILED);
        *e.mutable_time() = google::protobuf::util::TimeUtil::SecondsToTimestamp(1766130000);
        e.set_comment("backup of vol0 failed");
        e.mutable_field_mask()->add_paths("comment");
        e.set_ttl_seconds(3600);
        e.set_sequence_id(18446744073709551000ull);
        return e;
    }

    test::TempRoot root;
    FakeDispatch service;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

TEST_F(QueueClientTest, PostsTheEventUnchangedWithIdentityAndFiveSecondDeadline) {
    test::ScopedEnv env("__ZORV_EVENTQUEUE_PORT", std::to_string(port).c_str());
    auto event = fullEvent();
    auto before = std::chrono::system_clock::now();
    auto posted = event::QueueClient().Post(event);
    ASSERT_TRUE(posted) << posted.error().what();
    // An event without any field goes out as it is too.
    ASSERT_TRUE(event::QueueClient().Post(proto::Event{}));

    std::lock_guard lock(service.mutex);
    ASSERT_EQ(service.events.size(), 2u);
    EXPECT_EQ(service.events[0].SerializeAsString(), event.SerializeAsString());
    EXPECT_EQ(service.events[1].ByteSizeLong(), 0u);
    auto deadline = service.deadlines[0] - before;
    EXPECT_GT(deadline, 4s);
    EXPECT_LE(deadline, 6s);
    auto snid = service.metadata.find("x-zorv-snid");
    ASSERT_NE(snid, service.metadata.end());
    EXPECT_EQ(snid->second, to_string(StartupConfig::instance()->serviceNodeId));
}

TEST_F(QueueClientTest, FailuresComeBackAsErrorsWithTheirCodes) {
    test::ScopedEnv env("__ZORV_EVENTQUEUE_PORT", std::to_string(port).c_str());
    Error refused(proto::make_error_code(proto::errc::BAD_PARAMETER), "event refused",
                  proto::Error::SEV_ERROR);

    struct Case {
        char const* name;
        std::function<void()> arrange;
        proto::errc expected;
    };
    std::vector<Case> cases{
        {"service error", [&] { service.answer = refused; }, proto::errc::BAD_PARAMETER},
        {"plain status", [&] { service.answer = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"); },
         proto::errc::GRPC_PERMISSION_DENIED},
        {"deadline", [&] {
             service.answer = grpc::Status::OK;
             service.hold = true;
             StartupConfig::instance()->clientTimeouts = "eventqueue_post_seconds=1";
         }, proto::errc::GRPC_DEADLINE_EXCEEDED},
        {"unreachable", [&] {
             service.hold = false;
             StartupConfig::instance()->clientTimeouts.clear();
             server->Shutdown();
             server->Wait();
         }, proto::errc::GRPC_UNAVAILABLE},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto posted = event::QueueClient().Post(fullEvent());
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error().code(), proto::make_error_code(c.expected));
        EXPECT_EQ(posted.error().details().at("service_name"), "eventqueue");
        EXPECT_EQ(posted.error().details().at("name"), "post");
    }
}

TEST_F(QueueClientTest, KnobSetsTheDeadline) {
    test::ScopedEnv env("__ZORV_EVENTQUEUE_PORT", std::to_string(port).c_str());
    StartupConfig::instance()->clientTimeouts = "eventqueue_post_seconds=20";
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(event::QueueClient().Post(fullEvent()));
    std::lock_guard lock(service.mutex);
    auto deadline = service.deadlines.at(0) - before;
    EXPECT_GT(deadline, 19s);
    EXPECT_LE(deadline, 21s);
}

TEST_F(QueueClientTest, DiscoveredEndpointElseDirectorOnTheEventQueuePort) {
    {
        // No discovery: the director's address with the event-queue port.
        test::ScopedEnv env("__ZORV_EVENTQUEUE_PORT", std::to_string(port).c_str());
        ASSERT_TRUE(event::QueueClient().Post(fullEvent()));
    }
    // Without the variable the port is 443, where nothing listens.
    proto::clearChannelCache();
    StartupConfig::instance()->clientTimeouts = "eventqueue_post_seconds=2";
    EXPECT_FALSE(event::QueueClient().Post(fullEvent()));
    StartupConfig::instance()->clientTimeouts.clear();

    std::filesystem::create_directories(root.path() / "common");
    std::ofstream(root.path() / "common" / "service-discovery.json")
        << R"({"events":"127.0.0.1:)" << port << R"("})";
    proto::clearChannelCache();
    ASSERT_TRUE(event::QueueClient().Post(fullEvent()));
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.events.size(), 2u);
}

TEST_F(QueueClientTest, ClientsShareTheCachedChannel) {
    test::ScopedEnv env("__ZORV_EVENTQUEUE_PORT", std::to_string(port).c_str());
    PeekClient first;
    ASSERT_TRUE(first.Post(fullEvent()));
    PeekClient second;
    EXPECT_EQ(first.peek(), second.peek());
}

} // namespace
