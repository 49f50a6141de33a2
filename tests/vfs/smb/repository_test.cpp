// A repository kept on an SMB share: provisioned, written, read back, and opened again by a
// new Backend, all through the SMB file system; the object-store key path with its
// consolidation and start-up checks; and servers killed or gone silent in a write.
#include <gtest/gtest.h>

#include <optional>

#include "errors.pb.h"

#include "smbkit/ynq.h"
#include "storage/backend/chainhelpers.h"
#include "vfs/smb/filesystem.h"
#include "vfs/keypath.h"
#include "vfs/smb/smbserver.h"

namespace zorv::storage {
namespace {

using namespace test;
using zorv::test::SmbServer;

// The tests size and place their data in multiples of this, and the same number goes to
// imageMessage as a literal, so the two change together.
constexpr std::int64_t B = 4096;

// Like must, with the error's code and details in the message, which say what the share did.
template <typename T>
T ok(ex::expected<T> result) {
    // Throwing ends the test at the failed step, and gtest reports the text as the failure.
    // Carrying on would dereference a result that holds no value.
    if (!result) {
        std::string text = result.error().what() + std::string(" [") + result.error().code().message() + "]";
        for (auto const& [key, value] : result.error().details()) text += " " + key + "=" + value;
        throw std::runtime_error(text);
    }
    // A void result has nothing to return. Any other value is moved out, so move-only results work
    // too.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Takes an image through its whole write cycle: create, write the given ranges, finish. A full
// image passes an empty parent; an incremental one passes its parent's id and only the ranges that
// changed, and the rest is expected to show through from the parent. The returned image can be
// read back with readAll.
std::shared_ptr<Image> finished(Backend& backend, UUID const& id, UUID const& parent, std::int64_t size,
                                std::vector<Write> const& writes) {
    auto image = ok(backend.createImage(BackendFixture::imageMessage(id, size, parent, 4096), std::nullopt));
    for (auto const& [offset, data] : writes) ok(backend.write(image, offset, {data.data(), data.size()}, false, {}, {}));
    ok(backend.finishImage(image));
    return image;
}

std::string readAll(Backend& backend, std::shared_ptr<Image> const& image, std::int64_t size) {
    auto projection = ok(backend.imageProjection(image, UUID::null, 0, size));
    // Filled with 0xff so that a range meant to be zeros matches only if the read really wrote
    // zeros there. With a zero-filled buffer a skipped hole would go unnoticed.
    std::string out(static_cast<std::size_t>(size), '\xff');
    Backend::BadBlocks bad;
    auto n = ok(backend.readExtent(projection, 0, {out.data(), out.size()}, bad));
    // A short read or bad blocks mark the test as failed, but the buffer is still returned, so the
    // caller's comparison runs as well.
    EXPECT_EQ(n, size);
    EXPECT_TRUE(bad.empty());
    return out;
}

// Runs each test once per preset; the parameter goes to provision, while open takes only the
// password and has to find the layout in the repository.
class SmbRepository : public ::testing::TestWithParam<Presets> {};

TEST_P(SmbRepository, PointsWrittenOverTheShareReadBackAfterReopening) {
    SmbServer server;
    smbkit::testSettings().port = server.port();
    auto fs = vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                vfs::smb::Password(SmbServer::Password), false);
    fs.createDirectories("/repo");

    auto backend = std::make_shared<Backend>([] { return 16; }, fs, "/repo", "");
    ok(backend->provision(UUID::random(), password(), proto::storageencryption::AES_256_GCM_V1, GetParam()));

    std::int64_t const size = 16 * B;
    // The expected content in blocks: 0-7 noise, 8-11 zeros, 12-13 noise, 14-15 zeros, 16 in all.
    std::string full = noise(8 * B, 1) + std::string(4 * B, '\0') + noise(2 * B, 2) + std::string(2 * B, '\0');
    UUID const fullId = UUID::random(), incrementalId = UUID::random();
    UUID const fullPoint = UUID::random(), incrementalPoint = UUID::random();
    // Only the two noise ranges are written. Blocks 8-11 and 14-15 are never sent and still have
    // to read back as zeros.
    auto first = finished(*backend, fullId, {}, size, {{0, full.substr(0, 8 * B)}, {12 * B, noise(2 * B, 2)}});
    UUID const chain = UUID::random();
    ok(backend->updateRecoveryChain(chain, ok(backend->createRecoveryPoint(fullPoint, {fullId}, UUID::random(),
                                                                        google::protobuf::Timestamp{}, proto::Attributes{}))));
    std::string incremental = full;
    incremental.replace(2 * B, 3 * B, noise(3 * B, 3));
    // Writes blocks 2-4 alone; the other 13 must come from the parent. Calling noise again with
    // the same size and seed has to give the same bytes as in the expected string above.
    auto second = finished(*backend, incrementalId, fullId, size, {{2 * B, noise(3 * B, 3)}});
    ok(backend->updateRecoveryChain(chain, ok(backend->createRecoveryPoint(incrementalPoint, {incrementalId}, UUID::random(),
                                                                        google::protobuf::Timestamp{}, proto::Attributes{}))));

    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 64 KiB of binary data.
    EXPECT_TRUE(readAll(*backend, first, size) == full);
    EXPECT_TRUE(readAll(*backend, second, size) == incremental);
    EXPECT_FALSE(std::filesystem::is_empty(server.share() / "repo")) << "nothing reached the share";

    // Images go first, then the backend that made them, so nothing held in memory by the first
    // Backend can answer the reads below. The mount in fs stays and is used again.
    first.reset();
    second.reset();
    backend->stop();
    backend.reset();

    // A new Backend over the same share finds both points and reads them back byte for byte.
    auto reopened = std::make_shared<Backend>([] { return 16; }, fs, "/repo", "");
    ok(reopened->open(password()));
    EXPECT_EQ(ok(reopened->recoveryPoint(fullPoint))->images, std::set<UUID>{fullId});
    EXPECT_EQ(ok(reopened->recoveryPoint(incrementalPoint))->images, std::set<UUID>{incrementalId});
    EXPECT_TRUE(readAll(*reopened, ok(reopened->image(fullId)), size) == full);
    EXPECT_TRUE(readAll(*reopened, ok(reopened->image(incrementalId)), size) == incremental);
    reopened->stop();
}

// The server dies while an image is being written: the write fails as a storage error naming
// what it wrote, and after the server is back the committed point still reads back and the
// repository opens.
TEST_P(SmbRepository, KilledServerFailsTheWriteAndKeepsCommittedPoints) {
    SmbServer server;
    smbkit::testSettings().port = server.port();
    // Called twice, before the kill and after the restart, because the second Backend gets a mount
    // of its own.
    auto connect = [] {
        return vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                 vfs::smb::Password(SmbServer::Password), false);
    };
    auto fs = connect();
    fs.createDirectories("/repo");
    auto backend = std::make_shared<Backend>([] { return 16; }, fs, "/repo", "");
    ok(backend->provision(UUID::random(), password(), proto::storageencryption::AES_256_GCM_V1, GetParam()));

    std::int64_t const size = 64 * B;
    std::string const full = noise(size, 5);
    UUID const fullId = UUID::random(), point = UUID::random();
    finished(*backend, fullId, {}, size, {{0, full}});
    ok(backend->updateRecoveryChain(UUID::random(), ok(backend->createRecoveryPoint(point, {fullId}, UUID::random(),
                                                                                 google::protobuf::Timestamp{},
                                                                                 proto::Attributes{}))));

    // This image builds on the committed one but is never part of a recovery point, so losing it
    // must not harm the point.
    auto image = ok(backend->createImage(BackendFixture::imageMessage(UUID::random(), size, fullId, 4096), std::nullopt));
    auto data = noise(4 * B, 6);
    ok(backend->write(image, 0, {data.data(), data.size()}, false, {}, {}));
    server.kill();
    std::optional<Error> failed;
    // Starts at block 4, behind the write that succeeded, and sends up to 15 more pieces of 4
    // blocks, stopping at the first error.
    for (std::int64_t offset = 4 * B; offset < size && !failed; offset += 4 * B) {
        auto written = backend->write(image, offset, {data.data(), data.size()}, false, {}, {});
        if (!written) failed = written.error();
    }
    // Writes may be accepted before their data reaches the server, so the loss may show only when
    // the image is finished. Either place counts.
    if (!failed) {
        auto done = backend->finishImage(image);
        if (!done) failed = done.error();
    }
    // An assertion that ends the test, because the lines below dereference the error.
    ASSERT_TRUE(failed) << "writing to a dead server succeeded";
    EXPECT_EQ(failed->code(), make_error_code(proto::errc::STORAGE_IO_ERROR)) << failed->what();
    EXPECT_TRUE(failed->details().has("path")) << failed->what();
    image.reset();
    backend->stop();
    backend.reset();

    // The port in testSettings is not set again, so the server has to come back on the one it had.
    server.start();
    auto again = connect();
    auto reopened = std::make_shared<Backend>([] { return 16; }, again, "/repo", "");
    ok(reopened->open(password()));
    EXPECT_EQ(ok(reopened->recoveryPoint(point))->images, std::set<UUID>{fullId});
    EXPECT_TRUE(readAll(*reopened, ok(reopened->image(fullId)), size) == full);
    reopened->stop();
}

// The object-store key path over the share, and a server gone silent in a write.
class SmbKeyPath : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the first change, so TearDown gives later tests in the process their port
        // and timeout back.
        saved_ = smbkit::testSettings();
        smbkit::testSettings().port = server.port();
    }
    void TearDown() override { smbkit::testSettings() = saved_; }

    // Static, so it can be handed over as a plain function. Each call makes a new mount, and /repo
    // may already exist by then.
    static vfs::FileSystem connect() {
        auto fs = vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                    vfs::smb::Password(SmbServer::Password), false);
        fs.createDirectories("/repo");
        return fs;
    }

    SmbServer server;

private:
    smbkit::TestSettings saved_;
};

TEST_F(SmbKeyPath, ConsolidatesAndSurvivesARestart) { keypath::consolidatesAndSurvivesARestart(connect); }

TEST_F(SmbKeyPath, SilentServerFailsTheWriteAndKeepsCommittedPoints) {
    // Each call on the wire gives up after this long.
    smbkit::testSettings().timeoutMs = 3000;
    // The server is not killed here: calls get no answer and have to end by the timeout set above,
    // which must be in place before connect runs.
    keypath::peerLostInAWrite(connect, [this] { server.silence(); }, [this] { server.wake(); });
}

// Names the runs after their preset. Whatever is not Primary is called Cloud, so a third preset
// needs a name of its own, as gtest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Layouts, SmbRepository, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](auto const& info) { return info.param == Presets::Primary ? "Primary" : "Cloud"; });

}  // namespace
}  // namespace zorv::storage
