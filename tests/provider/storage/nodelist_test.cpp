// The node list file: its form, protected credentials, entries kept when they cannot load, a
// file that does not parse, and the old binary node file's conversion.

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config/testpeers.h"
#include "provider/storage/eventqueue/logcapture.h"
#include "provider/storage/eventqueue/dispatchenvironment.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "os/errors/error.h"
#include "provider/storage/providerfixture.h"

namespace zorv::provider::embedded {
// A serialized FileDescriptorSet of the old schema, from which LegacyFile builds its messages at
// run time. The size is declared separately because an array of unknown bound does not carry its
// length.
extern char const legacyNodesDescriptor[];
extern std::size_t const legacyNodesDescriptorSize;
} // namespace zorv::provider::embedded

using namespace zorv;
using namespace zorv::test;
namespace pb = google::protobuf;
using Node = proto::storagenode::Node;

namespace {

std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode(fs::path const& p) {
    // Zeroed first, so a path that cannot be examined yields mode 0, which matches neither 0600
    // nor 0700 in the checks.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits:
    // a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

// Carries two kinds of credential, the SMB user name and password and the symmetric encryption
// password, so that one node exercises the protection of both.
Node smb(std::string const& user, std::string const& password) {
    Node m;
    m.set_name("share");
    m.set_server("10.0.0.9");
    m.set_target("/backups");
    m.mutable_smb()->set_username(user);
    m.mutable_smb()->set_password(password);
    m.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
    m.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("sym-secret");
    return m;
}

class NodeListTest : public ProviderFixture {
protected:
    fs::path list() const { return provider->nodeListPath(); }
    fs::path legacy() const { return provider->configDir() / "nodes.proto"; }
    fs::path keyFile() const { return dir / "root" / "common" / "key"; }
    // Parses the file without going through the provider, so credentials appear in their stored
    // form. The default JSON options reject unknown fields. EXPECT is used because ASSERT cannot
    // return from a function that has a return value.
    proto::storagenode::NodeList stored() const {
        proto::storagenode::NodeList l;
        EXPECT_TRUE(pb::util::JsonStringToMessage(slurp(list()), &l).ok());
        return l;
    }
    LogLines logs;
};

// A missing list counts as a successful load of zero nodes, and loading must not create the file.
TEST_F(NodeListTest, NothingStoredLoadsNothingAndWritesNothing) {
    { auto loadedList = provider->loadNodeList(); ASSERT_TRUE(loadedList) << loadedList.error(); }
    EXPECT_TRUE(provider->nodes().empty());
    EXPECT_FALSE(fs::exists(list()));
}

TEST_F(NodeListTest, SavedFormProtectsCredentialsAndLeavesOutSeedAndApplianceNodes) {
    auto share = add(smb("", "pa55word"));
    fs::create_directories(dir / "t");
    auto local = localDirectory(dir / "t");
    // The mutable call alone marks the symmetric credentials as present while their password stays
    // empty. The checks on the second stored node need both facts to survive the save.
    local.mutable_encryption()->mutable_creds()->mutable_symmetric();  // empty password
    add(local);
    auto seed = add(localDirectory(dir / "seed"));
    // The node is already registered when it is marked, so it is the save that has to pass over
    // it.
    seed->setSeedDrive(true);
    ::setenv("__ZORV_MARLODE_DIR", (dir / "exports").c_str(), 1);
    // This target lies below the directory that the environment variable above names.
    Node appliance;
    appliance.set_name("appliance");
    appliance.set_target((dir / "exports" / "a").string());
    appliance.mutable_marlode();
    add(appliance);

    { auto saved = provider->saveNodeList(); ASSERT_TRUE(saved) << saved.error().what() << " " << saved.error(); }
    std::string const first = slurp(list());
    EXPECT_EQ(mode(list()), 0600u);
    EXPECT_EQ(mode(list().parent_path()), 0700u);
    // The enum values are written by name, and the empty server shows that fields without a value
    // are written as well.
    for (auto const* text : {"\"additionalOptions\"", "\"AES_256_GCM_V1\"", "\"AES_256_GMAC_V1\"", "\"server\": \"\""})
        EXPECT_NE(first.find(text), std::string::npos) << text;
    // The first two are credentials in clear text. The other two belong to the nodes left out: the
    // seed's directory and the appliance's name.
    for (auto const* secret : {"pa55word", "sym-secret", "seed", "appliance"})
        EXPECT_EQ(first.find(secret), std::string::npos) << secret;

    // Four nodes were added; the seed and the appliance are skipped, which leaves the share at
    // index 0 and the local directory at index 1.
    auto l = stored();
    ASSERT_EQ(l.nodes_size(), 2);
    // A stored text of this length for an empty name does not give away that the name is empty.
    EXPECT_EQ(l.nodes(0).smb().username().size(), 44u) << "an empty user name is protected too";
    EXPECT_TRUE(l.nodes(1).encryption().creds().has_symmetric());
    EXPECT_EQ(l.nodes(1).encryption().creds().symmetric().password(), "");

    { auto saved = provider->saveNodeList(); ASSERT_TRUE(saved) << saved.error().what() << " " << saved.error(); }
    // l still holds the first save, so the same password is compared in its two stored forms.
    EXPECT_NE(stored().nodes(0).smb().password(), l.nodes(0).smb().password()) << "a fresh form on each save";
    EXPECT_FALSE(fs::exists(list().string() + ".tmp"));

    // A second provider has none of the nodes above in memory, so what it returns must have come
    // from the file and been decrypted on the way.
    auto again = makeProvider();
    ASSERT_TRUE(again->loadNodeList());
    auto loaded = again->storageNode(share->id());
    ASSERT_TRUE(loaded);
    auto m = (*loaded)->toMessage();
    EXPECT_EQ(m.smb().username(), "");
    EXPECT_EQ(m.smb().password(), "pa55word");
    EXPECT_EQ(m.encryption().creds().symmetric().password(), "sym-secret");
    EXPECT_EQ(again->nodes().size(), 2u);
}

TEST_F(NodeListTest, UnparsableListIsReportedAndNeverOverwritten) {
    fs::create_directories(list().parent_path());
    // Three ways to fail: valid JSON with an unknown field, JSON that breaks off, and text that is
    // not JSON at all.
    for (auto const* text : {"{\"nodes\": [{\"colour\": \"red\"}]}", "{\"nodes\": [", "not json"}) {
        std::ofstream(list()) << text;
        // A new provider for each text, so that a failure remembered from the round before cannot
        // decide this one.
        auto p = makeProvider();
        auto loaded = p->loadNodeList();
        ASSERT_FALSE(loaded) << text;
        EXPECT_STREQ(loaded.error().what(), "error parsing nodes.json");
        EXPECT_EQ(loaded.error().details().at("path"), list().string());
        EXPECT_FALSE(loaded.error().details().at("why").empty());
        EXPECT_TRUE(p->nodes().empty());

        fs::create_directories(dir / "t");
        // Registering a node in memory still works after the failed load. With a node to write, a
        // save that went ahead would replace the text with a list of just this one.
        auto node = p->createNodePtr(localDirectory(dir / "t"));
        p->addNode(node);
        EXPECT_FALSE(p->saveNodeList());
        p->persistNodeAndPostEvent(node, proto::Event::CHANGED);  // logs, does not fail
        // Compared after both ways of writing, the direct save and the one that goes with an
        // event, have been tried.
        EXPECT_EQ(slurp(list()), text);
    }
    EXPECT_FALSE(logs.starting("Refusing to overwrite unreadable node list.").empty());
}

// A list that does not load stops nothing else of the start: it stays as it was, a warning
// names it, the disk watcher and the usage reports start, and no node change is taken (nor
// announced) while the list cannot be saved, since none would outlive a restart.
TEST_F(NodeListTest, DamagedListStopsNoStartUpAndRefusesNodeChanges) {
    fs::create_directories(list().parent_path());
    std::string const text = "{\"nodes\": [";
    std::ofstream(list()) << text;
    // list() goes through provider, so it must not be called between this reset and the assignment
    // below. From then on the fixture's helpers work on the new provider, which starts with the
    // damaged list in place.
    provider.reset();
    boost::asio::io_context io;
    // Without the guard, run() would return as soon as no handler was pending, and later work
    // would find no thread to run it.
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    StorageProvider::Settings settings;
    settings.mountBase = dir / "mnt";
    provider = std::make_shared<StorageProvider>(&io, settings);
    // The log checks that follow do not poll, so they count on the start having written its lines
    // when this returns.
    provider->waitForProvision();

    auto const warned = logs.starting("Storage node list could not be loaded");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(list().string()), std::string::npos) << warned[0];
    EXPECT_FALSE(logs.starting("Disk watcher started").empty());
    EXPECT_FALSE(logs.starting("Disk usage reports started").empty());

    // Events posted during the start are not judged; the loop at the end begins at this index.
    auto const before = DispatchEnvironment::server()->events().size();
    // A refused change must hand back the error of the failed load, with the path, so that the
    // caller learns which file is in the way.
    auto refusedWithTheListsError = [&](zorv::Error const& e) {
        EXPECT_STREQ(e.what(), "error parsing nodes.json");
        EXPECT_EQ(e.details().at("path"), list().string());
    };
    fs::create_directories(dir / "t");
    auto created = provider->createNode(localDirectory(dir / "t"));
    ASSERT_FALSE(created);
    refusedWithTheListsError(created.error());
    // The refused node must not stay behind in memory either.
    EXPECT_TRUE(provider->nodes().empty());

    // A node registered without a save (as a discovered disk is) cannot be changed or removed.
    auto node = add(localDirectory(dir / "t"));
    Node change = node->toMessage();
    change.set_name("renamed");
    pb::FieldMask mask;
    mask.add_paths("id");
    mask.add_paths("name");
    auto updated = provider->updateNode(change, mask, {});
    ASSERT_FALSE(updated);
    refusedWithTheListsError(updated.error());
    // The name is still the one from before the call, so a refused update leaves the registered
    // node as it was.
    EXPECT_EQ(node->name(), "dir");
    auto deleted = provider->deleteNode(node->id());
    ASSERT_FALSE(deleted);
    refusedWithTheListsError(deleted.error());
    EXPECT_TRUE(provider->storageNode(node->id()));

    // That an event was not posted cannot be waited for. The marker is queued after the refused
    // changes, and once it has arrived, anything they had queued before it should be there too.
    auto marker = event::make(std::chrono::seconds(300), proto::Event::INFO, 0, "marker");
    event::enqueue(marker);
    auto const all = [&] { return DispatchEnvironment::server()->events(); };
    ASSERT_TRUE(eventually([&] {
        for (auto const& e : all())
            if (to_string(e.id()) == to_string(marker.id())) return true;
        return false;
    }));
    auto const events = all();
    // UnpackTo returns false when the detail holds another message type, so the marker and other
    // events without a node pass.
    for (std::size_t i = before; i < events.size(); ++i) {
        Node about;
        if (events[i].detail().UnpackTo(&about)) ADD_FAILURE() << "posted: " << about.name();
    }
    EXPECT_EQ(slurp(list()), text);

    // The provider goes first, while the io_context it was given still exists. The thread has to
    // be joined before its destructor runs, since destroying a joinable std::thread ends the
    // process.
    provider.reset();
    work.reset();
    io.stop();
    ioThread.join();
}

TEST_F(NodeListTest, EmptyObjectLoadsAndRemovesTheOldFile) {
    fs::create_directories(list().parent_path());
    std::ofstream(list()) << "{}";
    // These bytes are no valid protobuf message: 'o' is 0x6f, whose low three bits give the
    // undefined wire type 7. The load succeeds all the same, so an existing list takes precedence
    // and the old file is not converted.
    std::ofstream(legacy()) << "old";
    { auto loadedList = provider->loadNodeList(); ASSERT_TRUE(loadedList) << loadedList.error(); }
    EXPECT_TRUE(provider->nodes().empty());
    EXPECT_FALSE(fs::exists(legacy()));
}

// Entries that cannot become nodes (an unknown kind, a credential that does not decrypt after
// the key file went) stay in the file as they were until a node takes their id.
TEST_F(NodeListTest, EntriesThatCannotLoadAreKeptUnchanged) {
    auto share = add(smb("user", "pw"));
    fs::create_directories(dir / "t");
    auto good = add(localDirectory(dir / "t"));
    { auto saved = provider->saveNodeList(); ASSERT_TRUE(saved) << saved.error().what() << " " << saved.error(); }
    auto l = stored();
    // With just an id and a name, this entry has no kind from which a node could be made.
    Node unknown;
    *unknown.mutable_id() = UUID::random();
    unknown.set_name("from a newer agent");
    *l.add_nodes() = unknown;
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(l, &json).ok());
    std::ofstream(list()) << json;
    // The share's entry as it stands in the file, with its credentials in stored form, for the
    // comparison after the next save.
    auto const storedShare = l.nodes(0);

    // A damaged key: the SMB entry cannot be read, the others still can.
    std::ofstream(keyFile(), std::ios::trunc) << std::string(32, 'k');
    // Created after the key file was overwritten, so it meets a key other than the one that
    // protected the share.
    auto p = makeProvider();
    ASSERT_TRUE(p->loadNodeList());
    EXPECT_TRUE(p->storageNode(good->id()));
    EXPECT_FALSE(p->storageNode(share->id()));
    auto failed = logs.starting("Unable to load storage node entry; keeping it unchanged.");
    // One line for the share and one for the entry without a kind, in the order of the file.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[0].find(to_string(share->id())), std::string::npos);
    EXPECT_NE(failed[0].find(keyFile().string()), std::string::npos);
    EXPECT_EQ(failed[0].find("pw"), std::string::npos);

    ASSERT_TRUE(p->saveNodeList());
    auto after = stored();
    ASSERT_EQ(after.nodes_size(), 3);
    // Loaded nodes are written first and kept entries after them. The share therefore moves from
    // index 0 to 1, behind the local directory, and the unknown entry stays at 2.
    EXPECT_EQ(after.nodes(1).SerializeAsString(), storedShare.SerializeAsString()) << "kept byte for byte";
    EXPECT_EQ(to_string(after.nodes(2).id()), to_string(unknown.id()));

    // A node registered under a kept id replaces the kept entry.
    auto replacement = p->createNodePtr(smb("new", "new-pw"));
    // The id has to be set before addNode, so that the node is registered under the id of the kept
    // entry.
    replacement->setId(share->id());
    p->addNode(replacement);
    ASSERT_TRUE(p->saveNodeList());
    // The local directory, the replacement and the unknown entry. Had the kept share stayed as
    // well, there would be four.
    EXPECT_EQ(stored().nodes_size(), 3);
}

// The old binary file, written through the same schema the converter reads.
class LegacyFile {
public:
    // BuildFile needs a file's imports to be in the pool already, so the set must list them before
    // the files that use them. The Config message made from the pool then collects the nodes until
    // bytes() serializes it.
    LegacyFile() {
        pb::FileDescriptorSet set;
        set.ParseFromArray(zorv::provider::embedded::legacyNodesDescriptor,
                           static_cast<int>(zorv::provider::embedded::legacyNodesDescriptorSize));
        for (auto const& f : set.file()) m_pool.BuildFile(f);
        m_config.reset(m_factory.GetPrototype(m_pool.FindMessageTypeByName("zorv.proto.storage.Config"))->New());
    }
    // Returns the node's profile, since that is the part the tests go on to fill. The size is set
    // so that the conversion test can see it left behind.
    pb::Message* addNode(std::string const& id, std::string const& name) {
        auto* node = add(m_config.get(), "Config.nodes");
        set(child(node, "Node.id"), "zorv.proto.UUID.value", id);
        set(node, "Node.name", name);
        node->GetReflection()->SetInt64(node, field("Node.size"), 12345);
        return child(node, "Node.profile");
    }
    // MutableMessage creates the child if it is absent, so the call by itself marks the field as
    // present. For a profile this selects the kind, as with "Profile.nfs".
    pb::Message* child(pb::Message* m, std::string const& name) {
        return m->GetReflection()->MutableMessage(m, field(name));
    }
    pb::Message* add(pb::Message* m, std::string const& name) {
        return m->GetReflection()->AddMessage(m, field(name));
    }
    void set(pb::Message* m, std::string const& name, std::string const& value) {
        m->GetReflection()->SetString(m, field(name), value);
    }
    // The suite is passed as a number because the old enum has no generated C++ type here. In the
    // conversion test 3 becomes AES_256_GCM_V1 and 4 becomes AES_256_GMAC_V1.
    void setSuite(pb::Message* profile, int suite, std::string const& password) {
        auto* enc = child(profile, "Profile.encryption");
        enc->GetReflection()->SetEnumValue(enc, field("Profile.Encryption.cipher_suite"), suite);
        set(enc, "Profile.Encryption.password", password);
        set(enc, "Profile.Encryption.old_password", "older");
    }
    std::string bytes() const { return m_config->SerializeAsString(); }

private:
    // Names that begin with "zorv." are taken as complete, which the UUID needs as it lies outside
    // the storage package. Others get the prefix: "Node.name" becomes
    // "zorv.proto.storage.Node.name". A misspelt name throws here instead of passing a null
    // descriptor to reflection.
    pb::FieldDescriptor const* field(std::string const& name) {
        auto const* f = m_pool.FindFieldByName(name.starts_with("zorv.") ? name : "zorv.proto.storage." + name);
        if (!f) throw std::runtime_error("no field " + name);
        return f;
    }
    // The order of these members matters. They are destroyed in reverse, so the message goes
    // before the factory that made its type, and the factory before the pool whose descriptors it
    // uses.
    pb::DescriptorPool m_pool;
    pb::DynamicMessageFactory m_factory{&m_pool};
    std::unique_ptr<pb::Message> m_config;
};

TEST_F(NodeListTest, OldFileIsConvertedSavedAndThenRemoved) {
    LegacyFile old;
    auto const smbId = to_string(UUID::random());
    auto* p1 = old.addNode(smbId, "old share");
    old.set(p1, "Profile.server", "10.1.1.1");
    old.set(p1, "Profile.target", "/bk");
    auto* s = old.child(p1, "Profile.smb");
    old.set(s, "SMBProfile.version", "3.0");
    old.set(s, "SMBProfile.domain", "WORK");
    old.set(s, "SMBProfile.username", "alice");
    old.set(s, "SMBProfile.password", "smb-clear");
    old.setSuite(p1, 3, "gcm-clear");
    auto* p2 = old.addNode(to_string(UUID::random()), "nfs gmac");
    old.set(old.child(p2, "Profile.nfs"), "NFSProfile.version", "4");
    // A GMAC node carries no credentials after conversion, so this password must appear neither in
    // the result nor in the saved list.
    old.setSuite(p2, 4, "dropped");
    // No kind is chosen for this node. It must still come through the conversion and be written to
    // the new list.
    auto* p3 = old.addNode(to_string(UUID::random()), "no kind");
    old.set(p3, "Profile.additional_options", "ro");
    fs::create_directories(legacy().parent_path());
    std::ofstream(legacy(), std::ios::binary) << old.bytes();

    auto converted = provider->convertNodesProto();
    ASSERT_TRUE(converted) << converted.error().what();
    ASSERT_EQ(converted->nodes_size(), 3);
    auto const& a = converted->nodes(0);
    EXPECT_EQ(a.id().value(), smbId);
    EXPECT_EQ(a.server(), "10.1.1.1");
    EXPECT_EQ(a.smb().domain(), "WORK");
    EXPECT_EQ(a.smb().password(), "smb-clear");
    EXPECT_EQ(a.encryption().cipher_suite(), proto::storageencryption::AES_256_GCM_V1);
    EXPECT_EQ(a.encryption().creds().symmetric().password(), "gcm-clear");
    // The old file holds 12345 here; the conversion does not take the size over.
    EXPECT_EQ(a.size(), 0);
    auto const& b = converted->nodes(1);
    EXPECT_EQ(b.encryption().cipher_suite(), proto::storageencryption::AES_256_GMAC_V1);
    EXPECT_FALSE(b.encryption().has_creds());
    EXPECT_EQ(b.nfs().version(), "4");
    EXPECT_EQ(converted->nodes(2).info_case(), Node::INFO_NOT_SET);
    EXPECT_EQ(converted->nodes(2).additional_options(), "ro");
    EXPECT_TRUE(fs::exists(legacy())) << "conversion alone changes nothing";

    // Loading writes the protected list before the clear-text file goes.
    { auto loadedList = provider->loadNodeList(); ASSERT_TRUE(loadedList) << loadedList.error(); }
    EXPECT_FALSE(fs::exists(legacy()));
    std::string const json = slurp(list());
    for (auto const* clear : {"smb-clear", "gcm-clear", "alice", "dropped"})
        EXPECT_EQ(json.find(clear), std::string::npos) << clear;
    EXPECT_EQ(stored().nodes_size(), 3);
    // Looked up by the old id, which other records can go on using, and with the password readable
    // again after the protected save.
    auto share = provider->storageNode(UUID(smbId));
    ASSERT_TRUE(share);
    EXPECT_EQ((*share)->toMessage().smb().password(), "smb-clear");
}

TEST_F(NodeListTest, TruncatedOldFileIsReportedAndKept) {
    LegacyFile old;
    auto* p = old.addNode(to_string(UUID::random()), "x");
    old.set(p, "Profile.target", "/some/long/target/path");
    auto bytes = old.bytes();
    fs::create_directories(legacy().parent_path());
    // The file is a single nodes entry with a length in front. With five bytes gone, that length
    // promises more than is left, so parsing must fail wherever the cut falls within the entry.
    std::ofstream(legacy(), std::ios::binary) << bytes.substr(0, bytes.size() - 5);
    auto loaded = provider->loadNodeList();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), proto::make_error_code(proto::errc::DATA_CORRUPTION));
    EXPECT_TRUE(provider->nodes().empty());
    // After the failure the old file is still the sole copy of the nodes, so it must stay and no
    // new list may take its place.
    EXPECT_TRUE(fs::exists(legacy()));
    EXPECT_FALSE(fs::exists(list()));
}

} // namespace
