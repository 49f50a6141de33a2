// The remote kinds on the seam: cloud stores on a double rooted in the test's directory, the
// user-space SMB share on a local one, and the S3 back end's refusal of an unconfigured
// loopback provider.

#include <gtest/gtest.h>

#include "provider/storage/node/cloudnodes.h"
#include "provider/storage/node/remoteseam.h"
#include "provider/storage/node/smbnode.h"
#include "provider/storage/providerfixture.h"
#include "storage/backend/backend.h"
#include "storage/driver/clouddouble.h"
#include "vfs/s3/s3.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;

// A file system whose "/" is a directory of the test.
template <typename Base>
class Rooted : public Base {
public:
    explicit Rooted(fs::path root) : m_root(std::move(root)) {}
    // An absolute right-hand side would replace m_root in operator/, so the leading slash is taken
    // off first: "/a/b" becomes m_root/a/b, and "/" the root directory itself.
    vfs::Path at(vfs::Path const& p) const { return m_root / p.relative_path(); }
    // Remote to its users, as a share is: nothing may reach it by its own path names.
    bool isLocal() const override { return false; }

    // Each override translates the path and leaves the work to Base. An operation of Base that
    // takes a path and is not overridden would act on the machine's real "/".
    vfs::Space space(vfs::Path const& p) override { return Base::space(at(p)); }
    std::vector<vfs::Child> children(vfs::Path const& p) override { return Base::children(at(p)); }
    bool createDirectory(vfs::Path const& p) override { return Base::createDirectory(at(p)); }
    bool createDirectories(vfs::Path const& p) override { return Base::createDirectories(at(p)); }
    vfs::Time lastWriteTime(vfs::Path const& p) override { return Base::lastWriteTime(at(p)); }
    vfs::File open(vfs::Path const& p, vfs::Flags flags, int64_t generation) override {
        return Base::open(at(p), flags, generation);
    }
    bool remove(vfs::Path const& p) override { return Base::remove(at(p)); }
    bool removeIf(vfs::Path const& p, int64_t generation) override { return Base::removeIf(at(p), generation); }
    bool removeDirectory(vfs::Path const& p) override { return Base::removeDirectory(at(p)); }
    // Both ends are translated; with only one, the file would move out of the test's directory or
    // be looked for outside it.
    void rename(vfs::Path const& from, vfs::Path const& to) override { Base::rename(at(from), at(to)); }
    void resize(vfs::Path const& p, int64_t size) override { Base::resize(at(p), size); }
    uint64_t removeAll(vfs::Path const& p) override { return Base::removeAll(at(p)); }
    uint64_t size(vfs::Path const& p) override { return Base::size(at(p)); }
    vfs::Status status(vfs::Path const& p) override { return Base::status(at(p)); }
    void sync(vfs::Path const& p) override { Base::sync(at(p)); }
    vfs::FileType type(vfs::Path const& p) override { return Base::type(at(p)); }

private:
    fs::path m_root;
};

class CloudNodeTest : public ProviderFixture {
protected:
    void TearDown() override {
        // The openers are process-wide and their lambdas refer to this fixture and to locals of
        // the test body. Clearing them here also covers a test that an ASSERT ended early.
        zorv::provider::remoteseam::setOpeners({});
        ProviderFixture::TearDown();
    }
    vfs::FileSystem cloud(std::string const& name) {
        fs::create_directories(dir / name);
        // Each call makes a new store object over the same folder, so what one of them wrote is
        // found by the next one opened under that name.
        return vfs::FileSystem(std::make_shared<Rooted<storage::test::GenerationStore>>(dir / name));
    }
    // One entry for each opener call, its arguments joined by "|", so a test can compare what the
    // node passed on.
    std::vector<std::string> opened;
};

TEST_F(CloudNodeTest, CloudKindsKeepTheirRepositoryAtTheStoresRootWithCloudPresets) {
    zorv::provider::remoteseam::Openers openers;
    openers.azure = [&](std::string const& connection, std::string const& container) {
        opened.push_back(connection + "|" + container);
        return cloud("azure");
    };
    openers.bucket = [&](std::string const& bucket) {
        opened.push_back(bucket);
        return cloud("bucket");
    };
    openers.s3 = [&](int provider, std::string const& id, secure_string const& secret, std::string const& region,
                     std::string const& bucket) {
        opened.push_back(std::to_string(provider) + "|" + id + "|" + std::string(secret.begin(), secret.end()) + "|" +
                         region + "|" + bucket);
        return cloud("s3");
    };
    zorv::provider::remoteseam::setOpeners(openers);

    struct Case {
        // Also the folder that the matching opener gives to cloud(), which is how the loop finds
        // the files of each kind.
        char const* store;
        std::function<void(Node&)> fill;
        std::string opened;
        std::string secret;
        std::string described;
    };
    std::vector<Case> cases{
        {"azure",
         [](Node& n) {
             n.mutable_azure()->set_connection_string("AccountName=a;AccountKey=azure-key");
             n.mutable_azure()->set_container_name("box");
         },
         "AccountName=a;AccountKey=azure-key|box", "azure-key", " container:box"},
        {"bucket", [](Node& n) { n.mutable_bucket()->set_bucket("pail"); }, "pail", "", ""},
        {"s3",
         [](Node& n) {
             auto* s3 = n.mutable_s3();
             s3->set_provider(proto::storagenode::S3Node::WASABI);
             s3->set_access_id("AKID");
             s3->set_secret_key("s3-secret");
             s3->set_region_name("eu-1");
             s3->set_bucket_name("b");
         },
         "2|AKID|s3-secret|eu-1|b", "s3-secret", " provider:WASABI region: eu-1 bucket:b "},
    };
    for (auto const& c : cases) {
        // The kind is a oneof, so the mutable call in fill replaces whatever kind the local
        // message had set. The target is emptied because the store is named by the kind's own
        // fields.
        Node message = localDirectory(dir / "unused");
        message.set_target("");
        c.fill(message);
        auto node = add(message);
        // Checked before provision is called: the store is opened when the node is built.
        EXPECT_EQ(opened.back(), c.opened) << c.store;
        EXPECT_TRUE(node->isCloudNode());
        EXPECT_EQ(node->storagePath(), fs::path("/"));
        auto result = node->provision(Strategy::WaitForTarget);
        ASSERT_TRUE(result) << c.store << ": " << result.error().what();
        EXPECT_TRUE((*node->backendBySet(UUID::null))->linearOnlyChains()) << c.store << " has no cloud presets";
        // The node sees its repository at "/", while the files land in the test's folder through
        // Rooted.
        EXPECT_FALSE(fs::is_empty(dir / c.store)) << c.store;
        EXPECT_TRUE(node->mountPath().empty());
        auto full = node->toMessage();
        EXPECT_EQ(full.info_case(), message.info_case());
        // The bucket kind has no secret to look for. For the others the full message must keep the
        // secret, while the redacted message and the debug string must not show it.
        if (!c.secret.empty()) {
            EXPECT_NE(full.DebugString().find(c.secret), std::string::npos) << c.store;
            EXPECT_EQ(node->toRedactedMessage().DebugString().find(c.secret), std::string::npos) << c.store;
            EXPECT_EQ(node->debugString().find(c.secret), std::string::npos) << c.store;
        }
        EXPECT_TRUE(node->debugString().ends_with(c.described)) << node->debugString();
    }
}

TEST_F(CloudNodeTest, S3ProvidersTheBackEndDoesNotServeAreRefusedAtConstruction) {
    zorv::provider::remoteseam::Openers counting;
    counting.s3 = [&](int, std::string const&, secure_string const&, std::string const&, std::string const&) {
        opened.push_back("s3");
        return cloud("s3");
    };
    zorv::provider::remoteseam::setOpeners(counting);
    // The provider field is left unset. The opener installed above only counts, so an empty list
    // afterwards proves that the refusal came before any store was opened.
    Node unknown;
    unknown.mutable_s3()->set_bucket_name("b");
    try {
        provider->createNodePtr(unknown);
        ADD_FAILURE() << "built";
    } catch (Error const& e) {
        EXPECT_STREQ(e.what(), "Unknown S3 endpoint provider");
    }
    EXPECT_TRUE(opened.empty());

    // The loopback provider is a node's to ask for; the back end refuses it unless its test
    // server is configured.
    zorv::provider::remoteseam::setOpeners({});
    // With the openers cleared the real back end is reached, and default settings leave it without
    // a test server. The refusal checked below is therefore the back end's own.
    vfs::s3::setSettings({});
    Node loopback;
    loopback.mutable_s3()->set_provider(proto::storagenode::S3Node::LOCALHOST);
    loopback.mutable_s3()->set_bucket_name("b");
    try {
        provider->createNodePtr(loopback);
        ADD_FAILURE() << "built";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
        EXPECT_EQ(e.details().at("provider"), "LOCALHOST");
    }
}

TEST_F(CloudNodeTest, UserSpaceSmbShareIsClaimedAndAFailedReconnectChangesNothing) {
    fs::create_directories(dir / "backup" / "repo");
    bool refuse = false;
    zorv::provider::remoteseam::Openers openers;
    openers.smb = [&](std::string const& server, std::string const& share, std::string const& path,
                      std::string const& user, std::string const&, secure_string const&, bool insecure) {
        // Recorded before the refusal, so an attempt that fails leaves an entry too.
        opened.push_back(server + "|" + share + "|" + path + "|" + user + "|" + (insecure ? "insecure" : "secure"));
        if (refuse) throw Error(proto::make_error_code(proto::errc::CONNECTION_LOST_FAIL), "refused");
        // As the SMB back end does: the file system starts at the path inside the share.
        return vfs::FileSystem(std::make_shared<Rooted<vfs::local::FileSystem>>(dir / share / fs::path(path).relative_path()));
    };
    zorv::provider::remoteseam::setOpeners(openers);
    // Selects the user-space client; the cast to SMBNode below confirms that the option took
    // effect.
    config()->storageOpts = "smb_kernel=0";

    Node message;
    message.set_server("127.0.0.1");
    // The first component is the share and the rest the path inside it, with the backslash turned
    // round: the opener receives "backup" and "/repo".
    message.set_target("backup\\repo");
    message.mutable_smb()->set_username("first");
    message.mutable_smb()->set_password("pw1");
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);
    auto node = add(message);
    ASSERT_NE(dynamic_cast<SMBNode*>(node.get()), nullptr);
    EXPECT_EQ(opened.back(), "127.0.0.1|backup|/repo|first|secure");
    auto provisioned = node->provision(Strategy::Once);
    ASSERT_TRUE(provisioned) << provisioned.error().what() << " " << provisioned.error().code().message();
    EXPECT_EQ(node->storagePath(), fs::path("/"));
    // The claim lies directly in backup/repo because the file system already starts there. That is
    // also why the storage path is "/" and not "/repo".
    EXPECT_EQ(std::ifstream(dir / "backup" / "repo" / ".qyre.claim").good(), true);
    EXPECT_TRUE(node->ensureStorageClaim());

    // The installed opener captured this flag by reference, so from here on it throws for each new
    // connection, while the file system already open keeps working.
    refuse = true;
    Node changed = message;
    changed.set_target("other/place");
    changed.mutable_smb()->set_username("second");
    EXPECT_THROW(node->update(changed), Error);
    // The update failed while connecting, so path, user name and claim must all still be those of
    // the first share. Taking over the new settings before the connection succeeds would break
    // these checks.
    EXPECT_EQ(node->storagePath(), fs::path("/"));
    EXPECT_EQ(node->toMessage().smb().username(), "first");
    EXPECT_EQ(node->toRedactedMessage().smb().password(), "********");
    EXPECT_TRUE(node->ensureStorageClaim());
}

}  // namespace
}  // namespace zorv::test
