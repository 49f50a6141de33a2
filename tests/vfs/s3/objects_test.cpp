// Objects on s3rver: single and multipart uploads around the 8 MiB boundaries, ranged and list
// reads that report what was delivered, and writers dropped before or after failures.
#include <gtest/gtest.h>

#include "errors.pb.h"
#include "../objectstore.h"
#include "s3rver.h"

namespace vfs::s3 {
namespace {

using test::S3Test;
constexpr int64_t MiB = 1 << 20;

TEST_F(S3Test, UploadsSplitIntoEightMiBPartsAndReadBackWhole) {
    FileSystem fs = open();
    struct Row {
        int64_t size;
        int64_t writeSize;
    };
    // How the windows become parts is shown against the recording store (faults_test).
    for (auto const& row : std::vector<Row>{{0, 1}, {100, 7}, {8 * MiB, 8 * MiB}, {8 * MiB + 1, 8 * MiB},
                                            {20 * MiB, 3 * MiB + 17}}) {
        SCOPED_TRACE(row.size);
        std::string const key = "obj-" + std::to_string(row.size);
        std::string const data = test::pattern(static_cast<size_t>(row.size), static_cast<unsigned>(row.size) + 1);
        {
            auto file = fs.open("/" + key, static_cast<Flags>(15));
            for (int64_t at = 0; at < row.size; at += row.writeSize) {
                auto n = std::min(row.writeSize, row.size - at);
                ASSERT_EQ(file.write(at, WriteSpan(data.data() + at, static_cast<size_t>(n))), n);
            }
            file.close();
            EXPECT_EQ(file.generation(), -1);
        }

        auto reader = fs.open("/" + key);
        ASSERT_EQ(reader.size(), row.size);
        std::string back(static_cast<size_t>(row.size), '\0');
        // Two list elements so that the pieces fan out over the workers.
        int64_t half = row.size / 2;
        ReadRequests list{{0, ReadSpan(back.data(), static_cast<size_t>(half))},
                          {half, ReadSpan(back.data() + half, static_cast<size_t>(row.size - half))}};
        EXPECT_EQ(reader.read(list), row.size);
        EXPECT_TRUE(back == data) << "content differs";
    }
}

// A read past the end returns what the store delivered: a truncated object must show as
// short, not as a full buffer of stale bytes.
TEST_F(S3Test, ReadsReturnTheBytesDelivered) {
    FileSystem fs = open();
    std::string const data = test::pattern(100, 3);
    {
        auto file = fs.open("/short", static_cast<Flags>(15));
        file.write(0, WriteSpan(data.data(), data.size()));
        file.close();
    }
    auto reader = fs.open("/short");
    std::string buffer(300, '#');
    EXPECT_EQ(reader.read(60, ReadSpan(buffer.data(), 200)), 40);
    EXPECT_EQ(buffer.substr(0, 40), data.substr(60));
    EXPECT_EQ(buffer[40], '#') << "nothing written past what came";
    EXPECT_EQ(reader.read(100, ReadSpan(buffer.data(), 10)), 0);
    EXPECT_EQ(reader.read(500, ReadSpan(buffer.data(), 10)), 0);

    ReadRequests list{{0, ReadSpan(buffer.data(), 50)}, {50, ReadSpan(buffer.data() + 50, 250)}};
    EXPECT_EQ(reader.read(list), 100);
    EXPECT_EQ(reader.read(ReadRequests{}), 0);

    // The whole-file read is cut to what came.
    EXPECT_EQ(reader.read(), data);
}

TEST_F(S3Test, NearbyListReadsFillEachBufferWithItsOwnRange) { vfs::test::expectNearbyListReadsFillTheirOwnRanges(open()); }
TEST_F(S3Test, ListReadsSideBySideFillEachBufferWithItsOwnRange) {
    vfs::test::expectListReadsSideBySideFillTheirOwnBuffers(open());
}

// Calls of a few MiB go as ranges of half the call fetched at once: each buffer still gets
// exactly its own bytes at the ranges' edges, inside a piece and at the object's end.
TEST_F(S3Test, ListReadsOfAFewMiBFillEachBufferAcrossTheirRanges) {
    FileSystem fs = open();
    int64_t const size = 6 * MiB + 5;
    std::string const data = test::pattern(static_cast<size_t>(size), 31);
    {
        auto file = fs.open("/few", static_cast<Flags>(15));
        file.write(0, WriteSpan(data.data(), data.size()));
        file.close();
    }
    auto reader = fs.open("/few");
    struct Row {
        char const* what;
        std::vector<std::pair<int64_t, int64_t>> ranges;  // offset, length
    };
    std::vector<Row> const rows{
        {"four pieces of 1 MiB and 7 bytes",
         {{0, MiB + 7}, {MiB + 7, MiB + 7}, {2 * MiB + 14, MiB + 7}, {3 * MiB + 21, MiB + 7}}},
        {"pieces of 1.5, 0.5, 1 and 1 MiB from byte 3",
         {{3, 3 * MiB / 2}, {3 + 3 * MiB / 2, MiB / 2}, {3 + 2 * MiB, MiB}, {3 + 3 * MiB, MiB}}},
        {"four pieces of 1 MiB, the last over the end",
         {{size - 7 * MiB / 2, MiB}, {size - 5 * MiB / 2, MiB}, {size - 3 * MiB / 2, MiB}, {size - MiB / 2, MiB}}},
        {"two pieces, the second ending at the last byte", {{size - 3 * MiB, 2 * MiB}, {size - MiB, MiB}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        vfs::test::expectListRead(reader, row.ranges, data);
    }
}

TEST_F(S3Test, WritersDroppedBeforeCloseLeaveNoObject) {
    FileSystem fs = open();
    std::string const data = test::pattern(static_cast<size_t>(17 * MiB), 9);
    {
        // Under one window: nothing was sent.
        auto file = fs.open("/small", static_cast<Flags>(15));
        file.write(0, WriteSpan(data.data(), 1000));
    }
    {
        // Two windows flushed: the started upload is aborted.
        auto file = fs.open("/large", static_cast<Flags>(15));
        file.write(0, WriteSpan(data.data(), data.size()));
    }
    EXPECT_EQ(fs.type("/small"), FileType::not_found);
    EXPECT_EQ(fs.type("/large"), FileType::not_found);

    // A reader whose object went away meanwhile fails as absent.
    {
        auto file = fs.open("/gone", static_cast<Flags>(15));
        file.write(0, WriteSpan(data.data(), 10));
        file.close();
    }
    auto reader = fs.open("/gone");
    ASSERT_TRUE(fs.remove("/gone"));
    try {
        reader.size();
        ADD_FAILURE() << "size of a deleted object";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
        EXPECT_EQ(e.details().at("name"), "gone");
    }
    std::string buffer(10, '\0');
    try {
        reader.read(0, ReadSpan(buffer.data(), buffer.size()));
        ADD_FAILURE() << "read of a deleted object";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::OBJECT_NOT_FOUND));
    }
}

}  // namespace
}  // namespace vfs::s3
