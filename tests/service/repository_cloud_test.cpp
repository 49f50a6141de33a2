// The Repository service over a Google Cloud Storage node: its machine buckets on a double
// rooted in the test's directory, its provisioning client aimed at the cloud stand-in. Points
// are registered with the cloud when made and their records removed when deleted, never for a
// locked point, and a failure on the cloud side leaves the repository as it was.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "client/cloud/cloudstandin.h"
#include "provider/node/gcsnode.h"
#include "provider/node/remoteseam.h"
#include "service/repositoryfixture.h"
#include "storage/driver/bucketseam.h"
#include "storage/driver/clouddouble.h"

namespace zorv::test {
namespace {

using nlohmann::json;

std::string const kGuid = "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01";

std::string rsaPublicKeyPem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// A bucket: a generation store whose "/" is a directory of the test.
class RootedBucket : public storage::test::GenerationStore {
public:
    explicit RootedBucket(fs::path root) : m_root(std::move(root)) {}
    vfs::Path at(vfs::Path const& p) const { return m_root / p.relative_path(); }
    bool isLocal() const override { return false; }

    vfs::Space space(vfs::Path const& p) override { return GenerationStore::space(at(p)); }
    std::vector<vfs::Child> children(vfs::Path const& p) override { return GenerationStore::children(at(p)); }
    bool createDirectory(vfs::Path const& p) override { return GenerationStore::createDirectory(at(p)); }
    bool createDirectories(vfs::Path const& p) override { return GenerationStore::createDirectories(at(p)); }
    vfs::Time lastWriteTime(vfs::Path const& p) override { return GenerationStore::lastWriteTime(at(p)); }
    vfs::File open(vfs::Path const& p, vfs::Flags flags, int64_t generation) override {
        return GenerationStore::open(at(p), flags, generation);
    }
    bool remove(vfs::Path const& p) override { return GenerationStore::remove(at(p)); }
    bool removeIf(vfs::Path const& p, int64_t generation) override { return GenerationStore::removeIf(at(p), generation); }
    // The base form removes through remove(), which would root the path a second time.
    bool removeDirectory(vfs::Path const& p) override { return vfs::local::FileSystem::remove(at(p)); }
    void rename(vfs::Path const& from, vfs::Path const& to) override { GenerationStore::rename(at(from), at(to)); }
    void resize(vfs::Path const& p, int64_t size) override { GenerationStore::resize(at(p), size); }
    uint64_t removeAll(vfs::Path const& p) override { return GenerationStore::removeAll(at(p)); }
    uint64_t size(vfs::Path const& p) override { return GenerationStore::size(at(p)); }
    vfs::Status status(vfs::Path const& p) override { return GenerationStore::status(at(p)); }
    void sync(vfs::Path const& p) override { GenerationStore::sync(at(p)); }
    vfs::FileType type(vfs::Path const& p) override { return GenerationStore::type(at(p)); }

private:
    fs::path m_root;
};

class RepositoryCloudTest : public RepositoryFixture {
protected:
    void SetUp() override {
        RepositoryFixture::SetUp();
        m_savedKeyUrl = StartupConfig::instance()->seedPublicKeyUrl;
        StartupConfig::instance()->seedPublicKeyUrl = cloud.seedKeyUrl();
        cloud.setSeedPublicKey(rsaPublicKeyPem());
        machine = cloud.addMachine(kGuid, "host-a");
        cloud.setBucket(kGuid, json{{"name", "machine-bucket"},
                                    {"token", "bt-1"},
                                    {"expires_in", 3600},
                                    {"retention_key", "rk-1"},
                                    {"customer_bucket_name", "cust"}});
        cloud.setBucket("customer", json{{"name", "customer-bucket"}, {"token", "ct-1"}, {"expires_in", 3600}});
        zorv::provider::remoteseam::Openers openers;
        openers.googleBucket = [this](std::string const& name, std::shared_ptr<gcs::oauth2::Credentials> const&) {
            return bucket(name);
        };
        zorv::provider::remoteseam::setOpeners(openers);
        storage::bucketseam::setOpener([this](std::string const& name, vfs::FileSystem const&) { return bucket(name); });

        proto::storagenode::Node message;
        message.set_name("cloud");
        message.set_target("/");
        message.mutable_gcs()->set_api_url(cloud.url());
        message.mutable_gcs()->set_api_token(cloud.account().token);
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(password);
        *message.mutable_id() = UUID::random();
        gcsNode = provider->createNodePtr(message);
        ASSERT_TRUE(std::dynamic_pointer_cast<GoogleCloudStorageNode>(gcsNode));
        gcsNode->setId(UUID(message.id()));
        provider->addNode(gcsNode);
        gcsId = gcsNode->id();
        machineBackend = must(provider->backendBySet(gcsId, set));
    }
    void TearDown() override {
        gcsNode.reset();
        machineBackend.reset();
        RepositoryFixture::TearDown();
        storage::bucketseam::setOpener({});
        zorv::provider::remoteseam::setOpeners({});
        StartupConfig::instance()->seedPublicKeyUrl = m_savedKeyUrl;
    }

    vfs::FileSystem bucket(std::string const& name) {
        std::lock_guard lock(m_bucketsMutex);
        auto found = m_buckets.find(name);
        if (found != m_buckets.end()) return found->second;
        fs::create_directories(dir / "buckets" / name);
        vfs::FileSystem made(std::make_shared<RootedBucket>(dir / "buckets" / name));
        m_buckets.emplace(name, made);
        return made;
    }

    ex::expected<pr::RecoveryPoint> createPoint() {
        google::protobuf::Timestamp time;
        UUID const image = writeImageOn(machineBackend, 16384, 16384, true);
        return repository->Create(set, {image}, gcsId, {{"machine_name", "host-a"}}, time);
    }
    std::set<std::string> registered() const {
        std::set<std::string> uuids;
        auto records = cloud.state("recovery_points");
        if (records.is_array())
            for (auto const& r : records) uuids.insert(r["uuid"].get<std::string>());
        return uuids;
    }
    bool inRepository(UUID const& point) { return static_cast<bool>(machineBackend->recoveryPoint(point)); }

    CloudStandin cloud;
    int machine = 0;
    UUID const set{kGuid};
    std::shared_ptr<StorageNode> gcsNode;
    UUID gcsId;
    std::shared_ptr<storage::Backend> machineBackend;

private:
    std::string m_savedKeyUrl;
    std::mutex m_bucketsMutex;
    std::map<std::string, vfs::FileSystem> m_buckets;
};

TEST_F(RepositoryCloudTest, PointsAreRegisteredWithTheCloudAndTheirRecordsRemovedWhenDeleted) {
    auto point = must(createPoint());
    UUID const id(point.id());
    EXPECT_EQ(registered(), std::set<std::string>{to_string(id)});
    EXPECT_TRUE(inRepository(id));
    EXPECT_EQ(refresh.withAction(Hello::CREATE_RPS).size(), 1u);

    LogLines log;
    auto deleted = repository->Delete(id, gcsId);
    ASSERT_TRUE(deleted) << deleted.error().what() << " " << deleted.error().to_json().dump();
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(inRepository(id));
    EXPECT_TRUE(log.has("Deleting recovery point from cloud")) << log.text();
    EXPECT_FALSE(log.has(cloud.account().token));
    EXPECT_EQ(refresh.withAction(Hello::DELETE_RPS).size(), 1u);
}

TEST_F(RepositoryCloudTest, AFailedRegistrationLeavesNoPoint) {
    cloud.script(json::array({{{"method", "POST"}, {"path", "/api/v1/recovery_points/"}, {"status", 500}, {"count", -1}}}));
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
    cloud.script(json::array({{{"method", "GET"}, {"path", "/api/v1/recovery_points/"}, {"status", 500}, {"count", -1}}}));
    auto failed = repository->Delete(id, gcsId);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(inRepository(id));
    cloud.clearFaults();
    ASSERT_TRUE(repository->Delete(id, gcsId));
    EXPECT_FALSE(inRepository(id));
}

}  // namespace
}  // namespace zorv::test
