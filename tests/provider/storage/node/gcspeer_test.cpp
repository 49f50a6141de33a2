// The Google kinds' key paths against the real back end and gcs-standin: a bucket node with the
// machine's default credentials, found again by a new node and failing on a bucket that is not
// there; and the provisioning service's node, whose bucket tokens come from the cloud stand-in
// and are checked by gcs-standin.

#include <gtest/gtest.h>

#include "client/cloud/cloudstandin.h"
#include "gcs/credentials.h"
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/providerfixture.h"
#include "storage/backend/backend.h"
#include "storage/driver/header.h"
#include "storage/repository/driverfactory.h"
#include "vfs/google/gcsstandin.h"
#include "vfs/google/google.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;
using nlohmann::json;

class GooglePeerTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        m_savedSettings = vfs::google::settings();
        m_savedCredentials = vfs::google::defaultCredentials();
        vfs::google::Settings s;
        s.endpoint = standin.endpoint();
        s.projectId = "test-project";
        // A single attempt and short delays keep the case of the missing bucket from waiting
        // through retries.
        s.maxAttempts = 1;
        s.bucketRetryDelayMs = 10;
        s.stallTimeoutMs = 5000;
        vfs::google::setSettings(s);
        auto creds = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(standin.keyJson);
        // A failure here skips the test body, but TearDown still runs. The old settings and
        // credentials were saved further up, so they are restored even then.
        ASSERT_TRUE(creds.ok());
        serviceAccount = *creds;
    }
    void TearDown() override {
        vfs::google::setDefaultCredentials(m_savedCredentials);
        vfs::google::setSettings(m_savedSettings);
        ProviderFixture::TearDown();
    }

    vfs::google::test::Standin standin;
    vfs::google::Credentials serviceAccount;

private:
    vfs::google::Settings m_savedSettings;
    vfs::google::Credentials m_savedCredentials;
};

TEST_F(GooglePeerTest, BucketNodeOnGcsStandin) {
    vfs::google::setDefaultCredentials(serviceAccount);
    // The node does not create its bucket, as the last case of this test shows, so it has to be
    // there first.
    vfs::google::bucket::create("zorv-nodes", serviceAccount);
    Node message;
    message.set_name("bucket");
    message.mutable_bucket()->set_bucket("zorv-nodes");
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);

    auto first = add(message);
    auto result = first->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    // A bucket node has one repository for all sets, so the null ID is enough to get it.
    auto backend = *first->backendBySet(UUID::null);
    EXPECT_TRUE(backend->linearOnlyChains());
    auto const id = backend->backendID();
    // Both references are dropped before the provider is replaced, so the second node cannot pick
    // up an object that is still open.
    backend.reset();
    first.reset();

    provider = makeProvider();
    auto second = add(message);
    result = second->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    // An equal ID proves that the second node found the stored repository; a newly created one
    // would have an ID of its own.
    EXPECT_EQ((*second->backendBySet(UUID::null))->backendID(), id);

    // A bucket that is not there: nothing provisioned, the error recorded.
    message.mutable_bucket()->set_bucket("no-such-bucket");
    auto missing = add(message);
    EXPECT_FALSE(missing->provision(Strategy::Once));
    EXPECT_EQ(missing->toMessage().state(), Node::ERRORED);
}

TEST_F(GooglePeerTest, ProvisioningServiceNodeWithTokensTheStoreAccepts) {
    CloudStandin cloud;
    auto saved = config()->seedPublicKeyUrl;
    config()->seedPublicKeyUrl = cloud.seedKeyUrl();
    EVP_PKEY* seedKey = EVP_RSA_gen(2048);
    cloud.setSeedPublicKey(vfs::google::test::pem(seedKey, false));
    EVP_PKEY_free(seedKey);
    vfs::google::bucket::create("machine-bucket", serviceAccount);
    vfs::google::bucket::create("customer-bucket", serviceAccount);
    // The store checks every token: the service hands out one the store issued.
    auto header = serviceAccount->AuthorizationHeader();
    ASSERT_TRUE(header.ok());
    // The header reads "Bearer " followed by the token. The cloud's answer carries the bare token,
    // so the first seven characters are cut off.
    std::string const token = header->substr(std::string("Bearer ").size());
    std::string const guid = to_string(UUID::random());
    cloud.addMachine(guid, "host-a");
    cloud.setBucket(guid, json{{"name", "machine-bucket"},
                               {"token", token},
                               {"expires_in", 3600},
                               {"retention_key", "rk-1"},
                               {"customer_bucket_name", "customer-bucket"}});
    // Filed under "customer" instead of a machine's GUID: this is the answer for the customer
    // bucket, which provision opens.
    cloud.setBucket("customer", json{{"name", "customer-bucket"}, {"token", token}, {"expires_in", 3600}});
    // Nothing else may open these buckets: no default credentials.
    vfs::google::setDefaultCredentials(std::make_shared<gcs::oauth2::AnonymousCredentials>());

    Node message;
    message.set_name("cloud");
    message.mutable_gcs()->set_api_url(cloud.url());
    message.mutable_gcs()->set_api_token(cloud.account().token);
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
    message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("node password");
    // The first round creates the repository and its slots. The second starts with a new provider
    // and must get through on what is already stored.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        provider = makeProvider();
        auto node = add(message);
        auto backend = node->backendBySet(UUID(guid));
        ASSERT_TRUE(backend) << backend.error().what();
        // The machine's bucket entry names a customer bucket, and that is where the header is
        // looked for. The service account is passed explicitly because the defaults are anonymous
        // by now.
        auto const stored = storage::probeHeader(vfs::google::bucket::open("customer-bucket", serviceAccount), "/");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(storage::matchingLabel(stored->header, encryption::AtRestCredentials::Scope::Meta,
                                           cloud::kSyncServiceKeyLabel));
        auto provisioned = node->provision(Strategy::Once);
        ASSERT_TRUE(provisioned) << provisioned.error().what();
        EXPECT_EQ(node->toMessage().state(), Node::PROVISIONED);
    }
    config()->seedPublicKeyUrl = saved;
}

}  // namespace
}  // namespace zorv::test
