// Chunked delta data streams and object files on a real directory.
#include <gtest/gtest.h>

#include "helpers.h"
#include "storage/dataio.h"
#include "storage/dataioobject.h"
#include "storage/util.h"

namespace zorv::storage {
namespace {

using test::pattern;

// kImage and kParent get their directories from the fixture. kOther gets none, so a test that
// expects data written under it must first create its directory.
const UUID kImage("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const UUID kParent("ff000000-0000-4000-8000-000000000001");
const UUID kOther("12345678-9abc-4def-8123-456789abcdef");

// Works on a temporary directory that already holds the data and consolidating directories of
// kImage over kParent. Object directories are not made here, so the object tests add theirs.
class DataIOTest : public ::testing::Test {
protected:
    DataIOTest() : paths(dir.path()) {
        std::filesystem::create_directories(paths.imageParentDep(kImage, kParent));
        std::filesystem::create_directories(paths.imageConsolidating(kImage, kParent));
    }

    // A null fs selects the local file system; tests pass the file system of a test::Faulty to
    // inject failures. With the default chunk of 1000, stream offset 2950 is byte 950 of data file
    // 2.
    std::unique_ptr<DataIOStream> stream(DataIO::Type type, std::int64_t chunk = 1000,
                                         vfs::FileSystem const* fs = nullptr, UUID image = kImage) {
        return std::make_unique<DataIOStream>(fs ? *fs : local, paths, image, kParent, chunk, type);
    }

    // Appends as the drivers do: each piece at the current end of the stream.
    void append(DataIOStream& s, std::string const& data, std::size_t piece) {
        // The offset comes from bytesWritten(), so pieces join up only if the stream counts
        // exactly what it stored. An ASSERT failing here returns from this helper alone; the
        // calling test goes on.
        for (std::size_t at = 0; at < data.size(); at += piece) {
            auto n = std::min(piece, data.size() - at);
            auto written = s.write(s.bytesWritten(), std::span<char const>(data.data() + at, n));
            ASSERT_TRUE(written) << written.error().what();
            ASSERT_EQ(*written, static_cast<long>(n));
        }
    }

    // Must stay declared before paths, which the constructor builds from dir.path(): members are
    // initialised in declaration order.
    test::TempDir dir;
    vfs::FileSystem local = vfs::local::filesystem();
    StoragePaths paths;
};

TEST_F(DataIOTest, StreamAcrossChunksAndManyDataFiles) {
    std::string data = pattern(20500);
    auto writer = stream(DataIO::Type::Write);
    // Pieces of 700 do not divide the chunk of 1000, so some straddle two data files: the second
    // covers 700 to 1400, 300 bytes in file 0 and 400 in file 1. The last piece is 200 bytes.
    append(*writer, data, 700);
    EXPECT_EQ(writer->bytesWritten(), 20500);
    ASSERT_TRUE(writer->sync());
    ASSERT_TRUE(writer->close());

    // 21 data files, each holding its own slice of the stream.
    for (long i = 0; i <= 20; ++i) {
        auto file = paths.data(kImage, kParent, i);
        // File 20 holds just 500 bytes; substr cuts the expected slice at the end of data in the
        // same way.
        ASSERT_EQ(test::readAll(file), data.substr(static_cast<std::size_t>(i) * 1000, 1000)) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(paths.data(kImage, kParent, 21)));

    auto reader = stream(DataIO::Type::Read);
    std::string out(data.size(), '\0');
    ASSERT_EQ(*reader->read(0, std::span<char>(out)), 20500);
    EXPECT_EQ(out, data);
    std::string piece(300, '\0');
    // Addresses by chunk index and offset within it: 2 * 1000 + 950 = 2950. The read takes 50
    // bytes from file 2 and continues with 250 from file 3.
    ASSERT_TRUE(reader->readStream(2, 950, std::span<char>(piece)));
    EXPECT_EQ(piece, data.substr(2950, 300));

    // Asks for 300 bytes where 100 remain. The error details describe the pass that failed, not
    // the whole request: 300 - 100 = 200 still expected, 0 found.
    auto past = reader->read(20400, std::span<char>(piece));
    ASSERT_FALSE(past);
    EXPECT_STREQ(past.error().what(), "Failed to read from image.");
    // The last data file ends 100 bytes in: the second pass finds nothing.
    EXPECT_EQ(past.error().details().at("expected"), "200");
    EXPECT_EQ(past.error().details().at("actual"), "0");
    EXPECT_TRUE(reader->sync());
    EXPECT_TRUE(reader->close());
}

TEST_F(DataIOTest, OpeningAndCaching) {
    auto reader = stream(DataIO::Type::Read);
    char byte;
    auto missing = reader->readStream(0, 0, std::span<char>(&byte, 1));
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().what(), "Failed to open image data to read.");
    EXPECT_EQ(missing.error().details().at("image_id"), to_string(kImage));
    // The failed open must leave no entry behind in the cache.
    EXPECT_FALSE(reader->getIndex(0));
    // Data file 0 still does not exist, yet an empty read succeeds with 0: a zero length must not
    // depend on the file being there.
    EXPECT_EQ(*reader->readStream(0, 0, std::span<char>()), 0);

    // A writer empties a data file the first time it opens it.
    test::writeAll(paths.data(kImage, kParent, 0), "old content");
    auto writer = stream(DataIO::Type::Write);
    // An empty write must not count as the first open, which would already have emptied the file.
    EXPECT_EQ(*writer->writeStream(0, 0, std::span<char const>()), 0);
    EXPECT_EQ(test::readAll(paths.data(kImage, kParent, 0)), "old content");
    ASSERT_TRUE(writer->openIndex(0));
    EXPECT_EQ(test::readAll(paths.data(kImage, kParent, 0)), "");

    // Seventeen open files: the least recently used leaves the cache.
    for (long i = 1; i <= 15; ++i) ASSERT_TRUE(writer->openIndex(i));
    // Sixteen files, 0 to 15, are open now and 0 is the oldest. This lookup counts as a use and
    // leaves 1 as the oldest, so opening 16 pushes out 1 and keeps 0. getIndex itself opens
    // nothing, or the check for 1 below could not fail.
    ASSERT_TRUE(writer->getIndex(0));
    ASSERT_TRUE(writer->openIndex(16));
    EXPECT_TRUE(writer->getIndex(0));
    EXPECT_FALSE(writer->getIndex(1));

    auto consolidating = stream(DataIO::Type::Consolidating);
    EXPECT_EQ(consolidating->path(3), paths.imageConsolidating(kImage, kParent) / "data.3");
    // A chunked stream refuses whole-object writes with an error code instead of throwing.
    auto object = writer->writeObject(0, {});
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().code(), std::make_error_code(std::errc::operation_not_supported));
}

TEST_F(DataIOTest, EvictedFilesKeepTheirDataAndTheirErrors) {
    std::string data = pattern(18000);
    auto writer = stream(DataIO::Type::Write);
    // Opens data files 0 to 17, two more than the cache holds, so 0 and 1 are evicted.
    append(*writer, data, 1000);
    // Data file 0 left the cache; writing it again must not empty it.
    ASSERT_FALSE(writer->getIndex(0));
    // Reopens file 0 through the same writer. Emptying happens once per file and writer; a second
    // emptying would lose the 998 bytes around these two.
    ASSERT_TRUE(writer->writeStream(0, 10, std::span<char const>("XY", 2)));
    ASSERT_TRUE(writer->close());
    std::string expected = data.substr(0, 1000);
    expected[10] = 'X';
    expected[11] = 'Y';
    EXPECT_EQ(test::readAll(paths.data(kImage, kParent, 0)), expected);

    // An evicted file whose sync fails fails every later sync and close.
    test::Faulty faulty;
    auto failing = stream(DataIO::Type::Write, 1000, &faulty.fs, kOther);
    // The directory has to exist by the first write; constructing the stream does not need it.
    std::filesystem::create_directories(paths.imageParentDep(kOther, kParent));
    faulty.impl->failSyncs = 1;
    // The asserts in append demand that the writes succeed, so the failed sync has to surface in
    // sync() below. One fault is armed but three calls must fail, which requires the stream to
    // remember the error.
    append(*failing, data, 1000);
    auto synced = failing->sync();
    ASSERT_FALSE(synced);
    EXPECT_STREQ(synced.error().what(), "Failed to sync image data.");
    EXPECT_FALSE(failing->sync());
    EXPECT_FALSE(failing->close());
}

TEST_F(DataIOTest, FailedWriteCountsNothing) {
    test::Faulty faulty;
    auto writer = stream(DataIO::Type::Write, 1000, &faulty.fs);
    append(*writer, pattern(1500), 1500);
    // Armed after the first append, which has to succeed to give a count to compare with.
    faulty.impl->failWrites = 1;
    std::string more = pattern(800);
    // The write would span two data files, 500 bytes in file 1 and 300 in file 2. After the
    // failure the count stays at 1500, so the end of the stream has not moved.
    auto failed = writer->write(writer->bytesWritten(), std::span<char const>(more));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), proto::make_error_code(proto::errors::INSUFFICIENT_SPACE));
    EXPECT_STREQ(failed.error().what(), "Failed to write to image.");
    EXPECT_EQ(writer->bytesWritten(), 1500);
}

// The file calls of one thread share one error out-parameter: a failure must leave nothing
// that a later call of the thread takes for its own outcome.
TEST_F(DataIOTest, AFailedCallLeavesNothingForTheThreadsNextCalls) {
    test::Faulty faulty;
    auto failing = stream(DataIO::Type::Write, 1000, &faulty.fs, kOther);
    faulty.impl->failWrites = 1;
    std::string data = pattern(1500);
    ASSERT_FALSE(failing->write(0, std::span<char const>(data)));

    // Calls after it succeed...
    auto writer = stream(DataIO::Type::Write);
    append(*writer, data, 700);
    ASSERT_TRUE(writer->sync());
    auto reader = stream(DataIO::Type::Read);
    std::string out(data.size(), '\0');
    ASSERT_EQ(*reader->read(0, std::span<char>(out)), 1500);
    EXPECT_EQ(out, data);

    // ...and a read that finds nothing reports its own cause, not the full device of before.
    auto past = reader->read(1400, std::span<char>(out).first(200));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code(), proto::make_error_code(proto::errors::STORAGE_IO_ERROR));
    EXPECT_FALSE(past.error().systemCode());
    EXPECT_EQ(past.error().details().at("path"), paths.data(kImage, kParent, 1).filename().string());

    // A call made inside another on the same thread has an error of its own.
    util::CallError outer;
    // The outer error is set before the inner scope opens, so a shared slot would show up as an
    // inner error already set, and clearing it would lose the outer one.
    outer.get() = Error(std::errc::io_error, "outer");
    {
        util::CallError inner;
        EXPECT_NE(&inner.get(), &outer.get());
        EXPECT_FALSE(inner);
    }
    EXPECT_TRUE(outer);
}

TEST_F(DataIOTest, SpliceCopiesInTheKernel) {
    std::string data = pattern(4500, 3);
    std::filesystem::create_directories(paths.imageParentDep(kOther, kParent));
    {
        auto source = stream(DataIO::Type::Write, 1000, nullptr, kOther);
        append(*source, data, 4500);
        ASSERT_TRUE(source->close());
    }
    auto source = stream(DataIO::Type::Read, 1000, nullptr, kOther);
    auto target = stream(DataIO::Type::Write);
    append(*target, pattern(300), 300);
    // Crosses chunk ends on both sides.
    auto copied = target->splice(*source, 700, 300, 2500);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 2500);
    EXPECT_EQ(target->bytesWritten(), 2800);
    // Past the end of the source: a short count that adds nothing.
    auto shortCopy = target->splice(*source, 4200, 2800, 600);
    ASSERT_TRUE(shortCopy);
    EXPECT_EQ(*shortCopy, 300);
    EXPECT_EQ(target->bytesWritten(), 2800);
    ASSERT_TRUE(target->close());

    auto reader = stream(DataIO::Type::Read);
    std::string out(2500, '\0');
    // Target offset 300 corresponds to source offset 700; the first 300 bytes came from append.
    ASSERT_TRUE(reader->read(300, std::span<char>(out)));
    EXPECT_EQ(out, data.substr(700, 2500));

    test::Faulty remote;
    // With a target that is not local, splice reports 0 bytes without an error and leaves the
    // count alone.
    remote.impl->local = false;
    auto elsewhere = stream(DataIO::Type::Write, 1000, &remote.fs);
    EXPECT_EQ(*elsewhere->splice(*source, 0, 0, 100), 0);
    EXPECT_EQ(elsewhere->bytesWritten(), 0);
}

TEST_F(DataIOTest, ObjectFilesWithVectoredRanges) {
    // The object directory is picked by the first byte of the image id, and writeObject is given
    // it ready made.
    std::filesystem::create_directories(paths.objectDir(kImage.bytes()[0]));
    DataIOObject objects(local, paths, kImage, kParent, 65536, DataIO::Type::Write);
    EXPECT_TRUE(objects.sync());
    std::string head = pattern(64, 1), body = pattern(10000, 2);
    // The ranges leave a gap from 64 to 4096. bytesWritten() counts the payload, 64 + 10000 =
    // 10064, while the file reaches 4096 + 10000 = 14096 bytes.
    auto generation = objects.writeObject(7, {{0, std::span<char const>(head)}, {4096, std::span<char const>(body)}});
    ASSERT_TRUE(generation) << generation.error().what();
    EXPECT_EQ(*generation, 0);
    EXPECT_EQ(objects.bytesWritten(), 10064);
    EXPECT_TRUE(objects.sync());
    auto file = paths.object(7, kImage, kParent);
    EXPECT_EQ(std::filesystem::file_size(file), 4096u + 10000);

    // Built with kOther for both ids, yet it reads kImage's object: readObject takes the owner's
    // ids as arguments. The reader's own image id appears in its errors, as the missing object
    // below shows.
    DataIOObject reader(local, paths, kOther, kOther, 65536, DataIO::Type::Read);
    std::string a(64, '\0'), b(100, '\0'), tail(500, '\0');
    // The last range starts at 13896, 200 bytes before the end of the file, and asks for 500. A
    // range running past the end is filled as far as data exists and does not fail the read.
    auto count = reader.readObject(7, kImage, kParent,
                                   {{0, std::span<char>(a)}, {4096 + 9000, std::span<char>(b)},
                                    {4096 + 9800, std::span<char>(tail)}});
    ASSERT_TRUE(count);
    EXPECT_EQ(a, head);
    EXPECT_EQ(b, body.substr(9000, 100));
    EXPECT_EQ(tail.substr(0, 200), body.substr(9800, 200));

    // Rewriting replaces the content.
    ASSERT_TRUE(objects.writeObject(7, {{0, std::span<char const>(head)}}));
    EXPECT_EQ(std::filesystem::file_size(file), 64u);

    auto missing = reader.readObject(8, kImage, kParent, {{0, std::span<char>(a)}});
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().what(), "Failed to open image data to read.");
    EXPECT_EQ(missing.error().details().at("image_id"), to_string(kOther));
    EXPECT_FALSE(reader.readStream(0, 0, std::span<char>(a)));
    EXPECT_TRUE(reader.close());
}

TEST_F(DataIOTest, FailedObjectWriteLeavesNoFile) {
    std::filesystem::create_directories(paths.objectDir(kImage.bytes()[0]));
    test::Faulty faulty;
    DataIOObject objects(faulty.fs, paths, kImage, kParent, 65536, DataIO::Type::Write);
    std::string body = pattern(1000);
    // Holds a reference to the fault counter, so setting row.fault arms the file system that
    // objects already uses.
    struct Row {
        std::atomic<int>& fault;
        char const* message;
    } rows[] = {{faulty.impl->failWrites, "Failed to write to image."},
                {faulty.impl->failCloses, "Failed to upload image."}};
    // Both rows share one writer and object number. The write fault must be used up by the first
    // row, or the second would fail with the write message before reaching close. Either failure
    // has to remove the partial file and leave the count at 0.
    for (auto& row : rows) {
        row.fault = 1;
        auto written = objects.writeObject(3, {{0, std::span<char const>(body)}});
        ASSERT_FALSE(written) << row.message;
        EXPECT_STREQ(written.error().what(), row.message);
        EXPECT_FALSE(std::filesystem::exists(paths.object(3, kImage, kParent)));
        EXPECT_EQ(objects.bytesWritten(), 0);
    }
}

TEST_F(DataIOTest, ObjectFilesAreSyncedBeforeSyncReturnsAndAFailedSyncSticks) {
    std::filesystem::create_directories(paths.objectDir(kImage.bytes()[0]));
    std::string body = pattern(1000);
    auto write = [&](DataIOObject& objects, std::int64_t number) {
        return objects.writeObject(number, {{0, std::span<char const>(body)}});
    };
    {
        // A file left unsynced by its write is synced by sync(), which then fails for good.
        test::Faulty faulty;
        DataIOObject objects(faulty.fs, paths, kImage, kParent, 65536, DataIO::Type::Write);
        ASSERT_TRUE(write(objects, 1));
        ASSERT_TRUE(write(objects, 2));
        // Armed once both writes have succeeded, so neither of them may have needed a sync. The
        // error then names object 1, the older of the two.
        faulty.impl->failSyncs = 1;
        auto synced = objects.sync();
        ASSERT_FALSE(synced);
        EXPECT_STREQ(synced.error().what(), "Failed to sync image data.");
        EXPECT_EQ(synced.error().details().at("path"), paths.object(1, kImage, kParent).string());
        // A single fault was armed, so these failures come from the remembered error. Object 2
        // keeps its full content: a failed sync deletes nothing.
        EXPECT_FALSE(objects.sync());
        EXPECT_FALSE(objects.close());
        EXPECT_EQ(test::readAll(paths.object(2, kImage, kParent)), body);
    }
    {
        // Past the bound, a write syncs those written before, oldest first, and fails with them.
        test::Faulty faulty;
        DataIOObject objects(faulty.fs, paths, kImage, kParent, 65536, DataIO::Type::Write);
        auto const bound = static_cast<std::int64_t>(DataIOObject::kUnsyncedObjects);
        // Fills the unsynced set exactly to its bound, objects 100 to 100 + bound - 1, without
        // triggering a sync. The next write has to sync first, so it fails with the path of object
        // 100 and not its own.
        for (std::int64_t number = 0; number < bound; ++number) ASSERT_TRUE(write(objects, 100 + number));
        faulty.impl->failSyncs = 1;
        auto written = write(objects, 100 + bound);
        ASSERT_FALSE(written);
        EXPECT_STREQ(written.error().what(), "Failed to sync image data.");
        EXPECT_EQ(written.error().details().at("path"), paths.object(100, kImage, kParent).string());
        EXPECT_FALSE(objects.close());
    }
    // Without faults everything written is synced and closes cleanly.
    DataIOObject objects(local, paths, kImage, kParent, 65536, DataIO::Type::Write);
    for (std::int64_t number = 200; number < 240; ++number) ASSERT_TRUE(write(objects, number));
    EXPECT_TRUE(objects.sync());
    EXPECT_TRUE(objects.close());
}

}  // namespace
}  // namespace zorv::storage
