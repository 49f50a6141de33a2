/*
 * Checks how a StorageCombo is built from a node description and what it then offers: channel
 * choice, cloud login, readers, recovery points and error reporting. ComboTest works without a
 * live storage server, mostly on loopback ports where nothing listens. ComboServerTest starts a
 * TestStorageServer for each test and writes a client certificate to disk, so real calls go out
 * and can be checked against the requests the server recorded. The tests lean on process-wide
 * state such as StartupConfig, the in-process channel and the environment, so what one test sets
 * has to be undone or overwritten before the next.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gsl/span>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/storagecombo.h"
#include "client/storage/extentreader.h"
#include "client/storage/blockreader.h"
#include "client/storage/testserver.h"
#include "combofixture.h"
#include "common/recoverypointlock.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace std::chrono_literals;
using zorv::test::CloudSeam;
using zorv::test::LogCapture;

namespace {

// Fixture for cases without a storage server. It changes settings that outlive a test, so anything
// new set here or in a test body needs its reset in TearDown.
class ComboTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh identity per test; the in-process case reads it back to build an override that
        // names this very node.
        StartupConfig::instance()->serviceNodeId = UUID::random();
        // Many cases use addresses that never become ready, so the wait is cut to 200 ms; TearDown
        // puts 30 s back.
        proto::detail::setChannelReadyWait(200ms);
    }
    void TearDown() override {
        // These three are process-wide: a channel, a short wait or a knob left behind would change
        // how later tests connect and retry.
        proto::setInProcessChannel(nullptr);
        proto::detail::setChannelReadyWait(30s);
        StartupConfig::instance()->storageOpts.clear();
    }
    // Builds a combo only for what its constructor throws. When nothing is thrown a default Error
    // comes back, so callers have to compare the code to tell the two apart.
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
    // Only the node id is set. With neither a server nor a cloud part there is nothing to make a
    // channel from.
    proto::storage::StorageNode noTarget;
    *noTarget.mutable_node_id() = UUID::random();
    auto error = thrownBy(noTarget);
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(error.what(), "No storage service channel was created in StorageCombo.");

    // No cloud client is installed: the error names the one missing.
    error = thrownBy(test::cloudNode());
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::UNIMPLEMENTED));
    // Only the client's name is looked for, so the wording around it may change without breaking
    // this test.
    EXPECT_NE(std::string(error.what()).find("HalvernClient"), std::string::npos);

    // Installed only now, because the check above depends on no cloud client being there. From
    // here on the constructor gets far enough to look at the password hash.
    CloudSeam seam;
    auto noHash = test::cloudNode();
    // One field is taken out of a description that is otherwise complete, so the error can only
    // come from the hash.
    noHash.mutable_zorv_cloud()->clear_image_password_hash();
    error = thrownBy(noHash);
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(error.what(), "Missing image password hash");
}

TEST_F(ComboTest, CloudAccountLogsInThroughPortalOrLocationAndKeepsSecretsOutOfTheLog) {
    CloudSeam seam;
    // Given without a port: the combo's address is expected to show 40051 appended.
    seam.halvern->storageAddress = "storage.cloud.example";
    // Opened before the first combo, so the counts and the search for secrets below cover both
    // logins.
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
    // One login per combo, in the order they were built. This is an ASSERT because the next lines
    // index both entries.
    ASSERT_EQ(seam.logins.size(), 2u);
    EXPECT_EQ(seam.logins[0], "portal https://api.example https://portal.example ann s3cret-pass bob");
    EXPECT_EQ(seam.logins[1], "location https://talq.example ann s3cret-pass");

    EXPECT_EQ(log.count("Storage target initialized: "), 2);
    EXPECT_EQ(log.count("Create cloud gRPC channel"), 2);
    // The counts of 2 above matter here too: they show that the log was captured, since an empty
    // log would pass this search without proving anything.
    for (auto secret : {"s3cret-pass", "tok-123456", "abcdefghijkl"})
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

TEST_F(ComboTest, OwnNodeIdTakesTheInProcessChannel) {
    auto own = StartupConfig::instance()->serviceNodeId;
    // Nothing listens on these low ports.
    auto inProcess = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    // Incremented before use, so the five cases take ports 2 to 6 and port 1 stays with the
    // in-process channel.
    int port = 1;
    struct Case {
        char const* name;
        std::string override;
        bool inProcessSet;
        bool expectInProcess;
    };
    // The in-process channel is taken only when the text after "@" is this service's own id and
    // such a channel is set. The other rows each break one of those conditions and must end on the
    // given address.
    for (auto const& c : std::vector<Case>{
             {"own id", "backend@" + to_string(own), true, true},
             {"other id", "backend@" + to_string(UUID::random()), true, false},
             {"no at", "backend", true, false},
             {"no uuid after at", "backend@not-a-uuid", true, false},
             {"no in-process channel", "backend@" + to_string(own), false, false},
         }) {
        SCOPED_TRACE(c.name);
        // Set on every pass, null included: the last case would otherwise still find the channel
        // of the case before it.
        proto::setInProcessChannel(c.inProcessSet ? inProcess : nullptr);
        LogCapture log;
        // Channels to one address share gRPC's connection back-off: an address per case.
        auto address = "127.0.0.1:" + std::to_string(++port);
        StorageCombo combo(test::serverNode(address, true, c.override));
        // Compares the pointers, so an equal but separate channel would not count as the
        // in-process one.
        EXPECT_EQ(combo.channel() == inProcess, c.expectInProcess);
        // A combo on the in-process channel reports no address at all, even though the description
        // had one.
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
    // Port 2 has no listener either and is still kept, so the fallback does not depend on the WAN
    // address answering. A WAN address without a port gets 40051.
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
        // The search starts at the WAN line, so an earlier mention of the same address, likely
        // when it did not change, is not taken for it.
        EXPECT_NE(text.find(c.expected, line), std::string::npos);
    }
}

TEST_F(ComboTest, RetriedListingEndsWithinItsWaitOnceCanceled) {
    // Nothing listens: every run fails and the next one is at least 36 s away.
    auto node = test::serverNode("127.0.0.1:1");
    std::atomic<int> asked{0};
    // The 30 s bound at the end lies below the shortest first wait of 36 s, so staying under it
    // shows that the wait was cut short rather than run out.
    auto started = std::chrono::steady_clock::now();
    try {
        // The predicate answers false the first time (1 > 1) and true from the second (2 > 1), so
        // the cancellation arrives after the call has already been let past its first question.
        StorageCombo::getRecoveryPointIDsWithRetry(node, UUID::random(), [&] { return ++asked > 1; });
        FAIL() << "no cancellation";
    } catch (boost::system::system_error const& e) {
        // Cancellation is thrown as a system_error, unlike a failed listing, which comes back in
        // the returned value.
        EXPECT_EQ(e.code().value(), ECANCELED);
    }
    // Well inside the first wait; not a timing test of the interval.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(ComboTest, RetriedListingWithoutRetriesRunsOnceAndReturnsTheError) {
    // With no retries allowed, the first failure is final. Without this setting the call would go
    // into the long wait that the test above cancels.
    StartupConfig::instance()->storageOpts = "cloud_retry_max_attempts=0";
    LogCapture log;
    auto ids = StorageCombo::getRecoveryPointIDsWithRetry(test::serverNode("127.0.0.1:1"),
                                                          UUID::random(), [] { return false; });
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
    // One failure line and no delay line together show a single run with no wait after it.
    EXPECT_EQ(log.count("Failed to query recovery point IDs"), 1);
    EXPECT_EQ(log.count("Retry delay"), 0);
}

TEST(ComboSettings, GcsImagePasswordHashKeepsItsForm) {
    std::string const fallback =
        "pbkdf2_sha256$10000$Hq3mTeLw9cYb$Vn2Zp7GkR0dXs5JuCf8QyMa1Ht6WbE3oLi9Nj4Ug7Kc=";
    // Differs from the fallback, so getting it back proves that the environment's value was used.
    std::string const other =
        "pbkdf2_sha256$10000$abcdefghijkl$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    struct Case {
        char const* setting;
        std::string expected;
    };
    // A null setting means the variable is unset. Unset, empty and malformed values all give the
    // fallback; only a value of the full form is taken as it is.
    for (auto const& c : std::vector<Case>{{nullptr, fallback},
                                           {"", fallback},
                                           {other.c_str(), other},
                                           {"pbkdf2_sha256$10000$short", fallback}}) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        // Has to be in place before the hash is asked for, and lives for one pass, so each case
        // sees its own setting.
        test::ScopedEnv env("GCS_IMAGE_PASSWORD_HASH", c.setting);
        auto hash = storage::gcsImagePasswordHash();
        EXPECT_EQ(std::string(hash.begin(), hash.end()), c.expected);
    }
    // Pins the length of the form: 20 characters up to the second "$" and including it, 12 more,
    // another "$", then 44, which makes 77.
    EXPECT_EQ(fallback.size(), 77u);
}

TEST(ComboSettings, NodeKindNames) {
    using Node = proto::storagenode::Node;
    EXPECT_EQ(toString(Node::kSmb), "SMB");
    EXPECT_EQ(toString(Node::kIscsi), "iSCSI");
    EXPECT_EQ(toString(Node::kGcs), "GCS");
    EXPECT_EQ(toString(Node::kS3), "S3");
    // A kind that is set but has no name here reads the same as no kind at all, so the name cannot
    // be used to tell the two apart.
    EXPECT_EQ(toString(Node::kLocalDirectory), "Unknown");
    EXPECT_EQ(toString(Node::INFO_NOT_SET), "Unknown");
}

namespace {

// Against the test server: real channels, real repositories.
class ComboServerTest : public ::testing::Test {
protected:
    // The server comes first because its CA and client keys are what gets written, and the files
    // must exist before a test builds a combo that uses TLS.
    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = UUID::random();
        server = std::make_unique<test::TestStorageServer>();
        // This agent's certificate store: a client certificate of the server's CA.
        auto auth = root.path() / "backend" / "auth";
        // An ofstream does not create missing directories; without this the three writes below
        // would fail without a word.
        std::filesystem::create_directories(auth);
        // Each stream is a temporary that closes at the end of its statement, so the file is
        // complete before anything reads it.
        std::ofstream(auth / "ca-certificate.pem") << server->ca().certPem();
        std::ofstream(auth / "certificate.pem") << server->clientKeys().certPem;
        std::ofstream(auth / "key.pem") << server->clientKeys().keyPem;
    }
    proto::storage::StorageNode insecureNode() const {
        return test::serverNode(server->insecureAddress(), true, {}, server->defaultNode());
    }
    // A finished image of one block.
    UUID finishedImage(StorageCombo& c, UUID const& endpoint) {
        proto::storage::CreateRequest r;
        *r.mutable_endpoint_id() = endpoint;
        // The same length as the data below, so one write at offset 0 covers the whole image.
        r.set_size(65536);
        long resume = 0;
        auto started = c.StartImage(r, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
        EXPECT_TRUE(started);
        std::string const data(65536, 'x');
        started->first->Write(0, gsl::span<char const>(data.data(), data.size()), StorageComparison::None, {});
        started->first->Finish();
        // The request above carries no image id, so the id is read from the latest Create the
        // server recorded. Another Create running at the same time could make this the wrong one.
        return UUID(server->requests("Storage.Create").back().as<proto::storage::CreateRequest>().image_id());
    }

    // Declared before the server and therefore destroyed after it, so the directory is still there
    // while the server shuts down.
    test::TempRoot root;
    std::unique_ptr<test::TestStorageServer> server;
};

// Whole seconds only. The tests pass 1000 and 2000 so that the order of the points is fixed by
// their times and not by the clock.
google::protobuf::Timestamp at(long seconds) {
    google::protobuf::Timestamp t;
    t.set_seconds(seconds);
    return t;
}

} // namespace

TEST_F(ComboServerTest, PlainAndMutualTlsChannelsReachTheNode) {
    struct Case {
        char const* name;
        std::string address;
        bool insecure;
        std::string override;
        bool reached;
    };
    // The last row fails because its override is used whole as the TLS target name. The
    // constructor does not throw then: the combo keeps its address but has no name and no queried
    // node.
    for (auto const& c : std::vector<Case>{
             {"insecure", server->insecureAddress(), true, "", true},
             // The whole override is the TLS target name.
             {"mutual TLS", server->tlsAddress(), false, "localhost", true},
             {"TLS to another name", server->tlsAddress(), false,
              "backend@" + to_string(UUID::random()), false},
         }) {
        SCOPED_TRACE(c.name);
        StorageCombo combo(test::serverNode(c.address, c.insecure, c.override, server->defaultNode()));
        EXPECT_EQ(combo.address(), c.address);
        EXPECT_EQ(combo.name(), c.reached ? "test-node" : "");
        EXPECT_EQ(combo.queriedNode().has_id(), c.reached);
        // Tests whether the call got through, not its answer: the random set does not exist, yet a
        // reached node still gives a value.
        EXPECT_EQ(bool(combo.SetExists(UUID::random())), c.reached);
    }
    // Only unary calls carry the agent's identity.
    for (auto const& r : server->requests("StorageNode.Query"))
        EXPECT_EQ(r.metadata.count("x-zorv-snid"), 1u);
}

// The combination's readers run on a connection of their own, made once, over plain and
// mutual-TLS channels alike, and read the image whole.
TEST_F(ComboServerTest, ReadersReadOverAChannelOfTheirOwn) {
    struct Case {
        char const* name;
        std::string address;
        bool insecure;
        std::string override;
    };
    for (auto const& c : std::vector<Case>{{"insecure", server->insecureAddress(), true, ""},
                                           {"mutual TLS", server->tlsAddress(), false, "localhost"}}) {
        SCOPED_TRACE(c.name);
        StorageCombo combo(test::serverNode(c.address, c.insecure, c.override, server->defaultNode()));
        auto const readers = combo.readerChannel();
        // Pointer comparisons: the readers' channel is not the combo's own, and asking a second
        // time gives the same one instead of opening another.
        EXPECT_NE(readers, combo.channel());
        EXPECT_EQ(readers, combo.readerChannel());
        UUID const image = finishedImage(combo, UUID::random());
        std::string extents;
        auto read = combo.reader(image, 0, 65536, 0)->readAll(
            [&](proto::storage::ExtentData const& e) -> ex::expected<void> {
                // Extents are appended as they come, without a look at their offsets. As every
                // byte is 'x', the comparison shows that nothing is missing or repeated, but not
                // the order.
                extents += e.data();
                return {};
            });
        ASSERT_TRUE(read) << read.error().what();
        EXPECT_EQ(extents, std::string(65536, 'x'));
        std::string blocks;
        // DECODED is needed for the comparison below, which joins the blocks' payloads and expects
        // the plain bytes.
        auto readBlocks = combo.blockReader(image, 0, 65536, 0, proto::storage::ReadBlocksRequest::DECODED)
                              ->readAll([&](proto::storage::Block& b) -> ex::expected<void> {
                                  blocks += b.data().data();
                                  return {};
                              });
        ASSERT_TRUE(readBlocks) << readBlocks.error().what();
        EXPECT_EQ(blocks, std::string(65536, 'x'));
    }
}

TEST_F(ComboServerTest, RecoveryPointsCarryTheNodeAndListInOrder) {
    StorageCombo c(insecureNode());
    UUID const endpoint = UUID::random();
    UUID const image = finishedImage(c, endpoint);
    // No id is passed, so one has to be assigned; the second point passes its own and must keep
    // it.
    auto first = c.CreateRecoveryPoint(endpoint, {image}, {{"machine_name", "host"}}, at(1000));
    ASSERT_TRUE(first) << first.error().what();
    EXPECT_NE(UUID(first->id()), UUID::null);
    UUID const chosen = UUID::random();
    auto second = c.CreateRecoveryPoint(endpoint, {image}, {}, at(2000), chosen);
    ASSERT_TRUE(second) << second.error().what();
    EXPECT_EQ(UUID(second->id()), chosen);
    // The test never hands a node id to CreateRecoveryPoint, so finding it in each request shows
    // that the combo filled it in.
    for (auto const& r : server->requests("Repository.Create"))
        EXPECT_EQ(UUID(r.as<proto::repository::CreateRequest>().node_id()), server->defaultNode());

    auto newest = c.getRecoveryPointIDs(endpoint, RepositoryClient::PointListSort::CreateDescending);
    ASSERT_TRUE(newest) << newest.error().what();
    // Sorted by the given times: the chosen point at 2000 comes before the first one at 1000, and
    // the ascending list turns that round.
    EXPECT_EQ(*newest, (std::vector<UUID>{chosen, UUID(first->id())}));
    auto oldest = c.getRecoveryPointIDs(endpoint, RepositoryClient::PointListSort::CreateAscending);
    EXPECT_EQ(*oldest, (std::vector<UUID>{UUID(first->id()), chosen}));
    EXPECT_EQ(*c.recoveryChainExists(endpoint), true);
    EXPECT_EQ(*c.recoveryChainExists(UUID::random()), false);

    // Retried: a first run that succeeds asks the policy nothing.
    LogCapture log;
    auto retried = StorageCombo::getRecoveryPointIDsWithRetry(
        insecureNode(), endpoint, [] { return false; }, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(retried);
    EXPECT_EQ(*retried, *oldest);
    EXPECT_EQ(log.count("Retry delay"), 0);
    // A predicate that answers true cancels even a successful run.
    try {
        StorageCombo::getRecoveryPointsWithRetry(insecureNode(), endpoint, {}, [] { return true; });
        ADD_FAILURE() << "not cancelled";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code().value(), ECANCELED);
    }
}

TEST_F(ComboServerTest, RecoveryPointLockHoldsThePointOnTheNodeForItsLifetime) {
    auto c = std::make_shared<StorageCombo>(insecureNode());
    UUID const endpoint = UUID::random();
    auto point = c->CreateRecoveryPoint(endpoint, {finishedImage(*c, endpoint)}, {}, at(1000));
    ASSERT_TRUE(point) << point.error().what();
    UUID const id(point->id());
    // Kept outside the block so that it can still be compared with the unlock request once the
    // lock is gone.
    UUID lockId;
    {
        RecoveryPointLock lock(c, id);
        lockId = UUID(lock.lock().id());
        EXPECT_NE(lockId, UUID::null);
        // The refusal is returned as an error, not thrown, and leaves the point in place for the
        // second delete.
        auto refused = c->DeleteRecoveryPoint(id);
        ASSERT_FALSE(refused) << "a locked point was deleted";
        EXPECT_EQ(refused.error().code(), make_error_code(proto::errc::RECOVERY_POINT_HAS_LOCKS));
    }
    // Read right after the lock's scope ends: its destructor must have sent exactly one unlock by
    // then, for the id it was given.
    auto unlocks = server->requests("Repository.Unlock");
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(UUID(unlocks[0].as<proto::repository::UnlockRequest>().lock_id()), lockId);
    // The same call that was refused above now succeeds, so the lock alone was what stood in its
    // way.
    auto deleted = c->DeleteRecoveryPoint(id);
    EXPECT_TRUE(deleted) << deleted.error().what();
}

TEST_F(ComboServerTest, ListingFailuresComeBackAsErrors) {
    // A node id the server does not hold.
    StorageCombo c(test::serverNode(server->insecureAddress(), true, {}, UUID::random()));
    LogCapture log;
    auto ids = c.getRecoveryPointIDs(UUID::random(), RepositoryClient::PointListSort::None);
    ASSERT_FALSE(ids);
    EXPECT_EQ(log.count("Failed to query recovery point IDs"), 1);
    auto points = c.getRecoveryPoints(UUID::random(), {}, RepositoryClient::PointListSort::None);
    ASSERT_FALSE(points);
    // The two log texts do not contain one another ("points" against "point IDs"), so each count
    // belongs to its own call.
    EXPECT_EQ(log.count("Failed to query recovery points"), 1);
}
