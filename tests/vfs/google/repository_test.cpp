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
#include "storage/driver/bucketseam.h"
#include "vfs/google/google.h"

namespace vfs::google {
namespace {

using namespace zorv::storage;
using zorv::storage::test::must;
using zorv::storage::test::noise;
using zorv::UUID;
using Stat = Scanner::FSCheckStat;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t Size = 12 * MiB;

std::string readImage(Backend& backend, UUID const& id) {
    auto projection = must(backend.imageProjection(id, UUID::null, 0, Size));
    std::string out(static_cast<size_t>(Size), '\xee');
    Backend::BadBlocks bad;
    auto n = must(backend.readExtent(projection, 0, {out.data(), out.size()}, bad));
    EXPECT_EQ(n, Size);
    EXPECT_EQ(bad.size(), 0);
    return out;
}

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

std::shared_ptr<Image> incremental(Backend& backend, UUID const& id, UUID const& parent,
                                   std::vector<zorv::storage::test::Write> const& changes) {
    auto image = must(backend.createImage(
        zorv::storage::test::BackendFixture::imageMessage(id, Size, parent, 65536), std::nullopt));
    for (auto const& [offset, data] : changes) must(backend.write(image, offset, {data.data(), data.size()}, false, {}, {}));
    must(backend.finishImage(image));
    return image;
}

void apply(std::string& view, std::vector<zorv::storage::test::Write> const& changes) {
    for (auto const& [offset, data] : changes) view.replace(static_cast<size_t>(offset), data.size(), data);
}

// The start-up checks as a restarted agent runs them, up to saving what they rebuild.
Scanner::FSCheckStats check(Backend& backend) {
    Scanner scanner(backend.storageDriver(), backend.repositoryDriver(), nullptr);
    return scanner.performFileSystemChecks(2);
}

void expectNothingRepaired(Scanner::FSCheckStats stats) {
    for (auto stat : {Stat::Garbage, Stat::Malformed, Stat::Repaired, Stat::Unreferenced, Stat::UnknownError, Stat::Mutable})
        EXPECT_EQ(stats[stat], 0) << "check statistic " << static_cast<int>(stat);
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
        zorv::storage::bucketseam::setOpener({});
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
    UUID const full = UUID::random(), inc1 = UUID::random(), inc2 = UUID::random();
    UUID const p1 = UUID::random(), p2 = UUID::random(), p3 = UUID::random(), chain = UUID::random();
    std::string const base = noise(static_cast<size_t>(Size), 1);
    std::vector<zorv::storage::test::Write> const first = {{1 * MiB, noise(256 << 10, 2)}, {9 * MiB + (64 << 10), noise(64 << 10, 3)}};
    std::vector<zorv::storage::test::Write> const second = {{1 * MiB + (128 << 10), noise(256 << 10, 4)}, {4 * MiB, noise(64 << 10, 5)}};
    std::string view2 = base, view3;
    apply(view2, first);
    view3 = view2;
    apply(view3, second);

    {
        auto backend = backendOn(*fs, true);
        EXPECT_EQ(fs->type("/repo/.qyre.storage"), FileType::regular) << "the header lives in the bucket";
        zorv::storage::test::finishedImage(*backend, full, {}, Size, {{0, base}}, 65536);
        must(backend->updateRecoveryChain(chain, must(backend->createRecoveryPoint(p1, {full}, UUID::random(), {}, {}))));
        incremental(*backend, inc1, full, first);
        must(backend->updateRecoveryChain(chain, must(backend->createRecoveryPoint(p2, {inc1}, UUID::random(), {}, {}))));
        incremental(*backend, inc2, inc1, second);
        must(backend->updateRecoveryChain(chain, must(backend->createRecoveryPoint(p3, {inc2}, UUID::random(), {}, {}))));
        EXPECT_TRUE(readImage(*backend, inc1) == view2);
        EXPECT_TRUE(readImage(*backend, inc2) == view3);

        // The middle point goes; its image folds into the newest one.
        must(backend->deleteRecoveryPoint(p2));
        must(backend->consolidate(inc2, full));
        EXPECT_EQ(must(backend->image(inc2))->parentId(), full);
        EXPECT_FALSE(*backend->storageDriver()->imageExists(inc1));
        EXPECT_TRUE(readImage(*backend, full) == base);
        EXPECT_TRUE(readImage(*backend, inc2) == view3) << "the newest point changed in the consolidation";
        backend->stop();
    }

    // A new process: nothing of the first Backend but what the bucket holds.
    auto backend = backendOn(bucket::open(name, standin->keyJson), false);
    EXPECT_EQ(must(backend->recoveryPoint(p1))->images, std::set<UUID>{full});
    EXPECT_EQ(must(backend->recoveryPoint(p3))->images, std::set<UUID>{inc2});
    EXPECT_FALSE(backend->recoveryPoint(p2));
    EXPECT_TRUE(readImage(*backend, full) == base) << "the full point differs after the restart";
    EXPECT_TRUE(readImage(*backend, inc2) == view3) << "the newest point differs after the restart";
    expectNothingRepaired(check(*backend));
    backend->stop();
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
    expectNothingRepaired(check(*backend));
    backend->stop();
}

TEST_F(GcsRepository, KilledServiceFailsTheWriteAndKeepsCommittedPoints) {
    UUID const full = UUID::random(), unfinished = UUID::random(), point = UUID::random();
    std::string const base = noise(static_cast<size_t>(Size), 11);
    auto backend = backendOn(*fs, true);
    zorv::storage::test::finishedImage(*backend, full, {}, Size, {{0, base}}, 65536);
    must(backend->updateRecoveryChain(UUID::random(), must(backend->createRecoveryPoint(point, {full}, UUID::random(), {}, {}))));

    // An incremental whose first object is already on its way when the service dies.
    auto image = must(backend->createImage(
        zorv::storage::test::BackendFixture::imageMessage(unfinished, Size, full, 65536), std::nullopt));
    std::string const change = noise(static_cast<size_t>(10 * MiB), 12);
    must(backend->write(image, 0, {change.data(), 2 * MiB}, false, {}, {}));
    standin->kill();
    std::optional<zorv::Error> failed;
    for (std::int64_t at = 2 * MiB; at < static_cast<std::int64_t>(change.size()) && !failed; at += 2 * MiB) {
        auto done = backend->write(image, at, {change.data() + at, 2 * MiB}, false, {}, {});
        if (!done) failed = done.error();
    }
    if (!failed) {
        auto done = backend->finishImage(image);
        ASSERT_FALSE(done) << "an image finished on a dead service";
        failed = done.error();
    }
    EXPECT_EQ(failed->code(), zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR)) << failed->what();
    std::string const object = failed->details().has("path") ? failed->details().at("path") : "";
    EXPECT_NE(object.find(zorv::to_string(unfinished)), std::string::npos)
        << "the error names no object of the image: " << failed->what();
    image.reset();
    backend->stop();
    backend.reset();

    // Started again on its state: the committed point reads back; the unfinished image is
    // left for the checks, which take it away.
    standin->start();
    aim();
    auto again = backendOn(bucket::open(name, standin->keyJson), false);
    EXPECT_EQ(must(again->recoveryPoint(point))->images, std::set<UUID>{full});
    EXPECT_TRUE(readImage(*again, full) == base);
    Scanner scanner(again->storageDriver(), again->repositoryDriver(), nullptr);
    scanner.performFileSystemChecks(1);
    EXPECT_FALSE(*again->storageDriver()->imageExists(unfinished)) << "the unfinished image was neither resumed nor cleaned";
    EXPECT_TRUE(readImage(*again, full) == base);
    again->stop();
}

}  // namespace
}  // namespace vfs::google
