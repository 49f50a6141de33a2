// The StorageNode service through the real client on a loopback server: nodes created,
// queried, changed, re-keyed and deleted over the provider; the List that masks every secret
// while Query shows them to the agent's own channel only; the images open for writing; and the Test of a root that creates
// nothing and registers nothing.

#include <fstream>

#include <openssl/sha.h>

#include "common/proto/secrets.h"
#include "service/monitor.h"
#include "service/repositoryfixture.h"
#include "storage/engine/cipherutils.h"

namespace zorv::test {
namespace {

namespace psn = zorv::proto::storagenode;
using Node = psn::Node;

encryption::AtRestCredentials passwordCreds(std::string const& text) {
    encryption::AtRestCredentials c;
    c.password = secure_string(text.begin(), text.end());
    return c;
}

psn::AtRestCredentials passwordMessage(std::string const& text) {
    psn::AtRestCredentials c;
    c.mutable_symmetric()->set_password(text);
    return c;
}

// Every entry below a directory with its size, content digest and modification time.
std::map<std::string, std::string> snapshot(fs::path const& root) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(root)) return entries;
    entries["."] = std::to_string(fs::last_write_time(root).time_since_epoch().count());
    for (auto const& e : fs::recursive_directory_iterator(root)) {
        std::string value = std::to_string(e.last_write_time().time_since_epoch().count());
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<unsigned char const*>(content.data()), content.size(), digest);
            value += " " + std::to_string(content.size()) + " " + std::string(reinterpret_cast<char*>(digest), 8);
        }
        entries[fs::relative(e.path(), root).string()] = value;
    }
    return entries;
}

// A node that describes itself with the message it was given, secrets of any kind included,
// without reaching the store that such a node would open.
class DescribedNode : public LocalDirectoryNode {
public:
    DescribedNode(StorageProvider& provider, Node const& message)
        : LocalDirectoryNode(provider, localDirectoryOf(message)), m_message(message) {}
    Node toMessage() const override {
        auto message = m_message;
        *message.mutable_id() = id();
        return message;
    }

private:
    static Node localDirectoryOf(Node message) {
        message.mutable_local_directory();
        return message;
    }
    Node m_message;
};

class StorageNodeServiceTest : public RepositoryFixture {
protected:
    void SetUp() override {
        RepositoryFixture::SetUp();
        own = std::make_unique<StorageNodeClient>(server->inProcessChannel());
    }
    void TearDown() override {
        own.reset();
        RepositoryFixture::TearDown();
    }
    // The agent's own caller.
    std::unique_ptr<StorageNodeClient> own;

    std::unique_ptr<psn::StorageNode::Stub> stub() { return psn::StorageNode::NewStub(server->channel()); }

    grpc::Status test(psn::TestRequest const& request) {
        auto s = stub();
        grpc::ClientContext context;
        psn::TestResponse response;
        return s->Test(&context, request, &response);
    }
    static psn::TestRequest testOf(fs::path const& path, std::optional<std::string> secret) {
        psn::TestRequest request;
        request.set_path(path.string());
        if (secret) *request.mutable_credentials() = passwordMessage(*secret);
        return request;
    }
    std::shared_ptr<StorageNode> registerNode(Node message) {
        *message.mutable_id() = UUID::random();
        auto node = std::make_shared<DescribedNode>(*provider, message);
        node->setId(UUID(message.id()));
        provider->addNode(node);
        return node;
    }
};

TEST_F(StorageNodeServiceTest, ListMasksEverySecretAndQueryShowsThem) {
    struct Case {
        char const* kind;
        std::function<void(Node&)> fill;
        std::function<std::string(Node const&)> secret;
    };
    std::vector<Case> cases{
        {"smb password",
         [](Node& n) {
             n.set_server("127.0.0.1");
             n.set_target("/share");
             n.mutable_smb()->set_username("ann");
             n.mutable_smb()->set_password("smb-secret-1");
         },
         [](Node const& n) { return n.smb().password(); }},
        {"s3 secret key",
         [](Node& n) {
             n.mutable_s3()->set_provider(psn::S3Node::AMAZON);
             n.mutable_s3()->set_region_name("us-east-1");
             n.mutable_s3()->set_access_id("AKIAEXAMPLE");
             n.mutable_s3()->set_secret_key("s3-secret-2");
             n.mutable_s3()->set_bucket_name("bucket");
         },
         [](Node const& n) { return n.s3().secret_key(); }},
        {"azure connection string",
         [](Node& n) {
             n.mutable_azure()->set_connection_string("AccountKey=azure-secret-3");
             n.mutable_azure()->set_container_name("c");
         },
         [](Node const& n) { return n.azure().connection_string(); }},
        {"gcs api token",
         [](Node& n) {
             n.mutable_gcs()->set_api_url("http://127.0.0.1:1");
             n.mutable_gcs()->set_api_token("gcs-secret-4");
         },
         [](Node const& n) { return n.gcs().api_token(); }},
        {"asymmetric private key",
         [](Node& n) {
             auto* a = n.mutable_encryption()->mutable_creds()->mutable_asymmetric();
             a->set_public_key("public");
             a->set_private_key("private-secret-5");
         },
         [](Node const& n) { return n.encryption().creds().asymmetric().private_key(); }},
        {"wrapping key",
         [](Node& n) {
             n.mutable_encryption()->set_wrapping_key("wrapping-secret-6");
         },
         [](Node const& n) { return n.encryption().wrapping_key(); }},
    };
    std::map<UUID, Case const*> registered;
    for (auto const& c : cases) {
        Node message;
        message.set_name(c.kind);
        c.fill(message);
        registered[registerNode(message)->id()] = &c;
    }

    auto listed = must(nodes->List());
    ASSERT_EQ(listed.size(), cases.size() + 1);
    for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(UUID(listed[i - 1].id()), UUID(listed[i].id()));
    for (auto const& n : listed) {
        auto found = registered.find(UUID(n.id()));
        if (found == registered.end()) {
            // The fixture's own node: its password masked too.
            EXPECT_EQ(n.encryption().creds().symmetric().password(), proto::maskedSecret);
            continue;
        }
        SCOPED_TRACE(found->second->kind);
        EXPECT_EQ(found->second->secret(n), proto::maskedSecret);
        // Shown to the agent's own channel (and a verified certificate), masked to anyone else.
        auto queried = must(own->Query(UUID(n.id())));
        EXPECT_NE(found->second->secret(queried), proto::maskedSecret);
        EXPECT_NE(found->second->secret(queried), "");
        EXPECT_EQ(found->second->secret(must(nodes->Query(UUID(n.id())))), proto::maskedSecret);
    }
    EXPECT_EQ(must(own->Query(nodeId)).encryption().creds().symmetric().password(), password);
    EXPECT_EQ(must(nodes->Query(nodeId)).encryption().creds().symmetric().password(), proto::maskedSecret);
}

TEST_F(StorageNodeServiceTest, NodesAreCreatedChangedRekeyedAndDeleted) {
    fs::create_directories(dir / "made");
    auto message = localDirectory(dir / "made", "first-pw");
    UUID const made = must(nodes->Create(message));
    EXPECT_NE(made, UUID::null);
    *message.mutable_id() = made;
    auto again = nodes->Create(message);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), code(proto::errc::EXISTS));
    provider->waitForProvision();
    EXPECT_EQ(must(nodes->Query(made)).state(), Node::PROVISIONED);

    // With a machine: the repository's own suite, compression and data key.
    auto withKeys = must(own->Query(made, UUID::random()));
    auto b = backend(made);
    auto key = b->cipherUtils()->masterDataKey();
    EXPECT_EQ(withKeys.encryption().wrapping_key(), std::string(key.begin(), key.end()));
    EXPECT_FALSE(withKeys.encryption().wrapping_key().empty());
    EXPECT_EQ(withKeys.encryption().cipher_suite(), b->cipherUtils()->suite());
    EXPECT_EQ(withKeys.compression(), b->compression());

    // Images open for writing, and only those.
    auto const written = std::chrono::steady_clock::now();
    UUID const open = writeImage(16384, 4096, false, made);
    (void)finishedImage(16384, made);
    auto status = must(nodes->GetStatus(made));
    // Idle no longer than since the write (a loaded machine may take seconds to get here).
    auto const since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - written);
    ASSERT_EQ(status.active_images_size(), 1);
    EXPECT_EQ(UUID(status.active_images(0).image_id()), open);
    EXPECT_GE(status.active_images(0).idle_time_seconds(), 0);
    EXPECT_LE(status.active_images(0).idle_time_seconds(), since.count());

    // Update: a mask without "id" is refused; no mask names every field.
    psn::UpdateRequest update;
    *update.mutable_node() = must(nodes->Query(made));
    update.mutable_node()->set_name("renamed");
    update.mutable_update_mask()->add_paths("name");
    auto noId = nodes->Update(update);
    ASSERT_FALSE(noId);
    EXPECT_STREQ(noId.error().what(), "Node id must be set in update mask");
    update.mutable_update_mask()->add_paths("id");
    ASSERT_TRUE(nodes->Update(update));
    EXPECT_EQ(must(nodes->Query(made)).name(), "renamed");

    // Re-keying changes what opens the repository.
    ASSERT_TRUE(nodes->ChangeCredentials(made, passwordCreds("first-pw"), passwordCreds("second-pw")));
    EXPECT_TRUE(test(testOf(dir / "made", "second-pw")).ok());
    EXPECT_FALSE(test(testOf(dir / "made", "first-pw")).ok());
    ASSERT_TRUE(nodes->AddCredentials(made, encryption::AtRestCredentials::Scope::Master, passwordCreds("second-pw"),
                                      passwordCreds("third-pw")));
    EXPECT_TRUE(test(testOf(dir / "made", "third-pw")).ok());
    ASSERT_TRUE(nodes->DeleteCredentials(made, passwordCreds("third-pw")));
    EXPECT_FALSE(test(testOf(dir / "made", "third-pw")).ok());

    struct Case {
        char const* name;
        std::function<void(psn::UpdateCredentialsRequest&)> fill;
        proto::errc code;
        char const* message;
    };
    std::vector<Case> refusals{
        {"no action on an unknown node", [](auto& r) { *r.mutable_node_id() = UUID::random(); },
         proto::errc::STORAGE_NOT_FOUND, nullptr},
        {"no action", [&](auto& r) { *r.mutable_node_id() = made; }, proto::errc::BAD_PARAMETER,
         "Must specify action on credentials"},
        {"no scope",
         [&](auto& r) {
             *r.mutable_node_id() = made;
             *r.mutable_add_credentials()->mutable_credentials() = passwordMessage("second-pw");
             *r.mutable_add_credentials()->mutable_new_credentials() = passwordMessage("fourth-pw");
         },
         proto::errc::BAD_PARAMETER, "Must specify scope on credentials"},
    };
    auto s = stub();
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.name);
        psn::UpdateCredentialsRequest request;
        c.fill(request);
        grpc::ClientContext context;
        psn::UpdateCredentialsResponse response;
        Error e(s->UpdateCredentials(&context, request, &response));
        EXPECT_EQ(e.code(), code(c.code));
        if (c.message) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_FALSE(test(testOf(dir / "made", "fourth-pw")).ok());

    ASSERT_TRUE(nodes->Delete(made));
    for (auto const& result : {nodes->Delete(made), nodes->Delete(UUID::null)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), code(proto::errc::STORAGE_NOT_FOUND));
    }
    EXPECT_EQ(must(nodes->List()).size(), 1u);
    EXPECT_EQ(must(nodes->GetHealth()), proto::HealthCheckResponse::SERVING);
}

TEST_F(StorageNodeServiceTest, TestOpensTheRootAndCreatesNothing) {
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "plain");
    std::ofstream(dir / "plain" / "notes.txt") << "not a repository";
    auto const repo = dir / "repo";
    struct Case {
        char const* name;
        psn::TestRequest request;
        bool ok;
    };
    std::vector<Case> cases{
        {"the right password", testOf(repo, password), true},
        {"a wrong password", testOf(repo, "wrong-pw"), false},
        {"no credentials", testOf(repo, std::nullopt), false},
        {"an empty directory", testOf(dir / "empty", password), false},
        {"a directory with other files", testOf(dir / "plain", password), false},
        {"a missing directory", testOf(dir / "missing", password), false},
    };
    // The repository's files were last written before this test; wait out the clock's grain.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const root = fs::path(c.request.path());
        auto const before = snapshot(root);
        LogLines log;
        auto status = test(c.request);
        EXPECT_EQ(status.ok(), c.ok) << status.error_message();
        auto const after = snapshot(root);
        if (c.ok) {
            // An opened repository may tidy its own files; it gains none.
            EXPECT_EQ(after.size(), before.size());
            for (auto const& [name, value] : before) EXPECT_TRUE(after.count(name)) << name;
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_FALSE(fs::exists(dir / "missing"));
        EXPECT_FALSE(log.has("wrong-pw") || log.has(password)) << log.text();
    }

    // A bucket whose key is not a service account's fails before any bucket is read.
    psn::TestRequest badKey;
    badKey.mutable_gcs()->set_bucket("some-bucket");
    badKey.mutable_gcs()->set_service_account_key("{not a key");
    *badKey.mutable_credentials() = passwordMessage(password);
    EXPECT_FALSE(test(badKey).ok());

    auto noRoot = test(psn::TestRequest());
    EXPECT_FALSE(noRoot.ok());
    EXPECT_EQ(Error(noRoot).what(), std::string("Invalid filesystem root"));
    EXPECT_EQ(must(nodes->List()).size(), 1u);
}

TEST_F(StorageNodeServiceTest, NoSecretInALogLineAnErrorOrTheStatistics) {
    LogLines log;
    fs::create_directories(dir / "secretive");
    auto message = localDirectory(dir / "secretive", "create-secret-pw");
    UUID const made = must(nodes->Create(message));
    provider->waitForProvision();
    (void)must(nodes->List());
    (void)must(own->Query(made, UUID::random()));
    auto wrong = nodes->ChangeCredentials(made, passwordCreds("not-it-secret"), passwordCreds("next-secret-pw"));
    ASSERT_FALSE(wrong);
    std::string const errorText = wrong.error().what() + wrong.error().to_json().dump();
    (void)test(testOf(dir / "secretive", "test-secret-pw"));
    std::string statistics;
    {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        statistics = document.json.dump();
    }
    for (auto const* secret : {"create-secret-pw", "not-it-secret", "next-secret-pw",
                               "test-secret-pw"}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(log.has(secret)) << log.text();
        EXPECT_EQ(errorText.find(secret), std::string::npos) << errorText;
        EXPECT_EQ(statistics.find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace zorv::test
