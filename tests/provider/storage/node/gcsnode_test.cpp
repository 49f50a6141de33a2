// The Google Cloud Storage node against the cloud stand-in, its buckets on a double rooted in
// the test's directory: machine lookups and their cache, one repository per machine bucket
// with the retention and seed-key slots, the customer bucket's checks and credentials, set
// listings and inspection, and the message forms.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "client/cloud/cloudstandin.h"
#include "gcs/credentials.h"
#include "os/errors/categories.h"
#include "provider/storage/node/gcscloud.h"
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/eventqueue/logcapture.h"
#include "provider/storage/node/remoteseam.h"
#include "provider/storage/node/seedkey.h"
#include "provider/storage/providerfixture.h"
#include "repository.pb.h"
#include "storage/backend/backend.h"
#include "storage/backend/chainhelpers.h"
#include "storage/driver/clouddouble.h"
#include "storage/driver/rootedbucket.h"
#include "storage/driver/header.h"
#include "storage/repository/driverfactory.h"
#include "storage/repository/recoverypoint.h"
#include "vfs/google/bucketseam.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;
using nlohmann::json;
using zorv::storage::test::must;

// The set ID the tests use for the machine that SetUp registers. A lookup with any other ID is
// meant to miss, which is why the negative cases use UUID::random().
std::string const kGuid = "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01";

using storage::test::rsaPublicKeyPem;

// The scope decides which kind of key slot the credentials are tried against. Tests pass Meta to
// ask for slots that open the metadata key alone; the default, Master, stands for an ordinary
// repository password.
encryption::AtRestCredentials password(std::string const& text,
                                       encryption::AtRestCredentials::Scope scope = encryption::AtRestCredentials::Scope::Master) {
    encryption::AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    credentials.scope = scope;
    return credentials;
}

class GcsNodeTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        // config() outlives a single test, so the old URL is kept here and put back in TearDown.
        m_savedKeyUrl = config()->seedPublicKeyUrl;
        config()->seedPublicKeyUrl = s.seedKeyUrl();
        s.setSeedPublicKey(seedKey);
        machine = addCloudMachine(s, kGuid);
        zorv::provider::remoteseam::Openers openers;
        // Each opening is logged as bucket, bar and authorization header, for example
        // "machine-bucket|Bearer bt-1". Tests can then tell how often a bucket was opened and also
        // whose token was used. The lambda captures this, so it must not stay installed after the
        // fixture is gone.
        openers.googleBucket = [this](std::string const& bucket, std::shared_ptr<gcs::oauth2::Credentials> const& creds) {
            auto header = creds->AuthorizationHeader();
            opened.push_back(bucket + "|" + (header.ok() ? *header : "no token"));
            return this->bucket(bucket);
        };
        zorv::provider::remoteseam::setOpeners(openers);
        // Machine repositories keep their header where the customer bucket's name sends it.
        vfs::google::bucketseam::setOpener([this](std::string const& name, vfs::FileSystem const&) {
            redirected.push_back(name);
            return bucket(name);
        });
    }
    // The seams are cleared first because their lambdas point into this fixture. The base class is
    // torn down last, the reverse of SetUp.
    void TearDown() override {
        vfs::google::bucketseam::setOpener({});
        zorv::provider::remoteseam::setOpeners({});
        config()->seedPublicKeyUrl = m_savedKeyUrl;
        ProviderFixture::TearDown();
    }

    vfs::FileSystem bucket(std::string const& name) { return buckets.bucket(name); }
    // Must name the same root that the buckets member is built with, or the checks on disk would
    // look in the wrong place.
    fs::path bucketDir(std::string const& name) const { return dir.path() / "buckets" / name; }

    Node message(std::string const& secret = "node password") const { return gcsNodeMessage(s, secret); }
    // Goes through the provider as a caller would, then checks the kind that was built. An ASSERT
    // cannot be used in a function that returns a value, so a wrong kind is reported here and
    // comes back as null.
    std::shared_ptr<GoogleCloudStorageNode> gcsNode() {
        auto node = std::dynamic_pointer_cast<GoogleCloudStorageNode>(add(message()));
        EXPECT_TRUE(node);
        return node;
    }
    // Counts requests whose path matches exactly; a longer path under the same prefix does not
    // count. Each comparison adds 0 or 1.
    std::size_t requestsTo(std::string const& path) const {
        std::size_t n = 0;
        for (auto const& r : s.requests()) n += r.path == path;
        return n;
    }
    // Probes the bucket itself and not an open backend, so it shows what was really stored. With
    // no repository there the test is marked failed and an empty header is returned, which keeps
    // the caller from dereferencing nothing.
    storage::Header header(std::string const& bucketName) {
        auto found = storage::probeHeader(bucket(bucketName), "/");
        EXPECT_TRUE(found) << "no repository in " << bucketName;
        return found.value_or(storage::Header{});
    }

    CloudStandin s;
    // Uses dir from the base class, which is constructed before the members of this class.
    BucketDoubles buckets{dir / "buckets"};
    std::string const seedKey = rsaPublicKeyPem();
    int machine = 0;
    std::vector<std::string> opened;
    std::vector<std::string> redirected;

private:
    std::string m_savedKeyUrl;
};

// The three lookups differ only in the ID they take, so one table drives them all. Each must name
// its own kind of ID in the message and in the error's details.
TEST_F(GcsNodeTest, UnknownIdsAreNotFoundAndNeverCached) {
    auto node = gcsNode();
    struct Case {
        std::function<ex::expected<StorageNode::BackendPtr>(UUID const&)> lookup;
        char const* message;
        char const* key;
    };
    std::vector<Case> cases{
        {[&](UUID const& id) { return node->backendBySet(id); }, "Machine not found (by set ID)", "set_id"},
        {[&](UUID const& id) { return node->backendByImage(id); }, "Machine not found (by image ID)", "image_id"},
        {[&](UUID const& id) { return node->backendByRecoveryPoint(id); }, "Machine not found (by recovery point ID)",
         "recovery_point_id"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto const id = UUID::random();
        // The same ID is asked for twice. If the first miss were remembered, the second round
        // would send no request and the count would stay at before instead of reaching before + 1.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            auto before = requestsTo("/api/v1/machine_operations/");
            auto found = c.lookup(id);
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().code(), proto::make_error_code(proto::errc::OBJECT_NOT_FOUND));
            EXPECT_STREQ(found.error().what(), c.message);
            EXPECT_EQ(found.error().details().at(c.key), to_string(id));
            EXPECT_EQ(requestsTo("/api/v1/machine_operations/"), before + 1) << "attempt " << attempt;
        }
    }
    // A lookup that finds no machine must end before any bucket is touched.
    EXPECT_TRUE(opened.empty());
    // Other failures of the service reach the caller as they are, and are not cached either.
    s.script(json::array({{{"path", "/api/v1/machine_operations/"}, {"status", 500}}}));
    // Unlike an unknown ID, which comes back as an error value, a failure of the service is
    // thrown, so this path needs a catch.
    try {
        (void)node->backendBySet(UUID(kGuid));
        ADD_FAILURE() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), http::make_error_code(http::errc(500)));
    }
    // The same ID now succeeds, which it could not do if the 500 had been remembered for it.
    EXPECT_TRUE(node->backendBySet(UUID(kGuid)));
}

TEST_F(GcsNodeTest, EachMachineBucketHoldsOneRepositoryOpenedOnce) {
    auto node = gcsNode();
    auto first = node->backendBySet(UUID(kGuid));
    ASSERT_TRUE(first) << first.error().what() << " " << first.error().code().message();
    // Comparing the whole log shows there was exactly one opening, made with the token of the
    // machine's bucket.
    EXPECT_EQ(opened, std::vector<std::string>{"machine-bucket|Bearer bt-1"});
    EXPECT_TRUE((*first)->linearOnlyChains()) << "no cloud presets";
    EXPECT_TRUE(fs::exists(bucketDir("machine-bucket") / ".qyre.storage"));

    // The extra slots open the metadata key only: the retention key and the seed key.
    auto stored = header("machine-bucket");
    EXPECT_TRUE(storage::matchingLabel(stored.header, encryption::AtRestCredentials::Scope::Meta,
                                       cloud::kSyncServiceKeyLabel));
    // The second password is the control: without it, a check that accepted any retention key
    // would pass too.
    EXPECT_TRUE((*first)->testCreds(password("rk-1", encryption::AtRestCredentials::Scope::Meta)));
    EXPECT_FALSE((*first)->testCreds(password("rk-2", encryption::AtRestCredentials::Scope::Meta)));

    // Emptying the log first lets the next lookup be held to no requests at all, neither for the
    // machine nor for a token.
    s.clearRequests();
    auto again = node->backendBySet(UUID(kGuid));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
    EXPECT_TRUE(s.requests().empty());
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(node->backendIDExists((*first)->backendID()));
    EXPECT_FALSE(node->backendIDExists(UUID::random()));

    // After a reset the cache still knows the machine; only the bucket is fetched again.
    auto const image = UUID::random();
    // The service has never heard of this random image ID, so only the cache entry made here can
    // lead from it to the machine.
    node->addMachineToCache(image, s.machineUrl(machine));
    node->resetBackends();
    EXPECT_TRUE(node->activeBackends()->empty());
    auto reopened = node->backendByImage(image);
    ASSERT_TRUE(reopened) << reopened.error().what();
    // The variable first still owns the old backend, so its address cannot be reused and a
    // different pointer really means a new object.
    EXPECT_NE(reopened->get(), first->get());
    // The machine came from the cache, so no lookup is sent, while the bucket's token has to be
    // fetched again.
    EXPECT_EQ(requestsTo("/api/v1/machine_operations/"), 0u);
    EXPECT_GE(requestsTo("/api/v1/machines/1/bucket_token/"), 1u);
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(node->activeBackends()->size(), 1u);
}

TEST_F(GcsNodeTest, ConcurrentOpeningsOfOneMachineShareOneBackend) {
    auto node = gcsNode();
    // Sized before the threads start, so each thread writes to its own element and the references
    // to them stay valid. No lock is needed in the test itself.
    std::vector<StorageNode::BackendPtr> found(6);
    std::vector<std::thread> threads;
    for (auto& slot : found)
        threads.emplace_back([&node, &slot] {
            auto backend = node->backendBySet(UUID(kGuid));
            // A failed lookup leaves the slot null. The main thread reports it after the join,
            // when all the slots can be read without a race.
            if (backend) slot = *backend;
        });
    for (auto& t : threads) t.join();
    for (auto const& backend : found) {
        ASSERT_TRUE(backend);
        // Equal pointers, and not just equal IDs, show that the racing lookups did not each build
        // a backend of their own.
        EXPECT_EQ(backend.get(), found.front().get());
    }
    EXPECT_EQ(node->activeBackends()->size(), 1u);
    EXPECT_FALSE(node->lastError());
    EXPECT_TRUE(storage::matchingLabel(header("machine-bucket").header, encryption::AtRestCredentials::Scope::Meta,
                                       cloud::kSyncServiceKeyLabel));
}

TEST_F(GcsNodeTest, SlotsThatExistAreKeptAndABadSlotStoresNothing) {
    auto other = s.addMachine("0b4f3f4e-9d1a-4c55-8f3c-1e0f0a9b7c11", "host-b");
    // This bucket's answer carries no retention_key, which makes it the counterpart to the machine
    // bucket in the slot counts below.
    s.setBucket("0b4f3f4e-9d1a-4c55-8f3c-1e0f0a9b7c11",
                json{{"name", "bare-bucket"}, {"token", "bt-2"}, {"expires_in", 3600}});
    ASSERT_NE(other, machine);
    {
        auto node = gcsNode();
        ASSERT_TRUE(node->backendBySet(UUID(kGuid)));
        ASSERT_TRUE(node->backendBySet(UUID("0b4f3f4e-9d1a-4c55-8f3c-1e0f0a9b7c11")));
    }
    // Reads the count from the stored header on each call, so a later call sees slots added or
    // kept by another node.
    auto slots = [&](std::string const& name) { return header(name).header.meta_encryption().master_key().key_slot_size(); };
    auto const withRetention = slots("machine-bucket");
    // Without a retention key only the seed key's slot is added.
    EXPECT_EQ(slots("bare-bucket"), withRetention - 1);

    // A second node finds both slots there already.
    provider = makeProvider();
    // The new provider's node has opened nothing yet, so it must look at the stored header to
    // learn that the slots exist. Adding them blindly would raise the count checked below.
    auto node = gcsNode();
    auto reopened = node->backendBySet(UUID(kGuid));
    ASSERT_TRUE(reopened) << reopened.error().what();
    EXPECT_EQ(slots("machine-bucket"), withRetention);

    // A seed key that is no key, for a bucket without its slot: the slot fails and the
    // backend is not kept.
    std::string const third = "5a1e0c7d-2b3f-4e6a-9c8d-7f6e5d4c3b2a";
    s.addMachine(third, "host-c");
    s.setBucket(third, json{{"name", "new-bucket"}, {"token", "bt-3"}, {"expires_in", 3600}});
    // Replaced only now, after the first two buckets have their seed slots, so that the third
    // bucket is the one that needs the unusable key.
    s.setSeedPublicKey("not a key");
    node->resetBackends();
    auto refused = node->backendBySet(UUID(third));
    EXPECT_FALSE(refused);
    // The reset above emptied the list, so an entry here could only be the backend whose slot
    // failed.
    EXPECT_TRUE(node->activeBackends()->empty());
}

TEST_F(GcsNodeTest, ProvisionChecksTheCustomerRepositoryWithoutCreatingOne) {
    auto node = gcsNode();
    EXPECT_FALSE(node->provisioned());
    EXPECT_EQ(node->toMessage().state(), Node::PROVISIONING);
    ASSERT_TRUE(node->provision(Strategy::WaitForTarget));
    EXPECT_TRUE(node->provisioned());
    // Provisioning has opened the bucket but must leave no header or other file in it. A customer
    // bucket without a repository counts as provisioned all the same.
    EXPECT_TRUE(fs::is_empty(bucketDir("customer-bucket")));
    // The customer bucket is opened with its own token, ct-1, and no machine bucket is opened
    // along the way.
    EXPECT_EQ(opened, std::vector<std::string>{"customer-bucket|Bearer ct-1"});

    node->setCompression(proto::storageencoding::COMPRESS_ZSTD);
    auto shown = node->toMessage();
    EXPECT_EQ(shown.state(), Node::PROVISIONED);
    // The message does not return the algorithm that was set: ZSTD goes in and the plain
    // COMPRESS_ON comes out.
    EXPECT_EQ(shown.compression(), proto::storageencoding::COMPRESS_ON);
    EXPECT_EQ(shown.size(), 0);
    // The node reports no size and the largest 64-bit value as free space, so a reader of the
    // message must not take these as measurements.
    EXPECT_EQ(shown.free(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(shown.gcs().api_url(), s.url());
    EXPECT_EQ(shown.gcs().api_token(), s.account().token);
    auto redacted = node->toRedactedMessage();
    EXPECT_EQ(redacted.gcs().api_token(), "********");
    // Searches the text of the whole message, so a secret copied into some other field would be
    // found as well.
    EXPECT_EQ(redacted.DebugString().find(s.account().token), std::string::npos);
    EXPECT_EQ(redacted.DebugString().find("node password"), std::string::npos);

    // The client keeps what it was built with.
    auto changed = message();
    changed.mutable_gcs()->set_api_token("another token");
    changed.set_target("/elsewhere");
    node->update(changed);
    // Of the two changes sent, the target takes effect and the token does not. The message goes on
    // showing the token that the client really uses.
    EXPECT_EQ(node->toMessage().gcs().api_token(), s.account().token);
    EXPECT_EQ(node->storagePath(), fs::path("/elsewhere"));

    EXPECT_TRUE(node->checkNodeID());
    // The steps that matter for mounted storage succeed here with an empty string, so callers can
    // run them on this node without a special case.
    EXPECT_EQ(*node->mount(Strategy::Once), "");
    EXPECT_EQ(*node->claimStorage(), "");
    EXPECT_EQ(*node->reclaimStorage(), "");
}

// A caller's API URL that does not parse and carries a password (no "://", or one the
// authority cannot hold): the node fails, and neither its reported error nor a log line
// shows the password.
TEST_F(GcsNodeTest, AMalformedApiUrlNeverShowsItsPassword) {
    // The cases break the URL in different places: no colon after the scheme, a single slash, a
    // slash inside the password that ends the authority at "admin:s3", and no scheme at all.
    for (auto const* url : {"https//admin:s3cret@127.0.0.1/", "https:/admin:s3cret@127.0.0.1/",
                            "https://admin:s3/cret@127.0.0.1/", "admin:s3cret@127.0.0.1"}) {
        SCOPED_TRACE(url);
        // Must exist before the node is added, because lines logged while the node is being built
        // count too.
        LogLines logs;
        auto m = message();
        m.mutable_gcs()->set_api_url(url);
        *m.mutable_id() = UUID::random();
        std::string seen;
        // The failure may be thrown while the node is added or be returned by provision and
        // recorded in its message. The text is collected on either path and held to the same
        // checks.
        try {
            auto node = add(m);
            auto failed = node->provision(Strategy::Once);
            ASSERT_FALSE(failed);
            auto const shown = node->toRedactedMessage();
            EXPECT_EQ(shown.state(), Node::ERRORED);
            seen = shown.error().DebugString();
        } catch (Error const& e) {
            std::ostringstream text;
            text << e;
            seen = text.str();
        }
        // Guards the searches below, which an empty text would pass without proving anything.
        EXPECT_FALSE(seen.empty());
        // The search is for "cret" and not "s3cret" because the third URL has the password as
        // "s3/cret"; the shorter piece occurs in all four.
        EXPECT_EQ(seen.find("cret"), std::string::npos) << seen;
        for (auto const& line : logs.all()) EXPECT_EQ(line.find("cret"), std::string::npos) << line;
    }
}

TEST_F(GcsNodeTest, ACustomerRepositoryOfOtherCredentialsFailsUntilTheyAreChanged) {
    // Puts a repository with a different password straight into the bucket before the node exists,
    // so the node meets a repository its own credentials cannot open.
    storage::Backend customer([] { return 16; }, bucket("customer-bucket"), "/", "");
    must(customer.provision(UUID::random(), password("old password"), proto::storageencryption::AES_256_GCM_V1,
                            storage::Presets::Cloud));
    auto node = gcsNode();
    auto failed = node->provision(Strategy::Once);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().details().at("node_id"), to_string(node->id()));
    EXPECT_FALSE(node->provisioned());
    auto shown = node->toMessage();
    EXPECT_EQ(shown.state(), Node::ERRORED);
    // The code kept in the node's message must be the one the caller got from provision, so both
    // tell the same story.
    EXPECT_EQ(static_cast<int>(shown.error().code()), failed.error().code().value());

    // Credentials can be tested while the node is ERRORED. That has to work, or there would be no
    // way to find the password that leads out of this state.
    EXPECT_FALSE(node->testCreds(password("node password")));
    ASSERT_TRUE(node->testCreds(password("old password")));
    ASSERT_TRUE(node->changeCreds(password("old password"), password("node password")));
    // Changing the credentials brings the node back by itself; provision has not been called again
    // at this point.
    EXPECT_TRUE(node->provisioned());
    EXPECT_TRUE(node->testCreds(password("node password")));
    EXPECT_FALSE(node->testCreds(password("old password")));
    ASSERT_TRUE(node->provision(Strategy::Once));
    EXPECT_EQ(node->toMessage().state(), Node::PROVISIONED);
    ASSERT_TRUE(node->addCreds(password("node password"), password("second")));
    // The node's own password stays in place, so removing the second one does not lock the node
    // out.
    ASSERT_TRUE(node->deleteCreds(password("second")));
    EXPECT_FALSE(node->testCreds(password("second")));
}

// Through the provider: the node's credentials change in the repository itself while the node
// is ERRORED, so nothing is left to merge and the node is provisioned again on the pool.
TEST_F(GcsNodeTest, CredentialUpdateOfAnErroredNodeReprovisionsIt) {
    storage::Backend customer([] { return 16; }, bucket("customer-bucket"), "/", "");
    must(customer.provision(UUID::random(), password("old password"), proto::storageencryption::AES_256_GCM_V1,
                            storage::Presets::Cloud));
    auto node = gcsNode();
    ASSERT_FALSE(node->provision(Strategy::Once));
    ASSERT_EQ(node->toMessage().state(), Node::ERRORED);

    // Carries just the ID and the new password. The mask names the same two parts, so the fields
    // left empty here are not taken as changes.
    Node change;
    *change.mutable_id() = node->toMessage().id();
    change.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("node password");
    google::protobuf::FieldMask mask;
    mask.add_paths("id");
    mask.add_paths("encryption");
    // The last argument is the password that opens the repository now; the new one travels in the
    // message.
    ASSERT_TRUE(provider->updateNode(change, mask, password("old password")));
    // Provisioning runs on another thread, so the state must not be read before this returns.
    provider->waitForProvision();
    EXPECT_TRUE(node->provisioned());
    EXPECT_EQ(node->toMessage().state(), Node::PROVISIONED);
    EXPECT_TRUE(node->testCreds(password("node password")));
    EXPECT_FALSE(node->testCreds(password("old password")));
    // The repository accepting the new password is not enough. The node must hold it too, or its
    // next provisioning would fail as the first one did.
    auto const stored = node->credentials().password;
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), "node password");
}

// The fixture fills the repository but registers none of its points with the service. Each test
// decides what the service knows, so the two sides can be made to differ.
class GcsSetTest : public GcsNodeTest {
protected:
    // Two points of the machine in its bucket's repository, each with one finished image.
    void SetUp() override {
        GcsNodeTest::SetUp();
        node = gcsNode();
        backend = *node->backendBySet(UUID(kGuid));
        // The bindings are references, so the random IDs are written into points and the tests can
        // name them later.
        for (auto& [point, image] : points) {
            point = UUID::random();
            image = UUID::random();
            // The image's size, 65536, is what the inspection test expects to read back from the
            // service; just 4096 bytes of it are filled.
            storage::test::finishedImage(*backend, image, UUID::null, 65536, {{0, std::string(4096, 'x')}});
            proto::Attributes attributes;
            (*attributes.mutable_attributes())["machine_name"] = "host-a";
            auto made = must(backend->createRecoveryPoint(point, {image}, UUID(kGuid), google::protobuf::Timestamp{},
                                                          attributes));
            must(backend->updateRecoveryChain(UUID(kGuid), made));
        }
    }
    // Counts the service's records, not the points in the repository.
    std::size_t registered() const { return s.state("recovery_points").size(); }

    std::shared_ptr<GoogleCloudStorageNode> node;
    // A test that calls resetBackends must fetch this again, since the node then opens a new
    // backend and this pointer keeps the old one.
    StorageNode::BackendPtr backend;
    std::pair<UUID, UUID> points[2];
};

TEST_F(GcsSetTest, ListsTheServicesPointsOfKnownSetsOnly) {
    std::vector<UUID> seen;
    auto collect = [&](StorageNode::BackendPtr const& b, UUID const& id) {
        EXPECT_EQ(b.get(), backend.get());
        seen.push_back(id);
    };
    // An unknown set counts as an empty listing here and succeeds. Inspecting such a set is an
    // error instead.
    ASSERT_TRUE(node->listRecoveryPointIDs(UUID::random(), collect));
    EXPECT_TRUE(seen.empty());
    // The service's list, whatever the repository holds.
    auto const listed = UUID::random();
    s.addRecoveryPoint(machine, to_string(points[1].first));
    s.addRecoveryPoint(machine, to_string(listed));
    ASSERT_TRUE(node->listRecoveryPointIDs(UUID(kGuid), collect));
    // points[0] is in the repository but not in the service, so it must be missing; listed is in
    // the service alone and must appear. The order is that of registration.
    EXPECT_EQ(seen, (std::vector<UUID>{points[1].first, listed}));

    auto sets = node->allSets();
    ASSERT_TRUE(sets);
    EXPECT_EQ(*sets, std::vector<UUID>{UUID(kGuid)});
}

TEST_F(GcsSetTest, InspectionRegistersWhatTheServiceLacks) {
    // The service knows the first point and its image, but nothing of the second.
    s.addRecoveryPoint(machine, to_string(points[0].first));
    // Sets the machine's record so that it lists the first image as known, leaving the second
    // point and its image as the ones to register.
    s.setState("machines", json::array({{{"id", machine},
                                         {"machine_guid", kGuid},
                                         {"machine_name", "host-a"},
                                         {"images", {to_string(points[0].second)}}}}));
    ASSERT_TRUE(node->inspectSet(UUID(kGuid), false));
    auto records = s.state("recovery_points");
    // Record 0 is the one added by hand above, so record 1 must come from the inspection.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["uuid"], to_string(points[1].first));
    EXPECT_EQ(records[1]["machine_id"], machine);
    // Registered with the image's full record, not only its id.
    auto const& image = records[1]["recovery_point"]["images"][0];
    EXPECT_EQ(image["id"]["value"], to_string(points[1].second));
    // A string because protobuf's JSON form writes 64-bit integers as strings.
    EXPECT_EQ(image["size"], "65536");

    // Now everything is there: nothing more is registered, unless asked to fix.
    ASSERT_TRUE(node->inspectSet(UUID(kGuid), false));
    EXPECT_EQ(registered(), 2u);
    ASSERT_TRUE(node->inspectSet(UUID(kGuid), true));
    EXPECT_EQ(registered(), 4u);

    auto unknown = node->inspectSet(UUID::random(), true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), proto::make_error_code(proto::errc::OBJECT_NOT_FOUND));
}

TEST_F(GcsSetTest, InspectionGoesOnPastAPointItCannotRead) {
    // Dropping a point's record from the bucket leaves its chain pointing at nothing.
    auto const chain = must(backend->recoveryPoint(points[0].first))->chainId;
    std::size_t removed = 0;
    for (auto const& entry : fs::recursive_directory_iterator(bucketDir("machine-bucket")))
        if (entry.is_regular_file() && entry.path().string().find(to_string(points[0].first)) != std::string::npos)
            removed += fs::remove(entry.path());
    // Without this check a change in how files are named would leave nothing deleted, and the test
    // would inspect an intact repository.
    ASSERT_GT(removed, 0u);
    // The open backend may still know the deleted point, so a new one is opened on the changed
    // bucket.
    node->resetBackends();
    backend = *node->backendBySet(UUID(kGuid));
    ASSERT_NE(chain, UUID::null);
    // One unreadable point must not fail the whole inspection; the call succeeds and the other
    // point is still handled.
    ASSERT_TRUE(node->inspectSet(UUID(kGuid), true));
    // The readable point is registered; the lost one is not.
    std::set<std::string> uuids;
    for (auto const& r : s.state("recovery_points")) uuids.insert(r["uuid"]);
    EXPECT_EQ(uuids.count(to_string(points[0].first)), 0u);
    EXPECT_EQ(uuids.count(to_string(points[1].first)), 1u);
}

TEST_F(GcsNodeTest, ProviderBuildsTheNodeAndGivesSeedDrivesTheCloudsKey) {
    auto built = provider->createNodePtr(message());
    ASSERT_TRUE(std::dynamic_pointer_cast<GoogleCloudStorageNode>(built));
    EXPECT_TRUE(built->isCloudNode());
    EXPECT_FALSE(built->requiresMount());
    // A provider set up installs the cloud's seed key as the seed drives' key.
    zorv::provider::setSeedPublicKeySource({});
    provider = makeProvider();
    // The source was cleared just before the new provider was made, so the key cannot be left over
    // from the provider of SetUp.
    EXPECT_EQ(zorv::provider::seedPublicKey(), seedKey);
}

}  // namespace
}  // namespace zorv::test
