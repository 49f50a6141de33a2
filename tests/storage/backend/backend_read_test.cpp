/*
 * Builds small images in a fixture's repository, projects chains of them through a Backend and
 * checks what comes back for merged images, holes, zero blocks, stop bounds, unfinished images,
 * odd byte ranges, encoded blocks, damage and retries. Test data is noise drawn from a seed, so an
 * expected block is generated again rather than kept. A test writes its images, takes a projection
 * over a byte window and hands that projection to the read or listing calls. Finishing comes
 * before reading, except where a test is about an image still being written.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/ciphersuite.h"
#include "errors.pb.h"
#include "storage/backend/backend.h"
#include "storage/backend/backendfixture.h"
#include "storage/backend/chainhelpers.h"

using namespace zorv;
using namespace zorv::storage;
using namespace zorv::storage::test;

namespace {

// Block size that the offsets and lengths below are built from. It is 64 bits wide so that a
// product such as `i * B` with an int index is computed in 64 bits.
constexpr std::int64_t B = 4096;

// Relies on noise() giving the same bytes for the same seed, since tests call it once to write a
// block and again to check it. The seed is narrowed to 32 bits; the largest one Chain uses is 31 *
// 1000 + 31 = 31031.
std::string block(std::size_t seed) { return noise(B, static_cast<std::uint32_t>(seed)); }

// Reads through readExtent, which must deliver the full length even over holes. The buffer starts
// as 0xff bytes, so a stretch that the read failed to fill cannot pass for a hole's zeros. A
// failed read is recorded as a test failure, but the caller still gets the untouched buffer and
// goes on.
std::string readAll(Backend& backend, ImageProjection const& projection, std::int64_t offset, std::int64_t length,
                    Backend::BadBlocks* bad = nullptr) {
    std::string out(static_cast<std::size_t>(length), '\xff');
    // readExtent takes the bad-block list by reference, so a caller that passes none gets this
    // throwaway list. Damage found in that case goes unreported here, and a test that cares has to
    // pass its own list.
    Backend::BadBlocks local;
    auto n = backend.readExtent(projection, offset, {out.data(), out.size()}, bad ? *bad : local);
    EXPECT_TRUE(n) << n.error().what();
    // The expectation above does not stop the function, so the count is looked at only when there
    // is one.
    if (n) {
        EXPECT_EQ(*n, length);
    }
    return out;
}

// A chain of `depth` images, base first. Image i writes block 0 and block i, so block 0
// shows the newest image and every other block the image that alone wrote it.
struct Chain {
    std::vector<std::shared_ptr<Image>> images;
    std::vector<UUID> ids;
    std::int64_t size = 0;

    // With depth 3 and 5 blocks, image 0 writes block 0, image 1 writes blocks 0 and 1, image 2
    // writes blocks 0 and 2, and blocks 3 and 4 stay holes. `blocks` must be at least `depth`, or
    // the last images would write past the size, and `depth` at least 1, since top() takes the
    // last id.
    Chain(Backend& backend, int depth, std::int64_t blocks) : size(blocks * B) {
        // Default-constructed for the base image, which has no parent; afterwards it trails one
        // image behind the loop.
        UUID parent;
        for (int i = 0; i < depth; ++i) {
            std::vector<Write> writes{{0, content(i, 0)}};
            if (i > 0) writes.emplace_back(i * B, content(i, i));
            ids.push_back(UUID::random());
            images.push_back(finishedImage(backend, ids.back(), parent, size, writes));
            parent = ids.back();
        }
    }
    // Gives every (image, block) pair its own seed as long as block indexes stay below 1000: image
    // 7 uses 7000 for block 0 and 7007 for block 7. A block served from the wrong image therefore
    // shows up as different bytes.
    static std::string content(int image, int blockIndex) {
        return block(static_cast<std::size_t>(image * 1000 + blockIndex));
    }
    UUID const& top() const { return ids.back(); }
};

// The parameter is the number of images in the chain.
class ChainDepth : public ::testing::TestWithParam<int> {};

TEST_P(ChainDepth, NewestImageWinsAndVisitorSeesEveryImageNewestFirst) {
    int const depth = GetParam();
    BackendFixture f;
    // Two blocks more than there are images, so the last two are written by nobody and read as a
    // hole.
    std::int64_t const blocks = depth + 2;
    Chain chain(*f, depth, blocks);

    std::vector<UUID> visited;
    // The null stop id lets the walk run down to the base. The visitor is called while the
    // projection is being made, so `visited` is complete once the call returns.
    auto projection = must(f->imageProjection(chain.top(), UUID::null, 0, chain.size,
                                              [&](UUID const& id) { visited.push_back(id); }));
    std::vector<UUID> expected(chain.ids.rbegin(), chain.ids.rend());
    EXPECT_EQ(visited, expected);
    // For depth 8 the base's single block is hidden by newer images, yet the base still counts:
    // the set holds the images the walk went through, not just those whose data is visible.
    EXPECT_EQ(projection.imageSet->size(), static_cast<std::size_t>(depth));

    std::vector<UUID> order;
    for (auto it = projection.images(); it != ImageProjection::end(); ++it) order.push_back(it->id());
    EXPECT_EQ(order, expected);

    auto data = readAll(*f, projection, 0, chain.size);
    // Comparing inside EXPECT_TRUE keeps 4096 bytes of binary out of the message when the blocks
    // differ.
    EXPECT_TRUE(data.substr(0, B) == Chain::content(depth - 1, 0)) << "block 0 is not the newest image's";
    for (int i = 1; i < depth; ++i) {
        EXPECT_TRUE(data.substr(i * B, B) == Chain::content(i, i)) << "block " << i;
        // The lookup by offset must name the image that serves the bytes, which for block i above
        // 0 is the image that alone wrote it.
        EXPECT_EQ(projection.at(i * B)->id(), chain.ids[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(data.substr(depth * B), std::string(static_cast<std::size_t>(2 * B), '\0')) << "holes read as zeros";

    auto extents = must(f->listExtents(projection, 0, chain.size));
    // Neighbouring blocks from different images are joined in the listing: at depth 8, eight
    // images yield one extent of 32768 bytes, and the trailing hole is left out.
    ASSERT_EQ(extents.extents_size(), 1);
    EXPECT_EQ(extents.extents(0).offset(), 0);
    EXPECT_EQ(extents.extents(0).length(), depth * B);

    // A window the newest image covers alone loads nothing below it.
    visited.clear();
    auto top = must(f->imageProjection(chain.top(), UUID::null, 0, B, [&](UUID const& id) { visited.push_back(id); }));
    EXPECT_EQ(visited, std::vector<UUID>{chain.top()});
    EXPECT_EQ(top.imageSet->size(), 1u);
}

// Depth 1 is the lone base image: the loop over older blocks runs zero times, and the checks left
// are block 0 and the hole behind it.
INSTANTIATE_TEST_SUITE_P(Depths, ChainDepth, ::testing::Values(1, 8, 32));

// The two kinds of stop differ at the edge. A stop id is exclusive, so stopping at image 4 leaves
// it out, while a stop generation is inclusive, so generation 5 keeps image 5. Both bounds used
// here leave images 5, 6 and 7, but the walk by generation also has to load image 4 to learn that
// it lies below the bound.
TEST(BackendProjection, StopIdAndStopGenerationBoundTheWalk) {
    BackendFixture f;
    Chain chain(*f, 8, 10);

    // Stop id: images above image 4 only; what only image 4 and below wrote reads as holes.
    std::vector<UUID> visited;
    auto bounded = must(f->imageProjection(chain.top(), chain.ids[4], 0, chain.size,
                                           [&](UUID const& id) { visited.push_back(id); }));
    EXPECT_EQ(visited, (std::vector<UUID>{chain.ids[7], chain.ids[6], chain.ids[5]}));
    EXPECT_EQ(bounded.imageSet->size(), 3u);
    // Of these six blocks, block 0 comes from image 7 and block 5 from image 5. Blocks 1 to 4 were
    // written by images outside the bound and must come back as zeros, not as an error.
    auto data = readAll(*f, bounded, 0, 6 * B);
    EXPECT_TRUE(data.substr(5 * B, B) == Chain::content(5, 5));
    EXPECT_EQ(data.substr(B, 4 * B), std::string(static_cast<std::size_t>(4 * B), '\0'));

    // The start image as stop pushes nothing.
    auto empty = must(f->imageProjection(chain.images.back(), chain.top(), 0, chain.size));
    EXPECT_TRUE(empty.imageSet->empty());

    // A stop id that is no ancestor fails once the walk reaches the base.
    auto stranger = f->imageProjection(chain.top(), UUID::random(), 0, chain.size);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND));
    EXPECT_STREQ(stranger.error().what(), "ImageProjection did not find image with stop ID.");
    EXPECT_EQ(stranger.error().details().at("projection_start_id"), to_string(chain.top()));

    // Generations run 0 (base) to 7 (top): generation 5 and up are pushed, generation 4 is
    // loaded and seen but not pushed.
    visited.clear();
    // The explicit std::int64_t selects the overload that stops by generation.
    auto byGeneration = must(f->imageProjection(chain.top(), std::int64_t{5}, 0, chain.size,
                                                [&](UUID const& id) { visited.push_back(id); }));
    EXPECT_EQ(visited, (std::vector<UUID>{chain.ids[7], chain.ids[6], chain.ids[5], chain.ids[4]}));
    EXPECT_EQ(byGeneration.imageSet->size(), 3u);
    EXPECT_EQ(byGeneration.imageSet->count(chain.ids[4]), 0u);

    // One above the top image's generation 7, so no image of the chain could satisfy the bound and
    // the call fails instead of returning an empty projection.
    auto tooNew = f->imageProjection(chain.top(), std::int64_t{8}, 0, chain.size);
    ASSERT_FALSE(tooNew);
    EXPECT_EQ(tooNew.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND));
    EXPECT_STREQ(tooNew.error().what(), "ImageProjection requested stop generation greater than image provided.");

    // Evicted images are loaded again by the next projection.
    f->invalidate(bounded);
    for (int i = 5; i < 8; ++i) EXPECT_FALSE(f->imageCache()->cachedImage(chain.ids[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(f->imageProjection(chain.top(), chain.ids[4], 0, chain.size));
}

// One object assembled from three images, newest winning per block; a zero block hides
// older data.
TEST(BackendRead, ObjectSpreadOverThreeImages) {
    // The cloud preset gives objects of many blocks, which this test needs: with one block per
    // object, no object could be put together from several images.
    BackendFixture f(BackendOptions{.presets = Presets::Cloud});
    std::string const zeros(static_cast<std::size_t>(B), '\0');
    // The base fills blocks 0 to 7, the middle image 2 to 5, and the top makes 3 zero and 4 data.
    // Merged, blocks 0-1 come from the base, 2 from the middle, 3 is zero, 4 is the top's, 5 the
    // middle's, 6-7 the base's, and 8 to 15 are a hole.
    auto base = finishedImage(*f, UUID::random(), {}, 16 * B, {{0, noise(8 * B, 1)}});
    auto mid = finishedImage(*f, UUID::random(), base->id(), 16 * B, {{2 * B, noise(4 * B, 2)}});
    auto top = finishedImage(*f, UUID::random(), mid->id(), 16 * B, {{3 * B, zeros + noise(B, 3)}});
    // Makes sure that all sixteen blocks lie in object 0; otherwise the object projection below
    // would not have to involve three images.
    ASSERT_GE(top->objectSize(), 16 * B);
    auto projection = must(f->imageProjection(top, UUID::null, 0, 16 * B));
    EXPECT_EQ(f->objectProjection(projection, 0).first.size(), 3u);

    // Overlays the same writes oldest first, so later replacements win just as newer images do.
    // Each replacement has the length it replaces, which keeps the offsets valid.
    std::string expected = noise(8 * B, 1);
    expected.replace(2 * B, 4 * B, noise(4 * B, 2));
    expected.replace(3 * B, 2 * B, zeros + noise(B, 3));
    expected += std::string(static_cast<std::size_t>(8 * B), '\0');
    EXPECT_TRUE(readAll(*f, projection, 0, 16 * B) == expected);
    // This window runs from 7 bytes before block 3 to 7 bytes before block 5, so one unaligned
    // read crosses from the middle image's data through the top's zero block into the top's data.
    EXPECT_TRUE(readAll(*f, projection, 3 * B - 7, 2 * B) == expected.substr(3 * B - 7, 2 * B));
}

// Data at blocks 2-3 and 5 of an 8-block image.
struct Sparse {
    explicit Sparse(Backend& backend)
        : image(finishedImage(backend, UUID::random(), {}, 8 * B, {{2 * B, block(2) + block(3)}, {5 * B, block(5)}})),
          projection(must(backend.imageProjection(image, UUID::null, 0, 8 * B))) {}
    // Must stay declared before `projection`: members are initialized in declaration order, and
    // the projection is made from this image.
    std::shared_ptr<Image> image;
    ImageProjection projection;
};

// read() treats the offset as input and output. It moves the offset past a leading hole to the
// first data, then returns the bytes up to the next hole or the end of the window. A count of 0
// with the offset at the window's end means that the window held nothing but a hole.
TEST(BackendRead, SkipsLeadingHolesAndStopsAtTheFirstHoleAfterData) {
    BackendFixture f;
    Sparse s(*f);
    Backend::BadBlocks bad;
    std::string buffer(static_cast<std::size_t>(8 * B), '\0');

    // `window` is the length of the buffer handed over. In the third case the read starts inside
    // data, so the offset stays at 2 * B + 100 and the 4096 bytes run from byte 100 of block 2 to
    // byte 100 of block 3.
    struct Case {
        std::int64_t offset, window, expectedOffset, expectedBytes;
        std::string expected;
    } const cases[] = {
        {0, 8 * B, 2 * B, 2 * B, block(2) + block(3)},                    // hole skipped, stops at hole
        {0, B, B, 0, ""},                                                 // only hole in the window
        {2 * B + 100, B, 2 * B + 100, B, (block(2) + block(3)).substr(100, B)},  // never past the window
        {4 * B, 4 * B, 5 * B, B, block(5)},
        {6 * B, 2 * B, 8 * B, 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        // A copy, because read() moves the offset it is given and the table entry is const.
        std::int64_t offset = c.offset;
        auto n = f->read(s.projection, offset, {buffer.data(), static_cast<std::size_t>(c.window)}, bad);
        ASSERT_TRUE(n) << n.error().what();
        EXPECT_EQ(*n, c.expectedBytes);
        EXPECT_EQ(offset, c.expectedOffset);
        EXPECT_TRUE(buffer.substr(0, static_cast<std::size_t>(*n)) == c.expected);
    }

    std::int64_t negative = -1;
    auto refused = f->read(s.projection, negative, {buffer.data(), buffer.size()}, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(refused.error().what(), "Invalid image offset.");

    // readExtent fills holes with zeros and returns the full length.
    auto all = readAll(*f, s.projection, 0, 8 * B);
    std::string const zeros(static_cast<std::size_t>(2 * B), '\0');
    EXPECT_TRUE(all == zeros + block(2) + block(3) + std::string(static_cast<std::size_t>(B), '\0') + block(5) + zeros);

    // Blocks 2 and 3 form one extent and block 5 another. A window that holds only the trailing
    // hole gives an empty list, not an error.
    auto extents = must(f->listExtents(s.projection, 0, 8 * B));
    ASSERT_EQ(extents.extents_size(), 2);
    EXPECT_EQ(extents.extents(0).offset(), 2 * B);
    EXPECT_EQ(extents.extents(0).length(), 2 * B);
    EXPECT_EQ(extents.extents(1).offset(), 5 * B);
    EXPECT_EQ(extents.extents(1).length(), B);
    EXPECT_EQ(must(f->listExtents(s.projection, 6 * B, 2 * B)).extents_size(), 0);
}

// Making a projection of a writable image succeeds; the refusal comes from the calls that want
// data. Nothing has been written here, so no range of the image is stored yet.
TEST(BackendRead, WritableImageIsNotReadable) {
    BackendFixture f;
    auto image = must(f->createImage(BackendFixture::imageMessage(UUID::random(), 4 * B, {}, B), std::nullopt));
    auto projection = must(f->imageProjection(image, UUID::null, 0, 4 * B));
    std::string buffer(static_cast<std::size_t>(B), '\0');
    Backend::BadBlocks bad;
    std::int64_t offset = 0;
    auto read = f->read(projection, offset, {buffer.data(), buffer.size()}, bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), make_error_code(proto::errc::IMAGE_NOT_READABLE));
    // The error carries the image's state as text, so a caller can tell an unfinished image from
    // other unreadable ones.
    EXPECT_EQ(read.error().details().at("image_state"), image->state());
    EXPECT_FALSE(f->readExtent(projection, 0, {buffer.data(), buffer.size()}, bad));
    EXPECT_FALSE(f->readBlocks(projection, 0, B, true, [](proto::storage::Block&) {}));
}

// A writer resuming an unfinished image checks what it stored first: that much reads back, and
// nothing at or above the resume offset, whose bytes its writer may still change.
TEST(BackendRead, AnUnfinishedImageReadsOnlyBelowWhatItStored) {
    BackendFixture f;
    auto image = must(f->createImage(BackendFixture::imageMessage(UUID::random(), 8 * B, {}, B), std::nullopt));
    // Three whole blocks and 100 bytes of a fourth. The unfinished block does not count as stored,
    // which is why the resume offset is expected at 3 * B and not at the end of what was written.
    auto const data = noise(3 * B + 100, 7);
    must(f->write(image, 0, {data.data(), data.size()}, false, {}, {}));
    // Stores run behind the writer, so the resume offset may still be lower when write() returns.
    // Settling first makes the value read next a fixed one.
    f->settleWrites(*image);
    std::int64_t const stored = image->writeState().resumeOffset();
    ASSERT_EQ(stored, 3 * B);
    auto projection = must(f->imageProjection(image, UUID::null, 0, 8 * B));
    EXPECT_TRUE(readAll(*f, projection, 0, stored) == data.substr(0, static_cast<std::size_t>(stored)));
    EXPECT_TRUE(readAll(*f, projection, B + 5, B) == data.substr(B + 5, B));
    struct Range {
        std::int64_t offset;
        std::int64_t length;
    } const refused[] = {{stored - B, 2 * B}, {stored, B}, {0, 8 * B}};
    // With 3 blocks stored, the ranges are blocks 2-3, which straddle the resume offset, block 3,
    // which starts at it, and the whole image. A range that is partly stored is refused outright
    // instead of being cut short.
    for (auto const& r : refused) {
        SCOPED_TRACE(r.offset);
        std::string buffer(static_cast<std::size_t>(r.length), '\0');
        Backend::BadBlocks bad;
        auto extent = f->readExtent(projection, r.offset, {buffer.data(), buffer.size()}, bad);
        ASSERT_FALSE(extent);
        EXPECT_EQ(extent.error().code(), make_error_code(proto::errc::IMAGE_NOT_READABLE));
        std::int64_t offset = r.offset;
        auto read = f->read(projection, offset, {buffer.data(), buffer.size()}, bad);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), make_error_code(proto::errc::IMAGE_NOT_READABLE));
    }
    // Neither the reads that worked nor those that were refused may end the writer's hold on the
    // image.
    EXPECT_TRUE(image->writable());
}

// Byte ranges of every shape: within one block, across blocks of one object and across
// objects, on a repository of one-block objects and on an object store of 64-block objects.
class Fragments : public ::testing::TestWithParam<Presets> {};

TEST_P(Fragments, ReadExactlyTheRequestedBytes) {
    BackendFixture f(BackendOptions{.presets = GetParam()});
    std::int64_t const size = 130 * B;  // two objects of 64 blocks and a part of a third
    std::string content = noise(static_cast<std::size_t>(size), 7);
    auto image = finishedImage(*f, UUID::random(), {}, size, {{0, content}});
    auto projection = must(f->imageProjection(image, UUID::null, 0, size));
    // Cases that mention `o` follow the repository's object size. With 64-block objects, {B + 1, 2
    // * o} covers the end of object 0, all of object 1 and two blocks of object 2, ending at 129 *
    // B + 1. Larger objects would push that case past the 130 blocks of the image.
    std::int64_t const o = image->objectSize();
    // Without this check the cases meant to cross blocks within one object could quietly shrink to
    // the one-block case and still pass.
    if (GetParam() == Presets::Cloud) {
        ASSERT_GE(o, 8 * B) << "object store without multi-block objects";
    }

    struct Case {
        std::int64_t offset, length;
    } const cases[] = {
        {100, 200},                  // one block, head skip and tail
        {0, 100},                    // one block, tail only
        {B - 10, 10},                // one block, head only
        {100, 3 * B},                // head skip, whole blocks, tail
        {3 * B, 2 * B},              // whole blocks only
        {o - 50, 100},               // across an object boundary
        {B + 1, 2 * o},              // partial head object, whole object, partial tail object
        {size - 3 * B - 5, 3 * B + 5},  // up to the end of the image
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
        auto data = readAll(*f, projection, c.offset, c.length);
        EXPECT_TRUE(data == content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)));
    }
}

INSTANTIATE_TEST_SUITE_P(Repositories, Fragments, ::testing::Values(Presets::Primary, Presets::Cloud));

// The fourth argument of readBlocks chooses between decoded and stored form. In both, a hole
// produces no callback at all, while a zero block is reported as such: four blocks with one hole
// give three calls.
TEST(BackendReadBlocks, DecodedAndEncodedForms) {
    BackendFixture f;
    std::string const zeros(static_cast<std::size_t>(B), '\0');
    // Blocks: 0 data, 1 zero, 2 hole, 3 data.
    auto image = finishedImage(*f, UUID::random(), {}, 4 * B, {{0, block(0) + zeros}, {3 * B, block(3)}});
    auto projection = must(f->imageProjection(image, UUID::null, 0, 4 * B));

    std::vector<proto::storage::Block> decoded;
    must(f->readBlocks(projection, 0, 4 * B, true, [&](proto::storage::Block& b) { decoded.push_back(b); }));
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[0].offset(), 0);
    ASSERT_TRUE(decoded[0].has_data());
    EXPECT_TRUE(decoded[0].data().data() == block(0));
    // A decoded block states that it is neither enciphered nor compressed, so its encoding always
    // matches the bytes it carries.
    EXPECT_EQ(decoded[0].data().encoding().cipher(), proto::storageencryption::NULL_CIPHER);
    EXPECT_EQ(decoded[0].data().encoding().compression(), proto::storageencoding::COMPRESS_OFF);
    EXPECT_EQ(decoded[1].offset(), B);
    EXPECT_TRUE(decoded[1].has_zero());
    EXPECT_EQ(decoded[2].offset(), 3 * B);
    EXPECT_TRUE(decoded[2].data().data() == block(3));

    // Encoded: the stored bytes with the key that opens them.
    std::vector<proto::storage::Block> encoded;
    must(f->readBlocks(projection, 3 * B, B, false, [&](proto::storage::Block& b) { encoded.push_back(b); }));
    ASSERT_EQ(encoded.size(), 1u);
    auto const& data = encoded[0].data();
    EXPECT_EQ(data.encoding().cipher(), proto::storageencryption::AES_256_GCM_V1);
    EXPECT_FALSE(data.data() == block(3)) << "encoded form carries plain bytes";
    ASSERT_FALSE(data.encoding().unwrapped_image_key().empty());
    // decryptBlock works in place, so it gets a mutable copy of the stored bytes.
    std::string stored = data.data();
    secure_string key(data.encoding().unwrapped_image_key().begin(), data.encoding().unwrapped_image_key().end());
    // The block index, 3 here, goes into the deciphering together with the key and must be the one
    // the block was enciphered under. Noise does not compress, so deciphering alone already gives
    // the original block.
    auto opened = image->cipherSuite()->decryptBlock(
        key, 3, {reinterpret_cast<gsl::byte*>(stored.data()), stored.size()}, data.hash());
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_TRUE(stored == block(3));

    // A length of B + 1 ends inside a block. readBlocks deals in whole blocks and refuses this,
    // unlike readExtent, which accepts any byte range.
    auto misaligned = f->readBlocks(projection, 0, B + 1, true, [](proto::storage::Block&) {});
    ASSERT_FALSE(misaligned);
    EXPECT_EQ(misaligned.error().code(), make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(misaligned.error().what(), "Invalid alignment.");
}

TEST(BackendReadDamage, FlippedStoredByteIsExactlyOneBadBlock) {
    BackendFixture f;
    std::string content = noise(static_cast<std::size_t>(4 * B), 3);
    auto image = finishedImage(*f, UUID::random(), {}, 4 * B, {{0, content}});
    // Four blocks take up exactly four blocks of file, so the byte flipped below belongs to one
    // block's data and to nothing else.
    ASSERT_EQ(std::filesystem::file_size(f->storageDriver()->paths().data(image->id(), {}, 0)),
              static_cast<std::uintmax_t>(4 * B));
    // The hash has to be fetched before the flip. It is the value the bad-block entry must report
    // later: the hash stored for the block, not one computed from the damaged bytes.
    auto stored = must(f->storageDriver()->read(*image, 2, image->findObject(2 * B), ~std::uint64_t{0}));
    std::string const hash = stored.blocks.at(0).hash;
    flipStoredByte(*f, *image, 2 * B);
    auto projection = must(f->imageProjection(image, UUID::null, 0, 4 * B));

    Backend::BadBlocks bad;
    // The read as a whole succeeds and returns the full length; damage is told through the list.
    // What the damaged block itself reads as is not checked here, only that its neighbours are
    // intact.
    auto data = readAll(*f, projection, 0, 4 * B, &bad);
    ASSERT_EQ(bad.size(), 1);
    EXPECT_EQ(bad[0].offset(), 2 * B);
    EXPECT_EQ(bad[0].length(), B);
    EXPECT_EQ(bad[0].hash(), hash);
    EXPECT_TRUE(data.substr(0, 2 * B) == content.substr(0, 2 * B));
    EXPECT_TRUE(data.substr(3 * B) == content.substr(3 * B));

    std::vector<bool> corrupt;
    // readBlocks has no bad-block list, so it marks the damage on the block it delivers and goes
    // on to the next one.
    must(f->readBlocks(projection, 0, 4 * B, true,
                       [&](proto::storage::Block& b) { corrupt.push_back(b.data().corrupt()); }));
    EXPECT_EQ(corrupt, (std::vector<bool>{false, false, true, false}));
}

// In the first run, attempt 1 projects two images and then reports one as gone. The visited images
// are dropped from the cache and attempt 2 succeeds. In the second run both attempts visit the
// same images and fail, so the error is passed on after two attempts. The third run fails with
// another error code, which is not retried.
TEST(BackendRetry, RetriesOnceAfterVanishedImageAndGivesUpOnTheSameImages) {
    BackendFixture f;
    // Evicted images are loaded again; the start image has a child, so that dropping it from
    // the cache never deletes it.
    Chain chain(*f, 3, 3);
    UUID const start = chain.ids[1];
    Error const vanished(make_error_code(proto::errc::IMAGE_NOT_FOUND), "gone", proto::Error::SEV_ERROR);

    int attempts = 0;
    bool evicted = false;
    auto result = retryProjection(*f, [&](Backend& backend, Backend::Visitor const& visitor) {
        // Has to come before the projection below, which would load the image into the cache again
        // and hide whether it had been evicted.
        if (++attempts == 2) evicted = !backend.imageCache()->cachedImage(chain.ids[0]);
        // The visitor must be handed on to imageProjection, as it is how the retry learns which
        // images the attempt used. The start is the middle image, so the projection holds two
        // images.
        auto projection = backend.imageProjection(start, UUID::null, 0, chain.size, visitor).value();
        if (attempts == 1) throw vanished;
        return projection.imageSet->size();
    });
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(evicted) << "visited images stay cached after a failed attempt";

    attempts = 0;
    EXPECT_THROW(retryProjection(*f,
                                 [&](Backend& backend, Backend::Visitor const& visitor) {
                                     ++attempts;
                                     backend.imageProjection(start, UUID::null, 0, chain.size, visitor).value();
                                     throw vanished;
                                 }),
                 Error);
    EXPECT_EQ(attempts, 2);

    attempts = 0;
    EXPECT_THROW(retryProjection(*f,
                                 [&](Backend& backend, Backend::Visitor const& visitor) {
                                     ++attempts;
                                     backend.imageProjection(start, UUID::null, 0, chain.size, visitor).value();
                                     throw Error(make_error_code(proto::errc::BAD_PARAMETER), "no",
                                                 proto::Error::SEV_ERROR);
                                 }),
                 Error);
    EXPECT_EQ(attempts, 1);
}

}  // namespace

namespace {

// A stored data block shorter than a block and marked uncompressed cannot be copied as a
// block: it reads as zeros flagged corrupt.
TEST(BackendReadDamage, ShortUncompressedBlockIsCorruptZeros) {
    // The object is built by hand and given straight to the driver, because writeBlock refuses a
    // short block without compression. It is enciphered under the image's own key and the right
    // block index, so only its length of 100 instead of 4096 bytes is wrong.
    BackendFixture f;
    auto image = must(f->createImage(BackendFixture::imageMessage(UUID::random(), 2 * B, {}, B), std::nullopt));
    auto object = std::make_unique<Object>(*image, 0);
    auto& short_ = object->blocks.at(0);
    short_.type = 1;
    short_.data = noise(100, 9);
    auto const key = image->key(short_.keyIndex);
    short_.hash = must(image->cipherSuite()->encryptBlock(
        key.key, 0, {reinterpret_cast<gsl::byte*>(short_.data.data()), short_.data.size()}));
    must(f->storageDriver()->write(image, std::move(object)));
    // Block 1 goes the normal way, so the image has one intact block next to the odd one.
    must(f->write(image, B, {block(1).data(), static_cast<std::size_t>(B)}, false, {}, {}));
    must(f->finishImage(image));
    auto projection = must(f->imageProjection(image, UUID::null, 0, 2 * B));

    Backend::BadBlocks bad;
    auto data = readAll(*f, projection, 0, 2 * B, &bad);
    ASSERT_EQ(bad.size(), 1);
    EXPECT_EQ(bad[0].offset(), 0);
    // readAll fills its buffer with 0xff beforehand, so these zeros were put there by the read.
    EXPECT_EQ(data.substr(0, B), std::string(static_cast<std::size_t>(B), '\0'));
    EXPECT_TRUE(data.substr(B) == block(1));

    std::vector<proto::storage::Block> blocks;
    must(f->readBlocks(projection, 0, 2 * B, true, [&](proto::storage::Block& b) { blocks.push_back(b); }));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0].data().corrupt());
    EXPECT_FALSE(blocks[1].data().corrupt());
}

}  // namespace
