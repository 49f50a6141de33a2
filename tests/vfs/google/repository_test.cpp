// The repository key path on gcs-standin: an object-store repository provisioned in a bucket,
// a full and two incremental images with their points, a consolidation, and a new Backend after
// a restart that reads every point back byte for byte and whose start-up checks find nothing to
// repair; two provisioners of one bucket, a header redirected to a second bucket, and a service killed
// in the middle of a write.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gcsstandin.h"
#include "storage/backend/chainhelpers.h"
#include "storage/backend/scanner.h"
#include "vfs/google/bucketseam.h"
#include "vfs/google/google.h"
#include "vfs/keypath.h"

namespace vfs::google {
namespace {

using namespace zorv::storage;
using zorv::storage::test::must;
using zorv::storage::test::noise;
using zorv::UUID;
namespace keypath = zorv::storage::test::keypath;
using keypath::expectNothingRepaired;
using keypath::MiB;
using keypath::readImage;
using keypath::Size;

zorv::ex::expected<void> ready(Backend& backend, bool provision, UUID const& node = UUID::random()) {
    auto credentials = zorv::storage::test::password();
    return provision ? backend.provision(node, credentials, zorv::proto::storageencryption::AES_256_GCM_V1, Presets::Cloud)
                     : backend.open(credentials);
}

std::shared_ptr<Backend> backendOn(FileSystem const& fs, bool provision, std::string const& redirect = {}) {
    auto backend = std::make_shared<Backend>([] { return 16; }, fs, "/repo", redirect);
    auto done = ready(*backend, provision);
    if (!done) throw std::runtime_error(done.error().what());
    return backend;
}

class GcsRepository : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new test::Standin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        saved_ = settings();
        aim();
        // Redirects open their bucket through the seam's own default: this back end.
        vfs::google::bucketseam::setOpener({});
        name = "repo-bucket-" + std::to_string(++counter);
        fs = std::make_unique<FileSystem>(bucket::create(name, standin->keyJson));
    }
    void TearDown() override { setSettings(saved_); }

    // The back end's settings aimed at the stand-in where it runs now.
    void aim() {
        Settings s;
        s.endpoint = standin->endpoint();
        s.projectId = "test-project";
        s.maxAttempts = 2;
        s.backoffBaseMs = 10;
        s.bucketRetryDelayMs = 10;
        s.connectTimeoutMs = 2000;
        s.stallTimeoutMs = 10000;
        setSettings(s);
    }

    static inline test::Standin* standin = nullptr;
    static inline int counter = 0;
    std::string name;
    std::unique_ptr<FileSystem> fs;

private:
    Settings saved_;
};

TEST_F(GcsRepository, KeyPathConsolidatesAndSurvivesARestart) {
    keypath::consolidatesAndSurvivesARestart([this] { return bucket::open(name, standin->keyJson); });
}

TEST_F(GcsRepository, SecondProvisionerKeepsTheWinnersHeader) {
    // One after the other: the second finds the repository and must not make a new one.
    {
        auto winner = std::make_shared<Backend>([] { return 16; }, *fs, "/repo", "");
        ASSERT_TRUE(ready(*winner, true));
        UUID const id = winner->backendID();
        auto late = std::make_shared<Backend>([] { return 16; }, bucket::open(name, standin->keyJson), "/repo", "");
        auto second = ready(*late, true);
        if (second) {
            EXPECT_EQ(late->backendID(), id) << "a second header replaced the first";
        }
        winner->stop();
        late->stop();
        auto reopened = backendOn(bucket::open(name, standin->keyJson), false);
        EXPECT_EQ(reopened->backendID(), id);
        reopened->stop();
    }

    // At once, on a fresh bucket: whoever wins, one header stands and every provisioner that
    // reports success works on it.
    std::string const raced = name + "-raced";
    bucket::create(raced, standin->keyJson);
    std::shared_ptr<Backend> backends[2];
    zorv::ex::expected<void> results[2];
    std::atomic<int> arrived{0};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        backends[i] = std::make_shared<Backend>([] { return 16; }, bucket::open(raced, standin->keyJson), "/repo", "");
        threads[i] = std::thread([&, i] {
            ++arrived;
            while (arrived < 2) std::this_thread::yield();
            results[i] = ready(*backends[i], true);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0] || results[1]) << results[0].error().what();
    auto reopened = backendOn(bucket::open(raced, standin->keyJson), false);
    UUID const standing = reopened->backendID();
    UUID const full = UUID::random(), point = UUID::random();
    std::string const data = noise(static_cast<size_t>(Size), 7);
    for (int i = 0; i < 2; ++i) {
        if (!results[i]) continue;
        EXPECT_EQ(backends[i]->backendID(), standing) << "provisioner " << i << " works on a header that is gone";
    }
    int const writer = results[0] ? 0 : 1;
    zorv::storage::test::finishedImage(*backends[writer], full, {}, Size, {{0, data}}, 65536);
    must(backends[writer]->updateRecoveryChain(
        UUID::random(), must(backends[writer]->createRecoveryPoint(point, {full}, UUID::random(), {}, {}))));
    for (auto& b : backends) b->stop();
    reopened->stop();
    auto after = backendOn(bucket::open(raced, standin->keyJson), false);
    EXPECT_EQ(after->backendID(), standing);
    EXPECT_TRUE(readImage(*after, full) == data) << "the winner's point does not read back";
    after->stop();
}

TEST_F(GcsRepository, RedirectTakesTheHeaderFromASecondBucket) {
    std::string const target = name + "-keys";
    auto keys = bucket::create(target, standin->keyJson);
    UUID const full = UUID::random(), point = UUID::random();
    std::string const bytes = noise(static_cast<size_t>(Size), 9);
    {
        auto backend = backendOn(*fs, true, "gs://" + target);
        zorv::storage::test::finishedImage(*backend, full, {}, Size, {{0, bytes}}, 65536);
        must(backend->updateRecoveryChain(UUID::random(), must(backend->createRecoveryPoint(point, {full}, UUID::random(), {}, {}))));
        backend->stop();
    }
    // The second bucket holds the header with the keys and nothing else; the repository's files
    // stay beside the redirecting header in the first.
    std::function<std::size_t(Path const&, FileSystem&)> count = [&](Path const& dir, FileSystem& in) {
        std::size_t n = 0;
        for (auto const& child : in.children(dir))
            n += child.status.type == FileType::directory ? count(dir / child.name, in) : 1;
        return n;
    };
    EXPECT_EQ(keys.type("/repo/.qyre.storage"), FileType::regular);
    EXPECT_EQ(count("/", keys), 1u);
    EXPECT_EQ(fs->type("/repo/.qyre.storage"), FileType::regular);
    EXPECT_GT(count("/", *fs), 2u);

    // Opened again through the first bucket alone: the redirect leads to the data, with the
    // credentials of the bucket it was read from.
    auto backend = backendOn(bucket::open(name, standin->keyJson), false);
    EXPECT_EQ(must(backend->recoveryPoint(point))->images, std::set<UUID>{full});
    EXPECT_TRUE(readImage(*backend, full) == bytes);
    expectNothingRepaired(*backend);
    backend->stop();
}

TEST_F(GcsRepository, KilledServiceFailsTheWriteAndKeepsCommittedPoints) {
    keypath::peerLostInAWrite([this] { return bucket::open(name, standin->keyJson); }, [] { standin->kill(); },
                              [this] {
                                  standin->start();
                                  aim();
                              });
}

}  // namespace
}  // namespace vfs::google
