// Recovery points over real images: creating, deleting and releasing them, chains, image
// lookups, linearizing chains, and the report of an updated point to the Refresh service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backendfixture.h"
#include "chainhelpers.h"
#include "common/throwcount.h"
#include "errors.pb.h"
#include "os/errors/capture.h"
#include "refreshfake.h"

namespace zorv::storage {
namespace {

using namespace test;
using Hello = proto::refresh::SetStorageNodeRecoveryPoint::Hello;

// Images in these tests are 2 * B = 8192 bytes long, while the helpers write only the first B
// bytes, 0 to 4095, so the second half stays unwritten.
constexpr std::int64_t B = 4096;

// The return converts a UUID implicitly into the message type that the create calls take.
proto::UUID pid(UUID const& id) { return id; }

// For creations that have to succeed; tests that expect a refusal call createRecoveryPoint
// themselves to look at the error. The random third argument is a chain id, but creating the point
// does not put it in a chain: that takes a separate updateRecoveryChain call.
std::shared_ptr<RecoveryPoint> makePoint(Backend& backend, UUID const& id, std::set<UUID> const& images) {
    return must(backend.createRecoveryPoint(pid(id), images, pid(UUID::random()), google::protobuf::Timestamp{},
                                            proto::Attributes{}));
}

// Gives an image that is already immutable, with one block of data at offset 0. The default parent
// makes it the base of a chain, and the seed picks the data, so callers that make several images
// pass different seeds.
std::shared_ptr<Image> finished(Backend& backend, UUID const& id, UUID const& parent = {}, std::uint32_t seed = 1) {
    return finishedImage(backend, id, parent, 2 * B, {{0, noise(B, seed)}});
}

// Leaves the image open for writing: it is created and gets one block, but is never finished here.
// Callers use it to see whether an operation finishes, deletes or leaves alone an image that is
// still being written.
std::shared_ptr<Image> writable(Backend& backend, UUID const& id, UUID const& parent = {}) {
    auto image = must(backend.createImage(BackendFixture::imageMessage(id, 2 * B, parent, B), std::nullopt));
    auto data = noise(B, 7);
    // The write gets a pointer and a length into data, not the container, so the buffer must stay
    // alive across the call.
    must(backend.write(image, 0, {data.data(), data.size()}, false, {}, {}));
    return image;
}

// Asks the storage driver directly, past the image cache, so it tells what is stored and not what
// the backend remembers. A lookup that fails counts as false, the same as an absent image.
bool onStorage(Backend& backend, UUID const& id) {
    auto exists = backend.storageDriver()->imageExists(id);
    return exists && *exists;
}

// Mixes an image already finished (a) with one still open (b), as a point has to take both. The
// effects are checked first on the live objects and the log, then again through a reopened
// backend.
TEST(BackendPoints, CreateFinishesWritableImagesStoresThePointAndLogsIt) {
    // Before the backend: its driver threads log from the start, so the logger is swapped first.
    zorv::test::Capture capture;
    BackendFixture f;
    UUID a = UUID::random(), b = UUID::random();
    finished(*f, a);
    auto w = writable(*f, b);
    UUID const point = UUID::random();

    auto created = makePoint(*f, point, {a, b});
    EXPECT_TRUE(created->isValid());
    EXPECT_TRUE(w->immutable()) << "the writable image is finished by the point";
    // The reference is kept on both sides: the image names the point, and the point names its
    // images.
    EXPECT_EQ(w->recoveryPointRefs(), std::set<UUID>{point});
    EXPECT_EQ(created->images, (std::set<UUID>{a, b}));

    // The ids are logged in the order of the std::set, which is ascending, so the smaller of the
    // two random ids has to come first in the expected text.
    auto first = std::min(a, b), second = std::max(a, b);
    // The prefix ends at the name of the first timing, because the measured value after it differs
    // from run to run.
    std::string const expected = "Recovery point created. backend_id:" + to_string(f->backendID()) +
                                 ", point_id:" + to_string(point) + ", image_ids:" + to_string(first) + "," +
                                 to_string(second) + ", repo_lock_wait_seconds:";
    auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto const& line) {
        // Searching backwards with rfind from position 0 can match only at the start of the line,
        // so this is a prefix test. The second timing is looked for by name anywhere in the line.
        return line.text.rfind(expected, 0) == 0 && line.text.find("repo_add_ref_seconds:") != std::string::npos;
    })) << "no line starting " << expected;

    // Stored: a new Backend finds the point and the images' references.
    w.reset();
    // The test lets go of w before this, so the answers below cannot come from the image object it
    // held.
    f.reopen();
    auto loaded = must(f->recoveryPoint(point));
    EXPECT_EQ(loaded->images, (std::set<UUID>{a, b}));
    EXPECT_EQ(must(f->image(b))->recoveryPointRefs(), std::set<UUID>{point});
    EXPECT_TRUE(must(f->readableImageExists(b)));
}

// The existence of the point has to be checked before any image is touched: finishing cannot be
// undone, so a refused request must leave a writable image writable.
TEST(BackendPoints, CreateRefusesAKnownPointBeforeFinishingAnythingAndUnknownImages) {
    BackendFixture f;
    UUID a = UUID::random();
    finished(*f, a);
    UUID const point = UUID::random();
    makePoint(*f, point, {a});

    // The first pass meets the point in the cache of the backend that made it, the second in a
    // reopened backend that knows it from storage. Both must refuse with the same code and text.
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "stored only" : "cached");
        if (restarted) f.reopen();
        UUID w = UUID::random();
        auto image = writable(*f, w);
        auto again = f->createRecoveryPoint(pid(point), {w}, pid(UUID::random()), {}, {});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code(), make_error_code(proto::errc::EXISTS));
        EXPECT_STREQ(again.error().what(), "Recovery point already exists.");
        EXPECT_TRUE(image->writable()) << "finished although the point was refused";
    }

    UUID const other = UUID::random();
    // One image is known and one is not. The known one must not keep a reference to the failed
    // point, which the last check shows: a still lists only the first point.
    auto missing = f->createRecoveryPoint(pid(other), {a, UUID::random()}, pid(UUID::random()), {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND));
    EXPECT_FALSE(f->recoveryPoint(other));
    EXPECT_EQ(must(f->image(a))->recoveryPointRefs(), std::set<UUID>{point});
}

// An image that nothing references may be deleted as garbage while a point is being made
// over it; the point then fails and is not left behind, instead of committing on nothing.
TEST(BackendPoints, CreateOverAnImageDeletedMeanwhileFailsAndLeavesNoPoint) {
    for (auto presets : {Presets::Primary, Presets::Cloud}) {
        SCOPED_TRACE(static_cast<int>(presets));
        BackendFixture f(BackendOptions{.presets = presets});
        UUID const id = UUID::random(), point = UUID::random();
        auto image = finished(*f, id);
        // Deleting through the driver goes past the backend, and image keeps the object alive, so
        // the creation starts with an image whose storage is already gone.
        f->storageDriver()->deleteImage(*image);
        ASSERT_FALSE(onStorage(*f, id));
        auto created = f->createRecoveryPoint(pid(point), {id}, pid(UUID::random()), {}, {});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND)) << created.error().what();
        EXPECT_FALSE(f->recoveryPoint(point));
        // The repository is asked as well as the backend, since a point left in storage could be
        // hidden by the backend's own answer.
        EXPECT_FALSE(f->repositoryDriver()->recoveryPoint(point));
        // Trying to add the reference must not bring the image's storage back into being.
        EXPECT_FALSE(onStorage(*f, id));
    }
}

// A point is cached before it is stored and referenced; a Query by id in between finds no
// point, while a second create of the same id is still refused.
TEST(BackendPoints, PointIsVisibleOnlyOnceStoredAndReferenced) {
    for (auto presets : {Presets::Primary, Presets::Cloud}) {
        SCOPED_TRACE(static_cast<int>(presets));
        BackendFixture f(BackendOptions{.presets = presets});
        UUID const image = UUID::random(), point = UUID::random();
        finished(*f, image);
        // Held here, the creation stops after storing the point, before its references.
        std::unique_lock removal(f->imageCache()->removalMutex);
        // Written by the creator thread and read only after join, which orders the two accesses
        // without a lock.
        std::optional<ex::expected<std::shared_ptr<RecoveryPoint>>> made;
        std::thread creator([&] { made = f->createRecoveryPoint(pid(point), {image}, pid(UUID::random()), {}, {}); });
        bool stored = false;
        // Polls the repository until the point is stored, for at most 12000 rounds of 5 ms, or
        // about 60 seconds. The loop watches the repository because the backend hides the point
        // during this time.
        for (int i = 0; i < 12000 && !stored; ++i) {
            auto exists = f->repositoryDriver()->recoveryPointExists(point);
            stored = exists && *exists;
            if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(stored);
        // The repository already has the point here, yet the backend must answer as if it did not
        // exist, because its image references are still to be added.
        auto early = f->recoveryPoint(point);
        EXPECT_FALSE(early) << "a point being created was visible";
        if (!early) {
            EXPECT_EQ(early.error().code(), make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND));
        }
        auto twice = f->createRecoveryPoint(pid(point), {image}, pid(UUID::random()), {}, {});
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().code(), make_error_code(proto::errc::EXISTS));
        // The lock must go before the join: the creator is waiting for this mutex, so joining
        // first would block both threads for good.
        removal.unlock();
        creator.join();
        ASSERT_TRUE(made && *made) << (made ? made->error().what() : "");
        auto created = f->recoveryPoint(point);
        ASSERT_TRUE(created) << created.error().what();
        EXPECT_EQ((*created)->images, std::set<UUID>{image});
    }
}

// The services list every chain of a repository while backups add points to it: a point
// still being made is either listed whole or not at all, never a failed listing.
TEST(BackendPoints, ListingWhilePointsAreCreatedNeverFails) {
    for (auto presets : {Presets::Primary, Presets::Cloud}) {
        SCOPED_TRACE(static_cast<int>(presets));
        BackendFixture f(BackendOptions{.presets = presets});
        constexpr int kPoints = 16;
        std::vector<UUID> images;
        for (int i = 0; i < kPoints; ++i) {
            images.push_back(UUID::random());
            // Each point gets an image of its own, so a listed point must have exactly one.
            finished(*f, images.back(), {}, static_cast<std::uint32_t>(i + 1));
        }

        std::atomic<bool> done{false};
        std::mutex failureMutex;
        std::vector<std::string> failures;
        // Called from both threads, hence the lock. Only the first five messages are kept, so a
        // failure that repeats in the listing loop does not grow the list without end.
        auto fail = [&](std::string const& what) {
            std::lock_guard lock(failureMutex);
            if (failures.size() < 5) failures.push_back(what);
        };
        std::atomic<int> listings{0};
        std::thread lister([&] {
            // The body runs before the flag is looked at, so at least one listing is tried even if
            // all points are made before this thread gets going. A continue jumps to the loop
            // condition, so a failed listing of chains is not counted.
            do {
                auto chains = f->allRecoveryChains();
                if (!chains) {
                    fail(std::string("chains: ") + chains.error().what());
                    continue;
                }
                for (auto const& chain : *chains) {
                    auto walked = f->recoveryChain(chain, [&](UUID const& point) {
                        // A listed point must be found both in the repository and through the
                        // backend. The callback returns nothing, so it throws the error it was
                        // given, and the result of the walk is checked afterwards.
                        auto stored = f->repositoryDriver()->recoveryPoint(point);
                        if (!stored) throw stored.error();
                        auto cached = f->recoveryPoint(point);
                        if (!cached) throw cached.error();
                        if (stored->get()->images.size() != 1) fail("a listed point without its image");
                    });
                    if (!walked) fail(std::string("listing: ") + walked.error().what());
                }
                ++listings;
            } while (!done.load());
        });

        // Every other point starts a chain of its own; the rest join the last one.
        UUID chain;
        for (int i = 0; i < kPoints; ++i) {
            // Points 0 and 1 share the first chain, 2 and 3 the second, and so on. The 16 points
            // make 8 chains, the kPoints / 2 expected at the end.
            if (i % 2 == 0) chain = UUID::random();
            auto point = f->createRecoveryPoint(pid(UUID::random()), {images[i]}, pid(chain), {}, {});
            if (!point) fail(std::string("create: ") + point.error().what());
            // If the point was not made, an empty success stands in for the chain update, so that
            // one failure is not reported twice.
            auto chained = point ? f->updateRecoveryChain(chain, *point) : ex::expected<void>();
            if (!chained) fail(std::string("chain: ") + chained.error().what());
        }
        // Ends the listing loop after its current round. Only after the join are failures read
        // without the mutex, as no other thread is left to add to them.
        done = true;
        lister.join();
        EXPECT_GT(listings.load(), 0);
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty vector.
        EXPECT_TRUE(failures.empty()) << failures.front();
        EXPECT_EQ(must(f->allRecoveryChains()).size(), static_cast<std::size_t>(kPoints / 2));
    }
}

// A point deleted while its chain is listed from storage is passed over, not the end of the
// listing, whichever form the repository keeps its references in.
TEST(BackendPoints, ListingPassesOverAPointDeletedMeanwhile) {
    for (auto presets : {Presets::Primary, Presets::Cloud}) {
        SCOPED_TRACE(static_cast<int>(presets));
        BackendFixture f(BackendOptions{.presets = presets});
        UUID const chain = UUID::random();
        std::set<UUID> points;
        for (std::uint32_t i = 0; i < 3; ++i) {
            UUID const image = UUID::random(), point = UUID::random();
            finished(*f, image, {}, i + 1);
            ASSERT_TRUE(f->updateRecoveryChain(chain, makePoint(*f, point, {image})));
            points.insert(point);
        }
        // A backend that has not cached the chain reads it from storage.
        f.reopen();
        std::vector<UUID> visited;
        UUID deleted;
        auto walked = f->recoveryChain(chain, [&](UUID const& point) {
            // A null id means that nothing was deleted yet, so only the first visit deletes. It
            // takes a point other than the one being visited, and none was visited before, so the
            // deleted one is still ahead in the walk.
            if (deleted == UUID::null) {
                for (auto const& other : points)
                    if (other != point) deleted = other;
                // The deletion runs inside the callback, on the walking thread, so the walk must
                // not hold a lock that deleting a point needs. A failing ASSERT here leaves only
                // the lambda, not the test.
                ASSERT_TRUE(f->deleteRecoveryPoint(deleted));
            }
            auto found = f->recoveryPoint(point);
            if (!found) throw found.error();
            visited.push_back(point);
        });
        ASSERT_TRUE(walked) << walked.error().what();
        points.erase(deleted);
        EXPECT_EQ(std::set<UUID>(visited.begin(), visited.end()), points);
        EXPECT_EQ(visited.size(), 2u);
        // A second listing after the walk must also give 2 of the 3 points, so the deleted one
        // does not come back.
        EXPECT_EQ(must(f->recoveryChain(chain)).size(), 2u);
    }
}

// Follows one image shared by three points and deletes them one by one. The image may be queued
// for consolidation only when the last reference goes, whether or not the points were in a chain.
TEST(BackendPoints, DeleteDetachesFromTheChainAndQueuesOnlyImagesThatLostTheirLastPoint) {
    BackendFixture f;
    UUID a = UUID::random();
    // Held, so that the image outlives its last point here.
    auto image = finished(*f, a);
    UUID const chain = UUID::random(), p1 = UUID::random(), p2 = UUID::random(), loose = UUID::random();
    auto first = makePoint(*f, p1, {a});
    auto second = makePoint(*f, p2, {a});
    auto third = makePoint(*f, loose, {a});
    ASSERT_TRUE(f->updateRecoveryChain(chain, first));
    ASSERT_TRUE(f->updateRecoveryChain(chain, second));
    // The chain lists its points in the order they were added, so the comparison is with a vector
    // and not a set.
    EXPECT_EQ(must(f->recoveryChain(chain)), (std::vector<UUID>{p1, p2}));
    EXPECT_TRUE(must(f->recoveryChainExists(chain)));

    auto& manager = f->consolidationManager();
    // Comes before the deletions, so that what nextChain gives below was queued by them and not by
    // the setup.
    manager.flush();
    // A point in no chain, and images still shared with other points: nothing is queued.
    ASSERT_TRUE(f->deleteRecoveryPoint(loose));
    ASSERT_TRUE(f->deleteRecoveryPoint(p1));
    EXPECT_FALSE(manager.nextChain());
    EXPECT_EQ(must(f->recoveryChain(chain)), std::vector<UUID>{p2});
    EXPECT_FALSE(f->recoveryPoint(p1));
    EXPECT_FALSE(f->recoveryPoint(loose));
    EXPECT_EQ(must(f->image(a))->recoveryPointRefs(), std::set<UUID>{p2});
    // References are checked both on the image object and in the repository, since a deletion has
    // to update the two together.
    EXPECT_EQ(must(f->repositoryDriver()->recoveryPointRefs(a)), std::set<UUID>{p2});

    ASSERT_TRUE(f->deleteRecoveryPoint(p2));
    // A chain that lost its last point reads as an empty list here, not as an error.
    EXPECT_TRUE(must(f->recoveryChain(chain)).empty());
    EXPECT_TRUE(must(f->repositoryDriver()->recoveryPointRefs(a)).empty());
    auto queued = manager.nextChain();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->image, a);

    // Deleting the same point again must give an error and not pass as already done.
    auto gone = f->deleteRecoveryPoint(p2);
    EXPECT_FALSE(gone);
}

// The chain is built, the requested image's id and the expected result come back, and the
// ids that must be gone afterwards.
struct LinearCase {
    char const* name;
    // Runs against a fresh backend for each case and fills in the ids through its reference
    // parameters. The list of deleted ids stays empty when nothing has to go.
    std::function<void(Backend&, UUID& requested, UUID& expected, std::vector<UUID>& deleted)> build;
};

TEST(BackendPoints, LinearizeChainReturnsTheImageToBuildOn) {
    std::vector<LinearCase> cases{
        {"finished chain ends at the grandchild",
         [](Backend& b, UUID& requested, UUID& expected, std::vector<UUID>&) {
             UUID i0 = UUID::random(), i1 = UUID::random(), i2 = UUID::random();
             finished(b, i0);
             finished(b, i1, i0);
             finished(b, i2, i1);
             // The walk goes from parent to child: asked for the base i0, it must pass i1 and
             // return i2, the last finished image.
             requested = i0;
             expected = i2;
         }},
        {"a writable child is deleted",
         [](Backend& b, UUID& requested, UUID& expected, std::vector<UUID>& deleted) {
             UUID i0 = UUID::random(), w = UUID::random();
             finished(b, i0);
             // The returned pointer is dropped at once, so the test itself does not keep the child
             // alive while it should be deleted.
             writable(b, w, i0);
             requested = expected = i0;
             deleted = {w};
         }},
        {"a writable base is deleted and nothing is returned",
         [](Backend& b, UUID& requested, UUID& expected, std::vector<UUID>& deleted) {
             UUID w = UUID::random();
             writable(b, w);
             requested = w;
             expected = UUID::null;
             deleted = {w};
         }},
        {"an aborted image goes on from its parent",
         [](Backend& b, UUID& requested, UUID& expected, std::vector<UUID>& deleted) {
             UUID i0 = UUID::random(), w = UUID::random();
             finished(b, i0);
             // Aborted while still open, the image cannot be built on. The request names it and
             // not its parent, so the call has to step back to i0 and delete w.
             writable(b, w, i0)->abort();
             requested = w;
             expected = i0;
             deleted = {w};
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BackendFixture f;
        UUID requested, expected;
        std::vector<UUID> deleted;
        c.build(*f, requested, expected, deleted);
        auto result = f->linearizeChain(must(f->image(requested)));
        ASSERT_TRUE(result) << result.error().what();
        // A successful call may carry a null pointer, meaning no image is left to build on; it is
        // turned into the null id to compare with the expected one.
        EXPECT_EQ(*result ? (*result)->id() : UUID::null, expected);
        // Lets go of the returned image before the cache and the storage are looked at.
        result = std::shared_ptr<Image>{};
        for (auto const& id : deleted) {
            EXPECT_FALSE(f->imageCache()->cachedImage(id)) << to_string(id);
            EXPECT_FALSE(onStorage(*f, id)) << to_string(id);
        }
    }
}

TEST(BackendPoints, LinearizeChainStopsAtAChildThatVanished) {
    BackendFixture f;
    UUID i0 = UUID::random(), i1 = UUID::random();
    finished(*f, i0);
    finished(*f, i1, i0);
    // Starts from a backend that has not just created the child, so the child has to be looked up
    // in storage.
    f.reopen();
    // The parent still names the child; the child's own directory is gone.
    std::filesystem::remove_all(f->storageDriver()->paths().image(i1));
    auto result = f->linearizeChain(must(f->image(i0)));
    ASSERT_TRUE(result) << result.error().what();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->id(), i0);
}

// A copy's road through the engine (a new image created, written and finished into a new
// point) throws nothing on the way, on both stores: the records and directories not there yet
// are told by their type, not by an open or a listing that fails. What is missing still
// answers with its error, and a listing that fails for another reason still fails.
TEST(BackendPoints, ANewImageAndPointThrowNothingAndMissingOnesStillAnswer) {
    for (Presets presets : {Presets::Primary, Presets::Cloud}) {
        SCOPED_TRACE(presets == Presets::Cloud ? "cloud" : "primary");
        BackendFixture f(BackendOptions{.presets = presets});
        UUID const id = UUID::random();
        // Counted from after the fixture is built, so exceptions thrown while the backend starts
        // are left out and only the image and point creation are measured.
        auto const before = zorv::test::exceptionsThrown();
        auto image = writable(*f, id);
        makePoint(*f, UUID::random(), {id});
        EXPECT_EQ(zorv::test::exceptionsThrown() - before, 0u);

        auto point = f->recoveryPoint(UUID::random());
        ASSERT_FALSE(point);
        EXPECT_EQ(point.error().code(), make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND));
        EXPECT_STREQ(point.error().what(), "Failed to read recovery point metadata");
        UUID const unknown = UUID::random();
        auto refs = f->storageDriver()->imageRefs(unknown);
        ASSERT_FALSE(refs);
        EXPECT_EQ(refs.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND)) << refs.error().what();
        EXPECT_EQ(refs.error().systemCode(), std::errc::no_such_file_or_directory);
        auto const missingText = std::string(refs.error().what());
        // Either text will do, as the same check runs over both presets.
        EXPECT_TRUE(missingText == "Image directory not found" || missingText == "Image refs proto not found")
            << missingText;
        auto readable = f->readableImageExists(unknown);
        // Needs both a successful call and the answer false: an error would not do here.
        EXPECT_TRUE(readable && !*readable) << "an image not stored is not there, which is no failure";

        // A file where the image's directory or record belongs: not a missing image.
        auto const blocker = UUID::random();
        auto const imageDir = f->storageDriver()->paths().image(blocker);
        // Only the parent directories are made; the image's own path becomes a plain file. Looking
        // for records below it then fails for a reason other than absence, and the error code must
        // keep the two apart.
        std::filesystem::create_directories(imageDir.parent_path());
        writeAll(imageDir, "in the way");
        auto blocked = f->storageDriver()->imageRefs(blocker);
        ASSERT_FALSE(blocked);
        EXPECT_NE(blocked.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND)) << blocked.error().what();
    }
}

// An image under construction exists but is not readable; a finished one is both. The second half
// asks again after a restart, when the answer has to come from storage.
TEST(BackendPoints, ImageExistenceTellsBeingWrittenFromReadable) {
    BackendFixture f;
    UUID done = UUID::random(), open = UUID::random();
    finished(*f, done);
    // Referenced, so that a restart does not find it unreferenced and drop it.
    makePoint(*f, UUID::random(), {done});
    auto image = writable(*f, open);
    EXPECT_TRUE(must(f->imageExists(open)));
    EXPECT_FALSE(must(f->readableImageExists(open)));
    EXPECT_TRUE(must(f->imageExists(done)));
    EXPECT_TRUE(must(f->readableImageExists(done)));
    auto unknownExists = f->imageExists(UUID::random());
    // An unknown image may be answered with an error or with false; both mean that it is not
    // there.
    EXPECT_TRUE(!unknownExists || !*unknownExists);

    image.reset();
    f.reopen();
    // Makes sure the finished image is not in the cache, as otherwise the next check would not
    // show that it is found in storage.
    EXPECT_FALSE(f->imageCache()->cachedImage(done));
    EXPECT_TRUE(must(f->readableImageExists(done))) << "loaded from storage";
    auto unknown = f->readableImageExists(UUID::random());
    EXPECT_TRUE(!unknown || !*unknown);
}

// Builds the message by hand, with random ids that no backend has stored, so the post has to send
// what it is given without looking the point up.
proto::repository::RecoveryPoint reportedPoint() {
    proto::repository::RecoveryPoint p;
    *p.mutable_id() = UUID::random();
    auto* image = p.add_images();
    *image->mutable_id() = UUID::random();
    // A value other than zero, so a field lost on the way would show when the serialized bytes are
    // compared.
    image->set_bytes_written(12345);
    return p;
}

// The service must first be told the action and the sending node, and only then get the point, so
// the order of the two messages matters as much as their content.
TEST(BackendPoints, PostRecoveryPointUpdatedSendsTheHelloWithUpdateThenThePoint) {
    RefreshEndpoint endpoint;
    BackendFixture f;
    auto sent = reportedPoint();
    f->postRecoveryPointUpdated(sent);

    // Read straight after the post, without waiting, so the call has to return only once both
    // messages have arrived.
    auto messages = endpoint.service.received();
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_TRUE(messages[0].has_hello());
    EXPECT_EQ(messages[0].hello().action(), Hello::UPDATE_RPS);
    EXPECT_EQ(UUID(messages[0].hello().storage_node_id()), f->storageNodeId());
    ASSERT_TRUE(messages[1].has_recovery_point());
    // Comparing the serialized bytes covers the whole message, the image entry included.
    EXPECT_EQ(messages[1].recovery_point().SerializeAsString(), sent.SerializeAsString());
}

// The post returns no result that the test could look at, so the log is where a failed delivery
// shows. It must be one warning that names both the point and the node.
TEST(BackendPoints, PostRecoveryPointUpdatedToAnUnreachableServiceGivesOneWarning) {
    zorv::test::Capture capture;
    RefreshEndpoint endpoint(false);
    BackendFixture f;
    auto sent = reportedPoint();
    f->postRecoveryPointUpdated(sent);
    int warnings = 0;
    for (auto const& line : capture.lines()) {
        // Other lines may be logged meanwhile; only those that start with this text are counted
        // and checked.
        if (line.text.rfind("Failed to post updated recovery point", 0) != 0) continue;
        ++warnings;
        EXPECT_EQ(line.level, spdlog::level::warn);
        EXPECT_NE(line.text.find("recovery_point_id:" + to_string(sent.id())), std::string::npos);
        EXPECT_NE(line.text.find("storage_node_id:" + to_string(f->storageNodeId())), std::string::npos);
    }
    EXPECT_EQ(warnings, 1);

    // Without a director there is no one to tell: no post, no warning.
    StartupConfig::instance()->directorAddress.clear();
    // A second capture, so the warning from the first half is not among the lines looked at below.
    zorv::test::Capture alone;
    f->postRecoveryPointUpdated(sent);
    for (auto const& line : alone.lines()) {
        EXPECT_EQ(line.text.rfind("Failed to post updated recovery point", 0), std::string::npos);
        EXPECT_EQ(line.text.rfind("Failed to refresh cache", 0), std::string::npos);
    }
    // The configuration is a shared instance that outlives this test, so an address is put back
    // for the tests that run after it.
    StartupConfig::instance()->directorAddress = "127.0.0.1";
}

}  // namespace
}  // namespace zorv::storage
