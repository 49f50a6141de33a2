// The repository key path on s3rver: an object-store repository provisioned in a bucket, a
// full and an incremental image, recovery points, and a new Backend after a restart that
// reads every point back byte for byte; and a server killed in the middle of a write.
#include <gtest/gtest.h>

#include "s3rver.h"
#include "storage/backend/scanner.h"
#include "storage/backend/chainhelpers.h"

namespace vfs::s3 {
namespace {

using namespace zorv::storage;
using zorv::storage::test::must;
using zorv::storage::test::noise;
using zorv::UUID;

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

std::shared_ptr<Backend> backendOn(FileSystem const& fs, bool provision) {
    auto backend = std::make_shared<Backend>([] { return 16; }, fs, "/repo", "");
    auto credentials = zorv::storage::test::password();
    auto ready = provision ? backend->provision(UUID::random(), credentials, zorv::proto::storageencryption::AES_256_GCM_V1,
                                                Presets::Cloud)
                           : backend->open(credentials);
    if (!ready) throw std::runtime_error(ready.error().what());
    return backend;
}

using S3Repository = vfs::s3::test::S3Test;

TEST_F(S3Repository, KeyPathSurvivesARestart) {
    FileSystem fs = open();
    UUID const full = UUID::random(), incremental = UUID::random();
    UUID const p1 = UUID::random(), p2 = UUID::random(), chain = UUID::random();
    std::string const base = noise(static_cast<size_t>(Size), 1);
    std::string expected = base;
    std::vector<std::pair<std::int64_t, std::string>> const changes = {{1 * MiB, noise(256 << 10, 2)},
                                                                      {9 * MiB + (64 << 10), noise(64 << 10, 3)}};
    for (auto const& [offset, data] : changes) expected.replace(static_cast<size_t>(offset), data.size(), data);

    {
        auto backend = backendOn(fs, true);
        EXPECT_EQ(fs.type("/repo/.qyre.storage"), FileType::regular) << "the header lives in the bucket";
        zorv::storage::test::finishedImage(*backend, full, {}, Size, {{0, base}}, 65536);
        auto point1 = must(backend->createRecoveryPoint(p1, {full}, UUID::random(), {}, {}));
        must(backend->updateRecoveryChain(chain, point1));

        auto image = must(backend->createImage(
            zorv::storage::test::BackendFixture::imageMessage(incremental, Size, full, 65536), std::nullopt));
        for (auto const& [offset, data] : changes)
            must(backend->write(image, offset, {data.data(), data.size()}, false, {}, {}));
        must(backend->finishImage(image));
        auto point2 = must(backend->createRecoveryPoint(p2, {incremental}, UUID::random(), {}, {}));
        must(backend->updateRecoveryChain(chain, point2));

        EXPECT_TRUE(readImage(*backend, full) == base);
        EXPECT_TRUE(readImage(*backend, incremental) == expected);
        backend->stop();
    }

    // A new process: nothing of the first Backend but what the bucket holds.
    auto backend = backendOn(fs, false);
    EXPECT_EQ(must(backend->recoveryChain(chain)), (std::vector<UUID>{p1, p2}));
    EXPECT_EQ(must(backend->recoveryPoint(p1))->images, std::set<UUID>{full});
    EXPECT_EQ(must(backend->recoveryPoint(p2))->images, std::set<UUID>{incremental});
    EXPECT_TRUE(readImage(*backend, full) == base) << "the full point differs after the restart";
    EXPECT_TRUE(readImage(*backend, incremental) == expected) << "the incremental point differs after the restart";
    backend->stop();
}


TEST_F(S3Repository, KilledServerFailsTheWriteAndKeepsCommittedPoints) {
    UUID const full = UUID::random(), unfinished = UUID::random(), point = UUID::random();
    std::string const base = noise(static_cast<size_t>(Size), 11);
    Settings quick = server.settings();
    quick.maxAttempts = 2;
    quick.retryBaseDelayMs = 10;
    quick.connectTimeoutMs = 2000;
    setSettings(quick);
    auto backend = backendOn(open(), true);
    zorv::storage::test::finishedImage(*backend, full, {}, Size, {{0, base}}, 65536);
    must(backend->createRecoveryPoint(point, {full}, UUID::random(), {}, {}));

    // An incremental whose first object is on its way when the server dies.
    auto image = must(backend->createImage(
        zorv::storage::test::BackendFixture::imageMessage(unfinished, Size, full, 65536), std::nullopt));
    std::string const change = noise(static_cast<size_t>(10 * MiB), 12);
    must(backend->write(image, 0, {change.data(), 2 * MiB}, false, {}, {}));
    server.kill();
    std::optional<zorv::Error> failed;
    for (std::int64_t at = 2 * MiB; at < static_cast<std::int64_t>(change.size()) && !failed; at += 2 * MiB) {
        auto done = backend->write(image, at, {change.data() + at, 2 * MiB}, false, {}, {});
        if (!done) failed = done.error();
    }
    if (!failed) {
        auto done = backend->finishImage(image);
        ASSERT_FALSE(done) << "an image finished on a dead server";
        failed = done.error();
    }
    EXPECT_EQ(failed->code(), zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR)) << failed->what();
    std::string const object = failed->details().has("path") ? failed->details().at("path") : "";
    EXPECT_NE(object.find(zorv::to_string(unfinished)), std::string::npos)
        << "the error names no object of the image: " << failed->what();
    image.reset();
    backend->stop();
    backend.reset();

    // Started again on its state: the committed point reads back; the unfinished image is left
    // for the checks, which take it away.
    server.start();
    quick = server.settings();
    setSettings(quick);
    auto again = backendOn(open(), false);
    EXPECT_EQ(must(again->recoveryPoint(point))->images, std::set<UUID>{full});
    EXPECT_TRUE(readImage(*again, full) == base);
    Scanner scanner(again->storageDriver(), again->repositoryDriver(), nullptr);
    scanner.performFileSystemChecks(1);
    EXPECT_FALSE(*again->storageDriver()->imageExists(unfinished)) << "the unfinished image was neither resumed nor cleaned";
    EXPECT_TRUE(readImage(*again, full) == base);
    again->stop();
}

}  // namespace
}  // namespace vfs::s3
