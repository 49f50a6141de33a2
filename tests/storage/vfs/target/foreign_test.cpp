// Foreign images on a real repository: a base whose bytes are a plain file outside the
// repository, opened through target opening, with incremental images above it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <google/protobuf/any.pb.h>

#include "errors.pb.h"
#include "storage/backend/backendfixture.h"
#include "storage/backend/scanner.h"
#include "storage/vfs/target/target.h"
#include "vfs/helpers.h"

namespace vfs::target::test {
namespace {

using zorv::UUID;
using vfs::test::firstDifference;
using zorv::storage::Backend;
using zorv::storage::test::BackendFixture;

constexpr int64_t Size = 1 << 20;

struct ForeignChain {
    BackendFixture f;
    vfs::test::TempDir outside;
    std::filesystem::path volumePath = outside / "disk.raw";
    std::string volumeBytes = vfs::test::pattern(Size, 11);
    UUID base = UUID::random();
    UUID child = UUID::random();
    std::string merged;

    ForeignChain() {
        installForeignVolumeOpener();
        vfs::test::writeFile(volumePath, volumeBytes);
    }
    ~ForeignChain() { zorv::storage::setForeignVolumeOpener(nullptr); }

    zorv::proto::storage::Image baseMessage() const {
        zorv::proto::vfs::Volume volume;
        volume.add_data()->mutable_target()->set_file(volumePath.string());
        zorv::proto::storage::Image message;
        *message.mutable_id() = base;
        message.set_generation(1);
        message.mutable_foreign()->PackFrom(volume);
        return message;
    }

    void build() {
        zorv::storage::CreateImageOptions trusted;
        trusted.allowForeign = true;
        auto made = f->createImage(baseMessage(), std::nullopt, trusted);
        ASSERT_TRUE(made) << made.error().what();
        EXPECT_TRUE((*made)->foreign());

        auto image = f->createImage(BackendFixture::imageMessage(child, Size, base), std::nullopt);
        ASSERT_TRUE(image) << image.error().what();
        // Half a block and two whole blocks: the child leaves most objects incomplete.
        std::string patch = vfs::test::pattern(160 << 10, 12);
        Backend::Hashes hashes;
        Backend::BadBlocks bad;
        auto written = f->write(*image, 96 << 10, gsl::span<char const>(patch.data(), patch.size()), false, hashes, bad);
        ASSERT_TRUE(written) << written.error().what();
        ASSERT_TRUE(f->finishImage(*image));
        auto point = f->createRecoveryPoint(UUID::random(), {child}, UUID::random(), {}, {});
        ASSERT_TRUE(point) << point.error().what();
        ASSERT_TRUE(f->updateRecoveryChain(UUID::random(), *point));
        merged = volumeBytes;
        std::memcpy(merged.data() + (96 << 10), patch.data(), patch.size());
    }

    std::string read(UUID const& id, UUID const& stop = UUID::null) {
        auto projection = f->imageProjection(id, stop, 0, Size);
        EXPECT_TRUE(projection) << projection.error().what();
        if (!projection) return {};
        std::string bytes(static_cast<std::size_t>(Size), '\x55');
        Backend::BadBlocks bad;
        auto got = f->readExtent(*projection, 0, gsl::span<char>(bytes.data(), bytes.size()), bad);
        EXPECT_TRUE(got) << got.error().what();
        EXPECT_EQ(bad.size(), 0);
        return bytes;
    }

    bool stored(UUID const& id) {
        auto exists = f->storageDriver()->imageExists(id);
        return exists && *exists;
    }
};

TEST(ForeignImage, RefusedUnlessTheCallerIsTrusted) {
    ForeignChain c;
    auto refused = c.f->createImage(c.baseMessage(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), make_error_code(zorv::proto::errc::BAD_PARAMETER));
    EXPECT_FALSE(c.stored(c.base));
}

TEST(ForeignImage, MergedReadsConsolidationAndRestart) {
    ForeignChain c;
    c.build();
    EXPECT_EQ(firstDifference(c.read(c.child), c.merged), -1);
    // A projection that starts at the foreign image reads its volume.
    EXPECT_EQ(firstDifference(c.read(c.base), c.volumeBytes), -1);
    // Only the child's own blocks above the foreign base (its half-written block was filled
    // from the volume when written), holes as zeros.
    std::string own(static_cast<std::size_t>(Size), '\0');
    std::memcpy(own.data() + (64 << 10), c.merged.data() + (64 << 10), 192 << 10);
    EXPECT_EQ(firstDifference(c.read(c.child, c.base), own), -1);

    // Decoded blocks where the child has none come from the volume.
    {
        auto projection = c.f->imageProjection(c.child, UUID::null, 0, Size);
        ASSERT_TRUE(projection);
        std::string blocks(static_cast<std::size_t>(Size), '\0');
        int delivered = 0;
        auto done = c.f->readBlocks(*projection, 0, Size, true, [&](zorv::proto::storage::Block& block) {
            ASSERT_TRUE(block.has_data());
            ASSERT_EQ(block.data().data().size(), 65536u);
            std::memcpy(blocks.data() + block.offset(), block.data().data().data(), 65536);
            ++delivered;
        });
        ASSERT_TRUE(done) << done.error().what();
        EXPECT_EQ(delivered, Size / 65536);
        EXPECT_EQ(firstDifference(blocks, c.merged), -1);
    }

    // A restart loads the foreign image again, with its volume.
    c.f.reopen();
    auto base = c.f->image(c.base);
    ASSERT_TRUE(base) << base.error().what();
    EXPECT_TRUE((*base)->foreign());
    ASSERT_TRUE((*base)->foreignFile());
    EXPECT_EQ(firstDifference(c.read(c.child), c.merged), -1);

    // Consolidating the child onto no parent fills its incomplete objects from the volume,
    // which it then no longer needs.
    base->reset();
    auto consolidated = c.f->consolidate(c.child, UUID::null);
    ASSERT_TRUE(consolidated) << consolidated.error().what();
    EXPECT_EQ((*c.f->image(c.child))->parentId(), UUID::null);
    EXPECT_EQ(firstDifference(c.read(c.child), c.merged), -1);
    std::filesystem::remove(c.volumePath);
    c.f.reopen();
    EXPECT_EQ(firstDifference(c.read(c.child), c.merged), -1);
}

TEST(ForeignImage, UnopenableVolumeFailsToLoadAndStaysOnStorage) {
    ForeignChain c;
    c.build();
    std::filesystem::remove(c.volumePath);
    c.f.reopen();
    auto base = c.f->image(c.base);
    ASSERT_FALSE(base);
    ASSERT_TRUE(base.error().details().has("image_id"));
    EXPECT_EQ(base.error().details().at("image_id"), to_string(c.base));
    EXPECT_FALSE(c.f->imageProjection(c.child, UUID::null, 0, Size));

    // The start-up checks leave both where they are, at every level.
    for (zorv::storage::Scanner::FSCheckLevel level : {0, 1, 2, 3}) {
        SCOPED_TRACE(level);
        auto scanner = c.f->scanner();
        (void)scanner->performFileSystemChecks(level);
        EXPECT_TRUE(c.stored(c.base));
        EXPECT_TRUE(c.stored(c.child));
    }
    // Once the volume is back, the chain reads again.
    vfs::test::writeFile(c.volumePath, c.volumeBytes);
    c.f.reopen();
    EXPECT_EQ(firstDifference(c.read(c.child), c.merged), -1);
}

TEST(ForeignImage, WithoutAnOpenerTheImageDoesNotLoad) {
    ForeignChain c;
    c.build();
    zorv::storage::setForeignVolumeOpener(nullptr);
    c.f.reopen();
    auto base = c.f->image(c.base);
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().code(), make_error_code(zorv::proto::errc::UNIMPLEMENTED));
}

}  // namespace
}  // namespace vfs::target::test
