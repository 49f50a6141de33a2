// The cloud kinds' key paths against the real back ends and their peers: an S3 bucket on
// s3rver and an Azure container on azurite, provisioned, found again by a new node and refused
// when the store is not there.

#include <gtest/gtest.h>

#include "provider/storage/providerfixture.h"
#include "storage/backend/backend.h"
#include "vfs/azure/azurite.h"
#include "smbkit/ynq.h"
#include "vfs/s3/s3rver.h"
#include "vfs/smb/smbserver.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;

// Provisions a node of the message, then a second node of the same message on a fresh
// provider, and returns both repository ids.
template <typename Fixture>
std::pair<UUID, UUID> provisionTwice(Fixture& fixture, Node const& message) {
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void.
    // The pair carries the failure instead: two null ids here make the caller's EXPECT_NE on the
    // first id fail as well.
    auto first = fixture.addNode(message);
    auto result = first->provision(Strategy::Once);
    EXPECT_TRUE(result) << result.error().what();
    if (!result) return {};
    auto backend = *first->backendBySet(UUID::null);
    EXPECT_TRUE(backend->linearOnlyChains());
    auto const id = backend->backendID();
    // The handles on the first backend and node go before the provider does, so nothing in this
    // function keeps them alive while the second node is provisioned. The id was read beforehand
    // for the same reason.
    backend.reset();
    first.reset();
    fixture.dropNodes();
    auto second = fixture.addNode(message);
    result = second->provision(Strategy::Once);
    EXPECT_TRUE(result) << result.error().what();
    // The first id is real and the second null at this point, so the caller sees its equality
    // check fail while the check on the first id still passes.
    if (!result) return {id, UUID::null};
    return {id, (*second->backendBySet(UUID::null))->backendID()};
}

// The two members are public because provisionTwice is a free function and calls them from outside
// the class.
class PeerNodeTest : public ProviderFixture {
public:
    std::shared_ptr<StorageNode> addNode(Node const& message) { return add(message); }
    // The right-hand side runs first, so the new provider exists before the old one is let go.
    void dropNodes() { provider = makeProvider(); }
};

TEST_F(PeerNodeTest, S3BucketOnS3rver) {
    vfs::s3::test::S3rver server;
    // These settings are shared by the whole process and put back by hand on the last line. The
    // checks in between are EXPECTs, which carry on after a failure, so a failed check does not
    // skip the restore.
    auto const saved = vfs::s3::settings();
    vfs::s3::setSettings(server.settings());
    // The bucket has to be made after the settings point at the server and before the node: a node
    // whose bucket is missing is refused when it is created, as the end of this test shows.
    vfs::s3::bucket::container::create("zorv-nodes");
    Node message;
    message.set_name("s3");
    auto* s3 = message.mutable_s3();
    s3->set_provider(proto::storagenode::S3Node::LOCALHOST);
    s3->set_access_id(vfs::s3::test::S3rverKey);
    s3->set_secret_key(vfs::s3::test::S3rverKey);
    s3->set_bucket_name("zorv-nodes");
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);
    auto [made, found] = provisionTwice(*this, message);
    EXPECT_NE(made, UUID::null);
    EXPECT_EQ(found, made);

    // Everything but the bucket name stays as it was for the two nodes that worked, so the refusal
    // comes from the missing bucket. It comes from createNodePtr itself, before any provision.
    s3->set_bucket_name("no-such-bucket");
    EXPECT_THROW(provider->createNodePtr(message), Error);
    vfs::s3::setSettings(saved);
}

TEST_F(PeerNodeTest, AzureContainerOnAzurite) {
    vfs::azure::test::Azurite server;
    auto const saved = vfs::azure::settings();
    vfs::azure::setSettings(server.settings());
    vfs::azure::container::create(server.connectionString(), "zorv-nodes");
    Node message;
    message.set_name("azure");
    message.mutable_azure()->set_connection_string(server.connectionString());
    message.mutable_azure()->set_container_name("zorv-nodes");
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);
    auto [made, found] = provisionTwice(*this, message);
    EXPECT_NE(made, UUID::null);
    EXPECT_EQ(found, made);
    // A further node, made just to look at its redacted message: an Azure connection string
    // carries the account key, so the whole string is masked and not a part of it.
    auto node = add(message);
    EXPECT_EQ(node->toRedactedMessage().azure().connection_string(), "********");

    message.mutable_azure()->set_container_name("no-such-container");
    EXPECT_THROW(provider->createNodePtr(message), Error);
    vfs::azure::setSettings(saved);
}

TEST_F(PeerNodeTest, UserSpaceSmbShareOnSmbd) {
    SmbServer server;
    // The message names a server without a port, so the port of the test's server goes in through
    // these settings, before the node is made.
    smbkit::testSettings().port = server.port();
    std::filesystem::create_directories(server.share() / "repo");
    config()->storageOpts = "smb_kernel=0";
    Node message;
    message.set_name("smb");
    message.set_server("127.0.0.1");
    message.set_target(std::string(SmbServer::Share) + "/repo");
    message.mutable_smb()->set_username(SmbServer::User);
    message.mutable_smb()->set_password(SmbServer::Password);
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);
    auto node = add(message);
    auto result = node->provision(Strategy::Once);
    // The text after the macro is evaluated on failure alone, so error() is not called on a good
    // result. The lambda joins the details into one line, as the error's code by itself would not
    // say which path or step failed.
    ASSERT_TRUE(result) << result.error().code().message() << " " << [&] {
        std::string all;
        for (auto const& [k, v] : result.error().details()) all += k + "=" + v + " ";
        return all;
    }();
    // The claim is on the share, and the repository beside it.
    std::ifstream claim(server.share() / "repo" / ".qyre.claim");
    // The comparison is byte for byte: the claim file holds the id and nothing else, not even a
    // newline at the end.
    std::string text((std::istreambuf_iterator<char>(claim)), {});
    EXPECT_EQ(text, node->claimId());
    EXPECT_TRUE(node->ensureStorageClaim());
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // foreign claim is in place before the lookup below reads it.
    std::ofstream(server.share() / "repo" / ".qyre.claim") << "0123456789ABCDEF0123456789ABCDEF";
    auto again = provider->backendBySet(node->id(), UUID::null);
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_NE(node->claimId(), "0123456789ABCDEF0123456789ABCDEF");

    // Refused credentials make no node.
    message.mutable_smb()->set_password("wrong");
    // The same message with the right password gave a node above, so the password is what is
    // refused here, already at creation.
    EXPECT_THROW(provider->createNodePtr(message), Error);
}

}  // namespace
}  // namespace zorv::test
