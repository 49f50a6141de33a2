/*
 * Runs RepositoryClient against a gRPC server on loopback and checks both ends of a call: the
 * request, metadata and deadline that arrived, and the value or error the client gave back. A test
 * sets replies on RecordingRepository under its mutex, calls through a fresh client(), then reads
 * the copy that calls() returns, because the handlers run on gRPC's server threads. Unary calls
 * pass through answer(), while List plays back what stream() prepared. Timeouts are changed
 * through the clientTimeouts string of StartupConfig, which has to be set before the call it
 * should affect.
 */
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/field_mask_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/grpcpeer.h"
#include "client/repository/repositoryclient.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/interruptible.h"
#include "tempdir.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace repo = zorv::proto::repository;

namespace {

using Call = test::RecordedCall;

// The Repository service on loopback: records every request; List streams the batches it was
// given and then ends with the given status, or first waits until the client cancels.
class RecordingRepository final : public repo::Repository::Service {
public:
// Expands to one override that forwards to answer(). #RPC turns the method name into the recorded
// string, so Case::rpc further down must spell the service's method and not the client's:
// GetHealth is recorded as "Check". A reply that is a member is bound by reference here and copied
// only in answer(), under the lock.
#define ZORV_UNARY(RPC, Req, Resp, reply)                                                     \
    grpc::Status RPC(grpc::ServerContext* c, Req const* r, Resp* out) override {             \
        return answer(c, #RPC, *r, out, reply);                                              \
    }
    ZORV_UNARY(Create, repo::CreateRequest, repo::CreateResponse, createReply)
    ZORV_UNARY(Delete, repo::DeleteRequest, repo::DeleteResponse, repo::DeleteResponse{})
    ZORV_UNARY(Lock, repo::LockRequest, repo::LockResponse, lockReply)
    ZORV_UNARY(Unlock, repo::UnlockRequest, repo::UnlockResponse, repo::UnlockResponse{})
    ZORV_UNARY(SetExists, repo::SetExistsRequest, repo::SetExistsResponse, existsReply)
    ZORV_UNARY(InspectSet, repo::InspectSetRequest, repo::InspectSetResponse,
               repo::InspectSetResponse{})
    ZORV_UNARY(ListRecoverySets, repo::ListRecoverySetsRequest, repo::ListRecoverySetsResponse,
               setsReply)
    ZORV_UNARY(Query, repo::QueryRequest, repo::QueryResponse, queryReply)
    ZORV_UNARY(Check, proto::HealthCheckRequest, proto::HealthCheckResponse, healthReply)
    ZORV_UNARY(Refresh, repo::RefreshRequest, repo::RefreshResponse, repo::RefreshResponse{})
#undef ZORV_UNARY

    grpc::Status List(grpc::ServerContext* context, repo::ListRequest const* request,
                      grpc::ServerWriter<repo::ListResponse>* writer) override {
        // Copies taken under the lock, so that the writing and waiting below run without it. If
        // the handler kept the mutex while silent, a test could neither call calls() nor look at
        // sawCancel until the stream ended.
        std::vector<repo::ListResponse> batches;
        grpc::Status end;
        bool silent;
        {
            std::lock_guard lock(mutex);
            record(context, "List", *request);
            batches = listBatches;
            end = listStatus;
            silent = listSilent;
        }
        // Batches go out before the silent wait, so a silent List still delivers its points first
        // and then leaves the client waiting for more.
        for (auto const& batch : batches) writer->Write(batch);
        if (silent) {
            while (!context->IsCancelled()) std::this_thread::sleep_for(5ms);
            // The cancel is noted only here, after the loop has seen it. The client may return
            // long before this line runs, so a test has to poll the flag instead of reading it
            // once.
            std::lock_guard lock(mutex);
            sawCancel = true;
            return grpc::Status::CANCELLED;
        }
        // Reached only when not silent; a silent List ignores listStatus and ends as CANCELLED.
        return end;
    }

    // Returns a copy, so the caller can go through it without the lock while server threads
    // append. A reference into the result needs that copy kept in a variable.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    // Guards the fields below, which handlers read or write on server threads. It is public
    // because tests take it themselves to change a reply or a switch. It is not recursive:
    // stream() and calls() lock it too and must not be called while it is held.
    std::mutex mutex;
    std::vector<Call> recorded;
    repo::CreateResponse createReply;
    repo::LockResponse lockReply;
    repo::SetExistsResponse existsReply;
    repo::ListRecoverySetsResponse setsReply;
    repo::QueryResponse queryReply;
    proto::HealthCheckResponse healthReply;
    std::vector<repo::ListResponse> listBatches;
    grpc::Status listStatus = grpc::Status::OK;
    // stream() leaves this switch alone, so it stays on for later calls in the same test. The next
    // test starts with a new service and has it off again.
    bool listSilent = false;
    // Before each unary answer: a fast loopback answer can otherwise beat an expired deadline.
    std::chrono::milliseconds delay{0};
    bool sawCancel = false;

private:
    // Expects the caller to hold the mutex, as List and answer() do. Locking here as well would
    // deadlock.
    template <typename Request>
    void record(grpc::ServerContext* context, char const* rpc, Request const& request) {
        recorded.push_back(test::recordedCall(context, rpc, request));
    }
    // Records the request and copies the reply in one locked step, so a reply changed by a test
    // applies either fully or not at all. The request is recorded before the delay, which means a
    // call that runs into its deadline can still show up in calls(). The status is OK in every
    // case, so an error from a unary call in this file arises on the way or in the client, not in
    // the handler.
    template <typename Request, typename Response>
    grpc::Status answer(grpc::ServerContext* context, char const* rpc, Request const& request,
                        Response* out, Response const& reply) {
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mutex);
            record(context, rpc, request);
            *out = reply;
            wait = delay;
        }
        // Sleeps after the lock is released, so a long delay holds up only this call.
        std::this_thread::sleep_for(wait);
        return grpc::Status::OK;
    }
};

// Builds a point with random ids. With nullopt create_time stays unset, which is not the same as a
// time of 0 seconds: the field is absent, and the sorting test relies on a point that has none.
repo::RecoveryPoint point(std::optional<std::int64_t> seconds) {
    repo::RecoveryPoint p;
    *p.mutable_id() = UUID::random();
    *p.mutable_endpoint_id() = UUID::random();
    if (seconds) p.mutable_create_time()->set_seconds(*seconds);
    return p;
}

// Copies the mask's paths in their order, so comparing two results with == checks the order as
// well as the names.
std::vector<std::string> paths(google::protobuf::FieldMask const& mask) {
    return {mask.paths().begin(), mask.paths().end()};
}

// GoogleTest builds a new fixture for each test, so recorded calls and replies start empty every
// time.
class RepositoryClientTest : public ::testing::Test {
protected:
    // The variable belongs to the process and outlives the test. The final argument of 1 lets each
    // test replace the path left by the one before, whose directory was its own m_root.
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", m_root.path().c_str(), 1);
    }
    // Makes a new client each time, so a knob set just before the call takes effect whether the
    // client reads it when built or when calling.
    RepositoryClient client() { return RepositoryClient(server.channel()); }
    // Each inner vector becomes one ListResponse on the wire: {{middle, oldest}, {newest}} is sent
    // as two messages with two points and one. An empty outer vector sends no message at all, just
    // the end status.
    void stream(std::vector<std::vector<repo::RecoveryPoint>> const& batches,
                grpc::Status end = grpc::Status::OK) {
        std::lock_guard lock(service.mutex);
        // Table tests call stream() once per case; without the clear, the batches of earlier cases
        // would be sent again.
        service.listBatches.clear();
        for (auto const& b : batches) {
            repo::ListResponse r;
            for (auto const& p : b) *r.add_points() = p;
            service.listBatches.push_back(r);
        }
        service.listStatus = end;
    }

    test::TempDir m_root;
    test::ClientIdentity identity;
    // Must stay declared before server, which takes its address. Members are destroyed in reverse
    // order, so the server goes first and no handler is left running on a destroyed service.
    RecordingRepository service;
    test::LoopbackServer server{{&service}};
};

// Each row makes one client call and then checks what arrived: method name, deadline, identity
// header and the ids in the typed request. The ids are all different random values, so arguments
// passed in the wrong order fail the comparison.
TEST_F(RepositoryClientTest, UnaryRequestsCarryTheirIdsPresentOrAbsent) {
    UUID const endpoint = UUID::random(), node = UUID::random(), rp = UUID::random(),
               lockId = UUID::random();
    std::vector<UUID> const images = {UUID::random(), UUID::random()};
    google::protobuf::Timestamp when;
    when.set_seconds(1700000000);

    // call makes the request through the client, rpc is the method name the service recorded,
    // deadline is the timeout expected when no knob is set, and check receives the recorded call
    // to compare its fields.
    struct Case {
        char const* name;
        std::function<void(RepositoryClient&)> call;
        char const* rpc;
        std::chrono::seconds deadline;
        std::function<void(Call const&)> check;
    };
    std::vector<Case> const cases = {
        {"Create with every id",
         [&](auto& c) {
             // A failing ASSERT leaves only this lambda, not the test. The loop then goes on to
             // check whatever call was recorded last, so the first reported failure is the one to
             // read.
             ASSERT_TRUE(c.Create(endpoint, images, node, {{"machine_name", "web"}}, when, rp));
         },
         "Create", 15min,
         [&](Call const& call) {
             auto const& r = call.as<repo::CreateRequest>();
             EXPECT_EQ(UUID(r.endpoint_id()), endpoint);
             ASSERT_EQ(r.image_ids_size(), 2);
             EXPECT_EQ(UUID(r.image_ids(0)), images[0]);
             EXPECT_EQ(UUID(r.image_ids(1)), images[1]);
             EXPECT_EQ(r.snapshot_time().seconds(), 1700000000);
             EXPECT_EQ(r.attributes().attributes().at("machine_name"), "web");
             EXPECT_EQ(UUID(r.node_id()), node);
             EXPECT_EQ(UUID(r.recovery_point_id()), rp);
         }},
        {"Create with null node and point ids leaves them out",
         [&](auto& c) { ASSERT_TRUE(c.Create(endpoint, images, UUID::null, {}, when)); },
         "Create", 15min,
         [&](Call const& call) {
             auto const& r = call.as<repo::CreateRequest>();
             // Presence is tested, not the value: a null UUID that was sent would still make
             // has_node_id() true.
             EXPECT_FALSE(r.has_node_id());
             EXPECT_FALSE(r.has_recovery_point_id());
         }},
        {"DeleteAll always sends the node", [&](auto& c) { ASSERT_TRUE(c.DeleteAll(endpoint, UUID::null)); },
         "Delete", 15min,
         [&](Call const& call) {
             auto const& r = call.as<repo::DeleteRequest>();
             // DeleteAll and Delete share the Delete RPC and differ only in which id is set. The
             // endpoint id asks for all points of a machine, the recovery point id for one, so a
             // mix-up here would delete the wrong amount.
             EXPECT_EQ(r.id_case(), repo::DeleteRequest::kEndpointId);
             EXPECT_EQ(UUID(r.endpoint_id()), endpoint);
             // Unlike Delete below, a null node is still sent here, as a present field holding the
             // null UUID.
             EXPECT_TRUE(r.has_node_id());
             EXPECT_EQ(UUID(r.node_id()), UUID::null);
         }},
        {"Delete with a null node sends none", [&](auto& c) { ASSERT_TRUE(c.Delete(rp, UUID::null)); },
         "Delete", 15min,
         [&](Call const& call) {
             auto const& r = call.as<repo::DeleteRequest>();
             EXPECT_EQ(r.id_case(), repo::DeleteRequest::kRecoveryPointId);
             EXPECT_EQ(UUID(r.recovery_point_id()), rp);
             EXPECT_FALSE(r.has_node_id());
         }},
        {"Lock without a lock id", [&](auto& c) { ASSERT_TRUE(c.Lock(rp, node)); }, "Lock", 10min,
         [&](Call const& call) {
             auto const& r = call.as<repo::LockRequest>();
             EXPECT_EQ(UUID(r.recovery_point_id()), rp);
             EXPECT_EQ(UUID(r.node_id()), node);
             EXPECT_FALSE(r.has_lock_id());
         }},
        {"Lock with a lock id", [&](auto& c) { ASSERT_TRUE(c.Lock(rp, node, lockId)); }, "Lock",
         10min,
         [&](Call const& call) { EXPECT_EQ(UUID(call.as<repo::LockRequest>().lock_id()), lockId); }},
        {"Unlock always sends all three",
         [&](auto& c) { ASSERT_TRUE(c.Unlock(rp, UUID::null, UUID::null)); }, "Unlock", 10min,
         [&](Call const& call) {
             auto const& r = call.as<repo::UnlockRequest>();
             EXPECT_EQ(UUID(r.recovery_point_id()), rp);
             // Null ids are sent as present fields, where Lock leaves out a lock id it was not
             // given.
             EXPECT_TRUE(r.has_lock_id());
             EXPECT_TRUE(r.has_node_id());
         }},
        {"Query with a null node", [&](auto& c) { ASSERT_TRUE(c.Query(rp, UUID::null)); }, "Query",
         15min,
         [&](Call const& call) {
             auto const& r = call.as<repo::QueryRequest>();
             EXPECT_EQ(UUID(r.id()), rp);
             EXPECT_FALSE(r.has_node_id());
         }},
        {"SetExists", [&](auto& c) { ASSERT_TRUE(c.SetExists(node, endpoint)); }, "SetExists", 5min,
         [&](Call const& call) {
             // The client takes the node first and the endpoint second; the checks pin down that
             // each lands in its own field.
             auto const& r = call.as<repo::SetExistsRequest>();
             EXPECT_EQ(UUID(r.endpoint_id()), endpoint);
             EXPECT_EQ(UUID(r.node_id()), node);
         }},
        {"InspectSet", [&](auto& c) { ASSERT_TRUE(c.InspectSet(node, endpoint, true)); },
         "InspectSet", 60min,
         [&](Call const& call) {
             auto const& r = call.as<repo::InspectSetRequest>();
             EXPECT_EQ(UUID(r.endpoint_id()), endpoint);
             EXPECT_EQ(UUID(r.node_id()), node);
             EXPECT_TRUE(r.fix_problems());
         }},
        {"ListRecoverySets", [&](auto& c) { ASSERT_TRUE(c.ListRecoverySets(node)); },
         "ListRecoverySets", 15min,
         [&](Call const& call) {
             EXPECT_EQ(UUID(call.as<repo::ListRecoverySetsRequest>().node_id()), node);
         }},
        {"GetHealth", [&](auto& c) { ASSERT_TRUE(c.GetHealth()); }, "Check", 120s,
         [](Call const&) {}},
        {"Refresh keeps the order", [&](auto& c) { ASSERT_TRUE(c.Refresh({node, endpoint})); },
         "Refresh", 1min,
         [&](Call const& call) {
             // The endpoint id serves merely as a second node id here; the list must arrive in the
             // order of the argument, unsorted.
             auto const& r = call.as<repo::RefreshRequest>().storage_node_recovery_points();
             ASSERT_EQ(r.storage_node_ids_size(), 2);
             EXPECT_EQ(UUID(r.storage_node_ids(0)), node);
             EXPECT_EQ(UUID(r.storage_node_ids(1)), endpoint);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the call, so the real deadline lies at or a little after before +
        // c.deadline; the upper slack has to cover the time spent in between.
        auto const before = std::chrono::system_clock::now();
        auto sut = client();
        c.call(sut);
        auto const calls = service.calls();
        ASSERT_FALSE(calls.empty());
        // The calls run one after another and each is recorded before it is answered, so the last
        // entry belongs to this row.
        auto const& call = calls.back();
        EXPECT_EQ(call.rpc, c.rpc);
        // gRPC rounds a timeout up on the wire to a few significant digits.
        auto const slack = 5s + c.deadline / 100;
        EXPECT_GT(call.deadline, before + c.deadline - slack);
        EXPECT_LT(call.deadline, before + c.deadline + slack);
        EXPECT_EQ(call.metadata.count("x-zorv-snid"), 1u);
        c.check(call);
    }
}

TEST_F(RepositoryClientTest, UnaryResultsComeFromTheResponse) {
    UUID const a = UUID::random(), b = UUID::random();
    // With createReply still empty the call succeeds and yields a default point, which serializes
    // to 0 bytes. A missing point in the response is therefore not an error.
    EXPECT_EQ(client().Create(UUID::random(), {}, UUID::null, {}, {})->ByteSizeLong(), 0u);
    // The star matters: it tests the answer inside the result, while the result alone would test
    // whether the call succeeded.
    EXPECT_FALSE(*client().SetExists(UUID::random(), UUID::random()));
    {
        std::lock_guard lock(service.mutex);
        *service.createReply.mutable_point()->mutable_id() = a;
        *service.lockReply.mutable_lock()->mutable_id() = b;
        service.existsReply.set_exists(true);
        *service.setsReply.add_sets() = a;
        *service.setsReply.add_sets() = b;
    }
    EXPECT_EQ(UUID(client().Create(UUID::random(), {}, UUID::null, {}, {})->id()), a);
    EXPECT_EQ(UUID(client().Lock(UUID::random(), UUID::random())->id()), b);
    EXPECT_TRUE(*client().SetExists(UUID::random(), UUID::random()));
    EXPECT_EQ(*client().ListRecoverySets(UUID::random()), (std::vector<UUID>{a, b}));
    // A knob of 0 for an operation with a default puts the deadline at once.
    StartupConfig::instance()->clientTimeouts = "repository_query_minutes=0";
    {
        std::lock_guard lock(service.mutex);
        service.delay = 300ms;
    }
    auto late = client().Query(a, UUID::null);
    ASSERT_FALSE(late);
    // The handler ends with OK even after its delay, so this code can only come from the expired
    // deadline.
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
}

TEST_F(RepositoryClientTest, ListAsksForTheMaskAndSortsAsTold) {
    // The point without a time counts as the oldest when sorted.
    auto const oldest = point(std::nullopt), middle = point(100), newest = point(200);
    // Spread over two messages and in neither sort order, so the client has to join the messages,
    // and each of the three sort modes gives a different result.
    stream({{middle, oldest}, {newest}});
    UUID const node = UUID::random(), endpoint = UUID::random();
    // Reduces points to their ids, because protobuf messages have no == for EXPECT_EQ to use.
    auto ids = [](std::vector<repo::RecoveryPoint> const& points) {
        std::vector<std::string> out;
        for (auto const& p : points) out.push_back(p.id().value());
        return out;
    };

    auto const all = google::protobuf::util::FieldMaskUtil::GetFieldMaskForAllFields<repo::RecoveryPoint>();
    google::protobuf::FieldMask idOnly;
    idOnly.add_paths("id");
    struct Case {
        char const* name;
        std::optional<google::protobuf::FieldMask> mask;
        RepositoryClient::PointListSort sort;
        // Paths expected on the wire, in order. Sorting needs the creation time, so an id-only
        // mask grows from {"id"} to {"id", "create_time"} when a sort is asked for and stays
        // {"id"} when not. Without that, the points would arrive with no time to sort by.
        std::vector<std::string> sentPaths;
        std::vector<repo::RecoveryPoint> order;
    };
    std::vector<Case> const cases = {
        {"no mask, stream order", std::nullopt, RepositoryClient::PointListSort::None, paths(all),
         {middle, oldest, newest}},
        {"id only, newest first", idOnly, RepositoryClient::PointListSort::CreateDescending,
         {"id", "create_time"}, {newest, middle, oldest}},
        {"id only unsorted keeps the mask", idOnly, RepositoryClient::PointListSort::None, {"id"},
         {middle, oldest, newest}},
        {"oldest first, no time sorts first", std::nullopt,
         RepositoryClient::PointListSort::CreateAscending, paths(all), {oldest, middle, newest}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = client().List(node, endpoint, c.mask, c.sort);
        ASSERT_TRUE(result) << result.error().what();
        EXPECT_EQ(ids(*result), ids(c.order));
        // Copied by value, since calls() returns a temporary that is gone at the end of this
        // statement.
        auto const call = service.calls().back();
        auto const& r = call.as<repo::ListRequest>();
        EXPECT_EQ(paths(r.field_mask()), c.sentPaths);
        EXPECT_EQ(UUID(r.node_id()), node);
        EXPECT_EQ(UUID(r.endpoint_id()), endpoint);
        // A stream carries no identity and no deadline.
        EXPECT_EQ(call.metadata.count("x-zorv-snid"), 0u);
        EXPECT_EQ(call.metadata.count("x-real-ip"), 0u);
        // gRPC reports a missing deadline as a time in the far future, so anything beyond a year
        // from now is taken as none.
        EXPECT_GT(call.deadline, std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
    }
}

TEST_F(RepositoryClientTest, ListTakesAnUnknownMachineAsAPartialListing) {
    // In the opposite order to the ascending sort requested below: sorting would put second, with
    // time 1, in front of first, with time 5. That makes it visible whether a partial listing was
    // sorted.
    auto const first = point(5), second = point(1);
    // The text differs on purpose from the message in the first case, so this status can be
    // recognised only by the error it carries, not by its wording.
    Error notFound(proto::errc::OBJECT_NOT_FOUND, 404, http::errorCategory(), "no such machine");
    struct Case {
        char const* name;
        grpc::Status end;
        bool success;
    };
    Case const cases[] = {
        {"message of the service", grpc::Status(grpc::StatusCode::UNKNOWN,
                                                "Error: Machine matching query does not exist."),
         true},
        {"http 404 of the service", static_cast<grpc::Status>(notFound), true},
        {"any other failure", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        stream({{first, second}}, c.end);
        auto result = client().List(UUID::random(), UUID::random(), std::nullopt,
                                    RepositoryClient::PointListSort::CreateAscending);
        // An ASSERT, because the branches below read either the value or the error, and the wrong
        // one must not be touched.
        ASSERT_EQ(result.has_value(), c.success);
        if (c.success) {
            // Received points, unsorted.
            ASSERT_EQ(result->size(), 2u);
            EXPECT_EQ((*result)[0].id().value(), first.id().value());
        } else {
            EXPECT_EQ(result.error().code(),
                      proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
        }
    }
    // Nothing received before the answer: an empty success.
    stream({}, grpc::Status(grpc::StatusCode::NOT_FOUND, "Machine matching query does not exist."));
    // Here the status code is NOT_FOUND instead of UNKNOWN and the text has no "Error: " in front,
    // and the listing still counts as a success.
    auto empty = client().List(UUID::random(), UUID::random());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The stream has no gRPC deadline, so the client's own timer has to end it. The timeout therefore
// shows as GRPC_CANCELLED and not as GRPC_DEADLINE_EXCEEDED, and the point that did arrive is not
// returned as a partial listing.
TEST_F(RepositoryClientTest, SilentListIsCancelledByItsWatchdog) {
    stream({{point(1)}});
    {
        // Locked only after stream() has returned, since that function takes the same mutex.
        std::lock_guard lock(service.mutex);
        service.listSilent = true;
    }
    StartupConfig::instance()->clientTimeouts = "repository_list_timeout_seconds=1";
    auto result = client().List(UUID::random(), UUID::random());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::GRPC_CANCELLED));
}

TEST_F(RepositoryClientTest, InterruptedListCancelsTheStreamAndThrows) {
    stream({{point(1)}});
    {
        std::lock_guard lock(service.mutex);
        service.listSilent = true;
    }
    auto job = std::make_shared<Interruptible>();
    Interruptible::Scope scope(job);
    // Interrupted before List starts, so the test needs no second thread and no timing. The scope
    // above must already exist, as it is what ties the job to the code that runs here.
    job->interrupt();
    EXPECT_THROW(client().List(UUID::random(), UUID::random()), Interruptible::Exception);
    // The exception can reach the test before the server thread notices the cancel, so the flag is
    // polled for up to 30 seconds.
    auto const end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard lock(service.mutex);
            // The lock lives only in the inner block; kept during the sleep, it would hold up the
            // handler that has to set this flag.
            if (service.sawCancel) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the server never saw the cancel";
        std::this_thread::sleep_for(5ms);
    }
}

// The machine_name attribute wins. Otherwise the name is "endpoint_id_" followed by the id text
// exactly as stored.
TEST(MachineNameTest, AttributeOrGenericName) {
    repo::RecoveryPoint named;
    (*named.mutable_attributes()->mutable_attributes())["machine_name"] = "db01";
    EXPECT_EQ(machineName(named), "db01");

    // Has an attribute, but not the wanted one, so the fallback must depend on the key and not on
    // an empty map.
    repo::RecoveryPoint bare;
    bare.mutable_endpoint_id()->set_value("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    (*bare.mutable_attributes()->mutable_attributes())["os"] = "linux";
    EXPECT_EQ(machineName(bare), "endpoint_id_3f2504e0-4f89-11d3-9a0c-0305e82c3301");

    // With no endpoint id set, protobuf's getters return defaults, and just the prefix is left.
    EXPECT_EQ(machineName(repo::RecoveryPoint{}), "endpoint_id_");
}

} // namespace
