#include "provider/backup/seed.h"

#include <chrono>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/cloud/comboclients.h"
#include "client/cloud/cloudstandin.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/combofixture.h"
#include "provider/backup/comboimage.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "provider/jobs/jobfixture.h"
#include "common/proto/secrets.h"
#include "os/crypto/crypto.h"
#include "os/errors/error.h"
#include "provider/backup/backup.h"
#include "provider/replication/replication.h"
#include "provider/replication/replicationjob.h"
#include "provider/maintenance/retention.h"
#include "provider/maintenance/recordingrefresh.h"
#include "provider/storage/eventqueue/dispatchserver.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "storagenode.pb.h"

// The request kinds are deprecated in the schema, yet still what callers send.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace zorv;
using namespace std::chrono_literals;
using State = proto::SeedDriveTransitState;

namespace {

using test::RecordingRefresh;

// Known to the tests as well as to the destination node, so a test can unwrap an image key itself
// and compare. Its 32 bytes are the length of an AES-256 key.
std::string const kWrappingKey(32, '\x5a');

class SeedDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        proto::detail::setChannelReadyWait(200ms);
        // Servers get new ports from test to test, so a channel cached earlier could lead to a
        // server that is gone.
        proto::clearChannelCache();
        cloud::installComboClients();
        // The process's event consumer posts to the test's own Dispatch server.
        eventPort = std::make_unique<test::ScopedEnv>("__ZORV_EVENTQUEUE_PORT", std::to_string(dispatch.port()).c_str());
        // As after registration, which hands the queue its first sequence number.
        event::setNextSequenceID(1);
        // Comes after the port override and the first sequence number, both of which the consumer
        // relies on when it posts.
        event::initConsumer();

        test::TestServerOptions options;
        options.requireClientCertificate = false;
        // The TLS port's certificate comes from the stand-in's CA, which the fixture trusts.
        auto const keys = standin.ca().issue("localhost", {"localhost", "127.0.0.1"});
        options.caPem = standin.caPem();
        options.certPem = keys.certPem;
        options.keyPem = keys.keyPem;
        // The destination: a Google Cloud Storage node with a wrapping key.
        options.node.describe = [this](proto::storagenode::Node& node) {
            node.mutable_gcs()->set_api_url(standin.url());
            node.mutable_gcs()->set_api_token(standin.account().token);
            // The key test expects this cipher and compression back for fresh images, so the two
            // places have to change together.
            node.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
            node.mutable_encryption()->set_wrapping_key(kWrappingKey);
            node.set_compression(proto::storageencoding::COMPRESS_ZSTD);
        };
        server = std::make_unique<test::TestStorageServer>(options);
        // Remembered here because drive() adds more nodes to the same server later.
        destinationNode = server->defaultNode();
    }
    void TearDown() override {
        // The server stops first, then the channels to it are dropped, and the wait shortened in
        // SetUp goes back to 30s for whatever test runs next.
        server->shutdown();
        proto::clearChannelCache();
        proto::detail::setChannelReadyWait(30s);
    }

    // A drive node on the same server, of the given size and free bytes.
    std::shared_ptr<StorageCombo> drive(std::int64_t size, std::int64_t free, std::string serial = "SER-1") {
        test::TestNodeOptions o;
        // Copies its values, since the server may ask for the description after drive() has
        // returned.
        o.describe = [=](proto::storagenode::Node& node) {
            node.set_size(size);
            node.set_free(free);
            node.mutable_backing_media_info()->set_serial(serial);
        };
        auto id = server->addNode(o);
        return std::make_shared<StorageCombo>(test::serverNode(server->insecureAddress(), true, {}, id));
    }
    proto::storage::StorageNode destination() const {
        return test::serverNode(server->insecureAddress(), true, {}, destinationNode);
    }
    // The transit states the director was sent for the endpoint, in order.
    std::vector<int> states(UUID const& endpoint, std::size_t atLeast) {
        // The count covers events of all endpoints together, not just the one asked for. Two
        // endpoints with two states each therefore need 4, whichever is read. A timeout is
        // recorded as a failure but the function goes on, so the caller's comparison also shows
        // what did arrive.
        if (!dispatch.waitForEvents(atLeast, 30s)) ADD_FAILURE() << log.text();
        std::vector<int> out;
        for (auto const& e : dispatch.events()) {
            State s;
            // Unpacking fails for an event of another type, which skips it before its endpoint is
            // looked at. The list is cumulative: a later call returns the earlier states again.
            if (e.detail().UnpackTo(&s) && UUID(s.endpoint_id()) == endpoint) out.push_back(s.state());
        }
        return out;
    }

    test::LogCapture log;
    test::TempRoot root;
    test::CloudStandin standin;
    test::DispatchServer dispatch;
    std::unique_ptr<test::ScopedEnv> eventPort;
    std::unique_ptr<test::TestStorageServer> server;
    UUID destinationNode;
};

// Returns a default Error when nothing is thrown, so the caller's code check fails. An exception
// of another type passes through and fails the test by itself.
Error thrownBy(std::function<void()> const& f) {
    try {
        f();
    } catch (Error const& e) {
        return e;
    }
    return Error();
}

} // namespace

TEST_F(SeedDriveTest, ReserveIsTwoPercentAtMostOneGibibyte) {
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    struct Case {
        char const* name;
        // All in bytes. The last column is the free space minus the reserve, which is what a
        // refusal must report.
        std::int64_t size, free, asked;
        bool fits;
        std::int64_t available;
    };
    // For 100 GiB, 2 % would be 2 GiB, so the 1 GiB limit applies and 50 - 1 = 49 GiB remain. For
    // 10 GiB, 2 % is 214748364.8 bytes, cut to 214748364 and below the limit. Asking for exactly
    // the remainder fits; one byte more does not.
    for (auto const& c : std::vector<Case>{
             {"100 GiB keeps 1 GiB, exact fit", 100 * GiB, 50 * GiB, 49 * GiB, true, 49 * GiB},
             {"100 GiB, one byte more", 100 * GiB, 50 * GiB, 49 * GiB + 1, false, 49 * GiB},
             {"10 GiB keeps 2 %, exact fit", 10 * GiB, 5 * GiB, 5 * GiB - 214748364, true, 5 * GiB - 214748364},
             {"10 GiB, one byte more", 10 * GiB, 5 * GiB, 5 * GiB - 214748363, false, 5 * GiB - 214748364},
         }) {
        SCOPED_TRACE(c.name);
        auto d = drive(c.size, c.free);
        seed::SeedDrive seedDrive(destination(), d, UUID::random(), "host");
        auto result = seedDrive.ensureSpace(c.asked);
        EXPECT_EQ(result.has_value(), c.fits);
        // The second condition keeps error() from being called on a value when a row that should
        // be refused is accepted.
        if (!c.fits && !result.has_value()) {
            EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::INSUFFICIENT_SPACE));
            EXPECT_EQ(result.error().details().at("node_id"), to_string(d->nodeID()));
            // Reports the space after the reserve, so the 100 GiB row names 49 GiB and not the 50
            // GiB the node itself shows as free.
            EXPECT_EQ(result.error().details().at("free_space"), std::to_string(c.available));
            EXPECT_EQ(result.error().details().at("size"), std::to_string(c.asked));
        }
    }
}

TEST_F(SeedDriveTest, ImageKeysAreWrappedForTheDestination) {
    auto d = drive(std::int64_t{1} << 40, std::int64_t{1} << 39);
    seed::SeedDrive seedDrive(destination(), d, UUID::random(), "host");
    // The same bytes the destination node was given, so unwrapping below plays the part of the
    // destination.
    secure_string const kek(kWrappingKey.begin(), kWrappingKey.end());

    // A null id stands for an image with no predecessor. The call after it names a predecessor but
    // has no query answer for it, and must fall back to a fresh key as well.
    auto first = seedDrive.imageWrapping(UUID::null, std::nullopt);
    auto second = seedDrive.imageWrapping(UUID::random(), std::nullopt);  // unknown: a fresh key
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->imageKey, second->imageKey);
    for (auto const* w : {&*first, &*second}) {
        // The destination's wrapping key is not passed along. The writer gets the image key and
        // its wrapped form, which is enough to encrypt and to store.
        EXPECT_TRUE(w->wrappingKey.empty());
        EXPECT_EQ(w->cipherSuite, proto::storageencryption::AES_256_GCM_V1);
        EXPECT_EQ(w->compression, proto::storageencoding::COMPRESS_ZSTD);
        auto unwrapped = crypt::keyUnwrap(kek, w->wrappedImageKey);
        ASSERT_TRUE(unwrapped.has_value());
        EXPECT_EQ(unwrapped.value(), w->imageKey);
    }

    // An existing image's key and encoding are reused, and its encoding stays for later images.
    proto::storage::QueryResponse existing;
    // Cipher and compression both differ from the destination's GCM and ZSTD, so a result taken
    // from the node instead of the image would show.
    existing.mutable_encoding()->set_cipher(proto::storageencryption::AES_256_GMAC_V1);
    existing.mutable_encoding()->set_compression(proto::storageencoding::COMPRESS_LZ4);
    // Must be a key wrapped with the destination's wrapping key, or it could not be unwrapped for
    // reuse; the one from the first call is.
    existing.mutable_encoding()->set_wrapped_image_key(first->wrappedImageKey);
    auto reused = seedDrive.imageWrapping(UUID::random(), existing);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->imageKey, first->imageKey);
    EXPECT_EQ(reused->wrappedImageKey, first->wrappedImageKey);
    EXPECT_EQ(reused->cipherSuite, proto::storageencryption::AES_256_GMAC_V1);
    // No existing image is passed here, so GMAC and LZ4 can only come from what the object kept
    // from the call before. The order of these calls is therefore part of the test.
    auto later = seedDrive.imageWrapping(UUID::null, std::nullopt);
    EXPECT_EQ(later->cipherSuite, proto::storageencryption::AES_256_GMAC_V1);
    EXPECT_EQ(later->compression, proto::storageencoding::COMPRESS_LZ4);

    // The username is set beforehand to show that a value already there is kept, while the missing
    // machine url is filled in.
    std::map<std::string, std::string> attributes{{"zorv_cloud_username", "old"}};
    seedDrive.addCloudAttributes(attributes);
    EXPECT_EQ(attributes.count("zorv_cloud_machine_url"), 1u);
    EXPECT_EQ(attributes.at("zorv_cloud_username"), "old");
    EXPECT_EQ(attributes.count("zorv_cloud_image_password_hash"), 0u);
}

TEST_F(SeedDriveTest, TransitStatesFollowTheRun) {
    UUID const failed = UUID::random(), done = UUID::random();
    { seed::SeedDrive seedDrive(destination(), drive(1 << 30, 1 << 29), failed, "host-a"); }
    std::vector<UUID> images{UUID::random(), UUID::random()};
    UUID const point = UUID::random();
    {
        seed::SeedDrive seedDrive(destination(), drive(1 << 30, 1 << 29, "SER-9"), done, "host-b");
        // Marks the run as done, so the destructor adds no further state. The drive of the first
        // endpoint was destroyed without this call, and its destructor reported WAITING_FOR_DRIVE.
        seedDrive.finalize(images, point, 4096);
        EXPECT_EQ(seedDrive.transitState(), State::ON_DRIVE);
    }
    // Waits for 4 events, two from each drive, so that a surplus or missing state of either
    // endpoint shows in the comparison.
    EXPECT_EQ(states(failed, 4), (std::vector<int>{State::TRANSFERRING_TO_DRIVE, State::WAITING_FOR_DRIVE}));
    EXPECT_EQ(states(done, 4), (std::vector<int>{State::TRANSFERRING_TO_DRIVE, State::ON_DRIVE}));
    auto seeded = standin.state("seeded_images");
    ASSERT_TRUE(seeded.is_array());
    // Two entries for the two finalized images; the run that was not finalized registered none.
    ASSERT_EQ(seeded.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seeded[i].value("file_name", ""), to_string(images[i]));
        EXPECT_EQ(seeded[i].value("pit_guid", ""), to_string(point));
        EXPECT_EQ(seeded[i].value("drive_serial_number", ""), "SER-9");
    }
}

TEST_F(SeedDriveTest, DestinationMustBeACloudNode) {
    auto d = drive(1 << 30, 1 << 29);
    proto::storage::StorageNode none;
    // The constructor does the check, so building the object is the whole call under test.
    auto error = thrownBy([&] { seed::SeedDrive s(none, d, UUID::random(), "h"); });
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(error.what(), "Seed destination must be set");
    // The drive's own node is of no cloud kind.
    auto plain = test::serverNode(server->insecureAddress(), true, {}, d->nodeID());
    error = thrownBy([&] { seed::SeedDrive s(plain, d, UUID::random(), "h"); });
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(error.what(), "Seed destination must be a cloud storage node");

    // A cloud node that showed its token masked, as its agent answers a caller it does not
    // tell secrets to: refused naming that, before the cloud service is asked anything.
    test::TestNodeOptions masked;
    masked.describe = [this](proto::storagenode::Node& node) {
        node.mutable_gcs()->set_api_url(standin.url());
        node.mutable_gcs()->set_api_token(proto::maskedSecret);
    };
    UUID const maskedNode = server->addNode(masked);
    // Compared again after the refusal. A machine registered before the token was checked would
    // change this dump.
    auto const machinesBefore = standin.state("machines").dump();
    error = thrownBy([&] {
        seed::SeedDrive s(test::serverNode(server->insecureAddress(), true, {}, maskedNode), d, UUID::random(), "h");
    });
    // Differs from the BAD_PARAMETER above because the node is of the right kind and only its
    // token is withheld.
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED));
    EXPECT_NE(std::string(error.what()).find("mutual TLS"), std::string::npos) << error.what();
    EXPECT_EQ(error.details().at("node_id"), to_string(maskedNode));
    EXPECT_EQ(standin.state("machines").dump(), machinesBefore);
}

namespace {

// Ends at once without error: the test below asks whether a start is accepted, not what the backup
// does.
class NoJob : public Job {
public:
    NoJob(proto::job::UpdateConfig const& c, UUID const& id) : Job(c, id) {}
    void addDetailLocked(proto::job::Job&) const override {}
    ex::expected<void> run() override { return {}; }
};

} // namespace

// The backup provider's seed check against a cloud destination (a Google Cloud Storage node):
// a machine without points there is refused while its drive is in transit.
TEST_F(SeedDriveTest, CloudBackupWaitsForTheSeedDrive) {
    // Uses the local provider directly, so the dispatcher's settings and routing play no part
    // here.
    LocalBackupProvider provider(2, [](auto const&, auto const& c, UUID const& id, auto const&) -> std::shared_ptr<Job> {
        return std::make_shared<NoJob>(c, id);
    });
    UUID const machine = UUID::random();
    proto::backup::StartRequest r;
    r.mutable_local();
    *r.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
    r.set_check_seed(true);
    *r.mutable_destination() = destination();

    // The cloud service failing the machine's registration fails the start and leaves no
    // start of that machine pending.
    standin.script(nlohmann::json::array(
        {{{"method", "POST"}, {"path", "/api/v1/machines/"}, {"status", 400}, {"count", -1}}}));
    // The cloud's failure leaves start() as an exception and not as an error in the result, so it
    // is a path of its own for the clean-up of the pending start.
    EXPECT_THROW((void)provider.start(r), std::exception);
    standin.clearFaults();

    // Had the failed start stayed pending, this one would be turned away as a duplicate instead of
    // reaching the seed check.
    auto refused = provider.start(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::SEED_DRIVE_IN_TRANSIT));
    EXPECT_STREQ(refused.error().what(), "Seed Drive in transit.");
    // A single state, so the start that failed at registration had reported none.
    EXPECT_EQ(states(machine, 1), std::vector<int>{State::WAITING_FOR_DRIVE});

    // A refusal leaves no pending start behind: with a point at the destination it goes on.
    StorageCombo combo(destination());
    auto image = test::writeComboImage(combo, *server, machine);
    ASSERT_TRUE(image) << image.error().what();
    // The image alone is not enough. The seed check looks for recovery points, so one has to be
    // made from it.
    ASSERT_TRUE(combo.CreateRecoveryPoint(machine, {*image}, {}, {}));
    auto accepted = provider.start(r);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().what();
    EXPECT_EQ(states(machine, 2), (std::vector<int>{State::WAITING_FOR_DRIVE, State::COMPLETE}));
}

// A cloud account's retention, with the cloud stand-in naming this system's storage services.
TEST_F(SeedDriveTest, CloudRetentionRefreshesTheMachinesPoints) {
    // Declared before the server that registers it, because gRPC keeps just a pointer and the
    // service must outlive the server.
    RecordingRefresh refresh;
    grpc::ServerBuilder builder;
    int refreshPort = 0;
    // Port 0 lets the system choose. The number is written by BuildAndStart(), so the environment
    // override can be set only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &refreshPort);
    builder.RegisterService(&refresh);
    auto refreshServer = builder.BuildAndStart();
    test::ScopedEnv port("__ZORV_REFRESH_PORT", std::to_string(refreshPort).c_str());
    standin.setStorageService(server->tlsAddress());

    UUID const machine = UUID::random();
    StorageCombo combo(destination());
    std::vector<UUID> points;
    for (int i = 0; i < 3; ++i) {
        auto image = test::writeComboImage(combo, *server, machine, 'y');
        ASSERT_TRUE(image) << image.error().what();
        google::protobuf::Timestamp time;
        // Times lie 86400 s, one day, apart, so the three points have distinct ages.
        time.set_seconds(1772366400 + 86400 * i);
        auto point = combo.CreateRecoveryPoint(machine, {*image}, {}, time);
        ASSERT_TRUE(point);
        points.emplace_back(point->id());
    }

    proto::retention::StartRequest r;
    *r.mutable_endpoint_id() = machine;
    auto* node = r.mutable_storage_node();
    *node->mutable_node_id() = destinationNode;
    auto* account = node->mutable_zorv_cloud();
    account->set_api_url(standin.url());
    account->set_portal_url(standin.portalUrl());
    account->set_username(standin.account().user);
    account->set_password(standin.account().password);
    account->set_masq_user(standin.account().masqUser);
    account->set_image_password_hash("pbkdf2_sha256$10000$abcdefghijkl$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");

    RetentionProvider provider(1);
    auto started = provider.start(r);
    ASSERT_TRUE(started.has_value()) << started.error().what();
    auto job = started.value();
    // Polls for at most 6000 * 10 ms = 60 s and stops early on failure, so the check below reports
    // a failed job without the full wait.
    for (int i = 0; i < 6000 && job->state() != Job::SUCCEEDED && job->state() != Job::FAILED; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(job->state(), Job::SUCCEEDED);
    EXPECT_TRUE(server->requests("Repository.Delete").empty());
    // The service fills its record on gRPC threads, so it is read under the service's lock.
    std::lock_guard lock(refresh.mutex);
    ASSERT_EQ(refresh.streams.size(), 1u);
    auto const& stream = refresh.streams[0];
    // One hello followed by the three points.
    ASSERT_EQ(stream.size(), 4u);
    EXPECT_EQ(UUID(stream[0].hello().storage_node_id()), destinationNode);
    EXPECT_EQ(stream[0].hello().action(), proto::refresh::SetStorageNodeRecoveryPoint::Hello::REFRESH_MACHINE_RPS);
    // Compared as sets, so the order of sending does not matter. Three messages that yield three
    // different ids also mean that no point was sent twice.
    std::set<UUID> sent;
    for (std::size_t i = 1; i < stream.size(); ++i) sent.insert(UUID(stream[i].recovery_point().id()));
    EXPECT_EQ(sent, std::set<UUID>(points.begin(), points.end()));
    // A deadline of now cancels calls still open instead of waiting for them.
    refreshServer->Shutdown(std::chrono::system_clock::now());
}

// The replication check of a seeded endpoint against the cloud destination: without points
// there it makes no job and reports the drive in transit (WAITING_FOR_DRIVE, then ON_DRIVE once
// the cloud names a seeded image of the machine); with a point there it reports COMPLETE and
// makes its jobs as usual.
TEST_F(SeedDriveTest, ReplicationCheckFollowsTheSeedDrive) {
    UUID const machine = UUID::random();
    // The drive acts as the replication source here and holds a real point, so a missing source
    // point cannot be why no job is made.
    auto source = drive(std::int64_t(1) << 40, std::int64_t(1) << 39, "SER-R");
    auto image = test::writeComboImage(*source, *server, machine);
    ASSERT_TRUE(image) << image.error().what();
    google::protobuf::Timestamp time;
    time.set_seconds(1770000000);
    ASSERT_TRUE(source->CreateRecoveryPoint(machine, {*image}, {{"machine_name", "host-r"}}, time));

    proto::replication::StartRequest r;
    *r.mutable_endpoint_id() = machine;
    *r.mutable_source() = test::serverNode(server->insecureAddress(), true, {}, source->nodeID());
    *r.mutable_destination() = destination();
    r.set_type(proto::replication::StartRequest::LATEST);
    r.set_check_seed(true);
    ReplicationProvider provider;

    // The check throws what ends it; Start turns it into the Alert event.
    auto const inTransit = [&] {
        // An error may leave makeJobs() as an exception or in its result. Rethrowing the second
        // kind turns both into one Error to compare.
        return thrownBy([&] {
            auto made = provider.makeJobs(r);
            if (!made) throw made.error();
        });
    };
    EXPECT_EQ(inTransit().code(), proto::make_error_code(proto::errc::SEED_DRIVE_IN_TRANSIT));
    EXPECT_EQ(states(machine, 1), std::vector<int>{State::WAITING_FOR_DRIVE});

    // The cloud now names a seeded image of the machine.
    auto machines = standin.state("machines");
    ASSERT_TRUE(machines.is_array()) << machines.dump();
    for (auto& m : machines) m["seeded_images"] = nlohmann::json::array({{{"id", 1}}});
    standin.setState("machines", machines);
    // Still refused: a seeded image in the cloud's records says that the drive holds the data, not
    // that the destination has a point.
    EXPECT_EQ(inTransit().code(), proto::make_error_code(proto::errc::SEED_DRIVE_IN_TRANSIT));
    EXPECT_EQ(states(machine, 2), (std::vector<int>{State::WAITING_FOR_DRIVE, State::ON_DRIVE}));

    StorageCombo combo(destination());
    // Written to the destination under the same endpoint, which is what ends the transit. The fill
    // differs from the source image's.
    auto there = test::writeComboImage(combo, *server, machine, 'z');
    ASSERT_TRUE(there) << there.error().what();
    ASSERT_TRUE(combo.CreateRecoveryPoint(machine, {*there}, {}, {}));
    auto jobs = provider.makeJobs(r);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().what();
    // The source has one point and the type is LATEST, so one job is expected, and it must carry
    // the source's point id, not that of the point just made at the destination.
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0]->recoveryPointID(), UUID(source->ListRecoveryPoints(machine, std::nullopt,
                                                                             RepositoryClient::PointListSort::None)
                                                      ->front()
                                                      .id()));
    EXPECT_EQ(states(machine, 3),
              (std::vector<int>{State::WAITING_FOR_DRIVE, State::ON_DRIVE, State::COMPLETE}));
    // Lets go of the jobs before their provider is shut down.
    jobs->clear();
    provider.shutdown(std::chrono::system_clock::now() + 60s);
}
