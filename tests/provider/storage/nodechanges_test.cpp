// Creating, changing and deleting nodes, seen at a Dispatch server of the test's own: the
// process's event queue posts there.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/config/channel.h"
#include "common/config/testpeers.h"
#include "os/errors/error.h"
#include "provider/storage/eventqueue/dispatchenvironment.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "provider/storage/providerfixture.h"

using namespace zorv;
using namespace zorv::test;
using Node = proto::storagenode::Node;

namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

struct Seen {
    proto::Event::EventType type;
    Node node;
};

class NodeChangesTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        m_before = DispatchEnvironment::server()->events().size();
    }
    // The events about one node posted since the test began, once at least n have arrived.
    std::vector<Seen> eventsOf(UUID const& id, std::size_t n) {
        std::vector<Seen> seen;
        eventually([&] {
            seen.clear();
            auto all = DispatchEnvironment::server()->events();
            for (std::size_t i = m_before; i < all.size(); ++i) {
                Node node;
                all[i].detail().UnpackTo(&node);
                if (UUID(node.id()) == id) seen.push_back({all[i].event_type(), node});
            }
            return seen.size() >= n;
        });
        return seen;
    }
    // Everything queued so far has been posted: a marker event arrives after it.
    void settle() {
        provider->waitForProvision();
        auto marker = event::make(std::chrono::seconds(300), proto::Event::INFO, 0, "marker");
        event::enqueue(marker);
        eventually([&] {
            for (auto const& e : DispatchEnvironment::server()->events())
                if (to_string(e.id()) == to_string(marker.id())) return true;
            return false;
        });
    }
    Node dirNode() {
        fs::create_directories(dir / "t");
        return localDirectory(dir / "t");
    }
    static google::protobuf::FieldMask mask(std::vector<std::string> const& paths) {
        google::protobuf::FieldMask m;
        for (auto const& p : paths) m.add_paths(p);
        return m;
    }

    std::size_t m_before = 0;
};

TEST_F(NodeChangesTest, CreateAnnouncesThenProvisions) {
    auto created = provider->createNode(dirNode());
    ASSERT_TRUE(created) << created.error();
    EXPECT_NE(*created, UUID::null);
    auto seen = eventsOf(*created, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, proto::Event::CREATED);
    EXPECT_EQ(seen[0].node.state(), Node::PROVISIONING);
    EXPECT_EQ(seen[1].type, proto::Event::CHANGED);
    EXPECT_EQ(seen[1].node.state(), Node::PROVISIONED);

    auto again = dirNode();
    *again.mutable_id() = *created;
    auto twice = provider->createNode(again);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code(), proto::make_error_code(proto::errc::EXISTS));
    EXPECT_STREQ(twice.error().what(), "Node already exists");
    EXPECT_EQ(twice.error().details().at("node_id"), to_string(*created));
    settle();
    EXPECT_EQ(eventsOf(*created, 2).size(), 2u);
    // The saved list holds the node.
    auto reloaded = makeProvider();
    ASSERT_TRUE(reloaded->loadNodeList());
    EXPECT_TRUE(reloaded->storageNode(*created));
}

TEST_F(NodeChangesTest, UpdateTable) {
    auto id = *provider->createNode(dirNode());
    eventsOf(id, 2);
    settle();
    struct Case {
        std::vector<std::string> paths;
        std::string name;
        std::size_t events;  // CHANGED events it causes
    } const cases[] = {
        {{"id"}, "ignored", 1},
        {{"id", "name"}, "renamed", 1},
        {{"name", "id", "compression"}, "again", 1},
        // The credentials alone (none, as the node has): tested and stored, no remount.
        {{"id", "encryption.creds"}, "again", 1},
    };
    std::size_t expected = 2;
    for (auto const& c : cases) {
        Node change;
        *change.mutable_id() = id;
        change.set_name(c.name);
        auto updated = provider->updateNode(change, mask(c.paths), {});
        ASSERT_TRUE(updated) << updated.error();
        expected += c.events;
        auto seen = eventsOf(id, expected);
        settle();
        seen = eventsOf(id, expected);
        ASSERT_EQ(seen.size(), expected) << c.paths.size();
        EXPECT_EQ(seen.back().type, proto::Event::CHANGED);
        EXPECT_EQ(seen.back().node.name(), c.name == "ignored" ? "dir" : c.name);
        EXPECT_EQ(seen.back().node.state(), Node::PROVISIONED);
    }

    Node noId;
    *noId.mutable_id() = id;
    auto refused = provider->updateNode(noId, mask({"name"}), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(refused.error().what(), "Node id must be set in update mask");
}

TEST_F(NodeChangesTest, DeleteAnnouncesAndForgets) {
    auto id = *provider->createNode(dirNode());
    eventsOf(id, 2);
    settle();
    ASSERT_TRUE(provider->deleteNode(id));
    auto seen = eventsOf(id, 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].type, proto::Event::DELETED);
    EXPECT_FALSE(provider->storageNode(id));
    auto missing = provider->deleteNode(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), proto::make_error_code(proto::errc::STORAGE_NOT_FOUND));
    settle();
    auto reloaded = makeProvider();
    ASSERT_TRUE(reloaded->loadNodeList());
    EXPECT_TRUE(reloaded->nodes().empty());
}

// Credentials in an update, on a repository enciphered with a password: the same ones are
// tested and stored, new ones are changed in the repository, a wrong old password is refused
// with nothing announced, and the path to the credentials alone is taken like the whole.
TEST_F(NodeChangesTest, CredentialUpdatesOnAProvisionedNode) {
    auto const gcm = [](Node message, std::string const& password) {
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(password);
        return message;
    };
    auto id = *provider->createNode(gcm(dirNode(), "first-pw"));
    ASSERT_EQ(eventsOf(id, 2).back().node.state(), Node::PROVISIONED);
    settle();
    auto node = *provider->storageNode(id);
    struct Case {
        char const* what;
        std::vector<std::string> paths;
        char const* newPassword;
        char const* oldPassword;
        bool succeeds;
        std::size_t events;     // CHANGED events it causes
        char const* stored;     // the node's password afterwards
        char const* opens;      // the repository opens with this one...
        char const* refuses;    // ...and not with this one
    } const cases[] = {
        {"the same credentials: tested and stored", {"id", "encryption"}, "first-pw", "", true, 1, "first-pw",
         "first-pw", "second-pw"},
        {"new credentials: changed in the repository", {"id", "encryption"}, "second-pw", "first-pw", true, 1,
         "second-pw", "second-pw", "first-pw"},
        {"a wrong old password: refused", {"encryption", "id"}, "third-pw", "not-it", false, 0, "second-pw",
         "second-pw", "third-pw"},
        {"the credentials alone: changed in the repository", {"id", "encryption.creds"}, "fourth-pw",
         "second-pw", true, 1, "fourth-pw", "fourth-pw", "second-pw"},
        {"the credentials alone, a wrong old password: refused", {"encryption.creds", "id"}, "fifth-pw",
         "second-pw", false, 0, "fourth-pw", "fourth-pw", "fifth-pw"},
    };
    std::size_t expected = 2;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Node change = gcm(Node(), c.newPassword);
        *change.mutable_id() = id;
        zorv::encryption::AtRestCredentials old;
        if (*c.oldPassword) old.password = secure_string(c.oldPassword);
        auto updated = provider->updateNode(change, mask(c.paths), old);
        EXPECT_EQ(static_cast<bool>(updated), c.succeeds);
        expected += c.events;
        eventsOf(id, expected);
        settle();
        auto seen = eventsOf(id, expected);
        ASSERT_EQ(seen.size(), expected);
        EXPECT_EQ(seen.back().type, proto::Event::CHANGED);
        auto const password = node->credentials().password;
        ASSERT_TRUE(password);
        EXPECT_EQ(std::string(password->begin(), password->end()), c.stored);
        zorv::encryption::AtRestCredentials opens, refuses;
        opens.password = secure_string(c.opens);
        refuses.password = secure_string(c.refuses);
        EXPECT_EQ(seen.back().node.state(), Node::PROVISIONED);
        EXPECT_TRUE(node->testCreds(opens));
        EXPECT_FALSE(node->testCreds(refuses));
        // Saved as the node holds them.
        auto reloaded = makeProvider();
        ASSERT_TRUE(reloaded->loadNodeList());
        auto const saved = (*reloaded->storageNode(id))->credentials().password;
        ASSERT_TRUE(saved);
        EXPECT_EQ(std::string(saved->begin(), saved->end()), c.stored);
    }
}

// Each field an update may name: what the node's kind takes is applied, remounted with and
// saved; a change it cannot take is refused naming the field, before anything changes (the
// name sent beside it included); a field sent with the value it has changes nothing.
TEST_F(NodeChangesTest, UpdateAppliesOrRefusesEachField) {
    auto id = *provider->createNode(dirNode());
    ASSERT_EQ(eventsOf(id, 2).back().node.state(), Node::PROVISIONED);
    settle();
    auto node = *provider->storageNode(id);
    fs::create_directories(dir / "moved");
    struct Case {
        char const* path;
        std::function<void(Node&)> set;
        char const* refusedField;  // empty: taken
        char const* refusedMessage;
    } const cases[] = {
        {"target", [&](Node& n) { n.set_target((dir / "moved").string()); }, "", ""},
        {"server", [](Node& n) { n.set_server("elsewhere"); }, "server", "Field cannot be changed on this storage node"},
        {"additional_options", [](Node& n) { n.set_additional_options("ro"); }, "additional_options",
         "Field cannot be changed on this storage node"},
        {"encryption.cipher_suite",
         [](Node& n) { n.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1); },
         "encryption.cipher_suite", "Field cannot be changed on this storage node"},
        {"encryption.creds.symmetric.password",
         [](Node& n) { n.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("pw"); },
         "encryption.creds.symmetric.password", "Field cannot be changed on this storage node"},
        // A sub-message's path stands for each of its fields.
        {"encryption.creds.symmetric",
         [](Node& n) { n.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("pw"); },
         "encryption.creds.symmetric.password", "Field cannot be changed on this storage node"},
        // What the node reports of itself passes unchanged, as a whole node sent back would.
        {"state", [](Node& n) { n.set_state(Node::ERRORED); }, "", ""},
        {"smb", [](Node& n) { n.mutable_smb()->set_username("alice"); }, "smb",
         "The kind of a storage node cannot be changed"},
        {"no_such_field", [](Node&) {}, "no_such_field", "Unknown field in update mask"},
        {"state", [](Node& n) { n.set_state(Node::PROVISIONED); }, "", ""},
    };
    std::size_t expected = 2;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // What the node holds, beside the usage figures that other writers move.
        auto const held = [&] {
            auto m = node->toMessage();
            m.clear_size();
            m.clear_free();
            return m.DebugString();
        };
        auto const before = held();
        Node change;
        *change.mutable_id() = id;
        change.set_name(std::string("renamed-") + c.path);
        c.set(change);
        auto updated = provider->updateNode(change, mask({"id", "name", c.path}), {});
        bool const refused = *c.refusedField != 0;
        if (refused) {
            ASSERT_FALSE(updated);
            EXPECT_EQ(updated.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            EXPECT_STREQ(updated.error().what(), c.refusedMessage);
            EXPECT_EQ(updated.error().details().at("field"), c.refusedField);
        } else {
            ASSERT_TRUE(updated) << updated.error();
            expected += 2;  // announced, then the remount
        }
        settle();
        auto const seen = eventsOf(id, expected);
        ASSERT_EQ(seen.size(), expected);
        EXPECT_EQ(seen.back().node.state(), Node::PROVISIONED);
        if (refused) {
            EXPECT_EQ(held(), before);
            continue;
        }
        EXPECT_EQ(node->name(), change.name());
        auto reloaded = makeProvider();
        ASSERT_TRUE(reloaded->loadNodeList());
        auto const saved = (*reloaded->storageNode(id))->toMessage();
        EXPECT_EQ(saved.name(), change.name());
        EXPECT_EQ(saved.target(), (dir / "moved").string());
    }
    // The node moved: its repository is now made and opened in the new directory.
    EXPECT_EQ(node->target(), dir / "moved");
    EXPECT_EQ(node->storagePath(), dir / "moved");
    EXPECT_TRUE(node->provisioned());
    EXPECT_FALSE(fs::is_empty(dir / "moved"));
}

// A kernel SMB share takes the texts of its definition again: a new password is used for the
// remount and saved protected, never in the clear.
TEST_F(NodeChangesTest, ShareCredentialsUpdateIsSavedProtected) {
    ::setenv("__ZORV_SUPER_SOCKET", (dir / "no-super.sock").c_str(), 1);
    Node share;
    share.set_name("share");
    share.set_server("127.0.0.1");
    share.set_target("/nowhere");
    share.mutable_smb()->set_username("alice");
    share.mutable_smb()->set_password("old-smb-pa55");
    share.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);
    auto id = *provider->createNode(share);
    eventsOf(id, 2);
    Node change;
    *change.mutable_id() = id;
    change.mutable_smb()->set_password("new-smb-pa55");
    change.mutable_smb()->set_username("bob");
    ASSERT_TRUE(provider->updateNode(change, mask({"id", "smb.password", "smb.username"}), {}));
    eventsOf(id, 4);
    settle();
    auto reloaded = makeProvider();
    ASSERT_TRUE(reloaded->loadNodeList());
    auto const saved = (*reloaded->storageNode(id))->toMessage();
    EXPECT_EQ(saved.smb().password(), "new-smb-pa55");
    EXPECT_EQ(saved.smb().username(), "bob");
    fs::path list;
    for (auto const& e : fs::recursive_directory_iterator(dir / "root"))
        if (e.path().filename() == "nodes.json") list = e.path();
    std::ifstream in(list);
    std::string const text(std::istreambuf_iterator<char>(in), {});
    ASSERT_NE(text.find("smb"), std::string::npos) << "nodes.json not where expected";
    EXPECT_EQ(text.find("new-smb-pa55"), std::string::npos);
    EXPECT_EQ(text.find("bob"), std::string::npos);
}

// A node that is not provisioned: neither testing nor changing can reach its repository, so
// the new credentials are stored and the remount provisions with them; an ERRORED node comes
// back this way.
TEST_F(NodeChangesTest, CredentialUpdateOfAnErroredNodeProvisionsWithThem) {
    auto withPassword = [this](std::string const& password) {
        Node message = dirNode();
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(password);
        return message;
    };
    auto first = *provider->createNode(withPassword("right-pw"));
    ASSERT_EQ(eventsOf(first, 2).back().node.state(), Node::PROVISIONED);
    ASSERT_TRUE(provider->deleteNode(first));
    settle();

    auto id = *provider->createNode(withPassword("wrong-pw"));
    auto seen = eventsOf(id, 2);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[1].node.state(), Node::ERRORED);
    Node change;
    *change.mutable_id() = id;
    change.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
    change.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("right-pw");
    ASSERT_TRUE(provider->updateNode(change, mask({"id", "encryption"}), {}));
    seen = eventsOf(id, 4);
    settle();
    seen = eventsOf(id, 4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].type, proto::Event::CHANGED);
    EXPECT_EQ(seen[3].type, proto::Event::CHANGED);
    EXPECT_EQ(seen[3].node.state(), Node::PROVISIONED);
    auto node = *provider->storageNode(id);
    EXPECT_TRUE(node->provisioned());
    auto const password = node->credentials().password;
    ASSERT_TRUE(password);
    EXPECT_EQ(std::string(password->begin(), password->end()), "right-pw");
    // Saved with them: the next start provisions the node.
    settle();
    auto reloaded = makeProvider();
    ASSERT_TRUE(reloaded->loadNodeList());
    auto again = reloaded->storageNode(id);
    ASSERT_TRUE(again);
    auto const saved = (*again)->credentials().password;
    ASSERT_TRUE(saved);
    EXPECT_EQ(std::string(saved->begin(), saved->end()), "right-pw");
}

// A share that cannot be mounted here ends ERRORED; none of its events shows a secret.
TEST_F(NodeChangesTest, EventsCarryNoSecrets) {
    Node share;
    share.set_name("share");
    share.set_server("127.0.0.1");
    share.set_target("/nowhere");
    share.mutable_smb()->set_username("alice");
    share.mutable_smb()->set_password("smb-pa55");
    share.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
    share.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("gcm-pa55");
    ::setenv("__ZORV_SUPER_SOCKET", (dir / "no-super.sock").c_str(), 1);
    auto id = provider->createNode(share);
    ASSERT_TRUE(id) << id.error();
    auto seen = eventsOf(*id, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].node.state(), Node::ERRORED);
    Node change;
    *change.mutable_id() = *id;
    change.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("new-pa55");
    (void)provider->updateNode(change, mask({"id", "encryption"}), {});
    settle();
    for (auto const& e : DispatchEnvironment::server()->events())
        for (auto const* secret : {"smb-pa55", "gcm-pa55", "new-pa55"})
            EXPECT_EQ(e.SerializeAsString().find(secret), std::string::npos) << secret;
}

// Start-up: saved nodes come back announced, appliance exports are found on their own, and a
// discovered export that a registered node already covers is skipped.
TEST_F(NodeChangesTest, StartUpProvisionsSavedAndDiscoveredNodes) {
    ::setenv("__ZORV_MARLODE_DIR", (dir / "exports").c_str(), 1);
    fs::create_directories(dir / "exports" / "one");
    auto saved = add(dirNode());
    ASSERT_TRUE(provider->saveNodeList());
    provider.reset();

    provider = makeProvider(true);
    provider->waitForProvision();
    auto seen = eventsOf(saved->id(), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, proto::Event::CREATED);
    EXPECT_EQ(seen[0].node.state(), Node::PROVISIONING);
    EXPECT_EQ(seen[1].type, proto::Event::CHANGED);
    EXPECT_EQ(seen[1].node.state(), Node::PROVISIONED);
    ASSERT_EQ(provider->nodes().size(), 2u);
    std::shared_ptr<StorageNode> appliance;
    for (auto const& n : provider->nodes())
        if (n->type() == StorageNode::NodeType::Marlode) appliance = n;
    ASSERT_TRUE(appliance);
    EXPECT_EQ(appliance->target(), dir / "exports" / "one");
    auto found = eventsOf(appliance->id(), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, proto::Event::CREATED);
    EXPECT_EQ(found[0].node.state(), Node::PROVISIONED);

    // Again, with both already provisioned: nothing new is registered or announced.
    settle();
    auto const before = DispatchEnvironment::server()->events().size();
    provider->provision();
    settle();
    EXPECT_EQ(provider->nodes().size(), 2u);
    EXPECT_EQ(DispatchEnvironment::server()->events().size(), before + 1) << "only the marker";
}

TEST_F(NodeChangesTest, ReportPassAnnouncesNoticeableChanges) {
    constexpr std::int64_t TB = 1000000000000;
    struct Case {
        std::int64_t last, available;
        bool reported;
    } const cases[] = {
        {TB / 2, TB / 2 - 1000000000, false},      // exactly a thousandth
        {TB / 2, TB / 2 - 1000000001, true},       // just over
        {TB / 2, TB / 2 + 1000000001, true},       // freed space counts too
        {TB / 2, TB / 2 + 999999999, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(StorageProvider::usageChangeWorthReporting(c.last, {c.available, TB}), c.reported)
            << c.last << " -> " << c.available;

    auto id = *provider->createNode(dirNode());
    eventsOf(id, 2);
    settle();
    auto node = *provider->storageNode(id);
    node->usageCache().firstAvailable.exchange(0);
    provider->reportDiskUsageChanges();
    provider->reportDiskUsageChanges();  // nothing moved since the first pass
    settle();
    auto seen = eventsOf(id, 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].type, proto::Event::CHANGED);
    EXPECT_GT(seen[2].node.free(), 0);
    bool priority4 = false;
    for (auto const& e : DispatchEnvironment::server()->events()) {
        Node n;
        e.detail().UnpackTo(&n);
        if (UUID(n.id()) == id && e.priority().value() == 4) priority4 = true;
    }
    EXPECT_TRUE(priority4);
}

} // namespace
