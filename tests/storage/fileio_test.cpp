// Persisted records: atomic saves, loads, enciphered records and missing images.
#include <gtest/gtest.h>

#include <future>

#include "helpers.h"
#include "os/crypto/crypto.h"
#include "storage/fileio.h"
#include "storagebackend_v2.pb.h"
#include "storageencryption.pb.h"

namespace zorv::storage {
namespace {

using Refs = proto::storagebackend::v2::ImageRefs;

// Saves small ImageRefs records through a file system that can be told to fail, then loads them
// back and compares. The fixture gives each test its own directory, fault switches and target
// path, so faults and call counts do not leak between tests. Records built here have random ids,
// and tests tell them apart by their number of children.
Refs refs(int children) {
    Refs r;
    *r.mutable_parent_id() = UUID::random();
    for (int i = 0; i < children; ++i) *r.add_child_id() = UUID::random();
    return r;
}

class FileIOTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::Faulty faulty;
    std::filesystem::path file = dir / "refs";
};

TEST_F(FileIOTest, SaveIsAtomicAndLoadsBack) {
    Refs first = refs(2);
    ASSERT_TRUE(saveProtoToFile(first, faulty.fs, file, -1, nullptr, {}));
    // The bytes go to refs.tmp first and are renamed over the target, so nothing may be left under
    // the temporary name after a success.
    EXPECT_FALSE(std::filesystem::exists(dir / "refs.tmp"));
    Refs loaded;
    auto generation = loadProtoFromFile(loaded, faulty.fs, file);
    ASSERT_TRUE(generation);
    EXPECT_EQ(*generation, 0);
    EXPECT_EQ(loaded.SerializeAsString(), first.SerializeAsString());

    // A rename that fails twice is retried into place.
    Refs second = refs(3);
    faulty.impl->failRenames = 2;
    // Reset so that the rename of the first save is not counted: two failures and one success then
    // make exactly three calls.
    faulty.impl->renameCalls = 0;
    ASSERT_TRUE(saveProtoToFile(second, faulty.fs, file, -1, nullptr, {}));
    EXPECT_EQ(faulty.impl->renameCalls, 3);
    ASSERT_TRUE(loadProtoFromFile(loaded, faulty.fs, file));
    EXPECT_EQ(loaded.child_id_size(), 3);

    // A failed write leaves the record as it was and no temporary file.
    faulty.impl->failWrites = 1;
    auto failed = saveProtoToFile(refs(5), faulty.fs, file, -1, nullptr, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), proto::make_error_code(proto::errors::INSUFFICIENT_SPACE));
    EXPECT_STREQ(failed.error().what(), "Failed to write metadata");
    // The error names the temporary file, since that is the one being written when the fault hits;
    // the target was not opened for this write.
    EXPECT_EQ(failed.error().details().at("path"), (dir / "refs.tmp").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "refs.tmp"));
    ASSERT_TRUE(loadProtoFromFile(loaded, faulty.fs, file));
    EXPECT_EQ(loaded.child_id_size(), 3);
}

TEST_F(FileIOTest, CloudStoresAreWrittenInPlace) {
    faulty.impl->cloud = true;
    ASSERT_TRUE(saveProtoToFile(refs(1), faulty.fs, file, -1, nullptr, {}));
    EXPECT_EQ(faulty.impl->renameCalls, 0);
    // One open, on the target itself, shows that no temporary file was involved.
    ASSERT_EQ(faulty.impl->opened.size(), 1u);
    EXPECT_EQ(faulty.impl->opened[0], file);
}

TEST_F(FileIOTest, LoadFailures) {
    Refs loaded;
    // The same missing file gives two codes: loadImageMeta reports that the image does not exist,
    // while loadProtoFromFile below reports a plain I/O error.
    auto missing = loadImageMeta(loaded, faulty.fs, dir / "meta");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), proto::make_error_code(proto::errors::IMAGE_NOT_FOUND));

    auto open = loadProtoFromFile(loaded, faulty.fs, dir / "meta");
    ASSERT_FALSE(open);
    EXPECT_STREQ(open.error().what(), "Failed to open metadata for read");
    EXPECT_EQ(open.error().code(), proto::make_error_code(proto::errors::STORAGE_IO_ERROR));

    // The three 0xff bytes and the space form one varint tag whose low three bits are 7, a wire
    // type protobuf does not have, so parsing fails at the first field.
    test::writeAll(file, "\xff\xff\xff garbage");
    auto garbage = loadImageMeta(loaded, faulty.fs, file);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().code(), proto::make_error_code(proto::errors::DATA_CORRUPTION));
    EXPECT_STREQ(garbage.error().what(), "Failed to parse metadata");
    EXPECT_EQ(garbage.error().details().at("path"), file.string());
}

TEST_F(FileIOTest, EncipheredRecordsRoundTrip) {
    auto suite = encryption::CipherSuite::createCipherSuite(proto::storageencryption::AES_256_GCM_V1, 65536);
    secure_string key = crypt::generateKey().value();
    Refs record = refs(4);
    auto hash = saveEncryptedProtoToVfs("extents", record, faulty.fs, file, -1, suite, key);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 16u);
    // The plain serialization must not occur anywhere in the stored bytes.
    EXPECT_EQ(test::readAll(file).find(record.SerializeAsString()), std::string::npos);

    // The loader takes the expected hash as a future; here it is already set before the call, so
    // the load cannot wait. The result and the record are returned together.
    auto load = [&](std::string const& h) {
        std::promise<std::string> promise;
        promise.set_value(h);
        Refs loaded;
        auto result = loadEncryptedProtoFromVfs(loaded, faulty.fs, file, suite, key, promise.get_future());
        return std::make_pair(result, loaded);
    };
    auto [ok, loaded] = load(*hash);
    ASSERT_TRUE(ok);
    EXPECT_EQ(loaded.SerializeAsString(), record.SerializeAsString());
    std::string wrong = *hash;
    // One flipped bit in the hash is enough to fail authentication, although the file itself is
    // untouched.
    wrong[0] ^= 1;
    EXPECT_FALSE(load(wrong).first);

    // Without encryption the bytes are plain and no hash is asked for.
    auto none = encryption::CipherSuite::createCipherSuite(proto::storageencryption::XX_HASH_V1, 65536);
    auto plain = saveEncryptedProtoToVfs("extents", record, faulty.fs, file, -1, none, {});
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
    EXPECT_EQ(test::readAll(file), record.SerializeAsString());
}

}  // namespace
}  // namespace zorv::storage
