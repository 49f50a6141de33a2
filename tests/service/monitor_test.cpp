// The statistics document and the Monitor service on a loopback server: running averages,
// the switch that turns them off, samples and their limits, masked requests, a lost caller,
// and StopAll for good (kept last: it holds for the rest of the process).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>

#include "backup.pb.h"
#include "replication.pb.h"
#include "vfs.pb.h"
#include "service/loopback.h"
#include "service/monitor.h"
#include "common/servicecall/servicecalltimer.h"

namespace zorv {
namespace {

using proto::monitor::StartRequest;
using proto::monitor::StartResponse;

// Gathers the samples and final status of one Start call, so that a test can judge a stream after
// it has ended. The tests write to a single process-wide JSON document through static
// MonitorService functions, then read it back directly or as the samples a caller receives. SetUp
// empties that document for each test, while the effect of StopAll cannot be undone, so the order
// of the tests matters.
struct Stream {
    std::vector<google::protobuf::Struct> samples;
    grpc::Status status;
};

// Reads until the stream ends, so an unlimited stream needs a nonzero stopAfter or this never
// returns. With 0 it does not cancel.
Stream start(grpc::Channel& channel, std::int64_t periodMs, std::int64_t limit, std::size_t stopAfter = 0) {
    // The deleter does nothing because the channel belongs to the caller, who must keep it alive
    // until this returns.
    auto stub = proto::monitor::Monitor::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
    grpc::ClientContext context;
    StartRequest request;
    request.set_period_ms(periodMs);
    request.set_limit(limit);
    auto reader = stub->Start(&context, request);
    Stream stream;
    StartResponse response;
    while (reader->Read(&response)) {
        stream.samples.push_back(response.data());
        // TryCancel merely asks for the end. The loop goes on reading until Read gives false, and
        // Finish then yields the final status.
        if (stopAfter != 0 && stream.samples.size() == stopAfter) context.TryCancel();
    }
    stream.status = reader->Finish();
    return stream;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        MonitorService::safeUpdate([](nlohmann::json& d) { d = nlohmann::json::object(); });
    }
    void TearDown() override { MonitorService::setCallAverages(true); }

    // Copies the document under its mutex, so a test can look through it while server threads go
    // on writing.
    static nlohmann::json document() {
        auto& data = MonitorService::data();
        std::lock_guard lock(data.mutex);
        return data.json;
    }

    std::shared_ptr<MonitorService> service = MonitorService::instance();
    test::LoopbackServer server{service.get()};
};

// The first call is taken as it is, and each later one moves the average by a sixteenth: 2.0 *
// 15/16 + 1.0 / 16 = 1.875 + 0.0625 = 1.9375. These values are exact in binary, so they can be
// compared for equality.
TEST_F(MonitorTest, AveragesWeighTheNewestCallOneSixteenth) {
    MonitorService::recordCall("A::B", 2.0);
    EXPECT_EQ(document()["A::B"].get<double>(), 2.0);
    MonitorService::recordCall("A::B", 1.0);
    EXPECT_EQ(document()["A::B"].get<double>(), 1.9375);

    // A member that is no number is left as it is; the next call of another RPC still counts.
    MonitorService::safeUpdate([](nlohmann::json& d) { d["C::D"] = "text"; });
    MonitorService::recordCall("C::D", 1.0);
    MonitorService::recordCall("E::F", 0.5);
    EXPECT_EQ(document()["C::D"], "text");
    EXPECT_EQ(document()["E::F"].get<double>(), 0.5);

    // The switch: no per-call members, while other writers still write.
    MonitorService::setCallAverages(false);
    MonitorService::recordCall("G::H", 1.0);
    EXPECT_FALSE(document().contains("G::H"));

    // A timed call of the service itself lands under its own name.
    MonitorService::setCallAverages(true);
    {
        // Declared before the timer so that it outlives it. The inner block ends the timer before
        // the document is read, as the time is recorded when the timer is destroyed.
        std::string const name = "Timed::Call";
        ServiceCallTimer timer(name);
    }
    EXPECT_TRUE(document()["Timed::Call"].is_number_float());
}

TEST_F(MonitorTest, SamplesFollowLimitAndPeriod) {
    MonitorService::safeUpdate([](nlohmann::json& d) {
        d["count"] = 7;
        // Struct numbers are doubles, which hold whole numbers exactly up to 2^53, so 2^40 arrives
        // unchanged. The empty object below must arrive as a struct and not as a null.
        d["big"] = std::uint64_t{1} << 40;
        d["storage_service"]["read_streams"] = nlohmann::json::object();
    });
    struct Case {
        std::int64_t periodMs, limit;
        std::size_t samples;
    } const cases[] = {
        {0, 3, 3}, {-5, 2, 2}, {1, 2, 2}, {0, -1, 0}, {0, std::numeric_limits<std::int64_t>::min(), 0},
        {std::numeric_limits<std::int64_t>::min(), 1, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.periodMs << " " << c.limit);
        auto stream = start(*server.channel(), c.periodMs, c.limit);
        EXPECT_TRUE(stream.status.ok()) << stream.status.error_message();
        ASSERT_EQ(stream.samples.size(), c.samples);
        for (auto const& sample : stream.samples) {
            EXPECT_EQ(sample.fields().at("count").number_value(), 7.0);
            EXPECT_EQ(sample.fields().at("big").number_value(), double(std::uint64_t{1} << 40));
            EXPECT_TRUE(sample.fields().at("storage_service").struct_value().fields().at("read_streams").has_struct_value());
        }
    }
}

TEST_F(MonitorTest, UnlimitedStreamsEndCancelledWhenTheCallerGoes) {
    // The two periods are the extremes: no pause, and a pause that practically never ends. In the
    // second case the handler has to notice the lost caller during its wait, or the server's
    // shutdown would wait for it.
    for (std::int64_t period : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
        auto stream = start(*server.channel(), period, 0, 1);
        EXPECT_EQ(stream.status.error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_EQ(stream.samples.size(), 1u);
    }
    // The server threads are free again: a further stream is served.
    EXPECT_EQ(start(*server.channel(), 0, 1).samples.size(), 1u);
}

TEST_F(MonitorTest, StoredRequestsCarryNoSecrets) {
    proto::replication::StartRequest request;
    auto& cloud = *request.mutable_source()->mutable_zorv_cloud();
    cloud.set_api_url("https://cloud.example");
    cloud.set_api_token("cloud-token-secret");
    cloud.set_password("cloud-password-secret");
    // Stores a message under its own key in the document, passing it through requestJson, which is
    // the step that has to mask the secrets.
    auto const storeRequest = [&](google::protobuf::Message const& message, char const* key) {
        MonitorService::safeUpdate([&](nlohmann::json& d) {
            d["replication_provider"][key]["request"] = MonitorService::requestJson(message);
        });
    };
    storeRequest(request, "pool");

    proto::backup::StartRequest backup;
    backup.mutable_source()->mutable_vmware()->set_password("vsphere-password-secret");
    backup.mutable_source()->mutable_vmware()->set_user("admin");
    storeRequest(backup, "vm");

    proto::vfs::GCS gcs;
    gcs.set_bucket("b");
    gcs.set_service_account_key("{\"private_key\": \"gcs-key-secret\"}");
    storeRequest(gcs, "gcs");

    auto stream = start(*server.channel(), 0, 1);
    ASSERT_EQ(stream.samples.size(), 1u);
    std::string text;
    // Protobuf keeps strings as plain bytes, so searching the serialized sample covers all its
    // fields at once. It would not recognise base64 text, which is why the bytes field is also
    // compared exactly below.
    stream.samples[0].SerializeToString(&text);
    for (auto secret : {"cloud-token-secret", "cloud-password-secret", "vsphere-password-secret", "gcs-key-secret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    auto const stored = document();
    auto const& pool = stored.at("replication_provider");
    // The keys are in the lowerCamelCase of protobuf's JSON form, so api_token is found as
    // apiToken. The neighbouring fields show that masking leaves ordinary values readable.
    EXPECT_EQ(pool["pool"]["request"]["source"]["zorvCloud"]["apiToken"], "********");
    EXPECT_EQ(pool["pool"]["request"]["source"]["zorvCloud"]["apiUrl"], "https://cloud.example");
    EXPECT_EQ(pool["vm"]["request"]["source"]["vmware"]["password"], "********");
    EXPECT_EQ(pool["vm"]["request"]["source"]["vmware"]["user"], "admin");
    EXPECT_EQ(pool["gcs"]["request"]["bucket"], "b");
    // Bytes appear base64-encoded in the JSON form: "********".
    EXPECT_EQ(pool["gcs"]["request"]["serviceAccountKey"], "KioqKioqKio=");
}

// Last: nothing clears the flag.
TEST_F(MonitorTest, StopAllEndsRunningAndLaterStreamsForGood) {
    auto stub = proto::monitor::Monitor::NewStub(server.channel());
    grpc::ClientContext streamContext;
    StartRequest request;
    // No limit is set, so the stream runs until it is stopped. The first Read proves that it is
    // running before StopAll is sent.
    request.set_period_ms(20);
    auto reader = stub->Start(&streamContext, request);
    StartResponse sample;
    ASSERT_TRUE(reader->Read(&sample));

    grpc::ClientContext context;
    proto::monitor::StopAllResponse response;
    EXPECT_TRUE(stub->StopAll(&context, proto::monitor::StopAllRequest(), &response).ok());
    // Samples already on their way may still arrive and are dropped. The stream then ends with OK
    // and not CANCELLED, because the server finished it.
    while (reader->Read(&sample)) {
    }
    EXPECT_TRUE(reader->Finish().ok());

    // An unlimited request: it returns at all, and without a sample, because the stop also holds
    // for streams started later.
    auto later = start(*server.channel(), 0, 0);
    EXPECT_TRUE(later.status.ok());
    EXPECT_TRUE(later.samples.empty());
    EXPECT_TRUE(document().contains("MonitorService::StopAll")) << document().dump();
}

} // namespace
} // namespace zorv
