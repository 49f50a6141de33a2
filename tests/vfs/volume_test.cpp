/*
 * Tests reading a volume put together from pieces, and uploading an object from writes made at
 * offsets. The volume tests place MemoryFile pieces with set(), wrap the result in a File and read
 * it through readAt, which shows both the returned count and the bytes a read left alone. The
 * writer tests replace the upload hooks of ObjectWriter with recording ones. Written bytes gather
 * in pending_, full parts of a longer object leave through appendObject, and close() ends with
 * either a single putObject or a last append followed by closeObject.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "vfs/objectwriter.h"
#include "vfs/volume.h"

namespace vfs::test {
namespace {

// The buffer starts out full of the fill character and is returned whole, whatever the count, so a
// test can tell bytes written as zero from bytes not written.
std::string readAt(File const& file, int64_t offset, size_t length, int* count = nullptr, char fill = 'x') {
    std::string buffer(length, fill);
    int n = file.read(offset, ReadSpan(buffer.data(), buffer.size()));
    if (count) *count = n;
    return buffer;
}

std::shared_ptr<VirtualFile> assembled() { return std::make_shared<VirtualFile>("volume", FileType::block, 0); }

TEST(VirtualFile, HolesReadAsZerosAndCount) {
    auto volume = assembled();
    std::string const a = pattern(100, 1), b = pattern(50, 2);
    volume->set(0, File(std::make_shared<MemoryFile>(a)));
    volume->set(200, File(std::make_shared<MemoryFile>(b)));
    File file(volume);
    EXPECT_EQ(file.size(), 250);

    int n = 0;
    // Bytes 50 to 250 take 50 from the first piece, 100 from the hole and 50 from the second; the
    // hole counts towards the 200.
    std::string got = readAt(file, 50, 200, &n);
    EXPECT_EQ(n, 200);
    EXPECT_EQ(got, a.substr(50) + std::string(100, '\0') + b);

    // Only 10 bytes remain before the end at 250. The other 90 must keep their 'x', as zero
    // filling applies to holes and not past the end.
    got = readAt(file, 240, 100, &n);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(got.substr(0, 10), b.substr(40));
    EXPECT_EQ(got.substr(10), std::string(90, 'x'));
    readAt(file, 250, 10, &n);
    EXPECT_EQ(n, 0);

    auto empty = assembled();
    empty->set(0, File(std::make_shared<MemoryFile>("")));
    EXPECT_EQ(empty->size(), 0);
    EXPECT_TRUE(empty->extents().empty());
    readAt(File(empty), 0, 10, &n);
    EXPECT_EQ(n, 0);
}

TEST(VirtualFile, OverwrittenAndRepeatedPiecesKeepTheirOffsets) {
    std::string const a = pattern(100, 1), b = pattern(40, 2);
    auto first = std::make_shared<MemoryFile>(a);
    auto volume = assembled();
    volume->set(0, File(first));
    volume->set(0, File(std::make_shared<MemoryFile>(b)));
    // The new piece covers 0 to 40. What is left of the old one must go on reading at its own
    // offset 40, not restart at 0.
    EXPECT_EQ(readAt(File(volume), 0, 100), b + a.substr(40));

    // One implementation placed twice side by side reads from its start both times.
    auto twice = assembled();
    twice->set(0, File(first));
    twice->set(100, File(first));
    EXPECT_EQ(twice->size(), 200);
    EXPECT_EQ(readAt(File(twice), 50, 100), a.substr(50) + a.substr(0, 50));
    // Joined into one entry, the two placements would send volume offset 100 to offset 100 of a
    // 100-byte file.
    EXPECT_EQ(twice->pieces().iterative_size(), 2u);
}

TEST(VirtualFile, ShortPiecesReadAsZerosAndExtentsShift) {
    auto shortPiece = std::make_shared<MemoryFile>(pattern(1000));
    shortPiece->maxRead = 10;
    auto volume = assembled();
    volume->set(0, File(shortPiece));
    int n = 0;
    std::string got = readAt(File(volume), 0, 100, &n);
    // The piece delivers 10 bytes, yet the count is the full 100 because the missing 90 lie inside
    // the volume and are zeroed.
    EXPECT_EQ(n, 100);
    EXPECT_EQ(got, pattern(1000).substr(0, 10) + std::string(90, '\0'));

    auto p = std::make_shared<MemoryFile>(pattern(100));
    p->extents_ = Extents(Interval(0, 10));
    auto q = std::make_shared<MemoryFile>(pattern(100));
    q->extents_ = Extents(Interval(0, 20));
    auto extents = assembled();
    extents->set(0, File(p));
    extents->set(1000, File(q));
    Extents expected(Interval(0, 10));
    expected.add(Interval(1000, 1020));
    // Each piece reports extents relative to itself, so 0 to 20 of the second becomes 1000 to
    // 1020.
    EXPECT_EQ(extents->extents(), expected);
}

// Logs each hook with the size of pending_. The two return values differ so that generation()
// reveals which path finished the object.
class RecordingWriter : public detail::ObjectWriter {
public:
    RecordingWriter() : ObjectWriter("object") {}

    std::vector<std::string> calls;
    std::string uploaded;

protected:
    int64_t putObject() override {
        calls.push_back("put " + std::to_string(pending_.size()));
        uploaded += pending_;
        return 41;
    }
    void appendObject() override {
        calls.push_back("append " + std::to_string(pending_.size()) + "@" + std::to_string(base_));
        uploaded += pending_;
    }
    int64_t closeObject() override {
        calls.push_back("close");
        return 42;
    }
};

int write(RecordingWriter& writer, int64_t offset, std::string const& data) {
    return writer.write(offset, WriteSpan(data.data(), data.size()));
}

TEST(ObjectWriter, UploadsInPartsOf8MiB) {
    int64_t const part = detail::ObjectWriter::PartSize;
    struct Case {
        int64_t length;
        std::vector<std::string> calls;
        int64_t generation;
    };
    // Exactly one part still goes up as a single put. One byte more forces a full append at 0, an
    // append of 1 byte at 8388608 and a close. An empty object is put too, with no write before
    // it.
    std::vector<Case> const cases = {
        {part, {"put 8388608"}, 41},
        {part + 1, {"append 8388608@0", "append 1@8388608", "close"}, 42},
        {0, {"put 0"}, 41},
    };
    for (auto const& c : cases) {
        RecordingWriter writer;
        if (c.length) write(writer, 0, std::string(size_t(c.length), 'a'));
        EXPECT_EQ(writer.generation(), -1);
        writer.close();
        EXPECT_EQ(writer.calls, c.calls) << c.length;
        EXPECT_EQ(writer.generation(), c.generation);
        EXPECT_EQ(int64_t(writer.uploaded.size()), c.length);
        writer.close();
        EXPECT_EQ(writer.calls, c.calls) << "a second close uploads nothing";
    }
}

TEST(ObjectWriter, GapsAreZeroAndBackwardWritesFail) {
    RecordingWriter writer;
    write(writer, 0, std::string(100, 'a'));
    write(writer, 1000, std::string(10, 'b'));
    writer.close();
    EXPECT_EQ(writer.calls, std::vector<std::string>{"put 1010"});
    EXPECT_EQ(writer.uploaded, std::string(100, 'a') + std::string(900, '\0') + std::string(10, 'b'));

    RecordingWriter big;
    // Nine MiB is more than one part, so the first 8 MiB have already been uploaded and can no
    // longer be changed.
    write(big, 0, std::string(9 << 20, 'c'));
    try {
        write(big, 4 << 20, "late");
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_STREQ(e.what(), "chunked writes cannot seek backwards");
        EXPECT_EQ(e.details().at("offset"), "8388608");
        // This detail is the end of the refused write, 4194304 + 4, while "offset" is the lowest
        // position that can still be written.
        EXPECT_EQ(e.details().at("size"), std::to_string((4 << 20) + 4));
        EXPECT_EQ(e.details().at("name"), "object");
    }
    // This also goes backwards from 9 MiB, but it lands in bytes that are still pending, so it
    // overwrites them and the size stays the same.
    EXPECT_EQ(write(big, (8 << 20) + 5, "new"), 3);
    big.close();
    EXPECT_EQ(big.uploaded.substr((8 << 20) + 5, 3), "new");
    EXPECT_EQ(big.size(), 9 << 20);
}

}  // namespace
}  // namespace vfs::test
