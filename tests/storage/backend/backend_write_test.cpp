// Creating, writing, resuming, finishing and cancelling images through the Backend, read back
// through projections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/ciphersuite.h"
#include "common/crypto/compression.h"
#include "errors.pb.h"
#include "storage/backend/backend.h"
#include "storage/backend/backendfixture.h"
#include "storage/backend/busypool.h"
#include "storage/backend/chainhelpers.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"
#include "storage/repository/filedriver_v2.h"
#include "storage/repository/filerepositorydriver_v3.h"
#include "vfs.pb.h"

using namespace zorv;
using namespace zorv::storage;
using namespace zorv::storage::test;

namespace {

constexpr std::int64_t B = 4096;
namespace enc = proto::storageencryption;
namespace cmp = proto::storageencoding;

// Image message with this file's block size; an omitted parent makes it a base image.
proto::storage::Image message(UUID const& id, std::int64_t size, UUID const& parent = {}) {
    return BackendFixture::imageMessage(id, size, parent, static_cast<std::int32_t>(B));
}

// Passes no key, so the image gets its own. For an id that is still unfinished, the same call
// resumes that image instead of making another.
std::shared_ptr<Image> create(Backend& backend, UUID const& id, std::int64_t size, UUID const& parent = {}) {
    return must(backend.createImage(message(id, size, parent), std::nullopt));
}

// Write that has to succeed, without block hashes or bad-block marks. Success means that the bytes
// were taken; the stores may still be running when it returns.
void put(Backend& backend, std::shared_ptr<Image> const& image, std::int64_t offset, std::string const& data,
         bool differential = false) {
    must(backend.write(image, offset, {data.data(), data.size()}, differential, {}, {}));
}

// Opens a new projection by id down to the base, so parents' data is included. The buffer starts
// as 0xee bytes to expose gaps, and any block reported bad fails the test even if the bytes look
// right.
std::string readBack(Backend& backend, UUID const& id, std::int64_t size) {
    auto projection = must(backend.imageProjection(id, UUID::null, 0, size));
    std::string out(static_cast<std::size_t>(size), '\xee');
    Backend::BadBlocks bad;
    auto n = backend.readExtent(projection, 0, {out.data(), out.size()}, bad);
    EXPECT_TRUE(n) << n.error().what();
    EXPECT_EQ(bad.size(), 0);
    return out;
}

// Compares both the code and the full message. The assertion leaves this helper before error() is
// touched on a successful result, but it does not end the calling test, which goes on with its
// next line.
template <typename T>
void expectError(ex::expected<T> const& result, proto::errc code, std::string const& text) {
    ASSERT_FALSE(result) << "expected: " << text;
    EXPECT_EQ(result.error().code(), make_error_code(code)) << result.error().what();
    EXPECT_EQ(std::string(result.error().what()), text);
}

// A recovery point keeps finished images on storage once nobody holds them.
void keep(Backend& backend, UUID const& imageId) {
    must(backend.createRecoveryPoint(proto::UUID(UUID::random()), {imageId}, proto::UUID(UUID::random()),
                                     google::protobuf::Timestamp{}, proto::Attributes{}));
}

// Incompressible blocks, a run of zero blocks and compressible blocks, with a short last block.
std::string mixedContent(std::int64_t size) {
    // Blocks 0-4 are noise, 5-9 zeros, 10-19 compressible, and the rest noise again. `size` must
    // be at least 20 blocks for the copies to fit. The result depends on the size alone, so tests
    // can generate it again for comparison.
    std::string data = noise(static_cast<std::size_t>(size), 7);
    std::fill(data.begin() + 5 * B, data.begin() + 10 * B, '\0');
    auto compressible = pattern(static_cast<std::size_t>(10 * B));
    std::copy(compressible.begin(), compressible.end(), data.begin() + 10 * B);
    return data;
}

// Writes `data` at `offset` in pieces of uneven, unaligned lengths.
void putInPieces(Backend& backend, std::shared_ptr<Image> const& image, std::int64_t offset, std::string const& data) {
    // The pieces end at 3000, 13000, 136457, 136458, 140553 and 206089, then the lengths repeat.
    // An image of 40 * B + 100 = 163940 bytes therefore ends in a shortened sixth piece of 23387
    // bytes.
    std::size_t const lengths[] = {3000, 10000, 123457, 1, 4095, 65536};
    std::size_t at = 0;
    for (int i = 0; at < data.size(); ++i) {
        std::size_t n = std::min(lengths[i % 6], data.size() - at);
        put(backend, image, offset + static_cast<std::int64_t>(at), data.substr(at, n));
        at += n;
    }
}

class WriteRoundTrip : public ::testing::TestWithParam<Presets> {};

TEST_P(WriteRoundTrip, WrittenImageReadsBackByteIdenticalAlsoAfterRestart) {
    BackendFixture f({.presets = GetParam()});
    // The 100 extra bytes leave the last block short, so the size is not a multiple of the block
    // size.
    std::int64_t const size = 40 * B + 100;
    auto const data = mixedContent(size);
    UUID const id = UUID::random();
    auto image = create(*f, id, size);
    putInPieces(*f, image, 0, data);
    must(f->finishImage(image));
    EXPECT_TRUE(f->finishImage(image)) << "finishing twice is harmless";
    // Counts the image's bytes, not the space they take: zero and compressible blocks count in
    // full, and the short last block with its 100 bytes.
    EXPECT_EQ(image->bytesWritten(), size);
    EXPECT_TRUE(readBack(*f, id, size) == data);

    expectError(f->createImage(message(id, size), std::nullopt), proto::errc::EXISTS, "Image already exists.");
    // Has to come before the pointer is dropped and the repository reopened, or the finished image
    // would not be kept on storage.
    keep(*f, id);
    image.reset();
    f.reopen();
    EXPECT_TRUE(readBack(*f, id, size) == data) << "after a restart";
}

// One call of many batches: they encode side by side and must still be stored in order.
TEST_P(WriteRoundTrip, OneLongWriteReadsBackByteIdentical) {
    BackendFixture f({.presets = GetParam()});
    std::int64_t const size = 400 * B;
    std::string data;
    // Forty runs of ten blocks that cycle through noise, zeros and compressible data. Noise and
    // compressible runs are seeded by their number, so data stored in the wrong place does not
    // match.
    for (std::uint32_t run = 0; run < 40; ++run) {
        auto const n = static_cast<std::size_t>(10 * B);
        data += run % 3 == 0 ? noise(n, run) : run % 3 == 1 ? std::string(n, '\0') : pattern(n, run);
    }
    UUID const id = UUID::random();
    auto image = create(*f, id, size);
    put(*f, image, 0, data);
    must(f->finishImage(image));
    EXPECT_TRUE(readBack(*f, id, size) == data);
    keep(*f, id);
    image.reset();
    f.reopen();
    EXPECT_TRUE(readBack(*f, id, size) == data) << "after a restart";
}

// The stores run behind the writer; a reader of the image meanwhile sees what its writer
// handed on, even with every pool worker busy (the reader stores what is queued itself).
TEST_P(WriteRoundTrip, AReaderOfAnImageBeingWrittenSeesWhatItsWriterHandedOn) {
    BackendFixture f({.presets = GetParam()});
    UUID const id = UUID::random();
    // The object size is known only from an image, so this one is made just to ask for it and is
    // cancelled again. The real image is then sized to hold at least four objects.
    auto image = create(*f, id, 64 * B);
    std::int64_t const O = image->objectSize();
    must(f->cancelWritableImage(id));
    std::int64_t const size = std::max<std::int64_t>(64 * B, 4 * O);
    image = create(*f, UUID::random(), size);
    auto const data = noise(static_cast<std::size_t>(size), 5);
    // Takes a new projection at every call, so it shows what a reader arriving at that moment
    // would see. The result is an interval set, to be compared with one unbroken range from 0.
    auto stored = [&] {
        auto projection = must(f->imageProjection(image->id(), UUID::null, 0, size));
        auto listed = must(f->listExtents(projection, 0, size));
        Image::IntervalSet extents;
        for (auto const& extent : listed.extents()) {
            extents += Image::Interval::right_open(extent.offset(), extent.offset() + extent.length());
        }
        return extents;
    };
    // Whole objects, and at least two blocks: 2 * B where an object is one block, one object where
    // objects are larger. Nothing is then left waiting for an object to fill up.
    std::int64_t const first = std::max<std::int64_t>(O, 2 * B);
    {
        // Holds the pool's workers until the end of this scope, so the stores queued by the write
        // cannot run on them.
        BusyPool pool;
        put(*f, image, 0, data.substr(0, static_cast<std::size_t>(first)));
        // Handed on counts as stored for the append-only rule, though no store has run yet.
        expectError(f->write(image, 0, {data.data(), static_cast<std::size_t>(B)}, false, {}, {}),
                    proto::errc::BAD_PARAMETER, "Images are append only.");
        // With no worker free, the listing gets its answer only by running the queued stores on
        // the reader's own thread.
        EXPECT_EQ(stored(), Image::IntervalSet(Image::Interval::right_open(0, first))) << "with the pool busy";
    }
    // Leaves the last object for later, so the image is still being written when it is listed for
    // the second time.
    std::int64_t const handedOn = size - O;
    put(*f, image, first, data.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(handedOn - first)));
    EXPECT_EQ(stored(), Image::IntervalSet(Image::Interval::right_open(0, handedOn))) << "with stores under way";
    put(*f, image, handedOn, data.substr(static_cast<std::size_t>(handedOn)));
    must(f->finishImage(image));
    EXPECT_TRUE(readBack(*f, image->id(), size) == data);
}

// Many writers share the pool; each image's stores stay in order and whole.
TEST_P(WriteRoundTrip, ManyImagesWrittenAtOnceReadBackExactly) {
    BackendFixture f({.presets = GetParam(), .cacheSize = 64});
    constexpr int kImages = 12;
    std::int64_t const size = 200 * B + 300;
    // Sized before the threads start. Each thread touches only the elements of its own index and
    // the vectors never grow, so no lock is needed.
    std::vector<std::shared_ptr<Image>> images(kImages);
    std::vector<std::string> failures(kImages);
    std::vector<std::thread> writers;
    for (int i = 0; i < kImages; ++i) {
        writers.emplace_back([&, i] {
            // An exception that left the thread function would end the whole process, so its text
            // is kept and checked after the join.
            try {
                auto image = create(*f, UUID::random(), size);
                // Marks the first 8 bytes with the image's number, `10000003` for image 3. The
                // replacement has the same length, so the size stays as it was, and data mixed up
                // between images becomes visible.
                putInPieces(*f, image, 0, mixedContent(size).replace(0, 8, std::to_string(10000000 + i)));
                must(f->finishImage(image));
                images[i] = image;
            } catch (std::exception const& error) {
                failures[i] = error.what();
            }
        });
    }
    // Must come before the checks: it ends the writers and makes what they put into the vectors
    // visible here.
    for (auto& writer : writers) writer.join();
    for (int i = 0; i < kImages; ++i) {
        ASSERT_EQ(failures[i], "") << "image " << i;
        EXPECT_TRUE(readBack(*f, images[i]->id(), size) == mixedContent(size).replace(0, 8, std::to_string(10000000 + i)))
            << "image " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, WriteRoundTrip, ::testing::Values(Presets::Primary, Presets::Cloud));

TEST(BackendWrite, AFailedStoreInALongWriteFailsTheCallAndTheImage) {
    // The order of these declarations matters. Locals are destroyed in reverse, so this test's
    // hold on the Backend ends before the file system and directory that it works on.
    TempDir dir;
    Faulty faulty;
    auto backend = std::make_shared<Backend>([] { return 16; }, faulty.fs, dir.path(), "");
    must(backend->provision(UUID::random(), password(), enc::AES_256_GCM_V1, Presets::Primary));
    auto image = create(*backend, UUID::random(), 400 * B);
    put(*backend, image, 0, noise(20 * B, 1));
    // The next data write fails, with many batches of the call still encoding behind it.
    faulty.impl->failWrites = 1;
    // Exactly the rest of the image, 20 + 380 = 400 blocks, so the call can fail only through the
    // store and not through its range.
    auto const rest = noise(380 * B, 2);
    auto written = backend->write(image, 20 * B, {rest.data(), rest.size()}, false, {}, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(std::string(written.error().what()), "Failed to write to image.");
    // One failed store gives up the whole image. Blocks stored before it do not make it
    // finishable.
    EXPECT_FALSE(image->writable());
    EXPECT_FALSE(backend->finishImage(image)) << "the image lost what the failed call took";
    backend->stop();
}

// A store that fails after its call returned is reported by the next call and by finish, with
// the store's own error; nothing after it is stored.
TEST(BackendWrite, AStoreThatFailsBehindTheWriterIsReportedByEveryLaterCall) {
    TempDir dir;
    Faulty faulty;
    auto backend = std::make_shared<Backend>([] { return 16; }, faulty.fs, dir.path(), "");
    must(backend->provision(UUID::random(), password(), enc::AES_256_GCM_V1, Presets::Primary));
    std::int64_t const size = 256 * B;
    auto image = create(*backend, UUID::random(), size);
    put(*backend, image, 0, noise(16 * B, 1));
    // Settled before the fault is armed, so the first 16 blocks are certain to be stored and the
    // failure hits a later store.
    backend->settleWrites(*image);
    faulty.impl->failWrites = 1;
    // Each call hands on one batch: the first call to fail is the one whose own store failed
    // before it returned, or a later one.
    std::optional<Error> first;
    std::int64_t at = 16 * B;
    // Up to 15 calls remain, from block 16 to block 240. The one that reports the failure depends
    // on timing, as a store can fail after its call has returned. `at` moves on once more after
    // the failing call, so the next write does not repeat an offset.
    for (; at < size && !first; at += 16 * B) {
        auto const bytes = noise(16 * B, static_cast<std::uint32_t>(at));
        auto written = backend->write(image, at, {bytes.data(), bytes.size()}, false, {}, {});
        if (!written) first = written.error();
    }
    ASSERT_TRUE(first) << "the failure reached a later call";
    EXPECT_EQ(std::string(first->what()), "Failed to write to image.");
    auto const bytes = noise(16 * B, 9);
    // The image keeps the first error. Later calls get the same code and text back instead of a
    // general refusal.
    auto later = backend->write(image, at, {bytes.data(), bytes.size()}, false, {}, {});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code(), first->code());
    EXPECT_EQ(std::string(later.error().what()), first->what());
    auto finished = backend->finishImage(image);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().code(), first->code());
    EXPECT_EQ(std::string(finished.error().what()), first->what());
    EXPECT_FALSE(image->readable());
    // Collects the stored ranges. Stores take effect in order, so whatever was queued behind the
    // failed one must be missing even if its data was fine.
    Image::IntervalSet stored;
    for (auto const& [range, locator] : image->extents()) stored += range;
    EXPECT_EQ(stored, Image::IntervalSet(Image::Interval::right_open(0, 16 * B))) << "nothing after the failed store";
    backend->stop();
}

// Cancelling the image, or stopping the Backend, while stores are queued (every pool worker
// held, so none has run): they are dropped, none runs later, and the writer is refused.
TEST(BackendWrite, CancelAndStopWithStoresQueuedDropThem) {
    // Both ways of giving up go through the same steps; the flag in the messages tells which round
    // failed.
    for (bool const stop : {false, true}) {
        TempDir dir;
        auto backend = std::make_shared<Backend>([] { return 16; }, vfs::local::filesystem(), dir.path(), "");
        must(backend->provision(UUID::random(), password(), enc::AES_256_GCM_V1, Presets::Primary));
        UUID const id = UUID::random();
        auto image = create(*backend, id, 64 * B);
        {
            // While this object lives no pool worker is free, so the stores stay queued and are
            // still waiting when the image is cancelled or the Backend stopped.
            BusyPool pool;
            // Two batches: within what may wait behind the writer, so the writer stored neither.
            put(*backend, image, 0, noise(32 * B, 1));
            if (stop) {
                backend->stop();
            } else {
                must(backend->cancelWritableImage(id));
            }
            EXPECT_FALSE(image->writable()) << "stop " << stop;
            auto const bytes = noise(B, 2);
            // Offset 32 * B is where the writer would go on, so the range itself is valid and the
            // refusal comes from the image's state.
            auto refused = backend->write(image, 32 * B, {bytes.data(), bytes.size()}, false, {}, {});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code(), make_error_code(proto::errc::IMAGE_NOT_WRITABLE));
        }
        // The workers are free again at this point. Waiting for the queue to run empty gives a
        // store that was not dropped the chance to land, so the check below cannot pass merely by
        // looking too early. The write state may be gone already, hence the pointer test.
        if (auto* state = image->writeStateNoThrow()) state->behind->drain();
        EXPECT_TRUE(image->extents().empty()) << "stop " << stop << ": nothing stored after the cancel";
        image.reset();
        backend.reset();
    }
}

TEST(BackendWrite, OffsetAndMetadataErrors) {
    BackendFixture f;
    // Rounds up to 5 blocks. Writes may reach 5 * B even though the image ends 10 bytes into its
    // last block.
    std::int64_t const size = 4 * B + 10;
    auto image = create(*f, UUID::random(), size);
    auto const one = noise(B, 1);
    put(*f, image, 0, one);  // stores object 0: the resume offset is now B
    f->settleWrites(*image);
    ASSERT_EQ(image->writeState().resumeOffset(), B);

    // One hash and one bad-block mark, enough to make a write count as carrying block metadata.
    Backend::Hashes hashes;
    hashes.Add(std::string(16, 'h'));
    Backend::BadBlocks bad;
    bad.Add()->set_offset(B);
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        bool withHashes;
        bool withBad;
        std::string message;
    } const cases[] = {
        {0, B, false, false, "Images are append only."},
        {B - 1, 2, false, false, "Images are append only."},
        {-B, B, false, false, "Images are append only."},
        {4 * B, B + 1, false, false, "Offset not within range."},
        {5 * B, 1, false, false, "Offset not within range."},
        {B + 1, B, true, false, "Writes must be block-aligned to pass block metadata."},
        {B, B + 1, false, true, "Writes must be block-aligned to pass block metadata."},
    };
    // {B - 1, 2} begins one byte below the resume offset and is refused although it ends above it.
    // {4 * B, B + 1} ends one byte past the rounded size. The last two cases show that metadata
    // needs both an aligned start, which B + 1 is not, and a length in whole blocks, which B + 1
    // is not either.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string data(static_cast<std::size_t>(c.length), 'x');
        expectError(f->write(image, c.offset, {data.data(), data.size()}, false,
                             c.withHashes ? hashes : Backend::Hashes{}, c.withBad ? bad : Backend::BadBlocks{}),
                    proto::errc::BAD_PARAMETER, c.message);
    }
    proto::storage::Block block;
    block.mutable_zero();
    // writeBlock checks the same range rules as write(), and on top of that needs an aligned
    // offset: B + 512 lies within the image and above the resume offset, but inside a block.
    for (auto [offset, text] : {std::pair<std::int64_t, char const*>{0, "Images are append only."},
                                {5 * B, "Offset not within range."},
                                {B + 512, "Block writes must be block-aligned."}}) {
        block.set_offset(offset);
        expectError(f->writeBlock(image, block), proto::errc::BAD_PARAMETER, text);
    }

    // The last block may pass the size as long as it stays within the rounded-up size.
    auto const tail = noise(3 * B, 2);
    // Goes on at B, which works only because none of the refused calls above moved the write
    // position or gave up the image.
    put(*f, image, B, tail);
    auto const last = noise(B, 3);
    // Hands over 4096 bytes at 4 * B, of which the image has room for 10. The rest is accepted but
    // is not part of the image.
    put(*f, image, 4 * B, last);
    must(f->finishImage(image));
    EXPECT_TRUE(readBack(*f, image->id(), size) == one + tail + last.substr(0, 10));
}

TEST(BackendWrite, UnalignedWritesAreCompletedFromTheParentOrWithZeros) {
    for (Presets presets : {Presets::Primary, Presets::Cloud}) {
        SCOPED_TRACE(static_cast<int>(presets));
        BackendFixture f({.presets = presets});
        std::int64_t const size = 3 * B;
        auto const parentData = noise(size, 11);
        UUID const parentId = UUID::random();
        finishedImage(*f, parentId, {}, size, {{0, parentData}}, static_cast<std::int32_t>(B));
        auto const patch = std::string(100, 'P');
        // With a parent, the bytes around the patch come from the parent's block; without one,
        // from zeros. The patch covers bytes 1000 to 1099 of block 1.
        for (bool child : {true, false}) {
            SCOPED_TRACE(child);
            UUID const id = UUID::random();
            auto image = create(*f, id, size, child ? parentId : UUID::null);
            put(*f, image, B + 1000, patch);
            must(f->finishImage(image));
            std::string expected = child ? parentData : std::string(static_cast<std::size_t>(size), '\0');
            expected.replace(B + 1000, patch.size(), patch);
            EXPECT_TRUE(readBack(*f, id, size) == expected);
            // Only the written block is the child's own.
            EXPECT_EQ(image->bytesWritten(), B);
        }
    }
}

TEST(BackendWrite, DifferentialWritesStoreOnlyWhatDiffersFromTheParent) {
    for (Presets presets : {Presets::Primary, Presets::Cloud}) {
        SCOPED_TRACE(static_cast<int>(presets));
        BackendFixture f({.presets = presets});
        std::int64_t const size = 8 * B;
        std::string parentData = noise(size, 21);
        // Blocks 2 and 3 have to compare equal to the zeros in the child's data although the
        // parent stores no bytes for them.
        std::fill(parentData.begin() + 2 * B, parentData.begin() + 4 * B, '\0');  // parent zero blocks
        UUID const parentId = UUID::random();
        finishedImage(*f, parentId, {}, size, {{0, parentData}}, static_cast<std::int32_t>(B));

        UUID const same = UUID::random();
        auto image = create(*f, same, size, parentId);
        // The parent's own bytes as a differential write leave the child without any extent, and
        // it can still be finished.
        put(*f, image, 0, parentData, true);
        must(f->finishImage(image));
        EXPECT_EQ(image->bytesWritten(), 0);
        EXPECT_TRUE(image->extents().empty());

        // One block differs, and one partial write of the parent's own bytes changes nothing.
        std::string childData = parentData;
        // Three bytes inside block 5. The block is the smallest unit stored, so the whole of it
        // becomes the child's.
        childData.replace(5 * B + 7, 3, "abc");
        UUID const differs = UUID::random();
        image = create(*f, differs, size, parentId);
        put(*f, image, 0, childData.substr(0, 6 * B), true);
        // An unaligned piece of block 6 that equals the parent's bytes. It is completed from the
        // parent and then found to be the same, so nothing is stored for it.
        put(*f, image, 6 * B + 5, childData.substr(6 * B + 5, 100), true);
        must(f->finishImage(image));
        EXPECT_EQ(image->bytesWritten(), B);
        // Counts the separate ranges, here a single one that covers block 5.
        EXPECT_EQ(image->extents().iterative_size(), 1u);
        EXPECT_EQ(image->extents().begin()->first, Image::Interval::right_open(5 * B, 6 * B));
        EXPECT_TRUE(readBack(*f, differs, size) == childData);
    }
}

// Data in the pieces a message arrived in is taken as if it were one buffer, wherever the
// pieces end: inside blocks, on block ends, in empty pieces, and in differential writes that
// compare the bytes with the parent's.
TEST(BackendWrite, DataInPiecesIsTakenAsFromOneBuffer) {
    struct Case {
        char const* name;
        // Used in rotation. Zero is allowed for an empty piece as long as some other length is
        // positive; otherwise the loop that cuts the data would never end.
        std::vector<std::size_t> lengths;  // repeated until the data ends
        std::int64_t offset;
        bool differential;
    };
    Case const cases[] = {
        {"one piece", {1u << 30}, 0, false},
        {"pieces ending inside blocks", {3000, 10000, 1, 4095, 12289}, 0, false},
        {"pieces ending on block ends, empty ones between", {B, 0, 2 * B, 0, 0}, 0, false},
        {"single bytes around a block end", {B - 2, 1, 1, 1, 1, 3 * B}, 0, false},
        {"unaligned start", {777, 5000}, B + 100, false},
        {"differential against the parent", {3000, 1, 2 * B + 5}, 0, true},
    };
    for (Presets presets : {Presets::Primary, Presets::Cloud}) {
        BackendFixture f({.presets = presets});
        std::int64_t const size = 24 * B;
        auto const parentData = mixedContent(size);
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (presets == Presets::Cloud ? " (cloud)" : ""));
            // Each child has a parent of its own: a chain kept linear takes one child.
            UUID const parentId = UUID::random();
            finishedImage(*f, parentId, {}, size, {{0, parentData}}, static_cast<std::int32_t>(B));
            // A child that differs from its parent in a few blocks and bytes.
            std::string expected = parentData;
            // Three changes that touch four blocks: 5 bytes in block 3, 4 bytes across the border
            // of blocks 10 and 11, and the whole of block 17. That is where the 4 * B expected for
            // the differential case comes from.
            expected.replace(3 * B + 10, 5, "12345");
            expected.replace(11 * B - 2, 4, "wxyz");
            expected.replace(17 * B, B, noise(B, 99));
            // For the unaligned case the first B + 100 bytes are not written at all and must come
            // from the parent, which is why a non-zero offset calls for a parent below. The
            // changes start at 3 * B + 10, above that point.
            std::string const data = expected.substr(static_cast<std::size_t>(c.offset));
            std::vector<std::string_view> pieces;
            for (std::size_t at = 0, k = 0; at < data.size(); ++k) {
                std::size_t const n = std::min(c.lengths[k % c.lengths.size()], data.size() - at);
                // The pieces are views into `data`, which therefore has to stay alive and
                // unchanged until the write has returned.
                pieces.emplace_back(data.data() + at, n);
                at += n;
            }
            UUID const id = UUID::random();
            auto image = create(*f, id, size, c.differential || c.offset > 0 ? parentId : UUID::null);
            auto const taken = must(f->write(image, c.offset, pieces, c.differential, {}, {}));
            EXPECT_EQ(taken, static_cast<std::int64_t>(data.size()));
            must(f->finishImage(image));
            EXPECT_TRUE(readBack(*f, id, size) == expected);
            if (c.differential) {
                EXPECT_EQ(image->bytesWritten(), 4 * B) << "only the blocks that differ";
            }
        }
    }
}

TEST(BackendWrite, ZeroBlocksAreStoredWithoutDataUnlessCorrupt) {
    BackendFixture f;
    auto image = create(*f, UUID::random(), 2 * B);
    std::string const zeros(static_cast<std::size_t>(2 * B), '\0');
    Backend::BadBlocks bad;
    // Marks block 1 as bad, while block 0 holds the same zeros unmarked.
    bad.Add()->set_offset(B);
    must(f->write(image, 0, {zeros.data(), zeros.size()}, false, {}, bad));
    must(f->finishImage(image));
    for (std::int64_t index : {0, 1}) {
        auto stored = must(f->storageDriver()->read(*image, index, image->findObject(index * B), ~std::uint64_t{0}));
        // Type 3 is the zero block without data, type 1 a block with data. The marked block must
        // not collapse into a zero block, which would pass the bad content off as genuine zeros.
        EXPECT_EQ(stored.blocks[0].type, index == 0 ? 3 : 1) << index;
        EXPECT_EQ(stored.blocks[0].data.empty(), index == 0) << index;
    }
    // A zero block counts as written with its full length even though nothing is stored for it.
    EXPECT_EQ(image->bytesWritten(), 2 * B);
}

TEST(BackendWrite, ZeroAndTrimBlocksGoAsDataToDriversWithoutCompression) {
    TempDir dir;
    auto local = vfs::local::filesystem();
    ASSERT_TRUE(v2::FileStorageDriver(local, dir.path()).provision(password(), enc::AES_256_GCM_V1, Presets::None));
    auto backend = std::make_shared<Backend>([] { return 16; }, local, dir.path(), "");
    must(backend->open(password()));
    ASSERT_FALSE(backend->storageDriver()->supportsCompression());

    // Fixed slots hold blocks of the repository's block size.
    std::int64_t const b = 65536;
    auto image = must(backend->createImage(BackendFixture::imageMessage(UUID::random(), 4 * b), std::nullopt));
    // The message names no block size, so the image takes the repository's, and the offsets below
    // rely on that.
    ASSERT_EQ(image->blockSize(), b);
    proto::storage::Block block;
    // Zeros reach the driver in three forms: a zero block, a trim block and plain data. All three
    // must end up as stored blocks, which gives one range of three blocks.
    block.set_offset(0);
    block.mutable_zero();
    must(backend->writeBlock(image, block));
    block.set_offset(b);
    block.mutable_trim();
    must(backend->writeBlock(image, block));
    std::string const zeros(static_cast<std::size_t>(b), '\0');
    put(*backend, image, 2 * b, zeros);
    backend->settleWrites(*image);
    ASSERT_TRUE(image->writable()) << "the fixed-slot driver took every block";
    EXPECT_EQ(image->extents().iterative_size(), 1u);
    EXPECT_EQ(image->extents().begin()->first, Image::Interval::right_open(0, 3 * b));

    // Encoded like data: enciphered bytes of one block that decipher to zeros.
    Object object(*image, 3);
    // Starts out as a zero block. encodeObject changes the object in place and turns it into a
    // data block, as the driver has no way to store a block without bytes.
    object.blocks[0].type = 3;
    backend->encodeObject(image, object);
    auto& encoded = object.blocks[0];
    ASSERT_EQ(encoded.type, 1);
    EXPECT_EQ(encoded.cipher, enc::AES_256_GCM_V1);
    ASSERT_EQ(encoded.data.size(), static_cast<std::size_t>(b));
    auto key = image->key(encoded.keyIndex);
    // Deciphers in place, so the comparison with zeros has to come after it. The index 3 is the
    // object's, which is the block's as well, since the object holds one block.
    ASSERT_TRUE(image->cipherSuite()->decryptBlock(
        key.key, 3, {reinterpret_cast<gsl::byte*>(encoded.data.data()), encoded.data.size()}, encoded.hash));
    EXPECT_TRUE(encoded.data == zeros);
    backend->stop();
}

// Leaves the hash and both key fields unset; callers add what their case needs.
proto::storage::Block dataBlock(std::int64_t offset, std::string data, enc::CipherSuite cipher,
                                cmp::Compression compression) {
    proto::storage::Block block;
    block.set_offset(offset);
    auto* d = block.mutable_data();
    d->set_data(std::move(data));
    d->mutable_encoding()->set_cipher(cipher);
    d->mutable_encoding()->set_compression(compression);
    return block;
}

TEST(BackendWrite, WriteBlockRefusesBlocksItCouldNotReadBack) {
    BackendFixture f;
    auto image = create(*f, UUID::random(), 4 * B);
    auto const plain = noise(B, 5);
    auto const gcm = enc::AES_256_GCM_V1;
    // A raw image key made apart from this repository, used below beside a wrapped key that
    // belongs to another one.
    auto foreignKey = must(encryption::CipherUtils(gcm).cipherSuite()->generateImageKey());
    struct Case {
        proto::storage::Block block;
        std::string message;
    };
    // Starts from the same enciphered block each time and changes what the case is about. The
    // 16-byte hash is of the accepted length, so the size check for hashes does not get in before
    // the check that is meant.
    auto with = [&](auto change) {
        auto block = dataBlock(0, plain, gcm, cmp::COMPRESS_OFF);
        block.mutable_data()->set_hash(std::string(16, 'h'));
        change(*block.mutable_data());
        return block;
    };
    // The key cases go from wrong length to wrong content: 32 and 16 bytes fail on size, 40 bytes
    // pass that check but do not unwrap, and in the next case each key is acceptable alone but the
    // two do not match. The cases with NULL_CIPHER avoid the cipher checks in order to reach those
    // for compression and length.
    Case const cases[] = {
        {with([](auto& d) { d.mutable_encoding()->set_cipher(enc::UNSPECIFIED); }),
         "Encryption algorithm must be specified."},
        {with([](auto& d) { d.mutable_encoding()->set_cipher(enc::AES_256_GMAC_V1); }),
         "The pre-encrypted block uses an unexpected algorithm."},
        {with([](auto& d) { d.set_hash("short"); }), "The pre-encrypted block included an incorrectly sized hash."},
        {with([](auto& d) { d.mutable_encoding()->set_wrapped_image_key(std::string(32, 'k')); }),
         "The pre-encrypted block uses an incorrectly sized key."},
        {with([](auto& d) { d.mutable_encoding()->set_unwrapped_image_key(std::string(16, 'k')); }),
         "The pre-encrypted block uses an incorrectly sized key."},
        // The data-key wrap's length, but not wrapped under this repository's data key.
        {with([](auto& d) { d.mutable_encoding()->set_wrapped_image_key(std::string(40, 'k')); }),
         "The pre-encrypted block's key does not unwrap with this repository's data key."},
        {with([&](auto& d) {
             d.mutable_encoding()->set_unwrapped_image_key(std::string(foreignKey.begin(), foreignKey.end()));
             d.mutable_encoding()->set_wrapped_image_key(must(f->cipherUtils()->generateDataKey()).wrapped);
         }),
         "The pre-encrypted block's wrapped and unwrapped keys differ."},
        {with([](auto& d) {
             d.mutable_encoding()->set_cipher(enc::NULL_CIPHER);
             d.mutable_encoding()->set_compression(cmp::COMPRESS_UNSPECIFIED);
         }),
         "Compression algorithm must be specified."},
        {with([](auto& d) {
             d.mutable_encoding()->set_cipher(enc::NULL_CIPHER);
             d.set_data(std::string(B + 1, 'x'));
         }),
         "Data block is too large."},
        {with([](auto& d) {
             d.mutable_encoding()->set_cipher(enc::NULL_CIPHER);
             d.set_data("short");
         }),
         "Short data block with no compression."},
        {[] {
             proto::storage::Block block;
             block.set_offset(0);
             return block;
         }(),
         "Unknown block type."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        expectError(f->writeBlock(image, c.block), proto::errc::BAD_PARAMETER, c.message);
    }
    // A refused block costs the writer nothing: the image can still be written, and the one key it
    // has is its own.
    EXPECT_TRUE(image->writable());
    EXPECT_EQ(image->extentKeys().size(), 1u) << "no refused key was added";
}

TEST(BackendWrite, PreEncodedBlocksAreKeptOrReencodedAndReadBack) {
    BackendFixture f;
    auto utils = f->cipherUtils();
    auto suite = utils->cipherSuite();
    auto const gcm = enc::AES_256_GCM_V1;
    auto peerKey = must(utils->generateDataKey());
    std::int64_t const size = 4 * B;
    std::vector<std::string> plains;
    for (int i = 0; i < 4; ++i) plains.push_back(i == 3 ? pattern(B) : noise(B, 40 + i));

    // Takes the data by value because encryptBlock works in place; the enciphered copy is returned
    // and the hash goes out through the pointer. The index must be that of the block's place in
    // the image, or the block could not be deciphered there.
    auto encipher = [&](std::string data, std::int64_t index, std::string* hash) {
        *hash = must(suite->encryptBlock(peerKey.key, index, {reinterpret_cast<gsl::byte*>(data.data()), data.size()}));
        return data;
    };
    auto image = create(*f, UUID::random(), size);
    std::vector<std::string> hashes(4);
    // 0: under a wrapped key; 1: under a raw key; 2: plain; 3: compressed with another
    // algorithm than the image's, then enciphered: taken apart and encoded again.
    for (int i = 0; i < 3; ++i) {
        // Calling encipher here also fills in hashes[i], which the next statement reads, so the
        // two must stay in this order. For block 2 the hash stays empty, as it is sent plain.
        auto block = dataBlock(i * B, i == 2 ? plains[i] : encipher(plains[i], i, &hashes[i]),
                               i == 2 ? enc::NULL_CIPHER : gcm, cmp::COMPRESS_OFF);
        block.mutable_data()->set_hash(hashes[i]);
        if (i == 0) block.mutable_data()->mutable_encoding()->set_wrapped_image_key(peerKey.wrapped);
        if (i == 1) {
            block.mutable_data()->mutable_encoding()->set_unwrapped_image_key(
                std::string(peerKey.key.begin(), peerKey.key.end()));
        }
        must(f->writeBlock(image, block));
    }
    gsl::span<char const> const input(plains[3].data(), plains[3].size());
    std::string compressed(static_cast<std::size_t>(compressBound(input, cmp::COMPRESS_LZ4)), '\0');
    // The inner call runs first, while the buffer still has its full bound, and returns the
    // compressed length; only then is the string cut down to it.
    compressed.resize(static_cast<std::size_t>(
        compressBlock(input, {compressed.data(), compressed.size()}, cmp::COMPRESS_LZ4, 3)));
    ASSERT_LT(compressed.size(), static_cast<std::size_t>(B));
    // Compressed first and enciphered second, so the hash belongs to the compressed bytes. Reading
    // it means going the other way round.
    auto block = dataBlock(3 * B, encipher(compressed, 3, &hashes[3]), gcm, cmp::COMPRESS_LZ4);
    block.mutable_data()->set_hash(hashes[3]);
    block.mutable_data()->mutable_encoding()->set_wrapped_image_key(peerKey.wrapped);
    must(f->writeBlock(image, block));
    must(f->finishImage(image));

    // The same hash on storage shows that the enciphered bytes were not encoded anew. Blocks 2 and
    // 3 are left out because they are enciphered again under the image's key.
    for (int i : {0, 1}) {
        auto stored = must(f->storageDriver()->read(*image, i, image->findObject(i * B), ~std::uint64_t{0}));
        EXPECT_EQ(stored.blocks[0].hash, hashes[i]) << "kept as it came: " << i;
    }
    // Blocks 0 and 1 carry the same key, once wrapped and once raw, and it must be recognized as
    // one. Together with the image's own key that makes two.
    EXPECT_EQ(image->extentKeys().size(), 2u) << "the peer's key joins the image's key once";
    std::string all;
    for (auto const& p : plains) all += p;
    EXPECT_TRUE(readBack(*f, image->id(), size) == all);
}

// Every (key, block index) pair enciphers one content only: a resumed writer, a rewrite below
// what was enciphered, and a block deciphered under the current key all move to a new key.
TEST(BackendWrite, ResumeContinuesFromTheResumeOffsetUnderAFreshKey) {
    BackendFixture f;
    std::int64_t const size = 8 * B;
    auto const data = noise(size, 60);
    UUID const id = UUID::random();
    auto image = create(*f, id, size);
    auto const firstKey = image->currentKeyIndex();
    put(*f, image, 0, noise(2 * B + 100, 99));  // a broken writer: other bytes, left inside object 2
    f->settleWrites(*image);
    // The two offsets differ while a block is incomplete: two blocks are stored, and the writer is
    // expected to go on 100 bytes later.
    ASSERT_EQ(image->writeState().resumeOffset(), 2 * B);
    ASSERT_EQ(image->writeState().expectedOffset(), 2 * B + 100);

    auto resumed = must(f->createImage(message(id, size), std::nullopt));
    ASSERT_EQ(resumed, image) << "the same image resumes";
    // Resuming throws away the 100 bytes that never filled a block, so the next write has to start
    // at the block border again.
    EXPECT_EQ(resumed->writeState().expectedOffset(), 2 * B);
    auto const resumedKey = resumed->currentKeyIndex();
    ASSERT_TRUE(resumedKey);
    EXPECT_NE(resumedKey, firstKey);
    expectError(f->write(resumed, B, {data.data() + B, static_cast<std::size_t>(B)}, false, {}, {}),
                proto::errc::BAD_PARAMETER, "Images are append only.");
    put(*f, resumed, 2 * B, data.substr(2 * B));
    must(f->finishImage(resumed));
    // The key changes exactly at the resume offset. Block 2 had been begun with other bytes, so
    // its new content must not be enciphered under the first key.
    for (auto const& [range, locator] : resumed->extents()) {
        EXPECT_EQ(locator.keyIndex, range.lower() < 2 * B ? firstKey : resumedKey) << range.lower();
    }
    auto expected = noise(2 * B + 100, 99).substr(0, 2 * B) + data.substr(2 * B);
    EXPECT_TRUE(readBack(*f, id, size) == expected);
    keep(*f, id);
    // Both pointers refer to the same image and have to go before the repository is reopened.
    resumed.reset();
    image.reset();
    f.reopen();
    EXPECT_TRUE(readBack(*f, id, size) == expected) << "the keys are stored with the image";

    // Encoding below what the current key enciphered takes a new key, too.
    auto other = create(*f, UUID::random(), size);
    // Encodes a block without storing it and returns the key it was given, which isolates the
    // choice of key from the writing.
    auto encode = [&](std::int64_t index) {
        Object object(*other, index);
        object.blocks[0].type = 1;
        object.blocks[0].data = noise(B, static_cast<std::uint32_t>(index));
        f->encodeObject(other, object);
        return object.blocks[0].keyIndex;
    };
    // Going up from 3 to 4 keeps the key. Going back to 3 needs another one, as index 3 has
    // already been used under the first key with content that may have been different.
    auto const at3 = encode(3);
    EXPECT_EQ(encode(4), at3);
    EXPECT_NE(encode(3), at3);
}

// A resume answers what is stored once the old writer's object writes have landed: one still
// on its way when the resume comes would move the resume offset past the answer as it lands,
// and the resumed writer would be refused below it ("Images are append only.").
TEST(BackendWrite, AResumeWaitsForTheOldWritersObjectWrites) {
    TempDir dir;
    Faulty faulty;
    // Limits the hold to files below this directory, so writes elsewhere in the repository still
    // go through.
    faulty.impl->holdUnder = dir.path() / "object";
    auto backend = std::make_shared<Backend>([] { return 16; }, faulty.fs, dir.path(), "");
    must(backend->provision(UUID::random(), password(), enc::AES_256_GCM_V1, Presets::Cloud));
    UUID const id = UUID::random();
    std::int64_t const size = 16 << 20;
    auto image = create(*backend, id, size);
    std::int64_t const O = image->objectSize();
    ASSERT_LE(4 * O, size);
    auto const data = noise(static_cast<std::size_t>(size), 61);
    // The first object is stored completely before anything is held, which gives the resume offset
    // a known starting value of O.
    put(*backend, image, 0, data.substr(0, static_cast<std::size_t>(O)));
    (void)image->writeState().settleStores();
    ASSERT_EQ(image->writeState().resumeOffset(), O);

    // The second object's write is held in the driver; the stores behind the writer are done.
    faulty.impl->hold();
    put(*backend, image, O, data.substr(static_cast<std::size_t>(O), static_cast<std::size_t>(O)));
    backend->settleWrites(*image);
    // Waits until the write has really arrived at the hold. Without it the resume could come
    // before the object write had begun, and the test would pass without meeting the case.
    ASSERT_TRUE(faulty.impl->waitForHeldOpen());
    // Runs on a thread of its own, since the call is expected to block until the held write is let
    // go, and this thread is the one that lets it go.
    auto resuming = std::async(std::launch::async, [&] { return backend->createImage(message(id, size), std::nullopt); });
    // A resume that does not wait answers while the write is still held.
    resuming.wait_for(std::chrono::milliseconds(300));
    // Released after the pause whatever the resume has done, so a correct resume can complete. The
    // pause only gives a wrong one time to answer early; a slow machine cannot make a correct one
    // fail.
    faulty.impl->release();
    auto resumed = must(resuming.get());
    ASSERT_EQ(resumed, image);
    // The offset a writer is told to go on from. It has to include the held object, 2 * O, and the
    // write that follows must be accepted at that very place.
    std::int64_t const R = resumed->toMessage().last_image_offset();
    EXPECT_EQ(R, 2 * O);
    auto const rest = data.substr(static_cast<std::size_t>(R));
    auto written = backend->write(resumed, R, {rest.data(), rest.size()}, false, {}, {});
    ASSERT_TRUE(written) << written.error().what();
    must(backend->finishImage(resumed));
    EXPECT_TRUE(readBack(*backend, id, size) == data);
    backend->stop();
}

// A key handed to createImage may be handed to other images as well: what the writer
// enciphers goes under a key of the image's own, and the given key still resumes the image.
TEST(BackendWrite, ImagesGivenOneKeyNeverShareTheKeyTheyEncipherUnder) {
    BackendFixture f;
    std::int64_t const size = 4 * B;
    // One key for both images of the loop, which is the situation that must not lead to two images
    // enciphered under the same key.
    auto given = f->cipherUtils()->generateDataKey();
    ASSERT_TRUE(given);
    std::vector<std::string> keys;
    for (std::uint32_t seed : {1u, 2u}) {
        UUID const id = UUID::random();
        auto image = must(f->createImage(message(id, size), *given));
        auto again = must(f->createImage(message(id, size), *given));
        EXPECT_EQ(again, image) << "the given key resumes the image";
        // Another key for the same unfinished id does not fit the one it was created with, so the
        // resume is refused.
        auto other = f->cipherUtils()->generateDataKey();
        ASSERT_TRUE(other);
        expectError(f->createImage(message(id, size), *other), proto::errc::BAD_PARAMETER,
                    "Inconsistent encryption keys for resume.");
        put(*f, image, 0, noise(size, seed));
        must(f->finishImage(image));
        auto const extents = image->extents();
        ASSERT_FALSE(extents.empty());
        // The key is looked up through a stored extent, so it is the one the data was really
        // enciphered under and not merely one the image lists.
        auto used = image->key(extents.begin()->second.keyIndex);
        EXPECT_NE(std::string(used.key.begin(), used.key.end()), std::string(given->key.begin(), given->key.end()));
        keys.emplace_back(used.key.begin(), used.key.end());
        EXPECT_TRUE(readBack(*f, id, size) == noise(size, seed));
    }
    // Compares the two images with each other, since both differing from the given key would not
    // yet mean that they differ from one another.
    EXPECT_NE(keys[0], keys[1]);
}

TEST(BackendWrite, CreateImageRefusals) {
    BackendFixture f;
    expectError(f->createImage(message(UUID::random(), -1), std::nullopt), proto::errc::BAD_PARAMETER,
                "Invalid image size.");

    UUID const writableId = UUID::random();
    auto writable = create(*f, writableId, 4 * B);
    // A parent has to be finished before it can take a child, as its content could still change.
    // The error names the state the parent is in.
    auto child = f->createImage(message(UUID::random(), 4 * B, writableId), std::nullopt);
    expectError(child, proto::errc::IMAGE_NOT_READABLE, "Parent image is not in a readable state");
    EXPECT_EQ(child.error().details().at("image_state"), "Writable");

    // Foreign images are refused before anything changes: the writable image stays.
    auto foreign = message(writableId, 4 * B);
    // Any packed message makes the image a foreign one. The id is that of the writable image, so a
    // refusal that came too late would have disturbed it.
    foreign.mutable_foreign()->PackFrom(proto::vfs::Volume());
    expectError(f->createImage(foreign, std::nullopt), proto::errc::BAD_PARAMETER,
                "Foreign images are refused for this caller.");
    EXPECT_TRUE(writable->writable());

    // Another parent abandons the unfinished image and makes a new one.
    UUID const baseId = UUID::random();
    finishedImage(*f, baseId, {}, 4 * B, {{0, noise(B, 1)}}, static_cast<std::int32_t>(B));
    // The same id under another parent cannot be a resume, because blocks not written would then
    // come from different data. The pointer held by the old writer stays valid but refers to an
    // aborted image.
    auto again = must(f->createImage(message(writableId, 4 * B, baseId), std::nullopt));
    EXPECT_NE(again, writable);
    EXPECT_TRUE(writable->aborted());
}

// A Create of another size for an unfinished image would have it take another file's bytes
// above its resume offset: refused, and the image stays its own writer's to resume.
TEST(BackendWrite, AResumeForAnotherSizeIsRefusedAndLeavesTheImageResumable) {
    BackendFixture f;
    std::int64_t const size = 8 * B;
    auto const data = noise(size, 61);
    UUID const id = UUID::random();
    auto image = create(*f, id, size);
    put(*f, image, 0, data.substr(0, 2 * B));
    f->settleWrites(*image);
    ASSERT_EQ(image->writeState().resumeOffset(), 2 * B);
    // Smaller, larger and zero. Each refusal must leave the image writable with its resume offset
    // at 2 * B, so the order of the three does not matter.
    for (std::int64_t const other : {4 * B, 16 * B, std::int64_t(0)}) {
        SCOPED_TRACE(other);
        expectError(f->createImage(message(id, other), std::nullopt), proto::errc::BAD_PARAMETER,
                    "Image " + to_string(id) + " is unfinished with " + std::to_string(size) +
                        " bytes; this Create asks for " + std::to_string(other));
        EXPECT_TRUE(image->writable());
        EXPECT_EQ(image->writeState().resumeOffset(), 2 * B);
    }
    auto resumed = must(f->createImage(message(id, size), std::nullopt));
    ASSERT_EQ(resumed, image);
    // The rightful writer goes on from its resume offset, and the first two blocks written before
    // the refusals are still used.
    put(*f, resumed, 2 * B, data.substr(2 * B));
    must(f->finishImage(resumed));
    EXPECT_TRUE(readBack(*f, id, size) == data);
}

TEST(BackendWrite, CancelWritableImage) {
    BackendFixture f;
    UUID const unknown = UUID::random();
    auto none = f->cancelWritableImage(unknown);
    expectError(none, proto::errc::IMAGE_NOT_FOUND, "Writable image does not exist");

    UUID const finishedId = UUID::random();
    auto finished = finishedImage(*f, finishedId, {}, 2 * B, {{0, noise(B, 1)}}, static_cast<std::int32_t>(B));
    auto late = f->cancelWritableImage(finishedId);
    // Too late to cancel is reported at the severity of a notice: the image is finished and stays
    // as it is.
    expectError(late, proto::errc::READ_ONLY, "Image created before it could be canceled");
    EXPECT_EQ(late.error().severity(), proto::Error::SEV_INFO);

    UUID const id = UUID::random();
    auto image = create(*f, id, 2 * B);
    put(*f, image, 0, noise(B, 2));
    must(f->cancelWritableImage(id));
    EXPECT_TRUE(image->aborted());
    expectError(f->write(image, B, {std::string(B, 'x').data(), static_cast<std::size_t>(B)}, false, {}, {}),
                proto::errc::IMAGE_NOT_WRITABLE, "");
    // Lets go of the cancelled image, after which the id can be used for a fresh one without a
    // trace of the old data.
    image.reset();
    auto fresh = create(*f, id, 2 * B);
    EXPECT_TRUE(fresh->writable()) << "the id can be written again";
}

// A cancel lets every given-up image of the cache go along with its own: a later cancel of one
// of those (or of the same image again) finds it gone, which is what it asked for. An id never
// held unfinished stays unknown, and a given-up id written anew and finished is never taken
// as cancelled.
TEST(BackendWrite, ACancelOfAnImageGivenUpAndLetGoAlreadySucceeds) {
    BackendFixture f;
    UUID const writableId = UUID::random();
    UUID const givenUpId = UUID::random();
    auto writable = create(*f, writableId, 2 * B);
    put(*f, writable, 0, noise(B, 3));
    {
        // The scope ends this pointer, so nothing in the test keeps the given-up image alive when
        // the other one is cancelled.
        auto givenUp = create(*f, givenUpId, 2 * B);
        put(*f, givenUp, 0, noise(B, 4));
        (void)givenUp->writeState().settleStores();
        // As a failed store leaves it.
        givenUp->abort();
    }
    writable.reset();
    must(f->cancelWritableImage(writableId));
    // Makes sure that the next cancel really meets an id that the cache no longer has; otherwise
    // the test would pass without reaching the case it is about.
    ASSERT_EQ(f->imageCache()->cachedImage(givenUpId), nullptr) << "let go along with the cancelled one";
    must(f->cancelWritableImage(givenUpId));
    must(f->cancelWritableImage(writableId));
    expectError(f->cancelWritableImage(UUID::random()), proto::errc::IMAGE_NOT_FOUND, "Writable image does not exist");

    // Writes the given-up id anew with a smaller size and finishes it. From then on the memory of
    // its earlier cancel must no longer count, and the last cancel is answered as for any finished
    // image.
    auto again = create(*f, givenUpId, B);
    put(*f, again, 0, noise(B, 5));
    must(f->finishImage(again));
    again.reset();
    expectError(f->cancelWritableImage(givenUpId), proto::errc::READ_ONLY, "Image created before it could be canceled");
}

// The format-3 driver, counting data syncs.
class CountingDriver : public v3::FileStorageDriver {
public:
    using v3::FileStorageDriver::FileStorageDriver;
    // Counts the call and then passes it on, so the data is still synced as usual.
    ex::expected<void> syncData(Image& image) override {
        ++syncs;
        return v3::FileStorageDriver::syncData(image);
    }
    // Atomic because the syncs run behind the writer on other threads while the test reads the
    // count.
    std::atomic<int> syncs{0};
};

TEST(BackendWrite, DataIsSyncedOncePerPeriodAndNeverWithPeriodZero) {
    TempDir dir;
    auto local = vfs::local::filesystem();
    auto driver = std::make_shared<CountingDriver>(local, dir.path());
    // Takes ready-made drivers, which lets the test put the counting driver in place of the usual
    // one and keep a pointer to it.
    auto backend = std::make_shared<Backend>(
        [] { return 16; }, Backend::Drivers{driver, std::make_shared<v3::FileRepositoryDriver>(local, dir.path())});
    must(backend->provision(UUID::random(), password(), enc::AES_256_GCM_V1, Presets::Primary));

    auto image = create(*backend, UUID::random(), 8 * B);
    // Puts the last sync two hours into the past, so that the one-hour period set below has
    // already run out. With the initial period of zero this age must not cause a sync.
    image->writeState().syncTime -= std::chrono::hours(2);
    // The commits, and the syncs with them, run behind the writer.
    put(*backend, image, 0, noise(4 * B, 1));
    backend->settleWrites(*image);
    EXPECT_EQ(driver->syncs, 0) << "period 0";

    backend->setSyncDataPeriod(std::chrono::hours(1));
    // This commit finds the last sync older than an hour and syncs, which also renews the time.
    // The write after it comes moments later, so the count has to stay at 1.
    put(*backend, image, 4 * B, noise(2 * B, 2));
    backend->settleWrites(*image);
    EXPECT_EQ(driver->syncs, 1) << "the first commit once the period has passed since the last sync";
    put(*backend, image, 6 * B, noise(2 * B, 3));
    // Without waiting here, a sync still on its way could be missed and the count would look right
    // too early.
    backend->settleWrites(*image);
    EXPECT_EQ(driver->syncs, 1) << "not again within the period";
    must(backend->finishImage(image));
    backend->stop();
}

}  // namespace
