// The Repository service over a Google Cloud Storage node: its machine buckets on a double
// rooted in the test's directory, its provisioning client aimed at the cloud stand-in. Points
// are registered with the cloud when made and their records removed when deleted, never for a
// locked point, and a failure on the cloud side leaves the repository as it was.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "client/cloud/cloudstandin.h"
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/node/gcscloud.h"
#include "service/repositoryfixture.h"
#include "storage/driver/clouddouble.h"
#include "storage/driver/rootedbucket.h"

namespace zorv::test {
namespace {

using nlohmann::json;

std::string const kGuid = "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01";

using storage::test::rsaPublicKeyPem;

class RepositoryCloudTest : public RepositoryFixture {
protected:
    // The order matters: the base fixture comes first because the provider is used here, then the
    // cloud's key and machine and the bucket doubles, and only then the node that depends on them.
    // The key URL lives in process-wide configuration, so its old value is kept for TearDown.
    void SetUp() override {
        RepositoryFixture::SetUp();
        m_savedKeyUrl = StartupConfig::instance()->seedPublicKeyUrl;
        StartupConfig::instance()->seedPublicKeyUrl = cloud.seedKeyUrl();
        cloud.setSeedPublicKey(rsaPublicKeyPem());
        machine = addCloudMachine(cloud, kGuid);
        buckets.serveSeams();

        auto message = gcsNodeMessage(cloud, password);
        *message.mutable_id() = UUID::random();
        gcsNode = provider->createNodePtr(message);
        // createNodePtr picks the class from the message, so this makes sure the tests run on the
        // cloud node and not on another kind.
        ASSERT_TRUE(std::dynamic_pointer_cast<GoogleCloudStorageNode>(gcsNode));
        gcsNode->setId(UUID(message.id()));
        provider->addNode(gcsNode);
        gcsId = gcsNode->id();
        // Tests write images straight to this backend and look for points in it, without going
        // through the service they are testing.
        machineBackend = must(provider->backendBySet(gcsId, set));
    }
    // The test's own references to node and backend go first, so that they do not keep either
    // alive while the base fixture takes the rest down. The seams are cleared after that, and the
    // shared configuration gets its old URL back last.
    void TearDown() override {
        gcsNode.reset();
        machineBackend.reset();
        RepositoryFixture::TearDown();
        BucketDoubles::clearSeams();
        StartupConfig::instance()->seedPublicKeyUrl = m_savedKeyUrl;
    }

    // Writes a finished image with all of its 16384 bytes and makes a point of it. No point id is
    // passed, so callers read the id from the result.
    ex::expected<pr::RecoveryPoint> createPoint() {
        google::protobuf::Timestamp time;
        UUID const image = writeImageOn(machineBackend, 16384, 16384, true);
        return repository->Create(set, {image}, gcsId, {{"machine_name", "host-a"}}, time);
    }
    // Until something is registered the state may not be an array, which counts as no records. The
    // set makes comparisons independent of the order of the records.
    std::set<std::string> registered() const {
        std::set<std::string> uuids;
        auto records = cloud.state("recovery_points");
        if (records.is_array())
            for (auto const& r : records) uuids.insert(r["uuid"].get<std::string>());
        return uuids;
    }
    bool inRepository(UUID const& point) { return static_cast<bool>(machineBackend->recoveryPoint(point)); }

    CloudStandin cloud;
    BucketDoubles buckets{dir / "buckets"};
    int machine = 0;
    UUID const set{kGuid};
    std::shared_ptr<StorageNode> gcsNode;
    UUID gcsId;
    std::shared_ptr<storage::Backend> machineBackend;

private:
    std::string m_savedKeyUrl;
};

TEST_F(RepositoryCloudTest, PointsAreRegisteredWithTheCloudAndTheirRecordsRemovedWhenDeleted) {
    auto point = must(createPoint());
    UUID const id(point.id());
    EXPECT_EQ(registered(), std::set<std::string>{to_string(id)});
    EXPECT_TRUE(inRepository(id));
    EXPECT_EQ(refresh.withAction(Hello::CREATE_RPS).size(), 1u);

    // Capture starts after the point is made, so the lines examined belong to the deletion.
    LogLines log;
    auto deleted = repository->Delete(id, gcsId);
    ASSERT_TRUE(deleted) << deleted.error().what() << " " << deleted.error().to_json().dump();
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(inRepository(id));
    EXPECT_TRUE(log.has("Deleting recovery point from cloud")) << log.text();
    // The deletion talks to the cloud with the account's token, which must not end up in the log.
    EXPECT_FALSE(log.has(cloud.account().token));
    EXPECT_EQ(refresh.withAction(Hello::DELETE_RPS).size(), 1u);
}

TEST_F(RepositoryCloudTest, AFailedRegistrationLeavesNoPoint) {
    cloud.script(json::array({{{"method", "POST"}, {"path", "/api/v1/recovery_points/"}, {"status", 500}, {"count", -1}}}));
    // A failed Create returns no point, so the id is chosen here; otherwise there would be nothing
    // to look up afterwards.
    UUID const chosen = UUID::random();
    google::protobuf::Timestamp time;
    UUID const image = writeImageOn(machineBackend, 16384, 16384, true);
    auto failed = repository->Create(set, {image}, gcsId, {}, time, chosen);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(inRepository(chosen)) << failed.error().to_json().dump();
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(refresh.withAction(Hello::CREATE_RPS).empty());
}

TEST_F(RepositoryCloudTest, ALockedPointKeepsItsCloudRecord) {
    auto point = must(createPoint());
    UUID const id(point.id());
    ASSERT_TRUE(repository->Lock(id, gcsId));
    // Both deletions run while the list is being built, before the first pass through the body.
    // The checks on record and point therefore see the state after both attempts.
    for (auto const& refused : {repository->Delete(id, gcsId), repository->DeleteAll(set, gcsId)}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), code(proto::errc::RECOVERY_POINT_HAS_LOCKS));
        EXPECT_EQ(registered(), std::set<std::string>{to_string(id)});
        EXPECT_TRUE(inRepository(id));
    }
}

TEST_F(RepositoryCloudTest, ACloudRecordThatCannotBeFoundLeavesThePoint) {
    auto point = must(createPoint());
    UUID const id(point.id());
    // Deletion has to look the record up first. With that lookup failing it must stop before
    // touching the repository, or the point would be gone while its record stayed.
    cloud.script(json::array({{{"method", "GET"}, {"path", "/api/v1/recovery_points/"}, {"status", 500}, {"count", -1}}}));
    auto failed = repository->Delete(id, gcsId);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(inRepository(id));
    cloud.clearFaults();
    // The same call succeeds once the fault is lifted, so the failed attempt left nothing behind
    // that blocks a retry.
    ASSERT_TRUE(repository->Delete(id, gcsId));
    EXPECT_FALSE(inRepository(id));
}

}  // namespace
}  // namespace zorv::test
