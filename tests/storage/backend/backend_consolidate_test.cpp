// Chain consolidation over real repositories: every remaining point reads back byte for byte,
// stored blocks move without being enciphered again, and re-encoded ones never reuse a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <limits>
#include <thread>
#include <vector>

#include "backendfixture.h"
#include "chainhelpers.h"
#include "errors.pb.h"
#include "os/errors/capture.h"
#include "refreshfake.h"

namespace zorv::storage {
namespace {

using namespace test;

constexpr std::int64_t B = 4096;

std::string readImage(Backend& backend, UUID const& id) {
    auto projection = must(backend.imageProjection(id, UUID::null, 0, std::numeric_limits<std::int64_t>::max()));
    auto size = projection.image()->size();
    std::string out(static_cast<std::size_t>(size), '\xff');
    Backend::BadBlocks bad;
    auto n = backend.readExtent(projection, 0, {out.data(), out.size()}, bad);
    EXPECT_TRUE(n) << n.error().what();
    EXPECT_TRUE(bad.empty());
    return out;
}

// (unwrapped key, block offset) -> stored hash, of every data block an image's view shows.
using Sealed = std::map<std::pair<std::string, std::int64_t>, std::string>;

struct StoredBlock {
    std::string key;
    std::string hash;
    std::int32_t compression = 0;
};

std::map<std::int64_t, StoredBlock> storedBlocks(Backend& backend, UUID const& id) {
    auto projection = must(backend.imageProjection(id, UUID::null, 0, std::numeric_limits<std::int64_t>::max()));
    std::int64_t const size = projection.image()->size();
    std::map<std::int64_t, StoredBlock> blocks;
    must(backend.readBlocks(projection, 0, (size + B - 1) / B * B, false, [&](proto::storage::Block& block) {
        if (!block.has_data()) return;
        auto const& data = block.data();
        blocks[block.offset()] = {data.encoding().unwrapped_image_key(), data.hash(), data.encoding().compression()};
    }));
    return blocks;
}

void addSealed(Sealed& sealed, Backend& backend, UUID const& id) {
    for (auto const& [offset, block] : storedBlocks(backend, id)) sealed[{block.key, offset}] = block.hash;
}

std::set<std::string> keysOf(Sealed const& sealed) {
    std::set<std::string> keys;
    for (auto const& [where, hash] : sealed) keys.insert(where.first);
    return keys;
}

// A chain written block by block, with the view every image shows kept beside it.
struct Chain {
    Backend& backend;
    std::int64_t blocks = 0;
    std::vector<UUID> ids;
    std::vector<std::string> views;
    std::vector<UUID> points;

    Chain(Backend& backend, std::int64_t blocks) : backend(backend), blocks(blocks) {}

    // Writes the chosen blocks over the newest image's view; `compressible` picks data that
    // compressors shorten.
    UUID add(std::function<bool(std::int64_t)> const& writes, bool compressible = false, bool point = true) {
        UUID const id = UUID::random();
        UUID const parent = ids.empty() ? UUID::null : ids.back();
        std::string view = views.empty() ? std::string(static_cast<std::size_t>(blocks * B), '\0') : views.back();
        std::vector<Write> list;
        for (std::int64_t b = 0; b < blocks; ++b) {
            if (!writes(b)) continue;
            auto const seed = static_cast<std::uint32_t>(ids.size() * 1000 + b);
            auto data = compressible ? pattern(B, seed) : noise(B, seed);
            view.replace(static_cast<std::size_t>(b * B), static_cast<std::size_t>(B), data);
            list.emplace_back(b * B, std::move(data));
        }
        finishedImage(backend, id, parent, blocks * B, list, static_cast<std::int32_t>(B));
        ids.push_back(id);
        views.push_back(std::move(view));
        UUID const pointId = UUID::random();
        if (point) {
            must(backend.createRecoveryPoint(pointId, {id}, UUID::random(), {}, {}));
        }
        points.push_back(point ? pointId : UUID::null);
        return id;
    }
};

bool onStorage(Backend& backend, UUID const& id) {
    auto exists = backend.storageDriver()->imageExists(id);
    return exists && *exists;
}

std::int64_t blocksPerObject(Presets presets) {
    BackendFixture f(BackendOptions{.presets = presets});
    auto image = must(f->createImage(BackendFixture::imageMessage(UUID::random(), 64 * B, {}, B), std::nullopt));
    return image->objectSize() / B;
}

class Consolidation : public ::testing::TestWithParam<Presets> {
protected:
    BackendOptions options() const { return BackendOptions{.presets = GetParam()}; }
};

// Base and three incrementals with a point each; the middle points go, the run folds into the
// newest image, then the base run too. Every remaining point reads what was written.
TEST_P(Consolidation, KeepsEveryRemainingPointReadableAndMovesStoredBlocksUnchanged) {
    RefreshEndpoint endpoint;
    std::int64_t const k = blocksPerObject(GetParam());
    BackendFixture f(options());
    // Four objects; the base leaves object 2 a hole, the incrementals touch the first ones.
    std::int64_t const n = k > 1 ? 4 * k : 12;
    std::int64_t const touched = k > 1 ? 2 * k : n;
    Chain chain(*f, n);
    chain.add([&](std::int64_t b) { return k == 1 ? b % 6 != 5 : b / k != 2; });
    chain.add([&](std::int64_t b) { return b < touched && b % 3 == 1; });
    chain.add([&](std::int64_t b) { return b < (k > 1 ? 3 * k : n) && b % 4 == 2; });
    chain.add([&](std::int64_t b) { return b < touched && b % 5 == 0; });
    auto const& id = chain.ids;

    Sealed before;
    for (auto const& image : id) addSealed(before, *f, image);

    ASSERT_TRUE(f->deleteRecoveryPoint(chain.points[1]));
    ASSERT_TRUE(f->deleteRecoveryPoint(chain.points[2]));
    auto done = f->consolidate(id[3], id[0]);
    ASSERT_TRUE(done) << done.error().what();

    auto child = must(f->image(id[3]));
    EXPECT_EQ(child->parentId(), id[0]);
    EXPECT_FALSE(onStorage(*f, id[1]));
    EXPECT_FALSE(onStorage(*f, id[2]));
    EXPECT_TRUE(readImage(*f, id[3]) == chain.views[3]) << "newest point changed";
    EXPECT_TRUE(readImage(*f, id[0]) == chain.views[0]) << "base point changed";
    // Same compression everywhere: every block is spliced or copied, none enciphered again.
    for (auto const& [offset, block] : storedBlocks(*f, id[3])) {
        auto it = before.find({block.key, offset});
        ASSERT_NE(it, before.end()) << "block at " << offset << " enciphered again";
        EXPECT_EQ(it->second, block.hash) << "block at " << offset;
    }
    if (k > 1) {
        // Objects 0 and 1 came from several images: the key list holds every source's key.
        std::set<std::string> keys;
        for (auto const& key : child->extentKeys()) keys.emplace(key.wrapped);
        EXPECT_GE(keys.size(), 3u);
    }

    // The child's point was posted with its image reduced to id and size written.
    auto messages = endpoint.service.received();
    ASSERT_EQ(messages.size(), 2u);
    auto const& posted = messages[1].recovery_point();
    EXPECT_EQ(UUID(posted.id()), chain.points[3]);
    ASSERT_EQ(posted.images_size(), 1);
    proto::storage::Image reduced;
    *reduced.mutable_id() = id[3];
    reduced.set_bytes_written(child->bytesWritten());
    EXPECT_EQ(posted.images(0).SerializeAsString(), reduced.SerializeAsString());

    // The base run: the child is rebuilt without a parent.
    child.reset();
    ASSERT_TRUE(f->deleteRecoveryPoint(chain.points[0]));
    done = f->consolidate(id[3], UUID::null);
    ASSERT_TRUE(done) << done.error().what();
    EXPECT_EQ(must(f->image(id[3]))->parentId(), UUID::null);
    EXPECT_FALSE(onStorage(*f, id[0]));
    EXPECT_TRUE(readImage(*f, id[3]) == chain.views[3]);

    f.reopen();
    EXPECT_EQ(must(f->image(id[3]))->parentId(), UUID::null);
    EXPECT_TRUE(readImage(*f, id[3]) == chain.views[3]) << "after a restart";
}

// A run stored with another compression than the child is decoded and encoded again, under a
// data key that sealed nothing before.
TEST_P(Consolidation, ReencodesOtherCompressionUnderAFreshKey) {
    RefreshEndpoint endpoint;
    std::int64_t const k = blocksPerObject(GetParam());
    BackendFixture f(options());
    std::int64_t const n = k > 1 ? 2 * k : 8;
    ASSERT_TRUE(f->setCompression(proto::storageencoding::COMPRESS_OFF));
    Chain chain(*f, n);
    chain.add([](std::int64_t) { return true; }, true);
    chain.add([](std::int64_t b) { return b % 2 == 1; }, true, false);
    ASSERT_TRUE(f->setCompression(proto::storageencoding::COMPRESS_LZ4));
    chain.add([](std::int64_t b) { return b % 3 == 0; }, true);
    auto const& id = chain.ids;
    ASSERT_EQ(must(f->image(id[2]))->info().compression, proto::storageencoding::COMPRESS_LZ4);

    Sealed before;
    for (auto const& image : id) addSealed(before, *f, image);
    auto const oldKeys = keysOf(before);
    auto const childBefore = storedBlocks(*f, id[2]);

    auto done = f->consolidate(id[2], id[0]);
    ASSERT_TRUE(done) << done.error().what();
    EXPECT_FALSE(onStorage(*f, id[1]));
    EXPECT_TRUE(readImage(*f, id[2]) == chain.views[2]);

    auto const after = storedBlocks(*f, id[2]);
    for (auto const& [offset, block] : after) {
        std::int64_t const b = offset / B;
        SCOPED_TRACE("block " + std::to_string(b));
        auto it = before.find({block.key, offset});
        if (it != before.end()) {
            // Moved as stored: never other bytes under a (key, block index) that sealed some.
            EXPECT_EQ(it->second, block.hash);
            continue;
        }
        EXPECT_EQ(oldKeys.count(block.key), 0u) << "re-encoded under a key that sealed blocks before";
        if (b % 2 == 1 && b % 3 != 0) {
            EXPECT_EQ(block.compression, proto::storageencoding::COMPRESS_LZ4);
        }
    }
    // In block repositories the child's own blocks are spliced untouched.
    if (k == 1) {
        for (auto const& [offset, block] : childBefore) {
            if (offset / B % 3 == 0) {
                EXPECT_EQ(after.at(offset).hash, block.hash);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, Consolidation, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](auto const& info) { return info.param == Presets::Primary ? "Primary" : "Cloud"; });

TEST(ConsolidationChecks, AnUnfinishedChildIsRefusedBeforeAnythingIsBuilt) {
    BackendFixture f;
    Chain chain(*f, 4);
    chain.add([](std::int64_t) { return true; });
    chain.add([](std::int64_t b) { return b == 1; }, false, false);
    UUID const w = UUID::random();
    auto image = must(f->createImage(BackendFixture::imageMessage(w, 4 * B, chain.ids[1], B), std::nullopt));
    auto result = f->consolidate(w, chain.ids[0]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), make_error_code(proto::errc::WRITE_ONLY));
    EXPECT_STREQ(result.error().what(), "Consolidation cannot run until the image is finished.");
    EXPECT_EQ(result.error().details().at("image_state"), image->state());
    EXPECT_EQ(image->parentId(), chain.ids[1]);
    EXPECT_FALSE(std::filesystem::exists(f->storageDriver()->paths().imageConsolidating(w, chain.ids[0])));
}

// A run image that gained a point or a second child since it was queued keeps the child on it.
TEST(ConsolidationChecks, ARunThatChangedSinceItWasQueuedIsLeftAlone) {
    struct Case {
        char const* name;
        std::function<void(Backend&, UUID const& run)> change;
    };
    std::vector<Case> cases{
        {"new point",
         [](Backend& b, UUID const& run) {
             must(b.createRecoveryPoint(UUID::random(), {run}, UUID::random(), {}, {}));
         }},
        {"second child",
         [](Backend& b, UUID const& run) { finishedImage(b, UUID::random(), run, 4 * B, {{0, noise(B, 9)}}, B); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RefreshEndpoint endpoint;
        BackendFixture f;
        Chain chain(*f, 4);
        chain.add([](std::int64_t) { return true; });
        chain.add([](std::int64_t b) { return b == 1; });
        chain.add([](std::int64_t b) { return b == 2; });
        auto const& id = chain.ids;
        ASSERT_TRUE(f->deleteRecoveryPoint(chain.points[1]));
        c.change(*f, id[1]);

        auto result = f->consolidate(id[2], id[0]);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), make_error_code(proto::errc::PRE_CONDITION_FAILED));
        EXPECT_EQ(must(f->image(id[2]))->parentId(), id[1]);
        EXPECT_TRUE(onStorage(*f, id[1]));
        EXPECT_TRUE(readImage(*f, id[2]) == chain.views[2]);
        EXPECT_TRUE(endpoint.service.received().empty());
    }
}

// Bad ranges of the run were kept beside the run's deltas; the child's new delta keeps them.
TEST(ConsolidationChecks, BadRangesOfTheRunSurviveARestart) {
    RefreshEndpoint endpoint;
    BackendFixture f;
    Chain chain(*f, 4);
    chain.add([](std::int64_t) { return true; });
    chain.add([](std::int64_t b) { return b == 1; }, false, false);
    chain.add([](std::int64_t b) { return b == 2; });
    auto const& id = chain.ids;
    Image::IntervalSet bad;
    bad += Image::Interval::right_open(B, 2 * B);
    must(f->storageDriver()->badExtents(id[1], id[0], bad));
    f.reopen();

    auto done = f->consolidate(id[2], id[0]);
    ASSERT_TRUE(done) << done.error().what();
    EXPECT_EQ(must(f->image(id[2]))->badExtents(), bad);
    f.reopen();
    auto child = must(f->image(id[2]));
    EXPECT_EQ(child->parentId(), id[0]);
    EXPECT_EQ(child->badExtents(), bad);
}

// The new delta's bad ranges are stored with it before the old deltas go; when they cannot be
// stored, nothing is committed and the child keeps its old delta and its bad ranges.
TEST(ConsolidationChecks, BadRangesThatCannotBeStoredFailTheConsolidation) {
    RefreshEndpoint endpoint;
    BackendFixture f;
    Chain chain(*f, 4);
    chain.add([](std::int64_t) { return true; });
    chain.add([](std::int64_t b) { return b == 1; }, false, false);
    chain.add([](std::int64_t b) { return b == 2; });
    auto const& id = chain.ids;
    Image::IntervalSet bad;
    bad += Image::Interval::right_open(B, 2 * B);
    must(f->storageDriver()->badExtents(id[1], id[0], bad));
    f.reopen();
    auto const& paths = f->storageDriver()->paths();
    // A directory where the new delta's record goes: storing it fails.
    std::filesystem::create_directories(paths.imageConsolidating(id[2], id[0]) / "extents.bad.tmp" / "in-the-way");

    auto result = f->consolidate(id[2], id[0]);
    ASSERT_FALSE(result) << "consolidation committed a delta without its bad ranges";
    auto child = must(f->image(id[2]));
    EXPECT_EQ(child->parentId(), id[1]);
    EXPECT_TRUE(onStorage(*f, id[1]));
    EXPECT_EQ(must(f->image(id[1]))->badExtents(), bad);
    EXPECT_FALSE(std::filesystem::exists(paths.imageConsolidating(id[2], id[0])));

    child.reset();
    auto retried = f->consolidate(id[2], id[0]);
    ASSERT_TRUE(retried) << retried.error().what();
    f.reopen();
    child = must(f->image(id[2]));
    EXPECT_EQ(child->parentId(), id[0]);
    EXPECT_EQ(child->badExtents(), bad);
}

TEST(ConsolidationChecks, AFailedCommitLeavesTheChildAsItWasAndRemovesTheDelta) {
    // Lives longer than the backend, whose driver threads log at any time.
    zorv::test::Capture capture;
    RefreshEndpoint endpoint;
    BackendFixture f;
    Chain chain(*f, 4);
    chain.add([](std::int64_t) { return true; });
    chain.add([](std::int64_t b) { return b == 1; }, false, false);
    chain.add([](std::int64_t b) { return b == 2; });
    auto const& id = chain.ids;
    auto const& paths = f->storageDriver()->paths();
    // Something already where the delta goes: moving it into place fails.
    auto blocker = paths.imageParentDep(id[2], id[0]);
    std::filesystem::create_directories(blocker);
    writeAll(blocker / "in-the-way", "x");

    auto result = f->consolidate(id[2], id[0]);
    ASSERT_FALSE(result);
    auto const& lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto const& line) {
        return line.text.find("Failed to commit consolidated delta") != std::string::npos;
    }));
    auto child = must(f->image(id[2]));
    EXPECT_EQ(child->parentId(), id[1]);
    EXPECT_FALSE(child->consolidating());
    EXPECT_TRUE(readImage(*f, id[2]) == chain.views[2]);
    EXPECT_FALSE(std::filesystem::exists(paths.imageConsolidating(id[2], id[0])));
    EXPECT_TRUE(onStorage(*f, id[1]));

    std::filesystem::remove_all(blocker);
    child.reset();
    auto retried = f->consolidate(id[2], id[0]);
    ASSERT_TRUE(retried) << retried.error().what();
    EXPECT_EQ(must(f->image(id[2]))->parentId(), id[0]);
    EXPECT_TRUE(readImage(*f, id[2]) == chain.views[2]);
}

}  // namespace
}  // namespace zorv::storage

namespace zorv::storage {
namespace {

// A sequential reader has the next objects of an image read ahead; once a consolidation gives
// the image a new delta, what was read from the old one must never be served for it.
TEST(ConsolidationChecks, ObjectsReadAheadBeforeAConsolidationAreNotServedAfterIt) {
    BackendFixture f(BackendOptions{.presets = Presets::Cloud});
    std::int64_t const objectSize = blocksPerObject(Presets::Cloud) * B;
    std::int64_t const size = 6 * objectSize;
    auto const base = noise(static_cast<std::size_t>(size), 1);
    std::string view = base;
    std::vector<Write> childWrites;
    for (std::int64_t b = 0; b < size / B; b += 2) {
        auto data = noise(B, static_cast<std::uint32_t>(100 + b));
        view.replace(static_cast<std::size_t>(b * B), static_cast<std::size_t>(B), data);
        childWrites.emplace_back(b * B, std::move(data));
    }
    UUID const baseId = UUID::random(), childId = UUID::random();
    finishedImage(*f, baseId, UUID::null, size, {{0, base}}, static_cast<std::int32_t>(B));
    finishedImage(*f, childId, baseId, size, childWrites, static_cast<std::int32_t>(B));
    must(f->createRecoveryPoint(UUID::random(), {childId}, UUID::random(), {}, {}));

    auto readObject = [&](ImageProjection const& projection, std::int64_t index) {
        std::string out(static_cast<std::size_t>(objectSize), '\xee');
        Backend::BadBlocks bad;
        must(f->readExtent(projection, index * objectSize, {out.data(), out.size()}, bad));
        EXPECT_EQ(bad.size(), 0) << index;
        return out;
    };
    {
        auto before = must(f->imageProjection(childId, UUID::null, 0, size));
        for (std::int64_t index : {0, 1}) ASSERT_TRUE(readObject(before, index) == view.substr(index * objectSize, objectSize));
    }
    must(f->consolidate(childId, UUID::null));
    auto after = must(f->imageProjection(childId, UUID::null, 0, size));
    ASSERT_EQ(after.image()->parentId(), UUID::null);
    for (std::int64_t index = 2; index < 6; ++index)
        EXPECT_TRUE(readObject(after, index) == view.substr(static_cast<std::size_t>(index * objectSize),
                                                            static_cast<std::size_t>(objectSize)))
            << index;
}

}  // namespace
}  // namespace zorv::storage
namespace zorv::storage {
namespace {

// Readers of an image go on while a consolidation gives it a new delta: every read returns
// what was written (or fails), never freed handles or the bytes of a delta that went.
TEST(ConsolidationChecks, ReadsDuringTheCommitSeeTheOldDeltaOrTheNewOne) {
    std::int64_t const objectSize = blocksPerObject(Presets::Cloud) * B;
    std::int64_t const objects = 8;
    std::int64_t const size = objects * objectSize;
    for (int round = 0; round < 10; ++round) {
        BackendFixture f(BackendOptions{.presets = Presets::Cloud});
        auto const base = noise(static_cast<std::size_t>(size), 1);
        std::string view = base;
        std::vector<Write> childWrites;
        for (std::int64_t b = 0; b < size / B; b += 2) {
            auto data = noise(B, static_cast<std::uint32_t>(100 + b));
            view.replace(static_cast<std::size_t>(b * B), static_cast<std::size_t>(B), data);
            childWrites.emplace_back(b * B, std::move(data));
        }
        UUID const baseId = UUID::random(), childId = UUID::random();
        finishedImage(*f, baseId, UUID::null, size, {{0, base}}, static_cast<std::int32_t>(B));
        finishedImage(*f, childId, baseId, size, childWrites, static_cast<std::int32_t>(B));
        must(f->createRecoveryPoint(UUID::random(), {childId}, UUID::random(), {}, {}));

        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, wrong{0};
        auto reader = [&] {
            while (!stop) {
                auto projection = f->imageProjection(childId, UUID::null, 0, size);
                if (!projection) continue;
                for (std::int64_t index = 0; index < objects; ++index) {
                    std::string out(static_cast<std::size_t>(objectSize), '\xee');
                    Backend::BadBlocks bad;
                    auto n = f->readExtent(*projection, index * objectSize, {out.data(), out.size()}, bad);
                    ++reads;
                    if (!n) {
                        ++wrong;
                        break;
                    }
                    auto const expected = view.substr(static_cast<std::size_t>(index * objectSize),
                                                      static_cast<std::size_t>(objectSize));
                    if (!bad.empty() || out != expected) ++wrong;
                }
            }
        };
        std::thread first(reader), second(reader);
        while (reads < 4) std::this_thread::yield();
        auto done = f->consolidate(childId, UUID::null);
        int const after = reads + 4 * static_cast<int>(objects);
        while (reads < after) std::this_thread::yield();
        stop = true;
        first.join();
        second.join();
        ASSERT_TRUE(done) << done.error().what();
        EXPECT_EQ(wrong, 0) << "round " << round;
    }
}

}  // namespace
}  // namespace zorv::storage
