/*
 * Checks the local file system of vfs against real files in a temporary directory. The tests of
 * open files share a fixture that keeps the expected bytes in memory, writes them to disk and
 * opens the result, so each read can be compared with the string it came from. Later tests work by
 * path on two kinds of handle, one that follows symbolic links and one that refuses them. Failures
 * are checked through both forms of the interface, the one that throws and the one that fills in
 * an error argument.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <climits>
#include <map>
#include <thread>

#include "helpers.h"
#include "vfs/local.h"

namespace vfs::test {
namespace {

class LocalFileTest : public ::testing::Test {
protected:
    TempDir dir;
    // The 1 MiB (1048576 bytes) here bounds the offsets used below: a range that must come back
    // full has to end before it, and the end-of-file cases are computed from data.size().
    // Shrinking it would break fixed offsets such as 900000.
    std::string const data = pattern(1 << 20);

    // Each call rewrites the file from data before opening it, so a test starts from known
    // contents whatever the name held before. The handle it returns is both read from and written
    // to by the tests.
    File make(std::string const& name = "data") {
        writeFile(dir / name, data);
        return local::open(dir / name, static_cast<Flags>(3));
    }
};

TEST_F(LocalFileTest, PositionalReadsStopAtTheEnd) {
    File file = make();
    std::vector<char> buffer(4096, 'x');
    EXPECT_EQ(file.read(int64_t(data.size()), ReadSpan(buffer.data(), buffer.size())), 0);
    EXPECT_EQ(file.read(int64_t(data.size()) + 10, ReadSpan(buffer.data(), buffer.size())), 0);
    // A read that begins before the end but asks for more than is left returns a short count: 4096
    // bytes are asked for 100 bytes before the end, and 100 come back. At the end or beyond it the
    // count is 0, not an error.
    EXPECT_EQ(file.read(int64_t(data.size()) - 100, ReadSpan(buffer.data(), buffer.size())), 100);
    EXPECT_EQ(std::string(buffer.data(), 100), data.substr(data.size() - 100));
    EXPECT_EQ(file.read(), data);
    EXPECT_EQ(file.name(), "data");
    EXPECT_EQ(file.size(), int64_t(data.size()));
    EXPECT_EQ(file.type(), FileType::regular);
    EXPECT_GE(std::any_cast<int>(file.handle()), 0);
}

TEST_F(LocalFileTest, WritesRoundTripAndRefuseOversizedBuffers) {
    File file = make();
    std::string const text = "replaced";
    EXPECT_EQ(file.write(10, WriteSpan(text.data(), text.size())), int(text.size()));
    char small[1];
    try {
        // The span claims 2147483648 bytes over a one-byte array, so this relies on the length
        // being refused before the buffer is touched. The cast to size_t comes before the addition
        // because INT_MAX + 1 would overflow an int.
        file.write(0, WriteSpan(small, size_t(INT_MAX) + 1));
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_STREQ(e.what(), "Write buffer is too large");
    }
    // Only the first write may show in the file; the refused one, aimed at offset 0, must have
    // changed nothing.
    std::string expected = data;
    expected.replace(10, text.size(), text);
    EXPECT_EQ(file.read(), expected);
}

TEST_F(LocalFileTest, VectorReadsOf128RangesAndRefusalOf129) {
    File file = make();
    std::vector<std::vector<char>> buffers(129, std::vector<char>(4096));
    ReadRequests requests;
    // The ranges start at odd offsets and leave gaps of 4096 bytes: range 1 starts at 8199, and
    // range 127 starts at 1040391 and ends at 1044487, still inside the file. So all 128 are read
    // in full and the total is exactly 128 * 4096.
    for (int i = 0; i < 128; ++i) requests.emplace_back(int64_t(i) * 8192 + 7, ReadSpan(buffers[i].data(), 4096));
    EXPECT_EQ(file.read(requests), 128 * 4096);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(std::string(buffers[i].data(), 4096), data.substr(size_t(i) * 8192 + 7, 4096)) << i;
    }

    // The same list grows by one entry, so the number of ranges is all that separates the accepted
    // call from the refused one.
    requests.emplace_back(0, ReadSpan(buffers[128].data(), 4096));
    try {
        file.read(requests);
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_STREQ(e.what(), "Too many I/Os");
    }
}

TEST_F(LocalFileTest, VectorReadsCountOnlyBytesThatExist) {
    File file = make();
    std::vector<char> a(100, 'x'), b(100, 'x'), c(100, 'x');
    int64_t const end = int64_t(data.size());
    ReadRequests requests{{0, ReadSpan(a.data(), 100)}, {end - 10, ReadSpan(b.data(), 100)}, {end + 50, ReadSpan(c.data(), 100)}};
    // The three ranges give 100, 10 and 0 bytes. The total alone does not say which range fell
    // short, and the tail of a short buffer keeps its old contents, here the 'x' filling.
    EXPECT_EQ(file.read(requests), 110);
    EXPECT_EQ(std::string(b.data(), 10), data.substr(data.size() - 10));
    EXPECT_EQ(std::string(b.data() + 10, 90), std::string(90, 'x'));
    EXPECT_EQ(std::string(c.data(), 100), std::string(100, 'x'));
}

TEST_F(LocalFileTest, LargeVectorReadsOfOverlappingRangesEachGetTheirBytes) {
    std::string const big = pattern(8 << 20, 3);
    writeFile(dir / "big", big);
    for (Flags flags : {Read, Read | Sequential}) {
        File file = local::open(dir / "big", flags);
        // Ranges that overlap one another, out of order, one crossing the end and one past it.
        int64_t const length = 300000;
        std::vector<int64_t> offsets{5000000, 0, 100000, 200001, 7000000, 4999999, 100000};
        offsets.push_back(int64_t(big.size()) - 1000);
        offsets.push_back(int64_t(big.size()) + 4096);
        std::vector<std::string> buffers(offsets.size(), std::string(size_t(length), 'x'));
        ReadRequests requests;
        for (size_t i = 0; i < offsets.size(); ++i) requests.emplace_back(offsets[i], ReadSpan(buffers[i].data(), size_t(length)));
        // The first seven ranges lie wholly inside the 8388608 bytes, the furthest ending at
        // 7300000. The eighth starts 1000 bytes before the end and the ninth past it, so the total
        // is 7 * 300000 + 1000 = 2101000.
        EXPECT_EQ(file.read(requests), int(length) * 7 + 1000);
        // Stops before the last two ranges, which are short or empty and are checked separately
        // below.
        for (size_t i = 0; i + 2 < offsets.size(); ++i) {
            EXPECT_TRUE(buffers[i] == big.substr(size_t(offsets[i]), size_t(length))) << offsets[i];
        }
        EXPECT_EQ(buffers[7].substr(0, 1000), big.substr(big.size() - 1000));
        EXPECT_EQ(buffers[7].substr(1000), std::string(size_t(length) - 1000, 'x'));
        EXPECT_EQ(buffers[8], std::string(size_t(length), 'x'));

        // The extent reader walks the file whole, in order.
        std::string walked;
        for (auto [offset, span] : file.reader()) {
            // Each extent must start where the bytes gathered so far end, which rules out gaps,
            // overlaps and reordering.
            EXPECT_EQ(offset, int64_t(walked.size()));
            walked.append(span.data(), span.size());
        }
        EXPECT_TRUE(walked == big);
    }
}

TEST_F(LocalFileTest, FailedVectorReadWritesNoBufferAfterItReturns) {
    std::string const big = pattern(32 << 20, 9);
    writeFile(dir / "big", big);
    struct Case {
        char const* what;
        Flags flags;
        int64_t badOffset;  // where the failing range reads
        std::errc code;
    };
    // A negative offset fails its range at once; a descriptor without read access fails all.
    for (auto const& c : {Case{"negative offset", Read, -4096, std::errc::invalid_argument},
                          Case{"write only", Write, 0, std::errc::bad_file_descriptor}}) {
        File file = local::open(dir / "big", c.flags);
        // Whether a late write happens depends on timing, so the case is repeated to give it more
        // chances to show.
        for (int round = 0; round < 5; ++round) {
            // Cold pages make the other ranges slow, so helpers are still reading when one fails.
            int fd = std::any_cast<int>(file.handle());
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            int64_t const length = 1 << 20;
            std::vector<std::string> buffers(32, std::string(size_t(length), 'x'));
            ReadRequests requests;
            for (int i = 0; i < 32; ++i) {
                // Only the second range takes the case's offset. With the write-only descriptor
                // that offset is 0, which is valid in itself, so the failure there comes from the
                // descriptor.
                int64_t offset = i == 1 ? c.badOffset : int64_t(i) * length;
                requests.emplace_back(offset, ReadSpan(buffers[size_t(i)].data(), size_t(length)));
            }
            try {
                file.read(requests);
                FAIL() << c.what;
            } catch (zorv::Error const& e) {
                EXPECT_EQ(e.code(), c.code) << c.what;
                EXPECT_STREQ(e.what(), "I/O failed") << c.what;
            }
            // Once the call has thrown, the buffers belong to the caller again. They are repainted
            // with 'q' and left alone for 20 ms; a helper still reading into one would leave bytes
            // other than 'q'. The buffers must stay alive through the wait for this to be
            // observable.
            for (auto& b : buffers) std::fill(b.begin(), b.end(), 'q');
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (size_t i = 0; i < buffers.size(); ++i) {
                ASSERT_EQ(buffers[i].find_first_not_of('q'), std::string::npos) << c.what << " range " << i;
            }
        }
    }
}

TEST_F(LocalFileTest, VectorWritesLandAtTheirOffsets) {
    File file = make();
    std::string const one(5000, '1'), two(300, '2');
    EXPECT_EQ(file.write(WriteRequests{{100, WriteSpan(one.data(), one.size())}, {900000, WriteSpan(two.data(), two.size())}}), 5300);
    std::string expected = data;
    expected.replace(100, one.size(), one);
    expected.replace(900000, two.size(), two);
    EXPECT_EQ(file.read(), expected);
}

TEST_F(LocalFileTest, EmptyVectorListOnTheFileItselfFailsToSetUp) {
    File file = make();
    try {
        // Calls the implementation directly, since the File handle would answer an empty list with
        // 0 before it got there.
        file.impl()->read(ReadRequests{});
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_STREQ(e.what(), "Couldn't initialize AIO context");
    }
    EXPECT_EQ(file.read(ReadRequests{}), 0) << "the handle answers an empty list itself";
}

TEST_F(LocalFileTest, SyncCloseAndSize) {
    File file = make();
    EXPECT_NO_THROW(file.sync(Sync::Data));
    EXPECT_NO_THROW(file.sync(Sync::All));
    try {
        file.sync(static_cast<Sync>(7));
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Invalid sync type");
    }
    zorv::Error syncError;
    // The overload with an error argument reports the same message without throwing, so its caller
    // has to look at the error.
    file.sync(syncError, static_cast<Sync>(5));
    EXPECT_TRUE(syncError) << "a failed sync reads as a failure";
    EXPECT_STREQ(syncError.what(), "Invalid sync type");
    file.close();
    EXPECT_FALSE(file.isValid());
    // Closing twice is allowed: the first call makes the handle invalid and the second does
    // nothing harmful.
    EXPECT_NO_THROW(file.close());

    // A FIFO cannot be flushed; that is not an error.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // On Linux a FIFO opened for both reading and writing does not wait for a peer, so this
    // returns although nobody holds the other end.
    File fifo = local::open(dir / "fifo", static_cast<Flags>(3));
    EXPECT_NO_THROW(fifo.sync(Sync::Data));

    // Sizes beyond 32 bits come back whole.
    File big = local::open(dir / "big", static_cast<Flags>(15));
    // The file is resized by path while the handle is already open, so the size must be read
    // afresh. 5 << 30 is 5368709120; cut to 32 bits it would read as 1073741824. The cast comes
    // first because the shift would overflow an int.
    local::filesystem().resize(dir / "big", int64_t(5) << 30);
    zorv::Error error;
    EXPECT_EQ(big.size(error), int64_t(5) << 30);
    EXPECT_FALSE(isSet(error));
}

TEST_F(LocalFileTest, OpenFlags) {
    auto fs = local::filesystem();
    try {
        fs.open(dir / "missing", Read);
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.details().at("path"), (dir / "missing").string());
    }
    writeFile(dir / "present", "content");
    try {
        fs.open(dir / "present", static_cast<Flags>(6));
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    // The seven bytes of "content" are gone after this open, which is why the last open in this
    // test finds size 0. The value 6 creates a new name but fails on an existing one, and 2 opens
    // only what already exists.
    EXPECT_EQ(fs.open(dir / "present", static_cast<Flags>(15)).size(), 0);
    EXPECT_EQ(fs.open(dir / "fresh", static_cast<Flags>(6)).size(), 0);
    EXPECT_ANY_THROW(fs.open(dir / "nothing", static_cast<Flags>(2)));
    EXPECT_EQ(fs.open(dir / "present", static_cast<Flags>(2)).size(), 0);
}

TEST(LocalFileSystem, ChildrenListEverythingButDanglingLinks) {
    TempDir dir;
    auto fs = local::filesystem();
    fs.createDirectory(dir / "sub");
    writeFile(dir / "file", "12345");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string socketPath = (dir / "sock").string();
    // strcpy does not check the room in sun_path, so the length is asserted first; strictly less
    // leaves space for the terminating zero.
    ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    std::filesystem::create_symlink(dir / "file", dir / "link");

    std::map<std::string, Status> listed;
    for (auto const& child : fs.children(dir.path())) listed.emplace(child.name, child.status);
    ::close(s);

    // Six entries were made and five are listed. The working link counts and shows the type of its
    // target, while the dangling one is left out without failing the listing.
    EXPECT_EQ(listed.size(), 5u);
    EXPECT_FALSE(listed.count("dangling"));
    EXPECT_EQ(listed.at("sub").type, FileType::directory);
    EXPECT_EQ(listed.at("sub").size, 0u);
    EXPECT_EQ(listed.at("file").size, 5u);
    EXPECT_EQ(listed.at("link").type, FileType::regular);
    EXPECT_EQ(listed.at("fifo").type, FileType::fifo);
    EXPECT_EQ(listed.at("fifo").size, 0u);
    EXPECT_EQ(listed.at("sock").type, FileType::socket);
    EXPECT_TRUE(listed.at("file").lastWriteTime.has_value());

    // status needs a size, which a directory does not have.
    EXPECT_ANY_THROW(fs.status(dir / "sub"));
    EXPECT_EQ(fs.status(dir / "file").size, 5u);
}

TEST(LocalFileSystem, PathOperations) {
    TempDir dir;
    auto fs = local::filesystem();
    EXPECT_TRUE(fs.isLocal());
    EXPECT_EQ(fs.type(), FileSystemKind::Local);

    fs.write(dir / "a", "alpha");
    EXPECT_EQ(fs.read(dir / "a"), "alpha");
    EXPECT_EQ(fs.size(dir / "a"), 5u);
    EXPECT_TRUE(fs.isFile(dir / "a"));
    EXPECT_EQ(fs.type(dir / "missing"), FileType::not_found);
    EXPECT_FALSE(fs.exists(dir / "missing"));

    fs.rename(dir / "a", dir / "b");
    EXPECT_FALSE(fs.exists(dir / "a"));
    fs.touch(dir / "c");
    EXPECT_EQ(fs.size(dir / "c"), 0u);
    EXPECT_NO_THROW(fs.sync(dir / "c"));

    // Local files have generation 0 only.
    EXPECT_TRUE(fs.removeIf(dir / "b", 0));
    EXPECT_TRUE(fs.removeIf(dir / "c", -1));
    fs.touch(dir / "d");
    try {
        fs.removeIf(dir / "d", 5);
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_supported);
    }

    EXPECT_TRUE(fs.createDirectories(dir / "x/y/z"));
    fs.touch(dir / "x/y/z/f");
    // The count covers directories as well as files: x, x/y, x/y/z and f make 4.
    EXPECT_EQ(fs.removeAll(dir / "x"), 4u);

    zorv::Error error;
    // The form that does not throw returns the largest uint64_t on failure, so the result must not
    // be used as a size before the error is checked.
    EXPECT_EQ(fs.size(dir / "missing", error), ~uint64_t{0});
    EXPECT_TRUE(isSet(error));
    EXPECT_FALSE(fs.exists(dir / "missing", error));
}

// Over a tree that others can write (a share): a link is never followed where a path ends,
// for reads, writes, creation and resizing, and the file it names keeps its bytes.
TEST(LocalFileSystem, NoFollowNeverGoesThroughALink) {
    TempDir dir;
    auto fs = local::noFollowFilesystem();
    writeFile(dir / "victim", "keep me");
    std::filesystem::create_symlink(dir / "victim", dir / "link");
    std::filesystem::create_symlink(dir / "fresh", dir / "dangling");
    auto const refused = [](zorv::Error const& error) {
        // This is ELOOP, which open with O_NOFOLLOW reports on Linux when the last component of
        // the path is a link.
        return error.code() == std::errc::too_many_symbolic_link_levels;
    };
    // Includes truncating and creating modes because these do damage if a link is followed: they
    // would empty "victim" or bring "fresh" into being, which is checked at the end.
    for (Flags flags : {Read, Write, Read | Write, Write | Truncate, Write | Exclusive}) {
        for (auto const* name : {"link", "dangling"}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(int(flags)));
            zorv::Error error;
            fs.open(dir / name, error, flags);
            // An exclusive creation finds the link itself there.
            if (flags & Exclusive)
                EXPECT_EQ(error.code(), std::errc::file_exists) << error.code().message();
            else
                EXPECT_TRUE(refused(error)) << error.code().message();
        }
    }
    zorv::Error error;
    fs.write(dir / "link", "overwritten", error);
    EXPECT_TRUE(refused(error));
    fs.write(dir / "dangling", "made", error);
    EXPECT_TRUE(refused(error));
    fs.resize(dir / "link", 0, error);
    EXPECT_TRUE(refused(error));
    fs.read(dir / "link", error);
    EXPECT_TRUE(refused(error));
    // On this handle the type is that of the link itself, so isFile is false even though the
    // target is a regular file. For the same reason the dangling link does appear in the listing
    // below.
    EXPECT_EQ(fs.type(dir / "link"), FileType::symlink);
    EXPECT_FALSE(fs.isFile(dir / "link"));
    EXPECT_FALSE(fs.isDirectory(dir / "link"));
    std::map<std::string, Status> listed;
    for (auto const& child : fs.children(dir.path())) listed.emplace(child.name, child.status);
    EXPECT_EQ(listed.at("link").type, FileType::symlink);
    EXPECT_EQ(listed.at("dangling").type, FileType::symlink);

    // Read through the handle that follows links, after all the refused attempts, to see what is
    // really on disk.
    EXPECT_EQ(local::filesystem().read(dir / "victim"), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir / "fresh"));

    // The tree's own files work as on the handle that follows links.
    fs.write(dir / "own", "alpha");
    EXPECT_EQ(fs.read(dir / "own"), "alpha");
    EXPECT_EQ(fs.size(dir / "own"), 5u);
    fs.resize(dir / "own", 2);
    EXPECT_EQ(fs.status(dir / "own").size, 2u);
    EXPECT_TRUE(fs.status(dir / "own").lastWriteTime.has_value());
    EXPECT_EQ(local::filesystem().read(dir / "link"), "keep me");
}

}  // namespace
}  // namespace vfs::test
