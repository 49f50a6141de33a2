// Nothing committed is lost to a power loss: a Backend over the power-loss file system writes
// images, commits recovery points, deletes old points and consolidates their images away, and
// at a random operation the power goes (the writer runs on to the end of its step, unseen by the
// disk). The repository is reopened on what the disk may hold
// after the reboot, the start-up checks run, and every point reported committed before the cut
// reads back byte for byte, while no point reported deleted comes back.
//
// Each round has its own seed from a fixed set; a failure names it, and ZORV_POWERLOSS_SEED=N
// runs the rounds up to that one again (the moment of a cut among the I/O threads' operations
// may still differ). ZORV_POWERLOSS_ROUNDS (default 60) sets the rounds per layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backendfixture.h"
#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/errors/proto_category.h"
#include "storage/backend/scanner.h"
#include "storage/powerlossfs.h"

namespace zorv::storage::test {
namespace {

constexpr std::int64_t kBlock = 65536;
// Not a multiple of a block, nor of an object store's objects.
constexpr std::int64_t kImageSize = 2 * 1048576 + 3 * kBlock + 4096;

std::int64_t envInt(char const* name, std::int64_t fallback) {
    char const* value = std::getenv(name);
    if (!value || !*value) return fallback;
    return std::strtoll(value, nullptr, 10);
}

std::string describe(Error const& e) {
    std::string text = std::string(e.what()) + " [" + e.code().message() + "]";
    for (auto const& [key, value] : e.details()) text += " " + key + "=" + value;
    return text;
}

Error withStep(Error error, char const* step) {
    error.details()["step"] = step;
    return error;
}

bool isCode(Error const& e, proto::errc code) { return e.code() == proto::make_error_code(code); }

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

struct Write {
    std::int64_t offset;
    std::string data;
};

// A base image all of itself, in calls that end anywhere; an incremental one a few extents.
std::vector<Write> imageWrites(std::mt19937_64& rng, bool base) {
    std::vector<Write> writes;
    if (base) {
        std::string all;
        for (std::int64_t at = 0; at < kImageSize; at += kBlock) {
            auto n = static_cast<std::size_t>(std::min(kBlock, kImageSize - at));
            auto kind = rng() % 10;
            all += kind == 0 ? std::string(n, '\0') : kind < 5 ? pattern(n, rng() % 1000) : randomBytes(rng, n);
        }
        for (std::int64_t at = 0; at < kImageSize;) {
            std::int64_t n = std::min<std::int64_t>(kImageSize - at, 1 + static_cast<std::int64_t>(rng() % 900000));
            writes.push_back({at, all.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n))});
            at += n;
        }
        return writes;
    }
    std::set<std::int64_t> starts;
    int count = 1 + static_cast<int>(rng() % 5);
    while (static_cast<int>(starts.size()) < count) starts.insert(static_cast<std::int64_t>(rng() % kImageSize));
    std::vector<std::int64_t> sorted(starts.begin(), starts.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        std::int64_t limit = i + 1 < sorted.size() ? sorted[i + 1] : kImageSize;
        std::int64_t n = std::min<std::int64_t>(limit - sorted[i], 1 + static_cast<std::int64_t>(rng() % 300000));
        writes.push_back({sorted[i], randomBytes(rng, static_cast<std::size_t>(n))});
    }
    return writes;
}

ex::expected<std::string> readImage(Backend& backend, UUID const& id) {
    auto projection = backend.imageProjection(id, UUID::null, 0, kImageSize);
    if (!projection) return projection.error();
    std::string buffer(static_cast<std::size_t>(kImageSize), '\0');
    Backend::BadBlocks bad;
    auto read = backend.readExtent(*projection, 0, gsl::span<char>(buffer.data(), buffer.size()), bad);
    if (!read) return read.error();
    if (*read != kImageSize) return Error(std::errc::io_error, "short read of " + std::to_string(*read) + " bytes");
    if (!bad.empty())
        return Error(proto::make_error_code(proto::errc::DATA_CORRUPTION),
                     "bad block reported at " + std::to_string(bad[0].offset()));
    return buffer;
}

// What the writer was told: the points it committed and deleted, and every image's bytes.
struct Promises {
    std::map<UUID, std::string> content;
    std::map<UUID, UUID> pointImage;
    std::vector<UUID> live;  // committed and not deleted, oldest first
    std::set<UUID> deleted;
};

class PowerLossTest : public ::testing::TestWithParam<Presets> {
protected:
    // Idle I/O threads go soon, so that a Backend stops without waiting for them.
    void SetUp() override { StartupConfig::instance()->storageOpts = "thread_backoff_ms=20"; }
    void TearDown() override { StartupConfig::instance()->storageOpts.clear(); }

    Promises promises;
    std::vector<std::string> faults;
    int cuts = 0;
    int commitsBeforeCut = 0;
    int promisesThisRound = 0;

    void fault(std::string const& text) { faults.push_back(text); }

    // After the reboot: the start-up checks, then every promise.
    void check(Backend& backend) {
        backend.scanner()->scan();
        for (auto const& point : promises.live) {
            UUID imageId = promises.pointImage[point];
            auto found = backend.recoveryPoint(point);
            if (!found) {
                fault("committed point " + to_string(point) + " is gone: " + describe(found.error()));
                continue;
            }
            if (!(*found)->images.count(imageId)) {
                fault("committed point " + to_string(point) + " lost image " + to_string(imageId));
                continue;
            }
            auto read = readImage(backend, imageId);
            std::string what = "point " + to_string(point) + " image " + to_string(imageId);
            if (!read) {
                fault(what + " does not read: " + describe(read.error()));
            } else if (*read != promises.content[imageId]) {
                auto const& expected = promises.content[imageId];
                std::size_t at = 0;
                while (at < read->size() && (*read)[at] == expected[at]) ++at;
                fault(what + " reads wrong bytes from offset " + std::to_string(at));
            }
        }
        for (auto const& point : promises.deleted)
            if (backend.recoveryPoint(point)) fault("deleted point " + to_string(point) + " came back");
    }

    // Folds a point's image into the images above it, as the consolidation manager would.
    std::optional<Error> consolidateAway(Backend& backend, UUID const& imageId) {
        UUID parent;
        std::set<UUID> children;
        {
            auto image = backend.image(imageId);
            if (!image) return std::nullopt;
            if (!(*image)->recoveryPointRefs().empty()) return std::nullopt;
            parent = (*image)->parentId();
            children = (*image)->children();
        }
        for (auto const& child : children) {
            // A child left unfinished by an earlier cut is not ours to fold.
            auto loaded = backend.image(child);
            if (!loaded || (*loaded)->parentId() != imageId) continue;
            auto done = backend.consolidate(child, parent);
            // A run whose image another child still uses is refused.
            if (!done && !isCode(done.error(), proto::errc::WRITE_ONLY) &&
                !isCode(done.error(), proto::errc::PRE_CONDITION_FAILED))
                return done.error();
        }
        return std::nullopt;
    }

    // One step of the writer; an error once the power is gone ends the round.
    std::optional<Error> step(Backend& backend, PowerLossFileSystem const& fs, std::mt19937_64& rng) {
        std::size_t keep = 2 + rng() % 3;
        if (promises.live.size() > keep) {
            std::size_t index = rng() % (promises.live.size() - 1);  // never the newest
            UUID victim = promises.live[index];
            // A deletion cut short promised nothing either way.
            promises.live.erase(promises.live.begin() + static_cast<std::ptrdiff_t>(index));
            auto removed = backend.deleteRecoveryPoint(victim);
            if (!removed) return withStep(removed.error(), "deletion");
            // What returns after the cut never returned as far as the disk knows.
            if (!fs.dead()) promises.deleted.insert(victim);
            auto folded = consolidateAway(backend, promises.pointImage[victim]);
            if (folded) folded->details()["step"] = "consolidation";
            return folded;
        }
        UUID imageId = UUID::random();
        UUID pointId = UUID::random();
        UUID requested;
        if (!promises.live.empty() && rng() % 4 != 0) requested = promises.pointImage[promises.live.back()];
        auto image = backend.createImage(BackendFixture::imageMessage(imageId, kImageSize, requested), std::nullopt);
        if (!image) return withStep(image.error(), "creation");
        UUID parent = (*image)->parentId();
        std::string content;
        if (parent == UUID::null) {
            content.assign(static_cast<std::size_t>(kImageSize), '\0');
        } else {
            auto known = promises.content.find(parent);
            if (known == promises.content.end())
                return Error(std::errc::invalid_argument, "the image went on unknown parent " + to_string(parent));
            content = known->second;
        }
        bool differential = rng() % 3 == 0;
        for (auto const& w : imageWrites(rng, parent == UUID::null)) {
            content.replace(static_cast<std::size_t>(w.offset), w.data.size(), w.data);
            auto written = backend.write(*image, w.offset, gsl::span<char const>(w.data.data(), w.data.size()),
                                         differential, {}, {});
            if (!written) return withStep(written.error(), "write");
        }
        image->reset();
        promises.content[imageId] = std::move(content);
        promises.pointImage[pointId] = imageId;
        UUID const endpoint = UUID::random();
        auto point = backend.createRecoveryPoint(pointId, {imageId}, endpoint, google::protobuf::Timestamp(),
                                                 proto::Attributes());
        if (!point) return withStep(point.error(), "commit");
        // A point is made once its chain names it, as the Repository service makes it.
        auto chained = backend.updateRecoveryChain(endpoint, *point);
        if (!chained) return withStep(chained.error(), "commit");
        if (!fs.dead()) {
            promises.live.push_back(pointId);
            ++promisesThisRound;
        }
        return std::nullopt;
    }
};

TEST_P(PowerLossTest, CommittedPointsSurvive) {
    std::uint64_t const base = GetParam() == Presets::Cloud ? 7100000 : 5300000;
    std::int64_t rounds = envInt("ZORV_POWERLOSS_ROUNDS", 60);
    std::int64_t const until = envInt("ZORV_POWERLOSS_SEED", -1);
    if (until >= static_cast<std::int64_t>(base)) rounds = until - static_cast<std::int64_t>(base) + 1;
    zorv::test::TempDir work;
    auto repository = work.path() / "disk";
    std::filesystem::create_directory(repository);
    {
        // The power goes as soon as the repository is made.
        auto fs = std::make_shared<PowerLossFileSystem>(repository);
        Backend backend([] { return 16; }, vfs::FileSystem(fs), repository, "");
        auto ready = backend.provision(UUID::random(), password(), proto::storageencryption::AES_256_GCM_V1, GetParam());
        ASSERT_TRUE(ready) << describe(ready.error());
        fs->cut();
        backend.stop();
        std::mt19937_64 rng(base - 1);
        fs->materialize(work.path() / "disk-0", rng);
        std::filesystem::remove_all(repository);
        repository = work.path() / "disk-0";
    }

    // Mutating operations of a round that ran to its end, to spread the cuts over.
    // The first round runs uncut to measure.
    std::uint64_t span = 0;
    // The last pass only checks what the last cut left.
    for (std::int64_t round = 0; round <= rounds; ++round) {
        std::uint64_t const seed = base + static_cast<std::uint64_t>(round);
        std::mt19937_64 rng(seed);
        auto fs = std::make_shared<PowerLossFileSystem>(repository);
        auto backend = std::make_unique<Backend>([] { return 16; }, vfs::FileSystem(fs), repository, "");
        auto opened = backend->open(password());
        if (!opened) {
            fault("the repository does not open: " + describe(opened.error()));
        } else {
            try {
                check(*backend);
            } catch (...) {
                fault("the checks threw: " + describe(lippincott(NoLog{})));
            }
        }
        if (!faults.empty()) {
            std::string text;
            for (auto const& f : faults) text += "  " + f + "\n";
            ADD_FAILURE() << "after the power loss of round seed " << seed - 1 << " (ZORV_POWERLOSS_SEED=" << seed - 1
                          << "):\n"
                          << text;
            backend->stop();
            return;
        }
        if (round == rounds) {
            backend->stop();
            break;
        }

        std::uint64_t const start = fs->counts().operations;
        if (span > 0) fs->cutAt(start + 1 + rng() % span);
        promisesThisRound = 0;
        int steps = 2 + static_cast<int>(rng() % 4);
        for (int i = 0; i < steps; ++i) {
            std::optional<Error> failed;
            try {
                failed = step(*backend, *fs, rng);
            } catch (...) {
                failed = lippincott(NoLog{});
            }
            if (!failed) {
                if (fs->dead()) break;
                continue;
            }
            if (!fs->dead()) {
                ADD_FAILURE() << "round seed " << seed << " (ZORV_POWERLOSS_SEED=" << seed
                              << "): a step failed with the power on: " << describe(*failed);
                backend->stop();
                return;
            }
            break;
        }
        if (fs->dead()) {
            ++cuts;
            if (promisesThisRound > 0) ++commitsBeforeCut;
        } else {
            span = std::max<std::uint64_t>(span, fs->counts().operations - start);
        }
        backend->stop();
        backend.reset();

        auto next = work.path() / ("disk-" + std::to_string(round + 1));
        fs->materialize(next, rng);
        std::filesystem::remove_all(repository);
        repository = next;
    }
    std::printf("power-loss test: %lld rounds, %d cuts, %d rounds committed a point before the cut; %zu points "
                "live, %zu deleted\n",
                static_cast<long long>(rounds), cuts, commitsBeforeCut, promises.live.size(), promises.deleted.size());
}

INSTANTIATE_TEST_SUITE_P(Presets, PowerLossTest, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](::testing::TestParamInfo<Presets> const& info) {
                             return std::string(info.param == Presets::Cloud ? "ObjectStore" : "BlockStore");
                         });

}  // namespace
}  // namespace zorv::storage::test
