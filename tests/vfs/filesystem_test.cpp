/*
 * Checks what the FileSystem handle and the base class add on top of an implementation. A
 * recording implementation notes the calls that reach it, so the tests can tell what was answered
 * or refused earlier from what was passed on. The main test runs in sequence on one recorder, and
 * each look at its last call depends on the steps before it.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "vfs/vfs.h"

namespace vfs::test {
namespace {

// Records the calls it gets; can be told to fail type() for one path.
class RecordingFileSystem : public detail::FileSystemBase {
public:
    explicit RecordingFileSystem(std::string tag) : tag(std::move(tag)) {}

    int type() const override { return 0; }
    std::vector<Child> children(Path const& path) override {
        last = "children " + path.string();
        return {};
    }
    bool createDirectory(Path const& path) override {
        created.push_back(path.string());
        return true;
    }
    // Notes the flags as a number and leaves out the third argument; every path opens as a new
    // file holding "data".
    File open(Path const& path, Flags flags, int64_t) override {
        last = "open " + path.string() + " " + std::to_string(int(flags));
        return File(std::make_shared<MemoryFile>("data"));
    }
    bool remove(Path const& path) override {
        last = "remove " + path.string();
        return true;
    }
    void rename(Path const& from, Path const& to) override { last = "rename " + from.string() + " " + to.string(); }
    // Every path without a case of its own is regular, even "/", so a directory answer for the
    // root cannot come from here.
    FileType type(Path const& path) override {
        last = "type " + path.string();
        if (path == "/denied") throw zorv::Error(std::errc::permission_denied, "denied");
        if (path == "/gone") throw zorv::Error(std::errc::no_such_file_or_directory, "");
        if (path == "/block") return FileType::block;
        return FileType::regular;
    }

    std::string tag;
    std::string last;
    std::vector<std::string> created;
};

TEST(FileSystemHandle, NullImplementationIsRefused) {
    try {
        FileSystem fs(nullptr);
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_STREQ(e.what(), "Null filesystem");
    }
}

TEST(FileSystemHandle, BaseBehaviour) {
    auto impl = std::make_shared<RecordingFileSystem>("only");
    FileSystem fs(impl);

    // Only reading is accepted by default, checked before the implementation is asked.
    try {
        fs.open("/f", static_cast<Flags>(15));
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_STREQ(e.what(), "Unsupported open flags");
        EXPECT_EQ(e.details().at("path"), "/f");
    }
    EXPECT_EQ(impl->last, "");
    // The sequential-access hint is no mode: it passes the check and reaches the implementation.
    fs.open("/f", Read | Sequential);
    EXPECT_EQ(impl->last, "open /f 17");
    // The whole-file write decides nothing itself: the implementation sees 15.
    EXPECT_ANY_THROW(fs.write("/f", "x"));
    // The record has moved on from 17, so the open was made before the write threw.
    EXPECT_EQ(impl->last, "open /f 15");
    EXPECT_EQ(fs.read("/f"), "data");

    EXPECT_EQ(fs.type("/"), FileType::directory);
    // Only the not-found error turns into a result; permission_denied below still throws.
    EXPECT_EQ(fs.type("/gone"), FileType::not_found);
    EXPECT_FALSE(fs.exists("/gone"));
    EXPECT_THROW(fs.type("/denied"), zorv::Error);
    zorv::Error error;
    // The false here does not mean absence: the caller has to look at the error as well.
    EXPECT_FALSE(fs.exists("/denied", error));
    EXPECT_EQ(error.code(), std::errc::permission_denied);
    // A block device counts as a file too, not just a regular one.
    EXPECT_TRUE(fs.isFile("/block"));

    // -1 sets no condition and ends in a plain remove(); a real generation such as 5 is refused by
    // this implementation.
    EXPECT_TRUE(fs.removeIf("/x", -1));
    EXPECT_EQ(impl->last, "remove /x");
    EXPECT_THROW(fs.removeIf("/x", 5), zorv::Error);
    EXPECT_TRUE(fs.removeDirectory("/dir"));
    EXPECT_EQ(impl->last, "remove /dir");

    EXPECT_TRUE(fs.createDirectories("/a/b"));
    // Each ancestor is created before its child, starting with the root.
    EXPECT_EQ(impl->created, (std::vector<std::string>{"/", "/a", "/a/b"}));

    try {
        fs.space("/");
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_supported);
    }
    // On failure the size comes back with all bits set, so it cannot pass for an empty file
    // system.
    EXPECT_EQ(fs.status("/", error).size, ~uint64_t{0});
    EXPECT_TRUE(isSet(error));
    EXPECT_THROW(fs.unmount("/nothing"), zorv::Error);
    fs.unmount("/nothing", error);
    EXPECT_STREQ(error.what(), "No such mount");
}

}  // namespace
}  // namespace vfs::test
