// Kinds, ids, messages and their redaction, names, option strings and error recording of
// storage nodes, without mounts.

#include <gtest/gtest.h>

#include "provider/storage/node/externalnode.h"
#include "provider/storage/node/localnode.h"
#include "provider/storage/node/nfsnode.h"
#include "provider/storage/node/smbkernelnode.h"
#include "provider/storage/providerfixture.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Type = StorageNode::NodeType;

// Adds nothing to ProviderFixture. Tests that need provider, config() or dir run on it, while
// those that call just free or static functions use plain TEST and start no provider.
class StorageNodeTest : public ProviderFixture {};

TEST(NodeKinds, TextsAndMessageCases) {
    struct Case {
        int value;
        char const* text;
    };
    // The values are cast from raw integers so that gaps in the enumeration can be tried as well:
    // 0 and 5 must fall through to "Unknown". 11 still has its text although nodeTypeFromProto
    // below refuses that case.
    for (auto [value, text] : std::initializer_list<Case>{{6, "SMB"}, {7, "NFS"}, {8, "iSCSI"}, {9, "Marlode"},
                                                           {10, "Local"}, {11, "NTFS"}, {22, "External"},
                                                           {25, "GCS"}, {26, "Bucket"}, {30, "LocalDirectory"},
                                                           {31, "Azure"}, {32, "S3"}, {0, "Unknown"}, {5, "Unknown"}})
        EXPECT_EQ(toString(static_cast<Type>(value)), text) << value;

    Node nfs;
    nfs.mutable_nfs();
    EXPECT_EQ(StorageNode::nodeTypeFromProto(nfs), Type::NFS);
    // The retired NTFS case, set by its field number as an old peer would send it.
    Node ntfs;
    // MutableMessage creates the empty sub-message, which is enough to select the case. The field
    // must stay declared in the schema, because FindFieldByNumber returns null for an undeclared
    // number.
    ntfs.GetReflection()->MutableMessage(&ntfs, Node::descriptor()->FindFieldByNumber(11));
    // One message has a case that is no longer accepted, the other has no case set at all. Both
    // must end in the same error.
    for (auto const& rejected : {ntfs, Node{}}) {
        try {
            StorageNode::nodeTypeFromProto(rejected);
            // Reached when nothing was thrown. ADD_FAILURE records the failure without leaving the
            // test, so the second message is still tried.
            ADD_FAILURE() << "accepted";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            EXPECT_STREQ(e.what(), "Unknown node type");
        }
    }
}

TEST_F(StorageNodeTest, NameBasedIdsDependOnMachineAndDisk) {
    auto const machine = UUID("11111111-2222-3333-4444-555555555555");
    // The machine id is part of the hashed name, so it has to be set before any id is generated.
    // With the serial SER1 the name is the machine id followed by "-SER1"; the local disk has its
    // target in that place.
    config()->serviceNodeId = machine;
    Node external;
    external.mutable_external();
    external.mutable_backing_media_info()->set_serial("SER1");
    Node local;
    local.mutable_local()->set_auto_provisioned(true);
    local.set_target("/dev/sdb");

    // The namespaces are fixed: ids stored on other machines depend on them.
    EXPECT_EQ(StorageNode::generateNodeID(external),
              UUID::named(UUID("c430ac9f-1404-48be-9249-e9b4c463e1a0"), to_string(machine) + "-SER1"));
    EXPECT_EQ(StorageNode::generateNodeID(local),
              UUID::named(UUID("ab85e309-1d82-45a7-b7f5-dfe5608707b4"), to_string(machine) + "-/dev/sdb"));
    EXPECT_EQ(StorageNode::generateNodeID(external), StorageNode::generateNodeID(external));

    // Without a serial the name simply ends at the dash; an id is still produced and no error
    // raised.
    Node bare;
    bare.mutable_external();
    EXPECT_EQ(StorageNode::generateNodeID(bare),
              UUID::named(zorv::detail::ExternalNodeIDNamespace, to_string(machine) + "-"));
    auto const first = StorageNode::generateNodeID(external);
    // The same disk seen from another machine must get another id, so the message stays as it was
    // and just the machine id changes.
    config()->serviceNodeId = UUID::random();
    EXPECT_NE(StorageNode::generateNodeID(external), first);

    // An NFS id is not derived from the message: two calls on the same node differ. Code that
    // needs a stable id for such a node has to generate it once and keep it.
    Node nfs;
    nfs.mutable_nfs();
    EXPECT_NE(StorageNode::generateNodeID(nfs), StorageNode::generateNodeID(nfs));
}

// Each case is added as a node and read back twice, in full and redacted. The texts are searched
// for in the whole printed message, so a secret copied into an unexpected field would be found
// too.
TEST_F(StorageNodeTest, EachKindWritesItsCaseAndRedactsEverySecret) {
    struct Case {
        char const* what;
        std::function<void(Node&)> fill;
        Node::InfoCase kind;
        std::vector<std::string> secrets;  // texts that must not appear in the redacted form
        std::vector<std::string> kept;     // texts that must
    };
    std::vector<Case> cases{
        {"smb",
         [](Node& n) {
             n.mutable_smb()->set_username("backup");
             n.mutable_smb()->set_password("smb-secret");
             n.mutable_smb()->set_domain("CORP");
         },
         Node::kSmb,
         {"smb-secret"},
         {"backup", "CORP"}},
        {"nfs", [](Node& n) { n.mutable_nfs()->set_version("3"); }, Node::kNfs, {}, {}},
        {"local directory", [](Node& n) { n.mutable_local_directory(); }, Node::kLocalDirectory, {}, {}},
        {"local", [](Node& n) { n.mutable_local()->set_filesystem(""); }, Node::kLocal, {}, {"unknown"}},
        {"external", [](Node& n) { n.mutable_external()->set_device_bus("usb"); }, Node::kExternal, {}, {"usb"}},
        {"marlode", [](Node& n) { n.mutable_marlode(); }, Node::kMarlode, {}, {}},
        {"asymmetric credentials",
         [](Node& n) {
             n.mutable_local_directory();
             // The credentials are a oneof, so choosing the asymmetric kind here discards the
             // symmetric password set before fill ran. The private key is the secret that matters
             // in this case.
             auto* a = n.mutable_encryption()->mutable_creds()->mutable_asymmetric();
             a->set_public_key("PUBLIC");
             a->set_private_key("PRIVATE-KEY");
         },
         Node::kLocalDirectory,
         {"PRIVATE-KEY"},
         {"PUBLIC"}},
    };
    for (auto const& c : cases) {
        Node message;
        message.set_name("n");
        message.set_server("srv");
        message.set_target((dir / "t").string());
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("at-rest-secret");
        // Runs after the common fields are set, so that a case can replace them.
        c.fill(message);
        auto node = add(message);
        auto full = node->toMessage();
        EXPECT_EQ(full.info_case(), c.kind) << c.what;
        EXPECT_TRUE(full.encryption().is_encrypted()) << c.what;
        auto redacted = node->toRedactedMessage();
        auto text = redacted.DebugString();
        EXPECT_EQ(text.find("at-rest-secret"), std::string::npos) << c.what;
        for (auto const& secret : c.secrets) {
            // The full message must contain the secret. Otherwise its absence from the redacted
            // text would prove nothing, as the node might have lost it earlier.
            EXPECT_NE(full.DebugString().find(secret), std::string::npos) << c.what;
            EXPECT_EQ(text.find(secret), std::string::npos) << c.what << ": " << secret;
        }
        for (auto const& kept : c.kept) EXPECT_NE(text.find(kept), std::string::npos) << c.what << ": " << kept;
        EXPECT_NE(text.find("srv"), std::string::npos) << c.what;
    }
}

TEST_F(StorageNodeTest, MessageWithoutEncryptionAndUnprovisionedState) {
    Node message = localDirectory(dir.path());
    message.clear_encryption();
    auto node = add(message);
    auto out = node->toMessage();
    EXPECT_EQ(out.encryption().cipher_suite(), proto::storageencryption::UNSPECIFIED);
    // This and the credentials check hold whether the encryption section is written empty or left
    // out, since protobuf reads an absent sub-message as its defaults.
    EXPECT_FALSE(out.encryption().is_encrypted());
    EXPECT_EQ(out.encryption().creds().credentials_case(), proto::storagenode::AtRestCredentials::CREDENTIALS_NOT_SET);
    // A node that has neither been provisioned nor failed reports PROVISIONING; there is no
    // separate state for not having started.
    EXPECT_EQ(out.state(), Node::PROVISIONING);
    EXPECT_EQ(out.capacity(), Node::CAPACITY_AVAILABLE);

    // GMAC authenticates data and XXH hashes it, but neither enciphers, so is_encrypted must stay
    // false. The loop also shows that a suite set later reaches the next message.
    for (auto suite : {proto::storageencryption::AES_256_GMAC_V1, proto::storageencryption::XX_HASH_V1}) {
        node->setCipherSuite(suite);
        EXPECT_FALSE(node->toMessage().encryption().is_encrypted());
    }
}

TEST(NodeNames, VersionParamPrettyNamesAndPrefixes) {
    EXPECT_EQ(versionToMountParam(""), "");
    // The trailing comma belongs to the result, so the caller can append the next option directly.
    // An empty version yields no text at all, not a lone comma.
    EXPECT_EQ(versionToMountParam("3.0"), "vers=3.0,");
    // A comma separates mount options, so one inside a value is doubled: "4,1" becomes "4,,1".
    EXPECT_EQ(versionToMountParam("4,1"), "vers=4,,1,");

    EXPECT_EQ(StorageNode::makePrettyName("   "), "");
    // Underscores, blanks and tabs all count as separators: a run of them becomes one space, and
    // those at the ends are dropped.
    EXPECT_EQ(StorageNode::makePrettyName("  WD__My \t Book_  "), "WD My Book");
    // Bytes 0x80 and 0x9f separate words, but 0x85 is kept. The literals are split because a hex
    // escape takes in every hex digit that follows, so "\x80b" would be read as one escape.
    EXPECT_EQ(StorageNode::makePrettyName(std::string("a\x80" "b\x9f" "c\x85")), std::string("a b c\x85"));

    struct Case {
        char const* element;
        char const* clean;
    };
    // Here each offending character becomes an underscore. "ctl\x01" is split from "char" because
    // the c would otherwise join the hex escape.
    for (auto [element, clean] : std::initializer_list<Case>{
             {"backup 1", "backup_1"}, {"tab\there", "tab_here"}, {"back\\slash", "back_slash"},
             {"ctl\x01" "char", "ctl_char"}}) {
        EXPECT_EQ(StorageNode::sanitizeMountpointPath(element).string(), clean) << element;
    }
    // None of these names a directory of its own: joined to a mount root they would mean the root
    // itself or its parent. They are refused instead of being replaced.
    for (auto bad : {"", ".", ".."}) {
        try {
            StorageNode::sanitizeMountpointPath(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::CANNOT_SANITIZE_FILENAME)) << bad;
        }
    }
}

TEST_F(StorageNodeTest, MountPrefixFollowsTheTargetsLastElement) {
    // Just the last element, "backup 1", is used, and it is sanitized to "backup_1". A trailing
    // slash on the root must not change the result.
    auto node = add(nfs("srv", "server/exports/backup 1"));
    EXPECT_EQ(node->mountpointPrefix("/run/x").string(), "/run/x/backup_1");
    EXPECT_EQ(node->mountpointPrefix("/run/x/").string(), "/run/x/backup_1");
}

TEST_F(StorageNodeTest, NfsAndSmbOptionTables) {
    struct Case {
        char const* what;
        Node message;
        char const* type;
        char const* source;
        // The text expected before the additional options, or null where it depends on how the
        // host name resolves.
        char const* options;
    };
    auto smb = [](char const* server, char const* target, char const* password, char const* domain,
                  char const* version) {
        Node n;
        n.set_server(server);
        n.set_target(target);
        // The comma makes every SMB case check escaping of the user name as well: it must appear
        // as "us,,er".
        n.mutable_smb()->set_username("us,er");
        n.mutable_smb()->set_password(password);
        n.mutable_smb()->set_domain(domain);
        n.mutable_smb()->set_version(version);
        return n;
    };
    auto nfsNode = [](char const* server, char const* target, char const* version) {
        Node n;
        n.set_server(server);
        n.set_target(target);
        n.mutable_nfs()->set_version(version);
        return n;
    };
    // The NFS source is the server, ":/" and the target as given, so "/export/repo" yields a
    // double slash and "e" a single one. The SMB source has one slash before the share whether or
    // not the target begins with one.
    std::vector<Case> cases{
        {"nfs 4.1", nfsNode("10.0.0.5", "/export/repo", "4.1"), "nfs", "10.0.0.5://export/repo",
         "vers=4.1,addr=10.0.0.5,soft,noacl,lookupcache=none,local_lock=all,timeo=3000,rsize=524288,wsize=524288,"
         "nosymfollow,nosuid,nodev,"},
        {"nfs no version", nfsNode("::1", "e", ""), "nfs", "::1:/e",
         "addr=::1,soft,noacl,lookupcache=none,local_lock=all,timeo=3000,rsize=524288,wsize=524288,"
         "nosymfollow,nosuid,nodev,"},
        {"nfs by name", nfsNode("localhost", "/e", "3"), "nfs", "localhost://e", nullptr},
        {"smb domain, comma password", smb("127.0.0.1", "backup/repo", "pa,ss", "CORP", ""), "cifs",
         "//127.0.0.1/backup/repo",
         "user=us,,er,password=pa,,ss,ip=127.0.0.1,noacl,soft,cache=none,rsize=524288,wsize=524288,vers=2.1,"
         "domain=CORP,nosymfollow,nosuid,nodev,"},
        {"smb leading slash, version", smb("127.0.0.1", "/backup", "pw", "", "3.0"), "cifs", "//127.0.0.1/backup",
         "vers=3.0,user=us,,er,password=pw,ip=127.0.0.1,noacl,soft,cache=none,rsize=524288,wsize=524288,vers=2.1,"
         "nosymfollow,nosuid,nodev,"},
    };
    for (auto& c : cases) {
        // The kind's own options end in a comma, so "ro" is appended as it stands and comes last:
        // "nodev," becomes "nodev,ro".
        c.message.set_additional_options("ro");
        auto node = add(c.message);
        auto params = node->performPrepareMount();
        ASSERT_TRUE(params) << c.what << ": " << params.error().what();
        EXPECT_EQ(params->type, c.type) << c.what;
        EXPECT_EQ(params->source, c.source) << c.what;
        if (c.options) {
            EXPECT_EQ(params->options, std::string(c.options) + "ro") << c.what;
        } else {
            // "localhost" may resolve to an IPv4 or an IPv6 address, so just the part before the
            // address is compared.
            EXPECT_TRUE(params->options.starts_with("vers=3,addr=")) << params->options;
        }
        EXPECT_TRUE(params->options.ends_with(",ro")) << c.what;
    }
}

// A kind whose preparation fails until told otherwise.
class FlakyNode : public SingleBackendNode {
public:
    FlakyNode(StorageProvider& p, Node const& m) : SingleBackendNode(p, NodeType::NFS, m) {}
    void update(Node const&) override {}
    MountParams prepareMount() override {
        // Counted before the throw, so failed attempts are included in calls.
        ++calls;
        if (fail) throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "not yet");
        return {"xfs", "/dev/x", "a,b,"};
    }
    int calls = 0;
    bool fail = true;
};

TEST_F(StorageNodeTest, PreparationIsKeptUntilUnmountAndFailuresRecorded) {
    Node message = nfs("", "");
    message.set_additional_options("ro");
    auto node = std::make_shared<FlakyNode>(*provider, message);
    // The exception thrown by prepareMount comes back as a failed result and is recorded as the
    // node's last error.
    EXPECT_FALSE(node->performPrepareMount());
    ASSERT_TRUE(node->lastError());
    // An empty target adds no "target", no parameters no "source".
    EXPECT_FALSE(node->lastError()->details().has("target"));
    EXPECT_FALSE(node->lastError()->details().has("source"));
    EXPECT_EQ(node->lastError()->details().at("id"), to_string(node->id()));
    EXPECT_EQ(node->toMessage().state(), Node::ERRORED);
    EXPECT_EQ(node->toMessage().error().code(), proto::errc::BAD_PARAMETER);

    node->fail = false;
    auto params = node->performPrepareMount();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->options, "a,b,ro");
    // A successful preparation clears the error recorded by the failed one.
    EXPECT_FALSE(node->lastError());
    EXPECT_TRUE(node->performPrepareMount());
    // One failure and one success. The third request was answered from the kept parameters without
    // calling prepareMount.
    EXPECT_EQ(node->calls, 2);
    EXPECT_EQ(node->sourcePath(), "/dev/x");

    node->setError(Error(proto::make_error_code(proto::errc::STORAGE_IO_ERROR), "x"));
    // Parameters are held now, so the recorded error names the source, which the first error could
    // not.
    EXPECT_EQ(node->lastError()->details().at("source"), "/dev/x");

    EXPECT_TRUE(node->performPostUnmount());
    EXPECT_FALSE(node->mountParams());
    EXPECT_TRUE(node->performPrepareMount());
    // The unmount dropped the parameters, so preparing again has to ask the kind a third time.
    EXPECT_EQ(node->calls, 3);
}

TEST_F(StorageNodeTest, DescriptionsAndAddresses) {
    Node message = nfs("", "");
    message.set_name("plain");
    auto node = add(message);
    EXPECT_EQ(node->debugString(),
              "name:plain target:N/A server:N/A node_id:" + to_string(node->id()) + " type:NFS");
    // With no server there is nothing to resolve: the call must return without throwing and leave
    // the address empty.
    node->resolveIPAddress();
    EXPECT_EQ(node->address(), "");
    // Literal addresses of both families come back exactly as written.
    for (auto server : {"192.0.2.7", "::1"}) {
        auto n = add(nfs(server, "/x"));
        n->resolveIPAddress();
        EXPECT_EQ(n->address(), server);
    }
    // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
    // on the network the test runs in.
    auto unresolvable = add(nfs("no-such-host.invalid", "/x"));
    try {
        unresolvable->resolveIPAddress();
        ADD_FAILURE() << "resolved";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::HOST_NAME_RESOLUTION_FAILED));
        EXPECT_EQ(e.details().at("host"), "no-such-host.invalid");
    }
}

}  // namespace
}  // namespace zorv::test
