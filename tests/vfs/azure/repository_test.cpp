// The repository key path on azurite: an object-store repository provisioned in a container, a
// full and an incremental image, recovery points, and a new Backend after a restart that
// reads every point back byte for byte.
#include <gtest/gtest.h>

#include "azurite.h"
#include "storage/backend/chainhelpers.h"

namespace vfs::azure {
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

using AzureRepository = vfs::azure::test::AzureTest;

TEST_F(AzureRepository, KeyPathSurvivesARestart) {
    UUID const full = UUID::random(), incremental = UUID::random();
    UUID const p1 = UUID::random(), p2 = UUID::random(), chain = UUID::random();
    std::string const base = noise(static_cast<size_t>(Size), 1);
    std::string expected = base;
    std::vector<std::pair<std::int64_t, std::string>> const changes = {{1 * MiB, noise(256 << 10, 2)},
                                                                      {9 * MiB + (64 << 10), noise(64 << 10, 3)}};
    for (auto const& [offset, data] : changes) expected.replace(static_cast<size_t>(offset), data.size(), data);

    {
        auto backend = backendOn(fs, true);
        EXPECT_EQ(fs.type("/repo/.qyre.storage"), FileType::regular) << "the header lives in the container";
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

    // A new process: nothing of the first Backend but what the container holds.
    auto backend = backendOn(container::open(server.connectionString(), containerName), false);
    EXPECT_EQ(must(backend->recoveryChain(chain)), (std::vector<UUID>{p1, p2}));
    EXPECT_EQ(must(backend->recoveryPoint(p1))->images, std::set<UUID>{full});
    EXPECT_EQ(must(backend->recoveryPoint(p2))->images, std::set<UUID>{incremental});
    EXPECT_TRUE(readImage(*backend, full) == base) << "the full point differs after the restart";
    EXPECT_TRUE(readImage(*backend, incremental) == expected) << "the incremental point differs after the restart";
    backend->stop();
}

}  // namespace
}  // namespace vfs::azure
