/*
 * Writes blocks through the version 1 and version 2 storage drivers, checks that unfit blocks are
 * refused without using up a slot, and reads the stored ones back. A block's position follows from
 * its index alone, in the data as in the hashes. Writing passes the result of `saveBlock` to
 * `saveBlockIndirect`; reading goes the other way, from `loadBlockIndirect` to `loadBlock`. Hashes
 * are flushed and data synced before the read side is opened on the same image.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/crypto/storageencryption.h"
#include "storage/dataio.h"
#include "storage/engine/cipherutils.h"
#include "storage/hashio.h"
#include "storage/helpers.h"
#include "storage/repository/filedriver_v1.h"
#include "storage/repository/filedriver_v2.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using encryption::AtRestCredentials;
using test::TempDir;
namespace enc = proto::storageencryption;

constexpr std::int32_t kBlock = 65536;

Object::Block dataBlock(std::string data, std::string hash) {
    Object::Block block;
    block.type = 1;
    block.data = std::move(data);
    block.hash = std::move(hash);
    return block;
}

// `entry` is the number of hash bytes a slot holds under the suite. It is 0 for the null cipher,
// where hashes are empty and just the data and the index are left to check.
struct Case {
    int version;
    enc::CipherSuite suite;
    std::size_t entry;
};

// Fixed-slot blocks of formats 1 and 2 written, refused and read back through one delta.
TEST(FixedSlots, BlocksRoundTripAndMisfitsAreRefused) {
    auto fs = vfs::local::filesystem();
    for (auto const& c : {Case{1, enc::XX_HASH_V1, 8}, Case{2, enc::XX_HASH_V1, 8}, Case{2, enc::AES_256_GCM_V1, 16},
                          Case{2, enc::NULL_CIPHER, 0}}) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " suite " << c.suite);
        TempDir dir;
        std::unique_ptr<FileStorageDriverBase> driver;
        AtRestCredentials creds;
        if (c.suite == enc::AES_256_GCM_V1) creds.password = secure_string("pw");
        if (c.version == 1) {
            driver = std::make_unique<v1::FileStorageDriver>(fs, dir.path());
        } else {
            driver = std::make_unique<v2::FileStorageDriver>(fs, dir.path());
        }
        ASSERT_TRUE(driver->provision(creds, c.suite, Presets::None));

        Image image(ImageInfo::makeWritable(UUID::random(), 1, UUID::random(), UUID::random(), 8 * kBlock, kBlock));
        std::filesystem::create_directories(driver->deltaHashesPath(image).parent_path());
        driver->makeWriteIO(image);
        ASSERT_TRUE(driver->makeHashIO(image, true));

        std::string hash = test::pattern(c.entry, 7);
        // The third block brings half a hash, for example 4 bytes where the slot holds 8. A short
        // hash is accepted and must come back padded with zeros.
        std::vector<Object::Block> stored = {dataBlock(test::pattern(kBlock, 1), hash),
                                             // Zero and trim blocks arrive as data blocks of zeros.
                                             dataBlock(std::string(kBlock, '\0'), hash),
                                             dataBlock(test::pattern(kBlock, 2), hash.substr(0, c.entry / 2))};
        // Only the version 2 cases store a block marked corrupt; version 1 stores the same block
        // unmarked.
        stored.back().corrupt = c.version == 2;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            auto indirect = driver->saveBlock(image, stored[i]);
            ASSERT_TRUE(indirect) << indirect.error();
            // Each block takes a full 65536 bytes, the one of zeros included, so the third must
            // land at 131072.
            EXPECT_EQ(indirect->offset, static_cast<std::int64_t>(i) * kBlock);
            auto entry = driver->saveBlockIndirect(image, *indirect);
            ASSERT_TRUE(entry) << entry.error();
            EXPECT_EQ(*entry, static_cast<std::int64_t>(i));
        }

        // Anything but a full data block with a fitting hash would shift the slots.
        Object::Block zero = dataBlock(std::string(kBlock, '\0'), hash);
        zero.type = 3;
        Object::Block trim = dataBlock({}, hash);
        trim.type = 2;
        Object::Block shortBlock = dataBlock(std::string(100, 'x'), hash);
        Object::Block longHash = dataBlock(test::pattern(kBlock, 3), hash + "x");
        // `zero` has full data and a fitting hash, so only its type can cause the refusal.
        // `shortBlock` fails on its 100 bytes of data and `longHash` on a single extra hash byte,
        // which is one byte too many even when the slot holds none.
        for (auto const* bad : {&zero, &trim, &shortBlock, &longHash}) {
            auto refused = driver->saveBlock(image, *bad);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::INVALID_OR_MISSING_PARAMETER));
        }
        // The hash length is checked here as well, since an indirect entry can be built without
        // going through `saveBlock`.
        BlockIndirect tooLong{1, false, hash + "x", 0, kBlock};
        EXPECT_FALSE(driver->saveBlockIndirect(image, tooLong));
        // Three blocks make 196608 bytes and the next index is 3, so none of the refused calls
        // advanced either output.
        EXPECT_EQ(image.writeState().dataIO->bytesWritten(), 3 * kBlock);
        EXPECT_EQ(image.hashIO->nextIndex(), 3);

        ASSERT_TRUE(image.hashIO->flush());
        ASSERT_TRUE(image.writeState().dataIO->sync());
        driver->makeReadIO(image);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            auto indirect = driver->loadBlockIndirect(image, static_cast<std::int64_t>(i));
            ASSERT_TRUE(indirect) << indirect.error();
            EXPECT_EQ(indirect->state, 1);
            EXPECT_EQ(indirect->offset, static_cast<std::int64_t>(i) * kBlock);
            EXPECT_EQ(indirect->size, kBlock);
            // A corrupt block is recorded by zeroing its hash. Under AES the third block's 8 bytes
            // become zeros and are then padded to 16, while in version 1 the 4 real bytes stay and
            // 4 zeros follow.
            std::string expected = stored[i].hash;
            if (stored[i].corrupt) expected.assign(expected.size(), '\0');
            expected.resize(c.entry, '\0');
            EXPECT_EQ(indirect->hash, expected);

            Object::Block block;
            // Set before loading to show that `loadBlock` fills in type and data but leaves the
            // compression alone.
            block.compression = proto::storageencoding::COMPRESS_LZ4;
            ASSERT_TRUE(driver->loadBlock(image, *indirect, block));
            EXPECT_EQ(block.type, 1);
            // This holds for the block stored as corrupt too: the mark does not come back as a
            // flag, and its data still loads.
            EXPECT_FALSE(block.corrupt);
            EXPECT_TRUE(block.data == stored[i].data);
            EXPECT_EQ(block.compression, proto::storageencoding::COMPRESS_LZ4);
        }
        // Only stored data is read; other states leave the block as it was.
        Object::Block untouched;
        // State 2 is not stored data, so the call succeeds without reading and the block keeps its
        // default type 0.
        ASSERT_TRUE(driver->loadBlock(image, BlockIndirect{2, false, {}, 0, kBlock}, untouched));
        EXPECT_EQ(untouched.type, 0);
        EXPECT_TRUE(untouched.data.empty());
    }
}

}  // namespace
}  // namespace zorv::storage
