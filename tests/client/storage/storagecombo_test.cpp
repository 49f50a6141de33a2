#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "client/config/channel.h"
#include "client/config/config.h"
#include "client/config/testpeers.h"
#include "client/storage/storagecombo.h"
#include "combofixture.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace std::chrono_literals;
using zorv::test::CloudSeam;
using zorv::test::LogCapture;

namespace {

class ComboTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = UUID::random();
        proto::detail::setChannelReadyWait(200ms);
    }
    void TearDown() override {
        proto::setInProcessChannel(nullptr);
        proto::detail::setChannelReadyWait(30s);
        StartupConfig::instance()->storageOpts.clear();
    }
    static Error thrownBy(proto::storage::StorageNode const& d) {
        try {
            StorageCombo combo(d);
        } catch (Error const& e) {
            return e;
        }
        return Error();
    }

    test::TempRoot root;
};

} // namespace

TEST_F(ComboTest, RefusesDescriptionsItCannotServe) {
    proto::storage::StorageNode noTarget;
    *noTarget.mutable_node_id() = UUID::random();
    auto error = thrownBy(noTarget);
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(error.what(), "No storage service channel was created in StorageCombo.");

    // No cloud client is installed: the error names the one missing.
    error = thrownBy(test::cloudNode());
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::UNIMPLEMENTED));
    EXPECT_NE(std::string(error.what()).find("HalvernClient"), std::string::npos);

    CloudSeam seam;
    auto noHash = test::cloudNode();
    noHash.mutable_zorv_cloud()->clear_image_password_hash();
    error = thrownBy(noHash);
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(error.what(), "Missing image password hash");
}

TEST_F(ComboTest, CloudAccountLogsInThroughPortalOrLocationAndKeepsSecretsOutOfTheLog) {
    CloudSeam seam;
    seam.halvern->storageAddress = "storage.cloud.example";
    LogCapture log;
    auto d = test::cloudNode();
    d.mutable_zorv_cloud()->set_machine_url("https://cloud.example/machines/m1");
    {
        StorageCombo combo(d);
        EXPECT_EQ(combo.name(), "ZORV Cloud");
        EXPECT_EQ(combo.address(), "storage.cloud.example:40051");
        EXPECT_TRUE(combo.halvern());
        EXPECT_FALSE(combo.brannock());
        EXPECT_EQ(combo.machineURL(), "https://cloud.example/machines/m1");
        EXPECT_EQ(combo.userName(), "ann");
    }
    // Without a portal URL the account is located first.
    d.mutable_zorv_cloud()->clear_portal_url();
    { StorageCombo combo(d); }
    ASSERT_EQ(seam.logins.size(), 2u);
    EXPECT_EQ(seam.logins[0], "portal https://api.example https://portal.example ann s3cret-pass bob");
    EXPECT_EQ(seam.logins[1], "location https://talq.example ann s3cret-pass");

    EXPECT_EQ(log.count("Storage target initialized: "), 2);
    EXPECT_EQ(log.count("Create cloud gRPC channel"), 2);
    for (auto secret : {"s3cret-pass", "tok-123456", "abcdefghijkl"})
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

TEST_F(ComboTest, OwnNodeIdTakesTheInProcessChannel) {
    auto own = StartupConfig::instance()->serviceNodeId;
    // Nothing listens on these low ports.
    auto inProcess = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    int port = 1;
    struct Case {
        char const* name;
        std::string override;
        bool inProcessSet;
        bool expectInProcess;
    };
    for (auto const& c : std::vector<Case>{
             {"own id", "backend@" + to_string(own), true, true},
             {"other id", "backend@" + to_string(UUID::random()), true, false},
             {"no at", "backend", true, false},
             {"no uuid after at", "backend@not-a-uuid", true, false},
             {"no in-process channel", "backend@" + to_string(own), false, false},
         }) {
        SCOPED_TRACE(c.name);
        proto::setInProcessChannel(c.inProcessSet ? inProcess : nullptr);
        LogCapture log;
        // Channels to one address share gRPC's connection back-off: an address per case.
        auto address = "127.0.0.1:" + std::to_string(++port);
        StorageCombo combo(test::serverNode(address, true, c.override));
        EXPECT_EQ(combo.channel() == inProcess, c.expectInProcess);
        EXPECT_EQ(combo.address(), c.expectInProcess ? "" : address);
        EXPECT_EQ(log.count("Using private IN PROCESS channel"), c.expectInProcess ? 1 : 0);
        // The node could not be asked: it stays unknown.
        EXPECT_EQ(combo.name(), "");
        EXPECT_FALSE(combo.seedDrive());
    }
}

TEST_F(ComboTest, UnreadyAddressFallsBackToTheWanAddress) {
    struct Case {
        char const* name;
        std::string wan;
        std::string expected;
    };
    for (auto const& c : std::vector<Case>{
             {"wan", "127.0.0.1:2", "127.0.0.1:2"},
             {"wan without port", "127.0.0.2", "127.0.0.2:40051"},
             // Nothing to fall back to: the first address stays.
             {"no wan", "", "127.0.0.1:1"},
         }) {
        SCOPED_TRACE(c.name);
        auto d = test::serverNode("127.0.0.1:1");
        d.mutable_server()->set_wan_address(c.wan);
        LogCapture log;
        StorageCombo combo(d);
        EXPECT_EQ(combo.address(), c.expected);
        auto text = log.text();
        auto line = text.find("Using private WAN channel");
        ASSERT_NE(line, std::string::npos);
        EXPECT_NE(text.find(c.expected, line), std::string::npos);
    }
}

TEST_F(ComboTest, RetriedListingEndsWithinItsWaitOnceCanceled) {
    // Nothing listens: every run fails and the next one is at least 36 s away.
    auto node = test::serverNode("127.0.0.1:1");
    std::atomic<int> asked{0};
    auto started = std::chrono::steady_clock::now();
    try {
        StorageCombo::getRecoveryPointIDsWithRetry(node, UUID::random(), [&] { return ++asked > 1; });
        FAIL() << "no cancellation";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code().value(), ECANCELED);
    }
    // Well inside the first wait; not a timing test of the interval.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(ComboTest, RetriedListingWithoutRetriesRunsOnceAndReturnsTheError) {
    StartupConfig::instance()->storageOpts = "cloud_retry_max_attempts=0";
    LogCapture log;
    auto ids = StorageCombo::getRecoveryPointIDsWithRetry(test::serverNode("127.0.0.1:1"),
                                                          UUID::random(), [] { return false; });
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
    EXPECT_EQ(log.count("Failed to query recovery point IDs"), 1);
    EXPECT_EQ(log.count("Retry delay"), 0);
}

TEST(ComboSettings, GcsImagePasswordHashKeepsItsForm) {
    std::string const fallback =
        "pbkdf2_sha256$10000$Hq3mTeLw9cYb$Vn2Zp7GkR0dXs5JuCf8QyMa1Ht6WbE3oLi9Nj4Ug7Kc=";
    std::string const other =
        "pbkdf2_sha256$10000$abcdefghijkl$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    struct Case {
        char const* setting;
        std::string expected;
    };
    for (auto const& c : std::vector<Case>{{nullptr, fallback},
                                           {"", fallback},
                                           {other.c_str(), other},
                                           {"pbkdf2_sha256$10000$short", fallback}}) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        test::ScopedEnv env("GCS_IMAGE_PASSWORD_HASH", c.setting);
        auto hash = storage::gcsImagePasswordHash();
        EXPECT_EQ(std::string(hash.begin(), hash.end()), c.expected);
    }
    EXPECT_EQ(fallback.size(), 77u);
}

TEST(ComboSettings, NodeKindNames) {
    using Node = proto::storagenode::Node;
    EXPECT_EQ(toString(Node::kSmb), "SMB");
    EXPECT_EQ(toString(Node::kIscsi), "iSCSI");
    EXPECT_EQ(toString(Node::kGcs), "GCS");
    EXPECT_EQ(toString(Node::kS3), "S3");
    EXPECT_EQ(toString(Node::kLocalDirectory), "Unknown");
    EXPECT_EQ(toString(Node::INFO_NOT_SET), "Unknown");
}
