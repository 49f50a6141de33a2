/*
 * Checks the File handle and its extent reader against in-memory files whose read caps and extents
 * the tests set by hand. The handle tests cover the throwing and the out-parameter forms of a
 * call, the choice between raw and vector reads, and the clamping of unaligned reads. The reader
 * tests collect offsets and bytes through walk(). Tests that inspect or adjust a MemoryFile keep
 * its shared pointer beside the handle, so both refer to one object.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "helpers.h"
#include "vfs/file.h"

namespace vfs::test {
namespace {

// Copies the bytes into strings, so the result does not depend on how long the reader keeps a
// span's memory.
std::vector<std::pair<int64_t, std::string>> walk(File const& file, std::optional<Interval> interval = std::nullopt) {
    std::vector<std::pair<int64_t, std::string>> chunks;
    for (auto const& [offset, span] : file.reader(interval)) chunks.emplace_back(offset, std::string(span.data(), span.size()));
    return chunks;
}

TEST(FileHandle, DefaultHandleIsTheInvalidFile) {
    File file;
    EXPECT_FALSE(file.isValid());
    EXPECT_EQ(file.name(), "invalid");
    EXPECT_EQ(file.size(), -1);
    EXPECT_EQ(file.type(), FileType::none);
    EXPECT_TRUE(file.extents().empty());
    EXPECT_EQ(file.impl(), File().impl());

    char buffer[16];
    try {
        file.read(0, ReadSpan(buffer));
        FAIL() << "read of the invalid file succeeded";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_supported);
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_ANY_THROW(file.read());

    zorv::Error error;
    // The same failures without exceptions: counts come back as -1 and the whole-file read as an
    // empty string, with the error set each time.
    EXPECT_EQ(file.read(0, ReadSpan(buffer), error), -1);
    EXPECT_TRUE(isSet(error));
    EXPECT_EQ(file.read(error), "");
    EXPECT_TRUE(isSet(error));
    EXPECT_EQ(file.write(0, WriteSpan(buffer, 4), error), -1);
    EXPECT_EQ(error.code(), std::errc::operation_not_supported);
}

TEST(FileHandle, OutParameterFormsClearTheErrorOnSuccess) {
    File file(std::make_shared<MemoryFile>("hello"));
    zorv::Error error;
    char buffer[5];
    file.read(0, ReadSpan(buffer), error);  // leaves it clear
    // Fails on purpose through an invalid handle, so the next call starts with a stale error that
    // its success has to clear.
    File().read(0, ReadSpan(buffer), error);
    ASSERT_TRUE(isSet(error));
    EXPECT_EQ(file.read(0, ReadSpan(buffer), error), 5);
    EXPECT_FALSE(isSet(error));
    EXPECT_EQ(file.size(error), 5);
    EXPECT_EQ(file.read(error), "hello");
}

TEST(FileHandle, OutParameterFormsReportForeignExceptionsAsFailures) {
    // A standard exception carries no code of its own; it is captured as UNKNOWN and must
    // still read as a failure.
    struct Throwing : MemoryFile {
        using MemoryFile::MemoryFile;
        int read(int64_t, ReadSpan) override { throw std::runtime_error("no chain"); }
        void sync(Sync) override { throw std::runtime_error("Invalid sync type"); }
    };
    File file(std::make_shared<Throwing>("hello"));
    zorv::Error error;
    char buffer[5];
    EXPECT_EQ(file.read(0, ReadSpan(buffer), error), -1);
    EXPECT_TRUE(error);
    EXPECT_STREQ(error.what(), "no chain");
    file.sync(error, static_cast<Sync>(5));
    EXPECT_TRUE(error);
    EXPECT_STREQ(error.what(), "Invalid sync type");
    EXPECT_EQ(error.code(), zorv::proto::make_error_code(zorv::proto::errc::UNKNOWN));
}

TEST(FileHandle, VectorFormsDispatchByListLength) {
    auto memory = std::make_shared<MemoryFile>(pattern(4096), 512);
    File file(memory);
    char a[100], b[100];

    EXPECT_EQ(file.read(ReadRequests{}), 0);
    EXPECT_EQ(memory->reads, 0);

    // One pair goes to the raw read unchanged, even at an unaligned offset.
    EXPECT_EQ(file.read(ReadRequests{{100, ReadSpan(a)}}), 100);
    EXPECT_EQ(memory->reads, 1);
    // The raw read sees offset 100 itself, whereas a plain read at 100 starts its raw read at 0
    // (see UnalignedReadsAreClampedToWhatExists).
    EXPECT_EQ(memory->lastOffset, 100);
    EXPECT_EQ(memory->vectorReads, 0);

    // Two pairs take the vector path once, and the result is the sum over the list, 100 + 100.
    EXPECT_EQ(file.read(ReadRequests{{0, ReadSpan(a)}, {1000, ReadSpan(b)}}), 200);
    EXPECT_EQ(memory->vectorReads, 1);
    EXPECT_EQ(std::string(b, 100), pattern(4096).substr(1000, 100));

}

// The lengths add up to 2^30 + 2^30 + 1 = 2147483649, above the int32 limit of 2147483647, so an
// int could not return the total. The array behind the spans has a single byte.
TEST(FileHandle, VectorTotalAboveInt32IsInvalidArgument) {
    auto memory = std::make_shared<MemoryFile>(pattern(16));
    File file(memory);
    char a[1];
    // The spans are never touched: the list is refused first.
    ReadRequests huge{{0, ReadSpan(a, size_t{1} << 30)}, {0, ReadSpan(a, size_t{1} << 30)}, {0, ReadSpan(a, 1)}};
    try {
        file.read(huge);
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
    EXPECT_EQ(memory->reads, 0);
}

TEST(FileHandle, UnalignedReadsAreClampedToWhatExists) {
    std::string const data = pattern(1000);
    struct Case {
        int64_t offset;
        size_t length;
        // Cap on what one raw read returns; 0 sets no cap.
        int64_t maxRead;
        int expected;
        // Where the raw read must start: the offset rounded down to a 512-byte block, so 600 gives
        // 512 and 100 gives 0. -1 stands for no raw read.
        int64_t rawOffset;
    };
    Case const cases[] = {
        {600, 1000, 0, 400, 512},  // crosses the end: only the bytes of the file count
        {100, 10, 0, 10, 0},       // inside block 0
        {512, 100, 0, 100, 512},   // aligned: passed through
        {1200, 10, 0, 0, -1},      // past the end: nothing, no read
        {100, 500, 300, 200, 0},   // the bounce read came back short at 300
    };
    for (auto const& c : cases) {
        auto memory = std::make_shared<MemoryFile>(data, 512);
        memory->maxRead = c.maxRead;
        File file(memory);
        std::vector<char> buffer(c.length, 'x');
        int n = file.read(c.offset, ReadSpan(buffer.data(), buffer.size()));
        // In the last row the raw read from 0 stops at 300 bytes; the 100 before the requested
        // offset are dropped, which leaves 200.
        EXPECT_EQ(n, c.expected) << "offset " << c.offset;
        EXPECT_EQ(memory->lastOffset, c.rawOffset) << "offset " << c.offset;
        // Needed for the row at 1200, where substr() would throw because the offset lies beyond
        // the 1000 bytes.
        if (n > 0) {
            EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), data.substr(static_cast<size_t>(c.offset), static_cast<size_t>(n)));
        }
        // Past the returned count the filler must be intact. max() keeps a -1 from becoming a huge
        // index.
        for (size_t i = static_cast<size_t>(std::max(n, 0)); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'x') << "stale byte delivered";
    }
}

TEST(ExtentReader, ChunksFollowTheExtents) {
    auto big = std::make_shared<MemoryFile>(pattern(3 << 20));
    auto chunks = walk(File(big));
    ASSERT_EQ(chunks.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].first, int64_t{i} << 20);
        EXPECT_EQ(chunks[i].second, pattern(3 << 20).substr(size_t(i) << 20, 1 << 20));
    }

    auto sparse = std::make_shared<MemoryFile>(pattern(5000));
    // extents_ needs a value before add() can be reached through it. Intervals exclude their end:
    // 4096 to 4200 holds 104 bytes, and the hole before it yields no chunk.
    sparse->extents_ = Extents();
    sparse->extents_->add(Interval(0, 100));
    sparse->extents_->add(Interval(4096, 4200));
    chunks = walk(File(sparse));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].first, 0);
    EXPECT_EQ(chunks[0].second.size(), 100u);
    EXPECT_EQ(chunks[1].first, 4096);
    EXPECT_EQ(chunks[1].second, pattern(5000).substr(4096, 104));

    EXPECT_TRUE(walk(File(std::make_shared<MemoryFile>(""))).empty());
    // This interval lies wholly inside the hole between the two extents.
    EXPECT_TRUE(walk(File(sparse), Interval(200, 300)).empty());

    chunks = walk(File(std::make_shared<MemoryFile>(pattern(100))), Interval(10, 20));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].first, 10);
    EXPECT_EQ(chunks[0].second, pattern(100).substr(10, 10));
}

TEST(ExtentReader, ShortReadsCutChunksAndEmptyReadsEndTheExtent) {
    std::string const data = pattern(1 << 20);
    auto shortReads = std::make_shared<MemoryFile>(data);
    // 1048576 bytes at no more than 300000 a read take at least four reads; the pieces must join
    // without gap or overlap.
    shortReads->maxRead = 300000;
    std::string joined;
    int64_t expectedOffset = 0;
    for (auto const& [offset, chunk] : walk(File(shortReads))) {
        EXPECT_EQ(offset, expectedOffset);
        joined += chunk;
        expectedOffset += static_cast<int64_t>(chunk.size());
    }
    EXPECT_EQ(joined, data);

    // Extents that claim more than the file holds end where the data ends.
    auto lying = std::make_shared<MemoryFile>(pattern(1000));
    lying->extents_ = Extents(Interval(0, 5000));
    // Starts past the end of the data, so it must give no chunk at all, not an empty one.
    lying->extents_->add(Interval(8000, 9000));
    auto chunks = walk(File(lying));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].second, pattern(1000));
}

}  // namespace
}  // namespace vfs::test
