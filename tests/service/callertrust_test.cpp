// The one check of who may make a call that acts on this machine, against the real Convert
// service on every road a caller can take: the in-process channel, mutual TLS with a
// certificate of the server's authority, TLS without one, and a plain connection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/testpeers.h"
#include "convert.grpc.pb.h"
#include "errors.pb.h"
#include "service/callerroads.h"
#include "service/callertrust.h"
#include "service/convert/service.h"
#include "service/jobservice.h"
#include "service/replication.h"
#include "provider/jobs/jobprovider.h"
#include "retention.grpc.pb.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

// Reads the proto::Error that the service serializes into the status's error details. Only the
// caller check's own code counts, so an expired deadline, a broken connection or a provider's
// error is not taken for a refusal. An OK status has no details, which parse to a default Error,
// and the result is false.
bool refused(grpc::Status const& status) {
    proto::Error error;
    error.ParseFromString(status.error_details());
    return error.code() == proto::errors::UNAUTHORIZED_REQUEST;
}

// Runs every case against every road in kRoads. One server lives through all cases while the
// settings change around it, so the check has to follow the settings in force at the call, not
// those at server start.
TEST(MachineAuthority, ServesTheMachineItselfAndTheNamesThatDirectIt) {
    convert::Service service;
    CallerRoads roads(&service);
    // Makes one Convert.List call over the given road. A grpc::ClientContext serves a single call,
    // so each call builds its own; the deadline keeps a road that never answers from hanging the
    // test.
    auto list = [&](Road road) {
        auto stub = proto::convert::Convert::NewStub(roads.channel(road));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::convert::ListRequest request;
        proto::convert::ListResponse response;
        return stub->List(&context, request, &response);
    };
    // The test's client certificate is named "client".
    struct Case {
        char const* what;
        bool plain;
        // With nullopt the case does not touch the setting, which differs from setting a list that
        // names nobody.
        std::optional<char const*> allowed;
        bool own;
        // Any road missing here must be refused by the caller check. For "director@x, client" the
        // certificate named "client" matches the second entry, so MutualTls is served next to
        // InProcess; with "director@x" alone only InProcess is left.
        std::vector<Road> served;
    };
    // Its own identity is process-wide and only ever added: the case that adds it comes last.
    std::vector<Case> const cases{
        {"a server with TLS", false, std::nullopt, false, {Road::InProcess}},
        {"a server without TLS", true, std::nullopt, false,
         {Road::InProcess, Road::Insecure, Road::TlsWithoutCertificate}},
        {"a list that names the caller", false, "director@x, client", false, {Road::InProcess, Road::MutualTls}},
        {"a list that names others", false, "director@x", false, {Road::InProcess}},
        {"the machine's own certificate", false, std::nullopt, true, {Road::InProcess, Road::MutualTls}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        setServingWithoutTls(c.plain);
        // Declared inside the loop so that its lifetime ends with the case and the list does not
        // carry over into the next one.
        std::optional<ScopedEnv> setting;
        if (c.allowed) setting.emplace(kMachineAllowedIdentities, *c.allowed);
        if (c.own) addOwnIdentity("client");
        for (Road const road : kRoads) {
            SCOPED_TRACE(roadName(road));
            auto const status = list(road);
            bool const served = std::find(c.served.begin(), c.served.end(), road) != c.served.end();
            EXPECT_EQ(status.ok(), served) << status.error_message();
            if (!served) {
                // A failed call is not enough: it must have failed with the check's own code, or a
                // road that merely cannot connect would pass as refused.
                EXPECT_TRUE(refused(status)) << status.error_code() << " " << status.error_message();
            }
        }
    }
    // The flag is process-wide, so it is switched back on for the tests that run after this one.
    setServingWithoutTls(true);
}

// A retention provider that queues nothing: what the caller check lets through reaches it.
class RetentionProbe : public SimpleJobProvider<proto::retention::Config> {
public:
    RetentionProbe() : SimpleJobProvider("RetJob", 1, JobQueueNoFlags) {}
    // Fails with a code other than UNAUTHORIZED_REQUEST, so refused() can tell a call that got
    // this far from one stopped by the check, and no job has to be created.
    ex::expected<std::shared_ptr<Job>> start(proto::retention::StartRequest const&) {
        ++starts;
        return Error(proto::make_error_code(proto::errors::OBJECT_NOT_FOUND), "");
    }
    // Atomic because the service calls start() on gRPC's threads while the test body reads the
    // count on its own.
    std::atomic<int> starts{0};
};

// The site leader assigned to this machine starts its jobs, and makes no other machine call; the
// retention start another machine's replication sends stays open to every enrolled machine.
TEST(MachineAuthority, TheSiteLeaderStartsJobsAndNothingElse) {
    JobService<RetentionProbe, proto::retention::Retention> retention;
    ReplicationService replication;
    convert::Service conversions;
    CallerRoads roads(&retention, &replication, &conversions);
    // With TLS demanded, callers are judged by the name in their certificate rather than let in as
    // plain connections.
    setServingWithoutTls(false);
    UUID const leader = UUID::random();
    setSiteLeader(leader);

    auto deadline = [](grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + 30s);
    };
    auto start = [&](std::shared_ptr<grpc::Channel> const& ch, proto::retention::StartRequest const& request) {
        grpc::ClientContext context;
        deadline(context);
        proto::retention::StartResponse response;
        return proto::retention::Retention::NewStub(ch)->Start(&context, request, &response);
    };
    auto cancel = [&](std::shared_ptr<grpc::Channel> const& ch) {
        grpc::ClientContext context;
        deadline(context);
        proto::retention::CancelRequest request;
        *request.mutable_id() = UUID::random();
        proto::retention::CancelResponse response;
        return proto::retention::Retention::NewStub(ch)->Cancel(&context, request, &response);
    };
    auto setConfig = [&](std::shared_ptr<grpc::Channel> const& ch) {
        grpc::ClientContext context;
        deadline(context);
        proto::retention::SetConfigResponse response;
        return proto::retention::Retention::NewStub(ch)->SetConfig(&context, {}, &response);
    };
    auto replicate = [&](std::shared_ptr<grpc::Channel> const& ch) {
        grpc::ClientContext context;
        deadline(context);
        // Replicate streams its answer: the reader is drained until Read returns false, and only
        // then does Finish give the final status, where a refusal shows.
        auto reader = proto::replication::Replication::NewStub(ch)->Replicate(&context, {});
        proto::job::Job message;
        while (reader->Read(&message)) {}
        return reader->Finish();
    };
    auto list = [&](std::shared_ptr<grpc::Channel> const& ch) {
        grpc::ClientContext context;
        deadline(context);
        proto::convert::ListResponse response;
        return proto::convert::Convert::NewStub(ch)->List(&context, {}, &response);
    };

    // The form of request that any enrolled machine may send: a cloud storage node, no policy and
    // no time. The three copies below each change one thing about it, so a refusal can be pinned
    // on that change.
    proto::retention::StartRequest afterReplication;
    *afterReplication.mutable_endpoint_id() = UUID::random();
    *afterReplication.mutable_storage_node()->mutable_node_id() = UUID::random();
    afterReplication.mutable_storage_node()->mutable_zorv_cloud()->set_api_url("https://cloud.invalid");
    auto withPolicy = afterReplication;
    withPolicy.mutable_policy()->set_retained_daily_count(1);
    auto withTime = afterReplication;
    withTime.mutable_now()->set_seconds(1770000000);
    auto onServer = afterReplication;
    onServer.mutable_storage_node()->mutable_server()->set_address("127.0.0.1:1");

    // The part after "backend@" is what ties a caller to the assigned leader; the second channel
    // has the same form with another id.
    auto const theLeader = roads.channelAs("backend@" + to_string(leader));
    auto const another = roads.channelAs("backend@" + to_string(UUID::random()));
    std::vector<std::pair<char const*, std::shared_ptr<grpc::Channel>>> const callers{{"the site leader", theLeader},
                                                                                     {"another machine", another}};
    for (auto const& [who, ch] : callers) {
        SCOPED_TRACE(who);
        // Compares the channel pointers, so the expectations follow the very channel used for the
        // calls.
        bool const isLeader = ch == theLeader;
        struct Outcome {
            char const* what;
            grpc::Status status;
            // True means that the caller check let the call through, not that it succeeded: a
            // served Retention.Start still ends with the probe's OBJECT_NOT_FOUND.
            bool served;
        };
        // Elements of a braced list are evaluated in order, so these calls run one after another
        // and all have ended before the first expectation is checked.
        std::vector<Outcome> const outcomes{
            {"Retention.Start after a replication", start(ch, afterReplication), true},
            {"Retention.Start with a policy", start(ch, withPolicy), isLeader},
            {"Retention.Start with a time", start(ch, withTime), isLeader},
            {"Retention.Start on a server node", start(ch, onServer), isLeader},
            {"Replication.Replicate", replicate(ch), isLeader},
            {"Retention.Cancel", cancel(ch), false},
            {"Retention.SetConfig", setConfig(ch), false},
            {"Convert.List", list(ch), false},
        };
        for (auto const& o : outcomes) {
            EXPECT_EQ(refused(o.status), !o.served) << o.what << ": " << o.status.error_code() << " "
                                                    << o.status.error_message();
        }
    }
    // What was refused never reached the provider: one start by the other machine, four by the leader.
    EXPECT_EQ(retention.provider().starts, 5);
    // A leader no longer assigned starts nothing.
    setSiteLeader(UUID::null);
    // Uses the request with a policy, since the plain one is open to every enrolled machine and
    // would prove nothing. The channel is the one that was served before, so an existing
    // connection gives no lasting right.
    EXPECT_TRUE(refused(start(theLeader, withPolicy)));
    setServingWithoutTls(true);
}

}  // namespace
}  // namespace zorv::test
