// The repository key path on any back end, given how to open a fresh file system on it: an
// object-store repository provisioned there, a full and two incremental images with their
// points, a consolidation, and a new Backend (as after a restart) that reads every point back
// byte for byte and whose start-up checks repair nothing; and a peer killed or gone silent in
// the middle of a write.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "errors.pb.h"
#include "storage/backend/chainhelpers.h"
#include "storage/backend/scanner.h"
#include "vfs/vfs.h"

namespace zorv::storage::test::keypath {

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t Size = 12 * MiB;
constexpr std::int32_t BlockSize = 65536;

using OpenFileSystem = std::function<vfs::FileSystem()>;

// As the backend tests' must, with the error's code and details in the message: they say what
// the back end did.
inline std::runtime_error failure(Error const& error) {
    std::string text = error.what() + std::string(" [") + error.code().message() + ", " + error.systemCode().message() + "]";
    for (auto const& [key, value] : error.details()) text += " " + key + "=" + value;
    return std::runtime_error(text);
}
template <typename T>
T must(ex::expected<T> result) {
    if (!result) throw failure(result.error());
    return std::move(*result);
}
inline void must(ex::expected<void> result) {
    if (!result) throw failure(result.error());
}

inline std::string readImage(Backend& backend, UUID const& id) {
    auto projection = must(backend.imageProjection(id, UUID::null, 0, Size));
    std::string out(static_cast<size_t>(Size), '\xee');
    Backend::BadBlocks bad;
    auto n = must(backend.readExtent(projection, 0, {out.data(), out.size()}, bad));
    EXPECT_EQ(n, Size);
    EXPECT_EQ(bad.size(), 0);
    return out;
}

inline std::shared_ptr<Backend> backendOn(vfs::FileSystem const& fs, bool provision) {
    auto backend = std::make_shared<Backend>([] { return 16; }, fs, "/repo", "");
    auto credentials = password();
    auto ready = provision ? backend->provision(UUID::random(), credentials, proto::storageencryption::AES_256_GCM_V1,
                                                Presets::Cloud)
                           : backend->open(credentials);
    if (!ready) throw failure(ready.error());
    return backend;
}

inline std::shared_ptr<Image> incremental(Backend& backend, UUID const& id, UUID const& parent,
                                          std::vector<Write> const& changes) {
    auto image = must(backend.createImage(BackendFixture::imageMessage(id, Size, parent, BlockSize), std::nullopt));
    for (auto const& [offset, data] : changes) must(backend.write(image, offset, {data.data(), data.size()}, false, {}, {}));
    must(backend.finishImage(image));
    return image;
}

inline void apply(std::string& view, std::vector<Write> const& changes) {
    for (auto const& [offset, data] : changes) view.replace(static_cast<size_t>(offset), data.size(), data);
}

// The start-up checks as a restarted agent runs them; nothing of a sound repository may count
// as garbage, malformed, repaired, unreferenced or mutable.
inline void expectNothingRepaired(Backend& backend) {
    using Stat = Scanner::FSCheckStat;
    Scanner scanner(backend.storageDriver(), backend.repositoryDriver(), nullptr);
    auto stats = scanner.performFileSystemChecks(2);
    for (auto stat : {Stat::Garbage, Stat::Malformed, Stat::Repaired, Stat::Unreferenced, Stat::UnknownError, Stat::Mutable})
        EXPECT_EQ(stats[stat], 0) << "check statistic " << static_cast<int>(stat);
}

inline void consolidatesAndSurvivesARestart(OpenFileSystem const& open) {
    UUID const full = UUID::random(), inc1 = UUID::random(), inc2 = UUID::random();
    UUID const p1 = UUID::random(), p2 = UUID::random(), p3 = UUID::random(), chain = UUID::random();
    std::string const base = noise(static_cast<size_t>(Size), 1);
    std::vector<Write> const first = {{1 * MiB, noise(256 << 10, 2)}, {9 * MiB + (64 << 10), noise(64 << 10, 3)}};
    std::vector<Write> const second = {{1 * MiB + (128 << 10), noise(256 << 10, 4)}, {4 * MiB, noise(64 << 10, 5)}};
    std::string view2 = base;
    apply(view2, first);
    std::string view3 = view2;
    apply(view3, second);

    {
        auto fs = open();
        auto backend = backendOn(fs, true);
        bool header = false;
        for (auto const& child : fs.children("/repo")) header = header || child.name.ends_with(".qyre.storage");
        EXPECT_TRUE(header) << "the header lives on the back end";
        finishedImage(*backend, full, {}, Size, {{0, base}}, BlockSize);
        must(backend->updateRecoveryChain(chain, must(backend->createRecoveryPoint(p1, {full}, UUID::random(), {}, {}))));
        incremental(*backend, inc1, full, first);
        must(backend->updateRecoveryChain(chain, must(backend->createRecoveryPoint(p2, {inc1}, UUID::random(), {}, {}))));
        incremental(*backend, inc2, inc1, second);
        must(backend->updateRecoveryChain(chain, must(backend->createRecoveryPoint(p3, {inc2}, UUID::random(), {}, {}))));
        EXPECT_TRUE(readImage(*backend, full) == base);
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

    // A new process: nothing of the first Backend but what the back end holds.
    auto backend = backendOn(open(), false);
    EXPECT_EQ(must(backend->recoveryPoint(p1))->images, std::set<UUID>{full});
    EXPECT_EQ(must(backend->recoveryPoint(p3))->images, std::set<UUID>{inc2});
    EXPECT_FALSE(backend->recoveryPoint(p2));
    EXPECT_TRUE(readImage(*backend, full) == base) << "the full point differs after the restart";
    EXPECT_TRUE(readImage(*backend, inc2) == view3) << "the newest point differs after the restart";
    expectNothingRepaired(*backend);
    backend->stop();
}

// The peer is lost while an incremental's first object is on its way: `lose` kills it
// (SIGKILL) or silences it (SIGSTOP: connections accepted, never answered), `bringBack` starts
// it again on its state or wakes it. The write fails as a storage error naming an object of the
// image, within the transport's time-outs (short in the settings `open` uses); afterwards the
// committed point reads back and the start-up checks take the unfinished image away.
inline void peerLostInAWrite(OpenFileSystem const& open, std::function<void()> const& lose,
                             std::function<void()> const& bringBack) {
    UUID const full = UUID::random(), unfinished = UUID::random(), point = UUID::random();
    std::string const base = noise(static_cast<size_t>(Size), 11);
    auto backend = backendOn(open(), true);
    finishedImage(*backend, full, {}, Size, {{0, base}}, BlockSize);
    must(backend->updateRecoveryChain(UUID::random(), must(backend->createRecoveryPoint(point, {full}, UUID::random(), {}, {}))));

    auto image = must(backend->createImage(BackendFixture::imageMessage(unfinished, Size, full, BlockSize), std::nullopt));
    std::string const change = noise(static_cast<size_t>(10 * MiB), 12);
    must(backend->write(image, 0, {change.data(), 2 * MiB}, false, {}, {}));
    lose();
    // Brought back however this ends, so that no stopped peer outlives a failed expectation.
    std::shared_ptr<void> back(nullptr, [&bringBack](void*) { bringBack(); });
    std::optional<Error> failed;
    for (std::int64_t at = 2 * MiB; at < static_cast<std::int64_t>(change.size()) && !failed; at += 2 * MiB) {
        auto done = backend->write(image, at, {change.data() + at, 2 * MiB}, false, {}, {});
        if (!done) failed = done.error();
    }
    if (!failed) {
        auto done = backend->finishImage(image);
        ASSERT_FALSE(done) << "an image finished on a lost peer";
        failed = done.error();
    }
    EXPECT_EQ(failed->code(), make_error_code(proto::errc::STORAGE_IO_ERROR)) << failed->what();
    std::string const object = failed->details().has("path") ? failed->details().at("path") : "";
    EXPECT_NE(object.find(to_string(unfinished)), std::string::npos)
        << "the error names no object of the image: " << failed->what();
    image.reset();
    backend->stop();
    backend.reset();

    back.reset();
    auto again = backendOn(open(), false);
    EXPECT_EQ(must(again->recoveryPoint(point))->images, std::set<UUID>{full});
    EXPECT_TRUE(readImage(*again, full) == base);
    Scanner scanner(again->storageDriver(), again->repositoryDriver(), nullptr);
    scanner.performFileSystemChecks(1);
    EXPECT_FALSE(*again->storageDriver()->imageExists(unfinished)) << "the unfinished image was neither resumed nor cleaned";
    EXPECT_TRUE(readImage(*again, full) == base);
    again->stop();
}

}  // namespace zorv::storage::test::keypath
