// The Repository service through the real clients on a loopback server over local-directory
// nodes with real repositories: points made, listed at each level of detail, queried, locked
// and deleted (never while locked, by whatever path), sets, refresh postings, and the errors
// of malformed requests.

#include <atomic>
#include <thread>

#include <google/protobuf/util/field_mask_util.h>

#include "client/storage/storagecombo.h"
#include "common/closedport.h"
#include "common/config/channel.h"
#include "service/repositoryfixture.h"

namespace zorv::test {
namespace {

using google::protobuf::FieldMask;

class RepositoryServiceTest : public RepositoryFixture {
protected:
    std::unique_ptr<pr::Repository::Stub> stub() { return pr::Repository::NewStub(server->channel()); }

    // Runs one call with a context of its own and expects it to fail. The expectation does not
    // stop the test: if the call succeeds, an Error is still built from the OK status and the
    // caller's comparison runs as well.
    template <typename Call>
    static Error rawError(Call&& call) {
        grpc::ClientContext context;
        grpc::Status status = call(context);
        EXPECT_FALSE(status.ok());
        return Error(status);
    }

    // The default is a mask that is present but empty, which asks for ids only; nullopt would ask
    // for full detail. The ids stay in the order the service sent them, and some tests rely on
    // that.
    std::vector<UUID> listIds(UUID const& set, std::optional<FieldMask> mask = FieldMask()) {
        std::vector<UUID> ids;
        for (auto const& p : must(repository->List(nodeId, set, mask))) ids.emplace_back(p.id());
        return ids;
    }
};

TEST_F(RepositoryServiceTest, CreateListQueryAndDeleteARecoveryPoint) {
    UUID const set = UUID::random();
    // The size serves as a marker further down: a detailed image message shows 20000, one that
    // carries only the id shows 0.
    UUID const image = finishedImage(20000);
    google::protobuf::Timestamp time;
    time.set_seconds(1700000123);
    // The image twice, no node and no point id: the default node, one image, a fresh id.
    auto point = must(repository->Create(set, {image, image}, UUID::null, {{"machine_name", "host-a"}}, time));
    UUID const pointId(point.id());
    EXPECT_NE(pointId, UUID::null);
    EXPECT_EQ(UUID(point.endpoint_id()), set);
    EXPECT_EQ(point.create_time().seconds(), 1700000123);
    ASSERT_EQ(point.images_size(), 1);
    EXPECT_EQ(UUID(point.images(0).id()), image);
    EXPECT_EQ(point.images(0).size(), 20000);  // detailed: the full image message
    EXPECT_TRUE(point.images(0).immutable());

    // The posting arrives on a stream of its own, so the test waits for one stream before it looks
    // inside.
    auto created = refresh.await(1);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].hello.action(), Hello::CREATE_RPS);
    EXPECT_EQ(UUID(created[0].hello.storage_node_id()), nodeId);
    ASSERT_EQ(created[0].points.size(), 1u);
    EXPECT_EQ(UUID(created[0].points[0].id()), pointId);

    // The mask picks the level of detail.
    auto detailed = must(repository->List(nodeId, set, std::nullopt));
    ASSERT_EQ(detailed.size(), 1u);
    EXPECT_EQ(detailed[0].images(0).size(), 20000);
    // An empty mask is not the same as no mask: the point comes back with its id, but without
    // endpoint or images.
    auto idsOnly = must(repository->List(nodeId, set, FieldMask()));
    ASSERT_EQ(idsOnly.size(), 1u);
    EXPECT_EQ(UUID(idsOnly[0].id()), pointId);
    EXPECT_FALSE(idsOnly[0].has_endpoint_id());
    EXPECT_EQ(idsOnly[0].images_size(), 0);
    FieldMask createTime;
    // The path selects a level and is no field-by-field filter: the mask names only create_time,
    // yet the endpoint and the image ids come back too.
    createTime.add_paths("create_time");
    auto records = must(repository->List(nodeId, set, createTime));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(UUID(records[0].endpoint_id()), set);
    ASSERT_EQ(records[0].images_size(), 1);
    EXPECT_EQ(records[0].images(0).size(), 0);  // ids only
    // A set the node does not know gives an empty list, not an error.
    EXPECT_TRUE(must(repository->List(nodeId, UUID::random(), std::nullopt)).empty());

    EXPECT_EQ(must(repository->ListRecoverySets(nodeId)), std::vector<UUID>{set});
    EXPECT_TRUE(must(repository->SetExists(nodeId, set)));
    EXPECT_FALSE(must(repository->SetExists(nodeId, UUID::random())));
    EXPECT_TRUE(repository->InspectSet(nodeId, set, true));

    auto queried = must(repository->Query(pointId, nodeId));
    EXPECT_EQ(UUID(queried.point().id()), pointId);
    EXPECT_EQ(queried.point().images(0).size(), 20000);
    EXPECT_EQ(queried.locks_size(), 0);

    ASSERT_TRUE(repository->Delete(pointId, nodeId));
    EXPECT_FALSE(pointExists(pointId));
    auto deleted = refresh.withAction(Hello::DELETE_RPS);
    ASSERT_EQ(deleted.size(), 1u);
    // The posting for a deletion still carries the point, so the receiver can tell which one went.
    ASSERT_EQ(deleted[0].points.size(), 1u);
    EXPECT_EQ(UUID(deleted[0].points[0].id()), pointId);
    auto again = repository->Query(pointId, nodeId);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), code(proto::errc::RECOVERY_POINT_NOT_FOUND));
}

TEST_F(RepositoryServiceTest, CreateRefusals) {
    UUID const set = UUID::random();
    google::protobuf::Timestamp time;

    // No images comes before every other check, the missing endpoint included.
    {
        auto s = stub();
        // The request starts without images and without an endpoint, so two checks could fail; the
        // error that comes back shows which runs first. Adding an image below lets the same
        // request get as far as the endpoint check.
        pr::CreateRequest request;
        pr::CreateResponse response;
        auto e = rawError([&](grpc::ClientContext& c) { return s->Create(&c, request, &response); });
        EXPECT_EQ(e.code(), code(proto::errc::RECOVERY_POINT_HAS_NO_IMAGES));
        EXPECT_STREQ(e.what(), "Cannot create a RecoveryPoint with no images");
        *request.add_image_ids() = finishedImage();
        e = rawError([&](grpc::ClientContext& c) { return s->Create(&c, request, &response); });
        EXPECT_EQ(e.code(), code(proto::errc::BAD_PARAMETER));
        EXPECT_STREQ(e.what(), "endpoint_id is required");
    }

    auto unknownNode = repository->Create(set, {finishedImage()}, UUID::random(), {}, time);
    ASSERT_FALSE(unknownNode);
    EXPECT_EQ(unknownNode.error().code(), code(proto::errc::STORAGE_NOT_FOUND));

    // A given id is used; taken twice, the second is refused.
    UUID const chosen = UUID::random();
    EXPECT_EQ(UUID(must(repository->Create(set, {finishedImage()}, nodeId, {}, time, chosen)).id()), chosen);
    // The second attempt brings a new image, so only the point id collides. The listing afterwards
    // shows that the first point is still there, and only once.
    auto taken = repository->Create(set, {finishedImage()}, nodeId, {}, time, chosen);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), code(proto::errc::EXISTS));
    EXPECT_EQ(listIds(set), std::vector<UUID>{chosen});
}

TEST_F(RepositoryServiceTest, AnOpenImageBecomesAPointOnlyWhenItsDataIsComplete) {
    UUID const set = UUID::random();
    google::protobuf::Timestamp time;
    // Of the 16384 bytes only the first 8192 are written and the image is left open, so the next
    // byte wanted is at offset 8192, which is what the error reports.
    UUID const partial = writeImage(16384, 8192, false);
    // The finished image comes first in the list, yet it does not get a point by itself: one
    // unreadable image refuses the whole creation, and nothing is listed or posted.
    auto refused = repository->Create(set, {finishedImage(), partial}, nodeId, {}, time);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), code(proto::errc::IMAGE_NOT_READABLE));
    EXPECT_EQ(refused.error().details().at("image_id"), to_string(partial));
    EXPECT_EQ(refused.error().details().at("expected_offset"), "8192");
    EXPECT_EQ(refused.error().details().at("size"), "16384");
    EXPECT_TRUE(listIds(set).empty());
    EXPECT_TRUE(refresh.streams().empty());

    // Still resumable: its writer comes back, finishes the data, and the point is made.
    auto b = backend();
    proto::storage::Image message;
    *message.mutable_id() = partial;
    message.set_size(16384);
    message.set_block_size(4096);
    // Creating an image under an id that already exists as an open one, with the same size, gives
    // back a writable image. This is how a writer carries on after an interruption.
    auto image = must(b->createImage(message, std::nullopt));
    ASSERT_TRUE(image->writable());
    // The missing half: 8192 bytes written at offset 8192 end exactly at 16384, the declared size.
    auto rest = bytes(8192, 9);
    must(b->write(image, 8192, {rest.data(), rest.size()}, false, {}, {}));
    // Complete but still open: the point's creation finishes it.
    auto point = must(repository->Create(set, {partial}, nodeId, {}, time));
    EXPECT_TRUE(point.images(0).immutable());
    EXPECT_TRUE(must(b->readableImageExists(partial)));
}

TEST_F(RepositoryServiceTest, ALockedPointIsDeletedByNoPath) {
    UUID const set = UUID::random();
    auto point = UUID(makePoint(set).id());
    auto lock = must(repository->Lock(point, nodeId));
    EXPECT_NE(UUID(lock.id()), UUID::null);
    EXPECT_EQ(UUID(lock.recovery_point_id()), point);
    UUID const chosen = UUID::random();
    // A lock id given by the caller is used as it is, while the first call had one made for it.
    // The point now has two locks, which the unlocking below depends on.
    EXPECT_EQ(UUID(must(repository->Lock(point, nodeId, chosen)).id()), chosen);
    EXPECT_EQ(must(repository->Query(point, nodeId)).locks_size(), 2);

    proto::storage::StorageNode target;
    *target.mutable_node_id() = nodeId;
    // The combo connects by address to the same loopback server, so its deletion reaches the same
    // node by another client.
    target.mutable_server()->set_address("127.0.0.1:" + std::to_string(server->port()));
    target.mutable_server()->set_insecure(true);
    StorageCombo combo(target);
    // The entries capture by reference and run one after another on the same point, so each
    // refusal has to leave it in place for the next entry.
    std::vector<std::pair<char const*, std::function<ex::expected<pr::DeleteResponse>()>>> paths{
        {"Delete", [&] { return repository->Delete(point, nodeId); }},
        {"Delete by set", [&] { return repository->DeleteAll(set, nodeId); }},
        {"StorageCombo::DeleteRecoveryPoint", [&] { return combo.DeleteRecoveryPoint(point); }},
    };
    for (auto const& [name, remove] : paths) {
        SCOPED_TRACE(name);
        auto refused = remove();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), code(proto::errc::RECOVERY_POINT_HAS_LOCKS));
        EXPECT_STREQ(refused.error().what(), "");
        // A refusal because of a lock counts as a warning, and its details name the point, so a
        // caller deleting a whole set can tell which one stopped it.
        EXPECT_EQ(refused.error().severity(), proto::Error::SEV_WARNING);
        EXPECT_EQ(refused.error().details().at("recovery_point_id"), to_string(point));
        EXPECT_TRUE(pointExists(point));
    }
    EXPECT_TRUE(refresh.withAction(Hello::DELETE_RPS).empty());

    ASSERT_TRUE(repository->Unlock(point, UUID(lock.id()), nodeId));
    // One of the two locks is gone and the deletion is still refused: the point is free only when
    // its last lock has been removed.
    ASSERT_FALSE(repository->Delete(point, nodeId));
    ASSERT_TRUE(combo.UnlockRecoveryPoint(point, chosen));
    ASSERT_TRUE(combo.DeleteRecoveryPoint(point));
    EXPECT_FALSE(pointExists(point));
    // Of all the attempts only the last deleted anything, so there is exactly one posting.
    EXPECT_EQ(refresh.withAction(Hello::DELETE_RPS).size(), 1u);

    // A point that is gone takes no lock.
    auto late = repository->Lock(point, nodeId);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), code(proto::errc::RECOVERY_POINT_NOT_FOUND));
}

// An Update that provisions the node again runs its start-up checks again: they must not take
// the lock of a job that is still running (retention would then delete the point under it).
TEST_F(RepositoryServiceTest, ALockOutlivesTheNodeProvisionedAgain) {
    UUID const set = UUID::random();
    auto point = UUID(makePoint(set).id());
    auto lock = must(repository->Lock(point, nodeId));

    LogLines lines;
    // The node goes back as Query returned it. What sets off the provisioning is the mask that
    // names its target, not a changed value.
    proto::storagenode::UpdateRequest update;
    *update.mutable_node() = must(nodes->Query(nodeId));
    update.mutable_update_mask()->add_paths("id");
    update.mutable_update_mask()->add_paths("target");
    ASSERT_TRUE(nodes->Update(update));
    // The locks may only be checked once provisioning is over; looking earlier could find them
    // before the start-up checks had a chance to remove them.
    provider->waitForProvision();
    // This line shows that the node really was provisioned again. Without it the lock could have
    // survived simply because nothing happened.
    EXPECT_TRUE(lines.has("Backend discovered")) << lines.text();
    EXPECT_TRUE(lines.has("Recovery-point locks are kept")) << lines.text();

    // auto makes a copy of the list, which is needed because the response it comes from is a
    // temporary that ends with this statement.
    auto locks = must(repository->Query(point, nodeId)).locks();
    ASSERT_EQ(locks.size(), 1);
    EXPECT_EQ(UUID(locks[0].id()), UUID(lock.id()));
    auto refused = repository->Delete(point, nodeId);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), code(proto::errc::RECOVERY_POINT_HAS_LOCKS));
    EXPECT_TRUE(pointExists(point));
}

TEST_F(RepositoryServiceTest, DeleteBySetStopsAtTheFirstLockedPoint) {
    UUID const set = UUID::random();
    std::vector<UUID> points;
    for (int i = 0; i < 3; ++i) points.emplace_back(makePoint(set).id());
    // The listing follows the order of creation. The outcome below depends on it, since deletion
    // by set goes through the points in that order.
    EXPECT_EQ(listIds(set), points);
    ASSERT_TRUE(repository->Lock(points[1], nodeId));
    auto refused = repository->DeleteAll(set, nodeId);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), code(proto::errc::RECOVERY_POINT_HAS_LOCKS));
    // With the lock on the second of three points, the first is deleted, the second refuses, and
    // the third is never reached although it has no lock. The points already deleted are not
    // brought back.
    EXPECT_EQ(listIds(set), (std::vector<UUID>{points[1], points[2]}));
    // The one point that did go is posted, even though the call as a whole failed.
    EXPECT_EQ(refresh.withAction(Hello::DELETE_RPS).size(), 1u);

    // A set the node does not hold deletes nothing and succeeds.
    EXPECT_TRUE(repository->DeleteAll(UUID::random(), nodeId));
}

// Lock and Delete of one point at once: either the lock lands first and the point stays with
// it, or the point goes first and the lock is refused; never a lock reported on a deleted point.
TEST_F(RepositoryServiceTest, LockAndDeleteAtOnceNeverLoseALock) {
    UUID const set = UUID::random();
    int lockedFirst = 0, deletedFirst = 0;
    for (int round = 0; round < 24; ++round) {
        UUID const point(makePoint(set).id());
        // Both threads spin on this flag, so the two calls start as close together as possible.
        // Without it the thread created first would usually win.
        std::atomic<bool> go{false};
        // An expected needs some content from the start; each thread overwrites its own result.
        ex::expected<pr::RecoveryPointLock> locked = Error();
        ex::expected<pr::DeleteResponse> deleted = Error();
        std::thread locker([&] {
            while (!go) std::this_thread::yield();
            locked = repository->Lock(point, nodeId);
        });
        std::thread deleter([&] {
            while (!go) std::this_thread::yield();
            deleted = repository->Delete(point, nodeId);
        });
        go = true;
        // The results are plain variables written by the threads, so they may be read only after
        // both joins.
        locker.join();
        deleter.join();
        // Exactly one call must succeed. Two successes would mean a lock reported on a deleted
        // point; two failures would mean that each gave way to the other.
        ASSERT_NE(static_cast<bool>(locked), static_cast<bool>(deleted)) << "round " << round;
        if (locked) {
            ++lockedFirst;
            EXPECT_EQ(deleted.error().code(), code(proto::errc::RECOVERY_POINT_HAS_LOCKS));
            ASSERT_TRUE(pointExists(point));
            EXPECT_EQ(must(backend()->recoveryPointLocks(point)).size(), 1);
        } else {
            ++deletedFirst;
            EXPECT_EQ(locked.error().code(), code(proto::errc::RECOVERY_POINT_NOT_FOUND));
            EXPECT_FALSE(pointExists(point));
        }
    }
    // Which side wins depends on scheduling, so the split is printed and not checked; a run in
    // which one side wins all 24 rounds still passes.
    std::cout << "lock first " << lockedFirst << ", delete first " << deletedFirst << "\n";
}

TEST_F(RepositoryServiceTest, AFailedSetListingFailsDeleteAndListButListsTheRest) {
    std::shared_ptr<FailingListNode> failing;
    UUID const node = addLocalNode<FailingListNode>("failing", &failing);
    UUID const bad = UUID::random(), good = UUID::random();
    // The fault concerns the listing of this set only: points can still be created in it, as the
    // next line does.
    failing->failingSet = bad;
    auto first = UUID(makePoint(bad, node).id());
    auto other = UUID(makePoint(good, node).id());

    // The listing breaks off after it has given out a point, as the List call below shows.
    // Deletion must not act on such a partial list, so even that point stays.
    auto refused = repository->DeleteAll(bad, node);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), code(proto::errc::DATA_CORRUPTION));
    EXPECT_TRUE(pointExists(first, node));

    // One set: its points, then its error.
    auto s = stub();
    pr::ListRequest request;
    *request.mutable_node_id() = node;
    *request.mutable_endpoint_id() = bad;
    // Touching the field makes the mask present without any path, which asks for ids only.
    request.mutable_field_mask();
    {
        grpc::ClientContext context;
        auto reader = s->List(&context, request);
        pr::ListResponse response;
        std::vector<UUID> got;
        while (reader->Read(&response)) got.emplace_back(response.points(0).id());
        // Points sent before the failure still arrive, so a reader that skipped Finish would take
        // the partial list for a complete one.
        auto status = reader->Finish();
        EXPECT_EQ(got, std::vector<UUID>{first});
        EXPECT_EQ(Error(status).code(), code(proto::errc::DATA_CORRUPTION));
    }
    // Every set: all of them, then the error.
    request.clear_endpoint_id();
    {
        grpc::ClientContext context;
        auto reader = s->List(&context, request);
        pr::ListResponse response;
        // Nothing here fixes the order in which the sets are visited, so the ids are gathered in a
        // set before they are compared.
        std::set<UUID> got;
        while (reader->Read(&response)) {
            EXPECT_EQ(response.points_size(), 1);
            got.emplace(response.points(0).id());
        }
        auto status = reader->Finish();
        EXPECT_EQ(got, (std::set<UUID>{first, other}));
        // The failing set does not cut the listing short: the point of the healthy set arrives as
        // well, and the error is kept for the end.
        EXPECT_EQ(Error(status).code(), code(proto::errc::DATA_CORRUPTION));
    }
}

TEST_F(RepositoryServiceTest, MalformedRequestsNameWhatIsWrong) {
    // A real point is used so that each request is wrong in just the way its name says, and so
    // that there is something a wrong deletion could remove.
    auto point = UUID(makePoint(UUID::random()).id());
    proto::UUID malformed;
    malformed.set_value("not-a-uuid");
    auto s = stub();
    struct Case {
        char const* name;
        std::function<grpc::Status(grpc::ClientContext&)> call;
        proto::errc code;
        char const* message;  // null: not compared
    };
    // The calls need somewhere to put their answers; since all of them fail, the responses are
    // shared and never read.
    pr::DeleteResponse deleteResponse;
    pr::LockResponse lockResponse;
    pr::UnlockResponse unlockResponse;
    pr::QueryResponse queryResponse;
    pr::SetExistsResponse existsResponse;
    pr::ListRecoverySetsResponse setsResponse;
    // The first entry lacks both the node and the id and expects the message about node_id, which
    // fixes the order of those two checks. Unknown but well-formed ids are a separate kind: they
    // pass the conversion and fail at the lookup with STORAGE_NOT_FOUND.
    std::vector<Case> cases{
        {"Delete without anything",
         [&](auto& c) { return s->Delete(&c, pr::DeleteRequest(), &deleteResponse); },
         proto::errc::BAD_PARAMETER, "node_id is required"},
        {"Delete without an id",
         [&](auto& c) {
             pr::DeleteRequest r;
             *r.mutable_node_id() = nodeId;
             return s->Delete(&c, r, &deleteResponse);
         },
         proto::errc::BAD_PARAMETER, "id is required"},
        {"Delete of a malformed set",
         [&](auto& c) {
             pr::DeleteRequest r;
             *r.mutable_node_id() = nodeId;
             *r.mutable_endpoint_id() = malformed;
             return s->Delete(&c, r, &deleteResponse);
         },
         proto::errc::INVALID_UUID_CONVERSION, nullptr},
        {"Lock without a point",
         [&](auto& c) {
             pr::LockRequest r;
             *r.mutable_node_id() = nodeId;
             return s->Lock(&c, r, &lockResponse);
         },
         proto::errc::BAD_PARAMETER, "recovery_point_id is required"},
        {"Lock with a malformed lock id",
         [&](auto& c) {
             pr::LockRequest r;
             *r.mutable_node_id() = nodeId;
             *r.mutable_recovery_point_id() = point;
             *r.mutable_lock_id() = malformed;
             return s->Lock(&c, r, &lockResponse);
         },
         proto::errc::INVALID_UUID_CONVERSION, nullptr},
        {"Unlock without a node",
         [&](auto& c) {
             pr::UnlockRequest r;
             *r.mutable_recovery_point_id() = point;
             return s->Unlock(&c, r, &unlockResponse);
         },
         proto::errc::BAD_PARAMETER, "node_id is required"},
        {"Query without an id",
         [&](auto& c) {
             pr::QueryRequest r;
             *r.mutable_node_id() = nodeId;
             return s->Query(&c, r, &queryResponse);
         },
         proto::errc::BAD_PARAMETER, "id is required"},
        {"Query on an unknown node",
         [&](auto& c) {
             pr::QueryRequest r;
             *r.mutable_node_id() = UUID::random();
             *r.mutable_id() = point;
             return s->Query(&c, r, &queryResponse);
         },
         proto::errc::STORAGE_NOT_FOUND, nullptr},
        {"SetExists on an unknown node",
         [&](auto& c) {
             pr::SetExistsRequest r;
             *r.mutable_node_id() = UUID::random();
             *r.mutable_endpoint_id() = UUID::random();
             return s->SetExists(&c, r, &existsResponse);
         },
         proto::errc::STORAGE_NOT_FOUND, nullptr},
        {"ListRecoverySets with a malformed node",
         [&](auto& c) {
             pr::ListRecoverySetsRequest r;
             *r.mutable_node_id() = malformed;
             return s->ListRecoverySets(&c, r, &setsResponse);
         },
         proto::errc::INVALID_UUID_CONVERSION, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = rawError(c.call);
        EXPECT_EQ(e.code(), code(c.code));
        // The messages of conversions and lookups are left open; only those about required fields
        // are fixed word for word.
        if (c.message) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Three of the requests were deletions, and none of them may have touched the point.
    EXPECT_TRUE(pointExists(point));

    // List converts its ids inside the call's frame: the conversion's own code and log line.
    for (bool badNode : {true, false}) {
        SCOPED_TRACE(badNode ? "node" : "endpoint");
        LogLines log;
        pr::ListRequest r;
        *r.mutable_node_id() = badNode ? malformed : static_cast<proto::UUID>(nodeId);
        // Just one id is malformed in each pass. In the pass for the node the endpoint stays
        // unset, so the error can come only from the node.
        if (!badNode) *r.mutable_endpoint_id() = malformed;
        grpc::ClientContext context;
        auto reader = s->List(&context, r);
        pr::ListResponse response;
        // List is a stream, so it does not fit the table above: the failure shows as a Read that
        // gives nothing, and its reason comes from Finish.
        EXPECT_FALSE(reader->Read(&response));
        Error e(reader->Finish());
        EXPECT_EQ(e.code(), code(proto::errc::INVALID_UUID_CONVERSION));
        EXPECT_TRUE(log.has("not-a-uuid")) << log.text();
    }
}

TEST_F(RepositoryServiceTest, RefreshSendsEveryPointOfEachNode) {
    UUID const set = UUID::random();
    std::set<UUID> points;
    for (int i = 0; i < 3; ++i) points.emplace(makePoint(set).id());
    UUID const empty = addLocalNode("empty");
    // Making the three points has already posted to the refresh service, so the streams to wait
    // for are counted from here.
    auto before = refresh.streams().size();

    // The third id belongs to no node. The call still succeeds, and the known nodes are refreshed.
    ASSERT_TRUE(repository->Refresh({nodeId, empty, UUID::random()}));
    // Two more streams are expected, one for each known node; a third would never come for the
    // unknown one.
    auto streams = refresh.await(before + 2);
    std::map<UUID, std::set<UUID>> sent;
    for (auto const& s : streams) {
        // The streams include the postings made when the points were created; only those of a node
        // refresh count here.
        if (s.hello.action() != Hello::REFRESH_NODE_RPS) continue;
        // The lookup creates the entry even if the stream carries no points, and that is how the
        // empty node comes to be counted.
        auto& ids = sent[UUID(s.hello.storage_node_id())];
        for (auto const& p : s.points) {
            ids.emplace(p.id());
            EXPECT_EQ(p.images(0).size(), 16384);  // with image details
        }
    }
    // Two entries, not three: the unknown node started no stream at all, whereas the empty one
    // sent a stream without points.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[nodeId], points);
    // count is asked first because the index operator would create a missing entry and make the
    // node look as if it had reported.
    EXPECT_TRUE(sent.count(empty) && sent[empty].empty());

    // An empty list or no case starts nothing; the service goes at once even with refreshes
    // under way.
    ASSERT_TRUE(repository->Refresh({}));
    {
        LogLines log;
        auto s = stub();
        grpc::ClientContext context;
        pr::RefreshResponse response;
        EXPECT_TRUE(s->Refresh(&context, pr::RefreshRequest(), &response).ok());
        EXPECT_TRUE(log.has("Invalid or unknown Refresh request"));
    }
    ASSERT_TRUE(repository->Refresh({nodeId, empty}));
    // The server goes before the service it serves. The refreshes just started may still be
    // running, so the test passes only if tearing both down neither hangs nor crashes.
    server.reset();
    repositoryService.reset();
}

TEST_F(RepositoryServiceTest, AnUnreachableRefreshServiceFailsNoCall) {
    // A port that refuses: a stopped server's port could be taken by another test meanwhile.
    ClosedPort closed;
    ::setenv("__ZORV_REFRESH_PORT", std::to_string(closed.port()).c_str(), 1);
    // Channels are cached, so without this the posting could still go over the connection to the
    // old port and succeed.
    proto::clearChannelCache();
    refreshServer.reset();
    LogLines log;
    UUID const set = UUID::random();
    // The point is made even though the posting fails; that failure only leaves a warning in the
    // log, and the deletion below behaves the same way.
    auto point = makePoint(set);
    EXPECT_TRUE(log.has("Failed to post recovery point")) << log.text();
    ASSERT_TRUE(repository->Delete(UUID(point.id()), nodeId));
    EXPECT_FALSE(pointExists(UUID(point.id())));
}

// An agent without a director (local backups only) has no refresh service to tell: creating and
// deleting a point sends nothing and warns of nothing.
TEST_F(RepositoryServiceTest, WithoutADirectorPointsAreNotPosted) {
    // The refresh server of the fixture is still running, so the empty list of streams at the end
    // shows that the postings were skipped and did not merely fail.
    StartupConfig::instance()->directorAddress.clear();
    LogLines log;
    auto point = makePoint(UUID::random());
    ASSERT_TRUE(repository->Delete(UUID(point.id()), nodeId));
    EXPECT_FALSE(log.has("Failed to post recovery point")) << log.text();
    EXPECT_FALSE(log.has("Failed to refresh cache")) << log.text();
    auto const text = log.text();
    std::size_t skipped = 0;
    // Each search starts one character after the last match, so every occurrence is counted once.
    // Two are expected: one for creating the point and one for deleting it.
    for (auto at = text.find("No director address: recovery point not posted"); at != std::string::npos;
         at = text.find("No director address: recovery point not posted", at + 1))
        ++skipped;
    EXPECT_EQ(skipped, 2u) << text;
    EXPECT_TRUE(refresh.streams().empty());
}

TEST_F(RepositoryServiceTest, HealthAndConfiguration) {
    EXPECT_EQ(must(repository->GetHealth()).status(), proto::HealthCheckResponse::SERVING);
    auto s = stub();
    grpc::ClientContext context;
    pr::GetConfigResponse config;
    EXPECT_TRUE(s->GetConfig(&context, pr::GetConfigRequest(), &config).ok());
    // The call is answered with OK but carries no configuration, so a caller has to test for the
    // field before reading it.
    EXPECT_FALSE(config.has_config());

    // The error is set on the node directly, which makes it unhealthy without damaging its
    // directory.
    must(provider->storageNode(nodeId))->setError(Error(code(proto::errc::STORAGE_NOT_PROVISIONED), "gone"));
    // An unhealthy node does not make the call fail: must still gets a response, and the state is
    // read from its status, with one diagnostic for the one failed node.
    auto health = must(repository->GetHealth());
    EXPECT_EQ(health.status(), proto::HealthCheckResponse::UNHEALTHY);
    EXPECT_EQ(health.diagnostics_size(), 1);
}

}  // namespace
}  // namespace zorv::test
