// iSCSI nodes against a fake iscsiadm that names a loop device as the attached disk, so that
// discovery parsing, CHAP, login, detection, mkfs.xfs, the mount and the backend run for real.

#include <gtest/gtest.h>

#include "provider/storage/node/iscsiadm.h"
#include "provider/storage/node/iscsinode.h"
#include "provider/storage/providerfixture.h"
#include "storage/backend/backend.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;
using Calls = std::vector<std::vector<std::string>>;

// Used both in the node's message and in the fake's answers, since a target is accepted only when
// the two match exactly.
std::string const kTarget = "iqn.2024-01.com.example:store";

// The fake iscsiadm is found through PATH. It takes its answers from files in the fake directory
// and leaves its arguments in a file there, so a test sets answers first, runs the node and then
// reads calls().
class IscsiTest : public ProviderFixture {
protected:
    void SetUp() override {
        // Loop devices need rights that not every machine grants, so the test is skipped before
        // anything is set up.
        if (auto why = LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ProviderFixture::SetUp();
        fake = dir / "iscsi";
        fs::create_directories(fake);
        ::setenv("FAKE_ISCSIADM_DIR", fake.c_str(), 1);
        m_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (std::string(ZORV_FAKE_ISCSIADM_DIR) + ":" + m_path).c_str(), 1);
        super = std::make_unique<SuperStandin>(dir / "super");
        // The shift gives the size in bytes: 320 << 20 is 335,544,320, or 320 MiB.
        disk = std::make_unique<LoopDevice>(dir / "lun.img", 320LL << 20);
        // Keys are the mode and the operation joined by a dash. A node without discovery
        // credentials uses the discovery mode, one with them uses discoverydb, so both get an
        // answer. The extra target makes the node choose.
        answer("discovery-discover", "127.0.0.1:3260,1 " + kTarget + "\n127.0.0.1:3260,1 iqn.other\n");
        answer("discoverydb-discover", "127.0.0.1:3260,1 " + kTarget + "\n");
        answer("session-print", session(kTarget, "127.0.0.1:3260,1", disk->device()));
    }
    void TearDown() override {
        ::setenv("PATH", m_path.c_str(), 1);
        // The order matters: nodes let go first, then what is still mounted is unmounted, and only
        // then can the loop device be released.
        provider.reset();
        unmountBelow(dir.path());
        disk.reset();
        super.reset();
        ProviderFixture::TearDown();
    }

    // Imitates the listing of one session. Only the last part of the device path is printed, so
    // "/dev/loop7" appears as "loop7", and an empty device leaves the disk name blank. Blocks can
    // be joined to list several targets.
    static std::string session(std::string const& target, std::string const& portal, std::string const& device,
                               char const* state = "running") {
        return "iSCSI Transport Class version 2.0-870\nversion 2.1.8\nTarget: " + target +
               " (non-flash)\n\tCurrent Portal: " + portal + "\n\tPersistent Portal: " + portal +
               "\n\t\t**********\n\t\tInterface:\n\t\t**********\n\t\tIface Name: default\n\t\tSID: 1\n"
               "\t\tiSCSI Connection State: LOGGED IN\n\t\t************************\n\t\tAttached SCSI devices:\n"
               "\t\t************************\n\t\tHost Number: 2\tState: running\n"
               "\t\tscsi2 Channel 00 Id 0 Lun: 1\n\t\t\tAttached scsi disk " +
               (device.empty() ? std::string() : fs::path(device).filename().string()) + "\t\tState: " + state +
               "\n";
    }
    // Writing again under the same key replaces the earlier answer, so a test can change the
    // outcome between two attempts.
    void answer(std::string const& key, std::string const& output, int status = 0) const {
        std::ofstream(fake / (key + ".out")) << output;
        std::ofstream(fake / (key + ".status")) << status;
    }
    // Each line of the file is one run, its arguments separated by tabs. Empty arguments are kept:
    // "a", tab, tab, "b" gives three entries. With no file yet, the result is empty.
    Calls calls() const {
        Calls result;
        std::ifstream in(fake / "calls");
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> args;
            std::size_t start = 0;
            for (;;) {
                auto tab = line.find('\t', start);
                args.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            result.push_back(args);
        }
        return result;
    }
    // Without a callback the node has no CHAP settings at all, which leads to the plain discovery
    // path.
    static Node iscsi(std::function<void(proto::storagenode::iSCSINode&)> const& chap = {}) {
        Node message;
        message.set_name("lun");
        message.set_server("127.0.0.1");
        message.set_target(kTarget);
        auto* i = message.mutable_iscsi();
        if (chap) chap(*i);
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GMAC_V1);
        return message;
    }

    fs::path fake;
    std::string m_path;
    std::unique_ptr<SuperStandin> super;
    std::unique_ptr<LoopDevice> disk;
};

using Args = std::vector<std::string>;

TEST_F(IscsiTest, AttachWithChapFormatsABlankLunMountsItAndDetaches) {
    auto node = add(iscsi([](proto::storagenode::iSCSINode& i) {
        i.set_discovery_initiator_username("du");
        // The comma checks that a password reaches iscsiadm as one unchanged argument.
        i.set_discovery_initiator_password("dp,1");
        i.set_discovery_server_username("dsu");
        i.set_discovery_server_password("dsp");
        i.set_session_initiator_username("su");
        i.set_session_initiator_password("sp");
        i.set_session_server_username("ssu");
        // An empty password counts as not set: the expected calls below have username_in for the
        // session but no password_in.
        i.set_session_server_password("");
    }));
    auto result = node->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_TRUE(node->provisioned());
    EXPECT_EQ(node->mountPath().filename().string().substr(0, 10), "127.0.0.1_");
    EXPECT_NE(super->requests().find("Mount mountType=xfs sourcePath=" + disk->device()), std::string::npos);

    auto const portal = Args{"--portal", "127.0.0.1"};
    auto db = [&](std::string const& name, std::string const& value) {
        return Args{"--mode", "discoverydb", "--portal", "127.0.0.1", "--type", "sendtargets", "--op", "update",
                    "--name", name, "--value", value};
    };
    auto sessionSetting = [&](std::string const& name, std::string const& value) {
        return Args{"--mode", "node", "--targetname", kTarget, "--portal", "127.0.0.1", "--op", "update",
                    "--name", name, "--value", value};
    };
    // Compared as a whole, since the order is part of the contract: credentials are stored before
    // the discovery that needs them, and the session's before the login. The startup setting uses
    // the portal as discovery printed it, while the session calls use the server as configured.
    Calls const attach{
        {"--mode", "discoverydb", "--portal", "127.0.0.1", "--type", "sendtargets", "--op", "new"},
        db("discovery.sendtargets.auth.authmethod", "CHAP"),
        db("discovery.sendtargets.auth.username", "du"),
        db("discovery.sendtargets.auth.password", "dp,1"),
        db("discovery.sendtargets.auth.username_in", "dsu"),
        db("discovery.sendtargets.auth.password_in", "dsp"),
        {"--mode", "discoverydb", "--type", "sendtargets", "--portal", "127.0.0.1", "--discover"},
        {"--mode", "node", "--targetname", kTarget, "--portal", "127.0.0.1:3260,1", "--op", "update", "--name",
         "node.startup", "--value", "manual"},
        sessionSetting("node.session.auth.authmethod", "CHAP"),
        sessionSetting("node.session.auth.username", "su"),
        sessionSetting("node.session.auth.password", "sp"),
        sessionSetting("node.session.auth.username_in", "ssu"),
        {"--mode", "node", "--targetname", kTarget, "--portal", "127.0.0.1", "--login"},
        {"--mode", "session", "--print", "3"},
    };
    EXPECT_EQ(calls(), attach);
    auto const id = (*node->backendBySet(UUID::null))->backendID();

    // The backend works on the mounted file system, so it is dropped before the unmount.
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    auto all = calls();
    // Detaching adds exactly two calls, the logout and then the removal of the node record.
    ASSERT_EQ(all.size(), attach.size() + 2);
    EXPECT_EQ(all[all.size() - 2], (Args{"--mode", "node", "--targetname", kTarget, "--portal", "127.0.0.1", "--logout"}));
    EXPECT_EQ(all.back(), (Args{"--mode", "node", "--targetname", kTarget, "--portal", "127.0.0.1", "--op", "delete"}));

    // The next attach finds the file system it made.
    ASSERT_TRUE(node->provision(Strategy::Once));
    // The same ID means the disk was mounted as it was; formatting it again would have lost the
    // repository.
    EXPECT_EQ((*node->backendBySet(UUID::null))->backendID(), id);
    EXPECT_EQ(node->toRedactedMessage().iscsi().session_initiator_password(), "********");
    EXPECT_EQ(node->toMessage().iscsi().session_initiator_password(), "sp");
}

TEST_F(IscsiTest, PasswordsNeverReachErrorsInTheClear) {
    answer("node-update", "", 7);
    try {
        zorv::detail::iscsiadmCommand("--mode", "node", "--op", "update", "--name", "node.session.auth.password",
                                      "--value", "s3cret");
        ADD_FAILURE() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code().value(), 7);
        // The value is masked because of the setting's name, which stays readable for diagnosis.
        // Every argument is followed by a space, the last one too.
        EXPECT_EQ(e.details().at("arguments"), "--mode node --op update --name node.session.auth.password --value ******** ");
        EXPECT_EQ(e.details().at("exit_code"), "7");
        EXPECT_EQ(e.details().at("path"), std::string(ZORV_FAKE_ISCSIADM_DIR) + "/iscsiadm");
    }
    try {
        zorv::detail::iscsiadmCommand("--mode", "node", "--op", "update", "--name", "node.startup", "--value", "manual");
        ADD_FAILURE() << "no error";
    } catch (Error const& e) {
        // The counterpart: a setting that is not a password keeps its value in the error.
        EXPECT_EQ(e.details().at("arguments"), "--mode node --op update --name node.startup --value manual ");
    }

    // Makes the first change to the discovery record fail, so the error arises while the
    // credentials are being stored.
    answer("discoverydb-update", "", 22);
    auto node = add(iscsi([](proto::storagenode::iSCSINode& i) {
        i.set_discovery_server_username("dsu");
        i.set_discovery_server_password("hidden-pw");
    }));
    auto result = node->provision(Strategy::Once);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::ISCSI_DISCOVERYDB_ERROR));
    // Joins both places that keep the failure, the node's message and the last error's details, so
    // that one search covers them.
    auto const recorded = node->toRedactedMessage().error().DebugString() + node->lastError()->details().at("arguments");
    EXPECT_EQ(recorded.find("hidden-pw"), std::string::npos);
}

TEST_F(IscsiTest, DiscoveryAndSessionListingMatchExactlyAndOnlyInTheTargetsBlock) {
    struct Case {
        char const* what;
        std::string discovery;
        std::string listing;
        proto::errc code;
    };
    auto const otherBlock = session("iqn.other", "127.0.0.1:3260,1", disk->device());
    // Each answer comes close to a match. In the first, one line has a longer address, one has the
    // target in capitals and one ends in a space, and none of them may be taken for the target.
    std::vector<Case> cases{
        {"portal prefix, letter case, three fields",
         "127.0.0.10:3260,1 " + kTarget + "\n127.0.0.1:3260,1 IQN.2024-01.COM.EXAMPLE:STORE\n127.0.0.1:3260,1 " +
             kTarget + " \n",
         "", proto::errc::ISCSI_TARGET_NOT_FOUND},
        {"the disk is in another target's block", "127.0.0.1:3260,1 " + kTarget + "\n",
         session(kTarget, "127.0.0.1:3260,1", "") + otherBlock, proto::errc::ISCSI_NO_DEVICES},
        {"the portal only begins with ours", "127.0.0.1:3260,1 " + kTarget + "\n",
         session(kTarget, "127.0.0.10:3260,1", disk->device()), proto::errc::ISCSI_NO_DEVICES},
        {"a disk name that climbs out of /dev", "127.0.0.1:3260,1 " + kTarget + "\n",
         session(kTarget, "127.0.0.1:3260,1", "/dev/../sda"), proto::errc::BAD_PARAMETER},
        {"a disk that is no block device", "127.0.0.1:3260,1 " + kTarget + "\n",
         session(kTarget, "127.0.0.1:3260,1", "/dev/null"), proto::errc::BAD_PARAMETER},
    };
    for (auto const& c : cases) {
        // The call log grows over the whole test, so it is removed to count this case's calls
        // alone.
        std::filesystem::remove(fake / "calls");
        answer("discovery-discover", c.discovery);
        answer("session-print", c.listing);
        auto node = add(iscsi());
        auto result = node->provision(Strategy::Once);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().code(), proto::make_error_code(c.code)) << c.what << ": " << result.error().what();
        if (c.code == proto::errc::BAD_PARAMETER) {
            EXPECT_TRUE(result.error().details().has("device")) << c.what;
        }
        int startups = 0;
        // In a call that updates a node setting, index 9 is the setting's name: four option and
        // value pairs fill 0 to 7, and "--name" is 8. The size test keeps shorter calls from being
        // read past their end.
        for (auto const& call : calls()) startups += call.size() > 9 && call[9] == "node.startup";
        if (c.code == proto::errc::ISCSI_TARGET_NOT_FOUND) {
            // Two startup updates for three discovered lines: the setting is written for found
            // entries even when none is the wanted target.
            EXPECT_EQ(startups, 2) << c.what;
        }
        // The next case adds a node for the same server and target, so this one is taken away
        // first.
        provider->removeNode(node);
    }
    // Nothing was formatted.
    EXPECT_FALSE(zorv::storage::filesystem::probeDevice(disk->device()));
}

TEST_F(IscsiTest, ASessionThatExistsCountsAsLoggedIn) {
    // Exit status 15 with this text means the session is already there. The node goes on to the
    // session listing and finds its disk as after a new login.
    answer("node-login", "iscsiadm: default: 1 session requested, but 1 already present.", 15);
    auto node = add(iscsi());
    auto result = node->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    answer("node-login", "iscsiadm: login failed", 24);
    auto other = add(iscsi());
    // Called directly to test the attach step by itself. Status 24 must come back as the error's
    // own value and not be treated like 15.
    auto prepared = other->performPrepareMount();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code().value(), 24);
}

}  // namespace
}  // namespace zorv::test
