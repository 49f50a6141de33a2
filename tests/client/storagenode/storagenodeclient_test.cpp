/*
 * Drives StorageNodeClient against a gRPC service on loopback and checks both directions: the
 * request, metadata and deadline that reach the server, and the value or error that comes back. A
 * test sets replies, status or delay on the service under its mutex, calls through a fresh client,
 * then reads the recorded calls. Handlers run on server threads, so that mutex guards what both
 * sides touch. Timeout knobs sit in the shared StartupConfig instance and have to be set before
 * the call they are meant for. Two tests depart from this path: credential conversion is checked
 * without an RPC, and an unknown scope must throw before anything is sent.
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/grpcpeer.h"
#include "client/storagenode/credentials.h"
#include "client/storagenode/storagenodeclient.h"
#include "os/errors/error.h"
#include "tempdir.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace sn = zorv::proto::storagenode;
using Credentials = zorv::encryption::AtRestCredentials;

namespace {

// One request as the server saw it.
using Call = test::RecordedCall;

// The storage-node service on loopback: records every request and answers with what the test
// put in its replies.
class RecordingStorageNode final : public sn::StorageNode::Service {
public:
    // The handlers all funnel into answer() and differ only in the RPC name and the reply: either
    // a member that a test can fill, or an empty temporary, which lives until answer() returns.
    grpc::Status Create(grpc::ServerContext* c, sn::CreateRequest const* r,
                        sn::CreateResponse* out) override {
        return answer(c, "Create", *r, out, createReply);
    }
    grpc::Status Delete(grpc::ServerContext* c, sn::DeleteRequest const* r,
                        sn::DeleteResponse* out) override {
        return answer(c, "Delete", *r, out, sn::DeleteResponse{});
    }
    grpc::Status Query(grpc::ServerContext* c, sn::QueryRequest const* r,
                       sn::QueryResponse* out) override {
        return answer(c, "Query", *r, out, queryReply);
    }
    grpc::Status Update(grpc::ServerContext* c, sn::UpdateRequest const* r,
                        sn::UpdateResponse* out) override {
        return answer(c, "Update", *r, out, sn::UpdateResponse{});
    }
    grpc::Status UpdateCredentials(grpc::ServerContext* c, sn::UpdateCredentialsRequest const* r,
                                   sn::UpdateCredentialsResponse* out) override {
        return answer(c, "UpdateCredentials", *r, out, sn::UpdateCredentialsResponse{});
    }
    grpc::Status List(grpc::ServerContext* c, sn::ListRequest const* r,
                      sn::ListResponse* out) override {
        return answer(c, "List", *r, out, listReply);
    }
    grpc::Status GetStatus(grpc::ServerContext* c, sn::GetStatusRequest const* r,
                           sn::GetStatusResponse* out) override {
        return answer(c, "GetStatus", *r, out, statusReply);
    }
    grpc::Status GetConfig(grpc::ServerContext* c, sn::GetConfigRequest const* r,
                           sn::GetConfigResponse* out) override {
        return answer(c, "GetConfig", *r, out, sn::GetConfigResponse{});
    }
    grpc::Status SetConfig(grpc::ServerContext* c, sn::SetConfigRequest const* r,
                           sn::SetConfigResponse* out) override {
        return answer(c, "SetConfig", *r, out, sn::SetConfigResponse{});
    }
    grpc::Status Check(grpc::ServerContext* c, proto::HealthCheckRequest const* r,
                       proto::HealthCheckResponse* out) override {
        return answer(c, "Check", *r, out, healthReply);
    }

    // Returns a copy, so the test can go through the calls without the lock while a server thread
    // may still append to the original.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    // Public because tests lock it themselves when they change the status, replies or delay. It is
    // not recursive and every handler takes it, so a test must release it before making a call, or
    // the handler and the waiting test would block each other.
    std::mutex mutex;
    std::vector<Call> recorded;
    // Applies to every RPC: while it is not OK, each call is recorded and then fails with it,
    // whatever reply is set.
    grpc::Status status = grpc::Status::OK;
    sn::CreateResponse createReply;
    sn::QueryResponse queryReply;
    sn::ListResponse listReply;
    sn::GetStatusResponse statusReply;
    proto::HealthCheckResponse healthReply;
    // Before each answer: a fast loopback answer can otherwise beat an expired deadline.
    std::chrono::milliseconds delay{0};

private:
    // Shared body of the handlers. Response is deduced from both out and reply, so a handler that
    // passes a reply of the wrong type does not compile. The reply arrives by reference and is
    // read only under the lock.
    template <typename Request, typename Response>
    grpc::Status answer(grpc::ServerContext* context, char const* rpc, Request const& request,
                        Response* out, Response const& reply) {
        // Declared outside the locked block so that the delay is read under the lock but slept
        // after it. A test may change the delay while an earlier handler is still asleep; that
        // handler keeps its own copy.
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mutex);
            // Recording comes before the status check, so calls that are made to fail are in the
            // list too.
            recorded.push_back(test::recordedCall(context, rpc, request));
            // A scripted failure leaves the response untouched and skips the delay.
            if (!status.ok()) return status;
            *out = reply;
            wait = delay;
        }
        // Sleeping with the mutex held would stall calls() and any test that wants to change the
        // replies.
        std::this_thread::sleep_for(wait);
        return grpc::Status::OK;
    }
};

// Builds credentials from plain strings. A null argument, which the tests also write as 0, leaves
// its field unset, while an empty string would set it to an empty secret. The scope is left at
// whatever Credentials starts with.
Credentials creds(char const* password, char const* publicKey, char const* privateKey) {
    Credentials c;
    if (password) c.password = secure_string(password);
    if (publicKey) c.publicKey = secure_string(publicKey);
    if (privateKey) c.privateKey = secure_string(privateKey);
    return c;
}

// Members are built in declaration order and destroyed in reverse, so the server, which is given a
// pointer to the service, must stay declared after it and goes away first.
class StorageNodeClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", m_root.path().c_str(), 1);
    }

    // Makes a new client on each use, so no state in a client object carries over from one call to
    // the next.
    StorageNodeClient client() { return StorageNodeClient(server.channel()); }

    test::TempDir m_root;
    test::ClientIdentity identity;
    RecordingStorageNode service;
    test::LoopbackServer server{{&service}};
};

// Table test: each case makes one client call, names the RPC it must arrive as, and checks the
// recorded request. The lambdas capture the ids and messages below by reference, so these must
// outlive the table.
TEST_F(StorageNodeClientTest, RequestsCarryWhatEachOperationIsGiven) {
    UUID const node = UUID::random();
    UUID const machine = UUID::random();
    sn::Node described;
    *described.mutable_id() = node;
    sn::UpdateRequest update;
    *update.mutable_node() = described;
    update.mutable_update_mask()->add_paths("name");
    // Left empty on purpose of the SetConfig case: has_config() reports presence, so it must be
    // true even for a message with no fields set.
    sn::Config config;

    struct Case {
        char const* name;
        std::function<void(StorageNodeClient&)> call;
        char const* rpc;
        std::function<void(Call const&)> check;
    };
    std::vector<Case> const cases = {
        {"Create copies the node", [&](auto& c) { ASSERT_TRUE(c.Create(described)); }, "Create",
         [&](Call const& call) {
             // Protobuf messages have no operator==, so equality is checked on the serialized
             // bytes.
             EXPECT_EQ(call.as<sn::CreateRequest>().node().SerializeAsString(),
                       described.SerializeAsString());
         }},
        {"Delete", [&](auto& c) { ASSERT_TRUE(c.Delete(node)); }, "Delete",
         [&](Call const& call) { EXPECT_EQ(UUID(call.as<sn::DeleteRequest>().node_id()), node); }},
        {"Query without a machine sends no machine_id",
         [&](auto& c) { ASSERT_TRUE(c.Query(node)); }, "Query",
         [&](Call const& call) {
             auto const& r = call.as<sn::QueryRequest>();
             EXPECT_EQ(UUID(r.node_id()), node);
             // Presence is what matters here: a nil machine id that was sent would still make
             // has_machine_id() true.
             EXPECT_FALSE(r.has_machine_id());
         }},
        {"Query with a machine", [&](auto& c) { ASSERT_TRUE(c.Query(node, machine)); }, "Query",
         [&](Call const& call) {
             EXPECT_EQ(UUID(call.as<sn::QueryRequest>().machine_id()), machine);
         }},
        {"Update passes the request unchanged", [&](auto& c) { ASSERT_TRUE(c.Update(update)); },
         "Update",
         [&](Call const& call) {
             EXPECT_EQ(call.as<sn::UpdateRequest>().SerializeAsString(), update.SerializeAsString());
         }},
        {"AddCredentials, master scope",
         [&](auto& c) {
             auto meta = creds("old", nullptr, nullptr);
             meta.scope = Credentials::Scope::Meta;  // ignored: the argument decides
             // The third argument must arrive as credentials and the fourth as new_credentials.
             // One is a password and the other a public key, so swapping them would fail the
             // checks below.
             ASSERT_TRUE(c.AddCredentials(node, Credentials::Scope::Master, meta,
                                          creds(nullptr, "pub", nullptr)));
         },
         "UpdateCredentials",
         [&](Call const& call) {
             auto const& r = call.as<sn::UpdateCredentialsRequest>();
             EXPECT_EQ(UUID(r.node_id()), node);
             // The operations on credentials share a single RPC, so the RPC name alone does not
             // tell them apart; the sub-message that is set does.
             ASSERT_TRUE(r.has_add_credentials());
             EXPECT_EQ(r.add_credentials().scope(), sn::UpdateCredentialsRequest::SCOPE_MASTER);
             EXPECT_EQ(r.add_credentials().credentials().symmetric().password(), "old");
             EXPECT_EQ(r.add_credentials().new_credentials().asymmetric().public_key(), "pub");
         }},
        {"AddCredentials, metadata scope",
         [&](auto& c) {
             ASSERT_TRUE(c.AddCredentials(node, Credentials::Scope::Meta, creds("a", 0, 0),
                                          creds("b", 0, 0)));
         },
         "UpdateCredentials",
         [&](Call const& call) {
             // Together with the master case this pins both directions of the scope mapping:
             // Scope::Meta becomes SCOPE_METADATA, Scope::Master becomes SCOPE_MASTER.
             EXPECT_EQ(call.as<sn::UpdateCredentialsRequest>().add_credentials().scope(),
                       sn::UpdateCredentialsRequest::SCOPE_METADATA);
         }},
        {"ChangeCredentials",
         [&](auto& c) {
             ASSERT_TRUE(c.ChangeCredentials(node, creds("old", 0, 0), creds("new", 0, 0)));
         },
         "UpdateCredentials",
         [&](Call const& call) {
             auto const& r = call.as<sn::UpdateCredentialsRequest>();
             EXPECT_EQ(UUID(r.node_id()), node);
             EXPECT_EQ(r.change_credentials().old_credentials().symmetric().password(), "old");
             EXPECT_EQ(r.change_credentials().new_credentials().symmetric().password(), "new");
         }},
        {"DeleteCredentials",
         [&](auto& c) { ASSERT_TRUE(c.DeleteCredentials(node, creds(0, 0, "priv"))); },
         "UpdateCredentials",
         [&](Call const& call) {
             auto const& r = call.as<sn::UpdateCredentialsRequest>();
             ASSERT_TRUE(r.has_delete_credentials());
             EXPECT_EQ(r.delete_credentials().old_credentials().asymmetric().private_key(),
                       "priv");
         }},
        {"GetStatus", [&](auto& c) { ASSERT_TRUE(c.GetStatus(node)); }, "GetStatus",
         [&](Call const& call) {
             EXPECT_EQ(UUID(call.as<sn::GetStatusRequest>().node_id()), node);
         }},
        {"SetConfig", [&](auto& c) { ASSERT_TRUE(c.SetConfig(config)); }, "SetConfig",
         [&](Call const& call) { EXPECT_TRUE(call.as<sn::SetConfigRequest>().has_config()); }},
        {"List", [&](auto& c) { ASSERT_TRUE(c.List()); }, "List", [](Call const&) {}},
        {"GetHealth", [&](auto& c) { ASSERT_TRUE(c.GetHealth()); }, "Check", [](Call const&) {}},
        {"GetConfig", [&](auto& c) { ASSERT_TRUE(c.GetConfig()); }, "GetConfig",
         [](Call const&) {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The service lives through the whole table and its list keeps growing, so the count is
        // compared with the one before the call. For the third case before is 2 and the size
        // afterwards must be 3, which also rules out a second, hidden request.
        std::size_t const before = service.calls().size();
        auto sut = client();
        c.call(sut);
        // Held in a local because call below is a reference into this copy.
        auto const calls = service.calls();
        ASSERT_EQ(calls.size(), before + 1);
        auto const& call = calls.back();
        EXPECT_EQ(call.rpc, c.rpc);
        c.check(call);
        // Every unary call names this agent's service node.
        auto snid = call.metadata.find("x-zorv-snid");
        // The iterator is dereferenced next, so a missing header has to end the test here.
        ASSERT_NE(snid, call.metadata.end());
        EXPECT_EQ(snid->second, to_string(StartupConfig::instance()->serviceNodeId));
    }
}

// Runs the same calls twice, first against empty replies and then against filled ones, to show
// that a missing field yields a default value and not an error.
TEST_F(StorageNodeClientTest, ResultsComeFromTheResponseWithDefaultsForMissingFields) {
    // Nothing in the replies yet: nil id, default node, empty list, default config.
    auto created = client().Create(sn::Node{});
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, UUID::null);
    auto queried = client().Query(UUID::random());
    ASSERT_TRUE(queried);
    // A serialized size of zero means that no field is set in the returned node.
    EXPECT_EQ(queried->ByteSizeLong(), 0u);
    auto listed = client().List();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    ASSERT_TRUE(client().GetConfig());

    UUID const id = UUID::random();
    std::vector<UUID> ids = {UUID::random(), UUID::random(), UUID::random()};
    {
        // The block ends before the calls below because the handlers need this mutex.
        std::lock_guard lock(service.mutex);
        *service.createReply.mutable_node_id() = id;
        *service.queryReply.mutable_node()->mutable_id() = id;
        // Three distinct ids, so that the loop further down can also tell whether the client keeps
        // the order of the list.
        for (auto const& n : ids) *service.listReply.add_nodes()->mutable_id() = n;
        service.healthReply.set_status(proto::HealthCheckResponse::NOT_SERVING);
        auto* active = service.statusReply.add_active_images();
        *active->mutable_image_id() = id;
        active->set_idle_time_seconds(17);
    }
    EXPECT_EQ(*client().Create(sn::Node{}), id);
    EXPECT_EQ(UUID(client().Query(UUID::random())->id()), id);
    auto nodes = client().List();
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(UUID((*nodes)[i].id()), ids[i]);
    // NOT_SERVING is a successful answer about health: the call itself succeeded, so it comes back
    // as the value and not as an error.
    EXPECT_EQ(*client().GetHealth(), proto::HealthCheckResponse::NOT_SERVING);
    auto status = client().GetStatus(UUID::random());
    ASSERT_TRUE(status);
    ASSERT_EQ(status->active_images_size(), 1);
    EXPECT_EQ(status->active_images(0).idle_time_seconds(), 17);
}

// Calls the conversion functions directly. The wire message holds the symmetric and asymmetric
// forms in a oneof, so at most one can be set, and a password takes precedence over keys: given
// "pw", "pub" and "priv", only "pw" is sent.
TEST_F(StorageNodeClientTest, CredentialsTravelInExactlyOneForm) {
    struct Case {
        char const* name;
        Credentials given;
        sn::AtRestCredentials::CredentialsCase form;
        // The three strings are the expected wire values, with "" for a field that must not be
        // set.
        char const* password;
        char const* publicKey;
        char const* privateKey;
    };
    Case const cases[] = {
        {"password and keys: the password only", creds("pw", "pub", "priv"),
         sn::AtRestCredentials::kSymmetric, "pw", "", ""},
        {"private key only", creds(nullptr, nullptr, "priv"), sn::AtRestCredentials::kAsymmetric,
         "", "", "priv"},
        {"both keys", creds(nullptr, "pub", "priv"), sn::AtRestCredentials::kAsymmetric, "",
         "pub", "priv"},
        {"nothing", creds(nullptr, nullptr, nullptr),
         sn::AtRestCredentials::CREDENTIALS_NOT_SET, "", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const m = encryption::toProto(c.given);
        EXPECT_EQ(m.credentials_case(), c.form);
        // Reading the form that is not set is allowed: protobuf returns a default instance whose
        // strings are empty. This lets all cases go through the same three comparisons.
        EXPECT_EQ(m.symmetric().password(), c.password);
        EXPECT_EQ(m.asymmetric().public_key(), c.publicKey);
        EXPECT_EQ(m.asymmetric().private_key(), c.privateKey);
        // The wire form reads back to the same secrets.
        if (c.form != sn::AtRestCredentials::CREDENTIALS_NOT_SET) {
            auto const back = encryption::fromProto(m);
            // A password must be present after the kSymmetric form and absent after the
            // kAsymmetric one.
            EXPECT_EQ(back.password.has_value(), c.form == sn::AtRestCredentials::kSymmetric);
        }
    }
}

// An unmatched scope is reported by an exception, unlike failed RPCs, which come back in the
// result.
TEST_F(StorageNodeClientTest, AddCredentialsWithoutAKnownScopeSendsNothing) {
    try {
        // The cast makes a scope value that the client has no mapping for.
        client().AddCredentials(UUID::random(), static_cast<Credentials::Scope>(2),
                                creds("a", 0, 0), creds("b", 0, 0));
        // Reached only if nothing was thrown; without it the test would pass when the call simply
        // returned.
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
        EXPECT_STREQ(e.what(), "Must specify scope on credentials");
        EXPECT_EQ(e.severity(), proto::Error::SEV_ERROR);
    }
    // The scope has to be checked before the request goes out, so the server must have seen no
    // call at all.
    EXPECT_TRUE(service.calls().empty());
}

// Makes each call once with no knob and once with the knob, and compares the deadline the server
// saw with the expected one.
TEST_F(StorageNodeClientTest, DeadlinesFollowTheirKnobs) {
    UUID const node = UUID::random();
    struct Case {
        // One setting in the form name=value, where the name ends in the unit the value is counted
        // in.
        char const* knob;
        std::function<void(StorageNodeClient&)> call;
        std::chrono::seconds byDefault;
        std::chrono::seconds byKnob;
    };
    // The update and the three credential operations share one knob.
    std::vector<Case> const cases = {
        {"storagenode_update_credentials_minutes=1",
         [&](auto& c) { ASSERT_TRUE(c.Update(sn::UpdateRequest{})); }, 5min, 1min},
        {"storagenode_update_credentials_minutes=1",
         [&](auto& c) { ASSERT_TRUE(c.DeleteCredentials(node, creds("x", 0, 0))); }, 5min, 1min},
        {"storagenode_check_seconds=30", [&](auto& c) { ASSERT_TRUE(c.GetHealth()); }, 120s, 30s},
        {"storagenode_get_status_seconds=30", [&](auto& c) { ASSERT_TRUE(c.GetStatus(node)); },
         120s, 30s},
        {"storagenode_get_config_minutes=1", [&](auto& c) { ASSERT_TRUE(c.GetConfig()); }, 2min,
         1min},
        {"storagenode_create_minutes=1", [&](auto& c) { ASSERT_TRUE(c.Create(sn::Node{})); },
         5min, 1min},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.knob);
        for (bool knob : {false, true}) {
            // Set before the client is made, so the test does not depend on whether the knob is
            // read at construction or at the call.
            StartupConfig::instance()->clientTimeouts = knob ? c.knob : "";
            auto const expected = knob ? c.byKnob : c.byDefault;
            auto const before = std::chrono::system_clock::now();
            auto sut = client();
            c.call(sut);
            auto const deadline = service.calls().back().deadline;
            // gRPC sends the time left and the server turns it back into a point in time, so an
            // exact match is not possible. With the knob at 1min the deadline must lie between 55
            // and 65 seconds after before. The closest pair in the table, 2min and 1min, is 60
            // seconds apart, so the margin cannot confuse the two.
            EXPECT_GT(deadline, before + expected - 5s);
            EXPECT_LT(deadline, before + expected + 5s);
        }
    }
}

// Covers two sources of failure: a deadline that passes on the client's side and a status that the
// server returns. Both must come back as an error in the result.
TEST_F(StorageNodeClientTest, FailuresComeBackAsErrors) {
    // A knob of 0 puts the deadline at the moment the context is made.
    StartupConfig::instance()->clientTimeouts = "storagenode_list_minutes=0";
    {
        std::lock_guard lock(service.mutex);
        service.delay = 300ms;
    }
    auto late = client().List();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
    // The configuration instance is shared, so the zero timeout would otherwise stay in force for
    // later List calls.
    StartupConfig::instance()->clientTimeouts.clear();

    {
        std::lock_guard lock(service.mutex);
        service.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such node");
        // The handler of the expired List may still be sleeping; it has already copied its delay,
        // so this affects only later calls.
        service.delay = 0ms;
    }
    auto missing = client().Query(UUID::random());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), proto::make_error_code(proto::errc::GRPC_NOT_FOUND));
    // The details must identify the service and the operation, in lower case, next to the mapped
    // error code.
    EXPECT_EQ(missing.error().details().at("service_name"), "storagenode");
    EXPECT_EQ(missing.error().details().at("name"), "query");
    // The scripted status is not tied to Query, so Delete fails with it as well.
    auto deleted = client().Delete(UUID::random());
    ASSERT_FALSE(deleted);
}

} // namespace
