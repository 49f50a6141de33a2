// A commit that cannot make its directory entries durable is no commit: finishing an image,
// creating a point and deleting one fail when the sync of a directory they changed fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backendfixture.h"
#include "storage/powerlossfs.h"
#include "storage/storagepaths.h"

namespace zorv::storage::test {
namespace {

// Comes to 197120 bytes, so the image ends 512 bytes past a multiple of 65536 rather than on one.
constexpr std::int64_t kSize = 3 * 65536 + 512;

class DurabilityTest : public ::testing::TestWithParam<Presets> {
protected:
    void SetUp() override {
        fs = std::make_shared<PowerLossFileSystem>(dir.path());
        // The fixture keeps its own pointer to the file system it hands over, so a failure rule
        // set on fs later reaches a backend that is already running.
        backend = std::make_unique<Backend>([] { return 16; }, vfs::FileSystem(fs), dir.path(), "");
        auto ready = backend->provision(UUID::random(), password(), proto::storageencryption::AES_256_GCM_V1, GetParam());
        ASSERT_TRUE(ready) << ready.error().what();
    }
    void TearDown() override {
        if (backend) backend->stop();
        backend.reset();
    }

    // Returns null if the image can't be created, which callers must check. A failed write still
    // returns the image, but the EXPECT has marked the test failed by then.
    std::shared_ptr<Image> writtenImage(UUID const& id) {
        auto image = backend->createImage(BackendFixture::imageMessage(id, kSize), std::nullopt);
        EXPECT_TRUE(image) << image.error().what();
        if (!image) return nullptr;
        std::string data = pattern(static_cast<std::size_t>(kSize), 7);
        auto written = backend->write(*image, 0, gsl::span<char const>(data.data(), data.size()), false, {}, {});
        EXPECT_TRUE(written) << written.error().what();
        return *image;
    }

    // Hands the result back unchecked, because the test expects failure while a sync is blocked
    // and success otherwise.
    ex::expected<std::shared_ptr<RecoveryPoint>> commit(UUID const& point, UUID const& image) {
        return backend->createRecoveryPoint(point, {image}, UUID::random(), google::protobuf::Timestamp(),
                                            proto::Attributes());
    }

    // Fails every sync of the one directory.
    void failSyncsOf(std::filesystem::path const& directory) {
        // The rule compares whole paths, so the target is made absolute and normal first:
        // "/t/a/../b" becomes "/t/b". Parents and children of the directory still sync. The lambda
        // owns its copy because it outlives this call.
        auto target = std::filesystem::absolute(directory).lexically_normal();
        fs->failDirectorySyncs([target](vfs::Path const& path) { return path == target; });
    }

    // Must stay ahead of paths, which is initialised from it. Being declared first, it is also
    // destroyed last, after the file system and backend that use the directory.
    zorv::test::TempDir dir;
    StoragePaths paths{dir.path()};
    std::shared_ptr<PowerLossFileSystem> fs;
    std::unique_ptr<Backend> backend;
};

TEST_P(DurabilityTest, AFailedDirectorySyncFailsTheCommit) {
    struct Case {
        char const* what;
        // The directory whose sync fails, from the image and point ids.
        std::function<std::filesystem::path(StoragePaths const&, UUID const&, UUID const&)> directory;
        // Picks the operation under test: true commits the point with syncs working and then
        // blocks its deletion, false blocks the commit itself.
        bool deletes;
    };
    Case const cases[] = {
        {"finishing the image: the image fan-out directory",
         [](StoragePaths const& p, UUID const& image, UUID const&) { return p.image(image).parent_path(); }, false},
        {"creating the point: the point fan-out directory",
         [](StoragePaths const& p, UUID const&, UUID const& point) { return p.point(point).parent_path(); }, false},
        {"creating the point: the point's own directory, its metadata unwritten",
         [](StoragePaths const& p, UUID const&, UUID const& point) { return p.point(point); }, false},
        {"deleting the point: the point fan-out directory",
         [](StoragePaths const& p, UUID const&, UUID const& point) { return p.point(point).parent_path(); }, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        UUID imageId = UUID::random();
        UUID pointId = UUID::random();
        auto image = writtenImage(imageId);
        ASSERT_TRUE(image);
        // From here the image is named by id only, and the test holds no reference while the
        // commit runs.
        image.reset();
        if (c.deletes) {
            auto point = commit(pointId, imageId);
            ASSERT_TRUE(point) << point.error().what();
        }
        // Set only after the image is written and, for a deletion, the point committed; earlier,
        // it could fail the preparation instead of the step being tested.
        failSyncsOf(c.directory(paths, imageId, pointId));
        if (c.deletes) {
            auto deleted = backend->deleteRecoveryPoint(pointId);
            EXPECT_FALSE(deleted) << "the deletion was reported although its directory was not synced";
        } else {
            auto point = commit(pointId, imageId);
            EXPECT_FALSE(point) << "the point was reported committed although a directory was not synced";
        }
        // An empty function lifts the rule. Left in place, it would also fail the retry below,
        // which uses the same ids and so the same directory.
        fs->failDirectorySyncs({});
        if (!c.deletes) {
            // What the failed try left is no point: the same request asked again makes it.
            auto again = commit(pointId, imageId);
            EXPECT_TRUE(again) << again.error().what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, DurabilityTest, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](::testing::TestParamInfo<Presets> const& info) {
                             // The string becomes the test name's suffix, so the Cloud run ends in
                             // "/ObjectStore". GoogleTest needs these suffixes to be unique and
                             // free of spaces and punctuation.
                             return std::string(info.param == Presets::Cloud ? "ObjectStore" : "BlockStore");
                         });

}  // namespace
}  // namespace zorv::storage::test
