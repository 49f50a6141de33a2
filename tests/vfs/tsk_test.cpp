/*
 * Builds small disk and ext4 images with sgdisk and mkfs.ext4 and reads them back through the
 * Sleuth Kit classes, first directly and then by way of vfs::mount and FileSystem::mount. The
 * partition tests share a fixture whose image holds a GPT table with an ext4 file system in
 * partition 2; control goes from the image file to the volume system, from there to a partition
 * opened as a File, and from that to the file system inside it. The later tests format whole
 * images without a table, to exercise the path cache and to see how failed image reads are passed
 * on. Tests that need the external tools are skipped when these are absent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "helpers.h"
#include "os/command.h"
#include "vfs/local.h"
#include "vfs/tsk/filesystem.h"
#include "vfs/tsk/volumesystem.h"

namespace vfs::test {
namespace {

// Typed as int64_t, so products such as 40 * MiB are computed in 64 bits.
constexpr int64_t MiB = 1 << 20;
// Partition 2 starts at sector 18432.
constexpr int64_t SecondPartition = 18432 * 512;

// Looks at fixed paths, the same ones the tests pass to run(), and does not search PATH.
bool haveTools() {
    return std::filesystem::exists("/usr/sbin/sgdisk") && std::filesystem::exists("/usr/sbin/mkfs.ext4");
}

// A fatal assertion in here returns from this helper only: the failure is recorded, but the
// calling test goes on with its next line.
void run(std::vector<std::string> args) {
    std::vector<zorv::detail::CommandElement> elements;
    // The list is still empty when the first element is built, so the flag is true for the program
    // path and false for its arguments.
    for (auto& a : args) elements.push_back({a, elements.empty()});
    auto result = zorv::detail::runCommand(elements);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->second, 0) << args[0] << ": " << result->first;
}

// A 40 MiB disk with a GPT table: partition 1 (8 MiB, empty) and partition 2 (16 MiB, ext4
// holding hello.txt and sub/inner.txt), all made in plain files.
class DiskImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests below may rely on
        // the image being there.
        if (!haveTools()) GTEST_SKIP() << "sgdisk and mkfs.ext4 are needed to make the disk images";
        std::filesystem::create_directories(dir / "src/sub");
        writeFile(dir / "src/hello.txt", "hello from ext4\n");
        writeFile(dir / "src/sub/inner.txt", pattern(100000));
        disk = dir / "disk.img";
        writeFile(disk, "");
        // The file must exist before it can be resized; the added 40 MiB read as zeros.
        std::filesystem::resize_file(disk, 40 * MiB);
        // Partition 1 starts at sector 2048 and takes 8 MiB / 512 = 16384 sectors, so the next
        // free sector is 2048 + 16384 = 18432. Start 0 lets sgdisk choose that sector for
        // partition 2, and SecondPartition must agree with it.
        run({"/usr/sbin/sgdisk", "-n", "1:2048:+8M", "-n", "2:0:+16M", disk.string()});
        // mkfs.ext4 writes into the disk file at a byte offset, so no loop device is needed. The
        // explicit 16M keeps the file system within partition 2, which runs from 9 MiB to 25 MiB.
        run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(SecondPartition), "-d",
             (dir / "src").string(), disk.string(), "16M"});
    }

    // Partition names by size.
    std::map<uint64_t, std::string> partitions(FileSystem const& fs, Path const& root) {
        std::map<uint64_t, std::string> bySize;
        for (auto const& child : fs.children(root)) {
            EXPECT_EQ(child.status.type, FileType::block);
            // Two partitions of equal size would collapse into one entry, so the fixture gives
            // them different sizes, 8 and 16 MiB.
            bySize[child.status.size] = child.name;
        }
        return bySize;
    }

    TempDir dir;
    Path disk;
};

TEST_F(DiskImageTest, PartitionTableThroughTheSleuthKit) {
    auto volumes = std::make_shared<tsk::VolumeSystem>(vfs::open(disk));
    ASSERT_TRUE(volumes->isValid());
    EXPECT_EQ(volumes->type(), FileSystemKind::Gpt);
    FileSystem fs(volumes);

    auto bySize = partitions(fs, "/");
    ASSERT_EQ(bySize.size(), 2u);
    ASSERT_TRUE(bySize.count(8 * MiB) && bySize.count(16 * MiB));

    // The empty path stands for the whole disk: it has the image's size, yet its type is a
    // directory.
    EXPECT_EQ(fs.size(""), uint64_t(40 * MiB));
    EXPECT_EQ(fs.status("").type, FileType::directory);
    EXPECT_EQ(fs.type("/"), FileType::directory);
    EXPECT_EQ(fs.type("/" + bySize[16 * MiB]), FileType::block);

    File partition = fs.open("/" + bySize[16 * MiB]);
    EXPECT_EQ(partition.size(), 16 * MiB);
    EXPECT_EQ(partition.type(), FileType::block);
    // Reads are relative to the partition's start.
    std::string raw(4096, '\0');
    ASSERT_EQ(partition.read(0, ReadSpan(raw.data(), raw.size())), 4096);
    std::string direct(4096, '\0');
    ASSERT_EQ(vfs::open(disk).read(SecondPartition, ReadSpan(direct.data(), direct.size())), 4096);
    EXPECT_EQ(raw, direct);
    // A read that starts exactly at the partition's end gives 0 bytes, although the disk has more
    // data behind it.
    EXPECT_EQ(partition.read(16 * MiB, ReadSpan(raw.data(), raw.size())), 0);

    try {
        fs.children("");
        // FAIL() returns from the test instead of throwing, so the handler below sees just the
        // error under test.
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_STREQ(e.what(), "Non-root path");
    }
    // No digits, digits followed by a letter, and no number at all are each refused while the path
    // is parsed.
    for (std::string bad : {"/a", "/1a", "/"}) {
        try {
            fs.open(bad);
            FAIL() << bad;
        } catch (zorv::Error const& e) {
            EXPECT_STREQ(e.what(), "Invalid partition number") << bad;
        }
    }
    // 99 parses as a number but names no entry in the table, so the error differs: it has a code
    // and the path in its details.
    try {
        fs.open("/99");
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_EQ(e.details().at("path"), "/99");
    }

    // Entries that are not allocated partitions resolve, but are not listed as present.
    auto const* info = volumes->info();
    // The Sleuth Kit also lists table metadata and unallocated gaps as entries. The first one that
    // is not purely allocated is checked, then the loop ends.
    for (TSK_PNUM_T i = 0; i < info->part_count; ++i) {
        auto const* part = tsk_vs_part_get(info, i);
        if (part->flags == TSK_VS_PART_FLAG_ALLOC) continue;
        Path path = "/" + std::to_string(part->addr);
        EXPECT_EQ(fs.type(path), FileType::not_found);
        EXPECT_THROW(fs.size(path), zorv::Error);
        EXPECT_NO_THROW(fs.open(path));
        break;
    }
}

TEST_F(DiskImageTest, Ext4ThroughTheSleuthKit) {
    // The inner volume system serves only to find the name of the 16 MiB partition; the outer one
    // opens it.
    File partition = FileSystem(std::make_shared<tsk::VolumeSystem>(vfs::open(disk))).open(
        "/" + partitions(FileSystem(std::make_shared<tsk::VolumeSystem>(vfs::open(disk))), "/")[16 * MiB]);
    FileSystem ext4 = vfs::mount(partition);
    EXPECT_EQ(ext4.type(), FileSystemKind::Ext);

    std::map<std::string, Status> listed;
    for (auto const& child : ext4.children("/")) listed.emplace(child.name, child.status);
    EXPECT_TRUE(listed.count("hello.txt"));
    EXPECT_TRUE(listed.count("sub"));
    EXPECT_TRUE(listed.count("lost+found"));
    EXPECT_FALSE(listed.count("."));
    EXPECT_FALSE(listed.count("$OrphanFiles"));
    // "hello from ext4" is 15 characters, and the newline makes 16.
    EXPECT_EQ(listed.at("hello.txt").size, 16u);
    EXPECT_EQ(listed.at("sub").type, FileType::directory);

    EXPECT_EQ(ext4.read("/hello.txt"), "hello from ext4\n");
    EXPECT_EQ(ext4.read("/sub/inner.txt"), pattern(100000));
    File inner = ext4.open("/sub/inner.txt");
    EXPECT_EQ(inner.name(), "inner.txt");
    char c;
    EXPECT_EQ(inner.read(100000, ReadSpan(&c, 1)), 0);

    Status sub = ext4.status("/sub");
    EXPECT_EQ(sub.type, FileType::directory);
    ASSERT_TRUE(sub.lastWriteTime.has_value());
    // The file clock need not count from the Unix epoch, so a timestamp stored without conversion
    // could be off by years; an hour leaves ample room for a slow run.
    auto age = std::chrono::file_clock::now() - *sub.lastWriteTime;
    EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));

    // The cast is unchecked and holds because mounting an ext4 image yields a tsk::FileSystem.
    auto impl = std::static_pointer_cast<tsk::FileSystem>(ext4.impl());
    size_t before = impl->cached();
    try {
        ext4.status("/missing.txt");
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.details().at("path"), "/missing.txt");
    }
    // A failed lookup must leave no entry in the path cache.
    EXPECT_EQ(impl->cached(), before);
    EXPECT_EQ(ext4.type("/missing.txt"), FileType::not_found);
    EXPECT_THROW(ext4.children("/missing"), zorv::Error);
}

TEST_F(DiskImageTest, MountTableResolvesThroughPartitionsAndFileSystems) {
    FileSystem fs = local::filesystem();
    FileSystem before = fs;
    fs.mount(disk);
    std::string const p2 = partitions(fs, disk)[16 * MiB];
    // Depends on the mount above: disk / p2 is a path inside the image and can be opened only
    // through the mounted partition table.
    fs.mount(disk / p2);

    EXPECT_EQ(fs.read(disk / p2 / "hello.txt"), "hello from ext4\n");
    EXPECT_EQ(fs.type(disk / p2), FileType::directory);
    EXPECT_EQ(fs.type(disk / p2 / "sub"), FileType::directory);

    auto [inner, innerPath] = fs.deepest(disk / p2 / "sub/inner.txt");
    EXPECT_EQ(inner->type(), FileSystemKind::Ext);
    EXPECT_EQ(innerPath, "/sub/inner.txt");
    // Resolution goes by mount points alone, so a name that does not exist in the table still
    // resolves to it.
    auto [table, tablePath] = fs.deepest(disk / "x");
    EXPECT_EQ(table->type(), FileSystemKind::Gpt);
    EXPECT_EQ(tablePath, "/x");
    EXPECT_EQ(fs.deepest(disk).second, "/");
    EXPECT_EQ(fs.deepest(dir / "other").first, fs.impl());
    EXPECT_EQ(fs.deepest("/").first, fs.impl());
    EXPECT_EQ(before.deepest(disk / p2).first, fs.impl()) << "an earlier copy does not see the mounts";

    // Mounting again keeps the first mount.
    auto first = fs.deepest(disk).first;
    fs.mount(disk);
    EXPECT_EQ(fs.deepest(disk).first, first);

    try {
        fs.rename(disk / p2 / "hello.txt", dir / "hello.txt");
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::CROSS_VFS_RENAME));
        EXPECT_EQ(e.details().at("path1"), (disk / p2 / "hello.txt").string());
    }

    // Mounts are removed one by one: the partition's file system stays reachable under its own
    // path, while other paths below the image fall back to the local file system.
    fs.unmount(disk);
    EXPECT_EQ(fs.read(disk / p2 / "hello.txt"), "hello from ext4\n") << "the inner mount stays";
    EXPECT_EQ(fs.deepest(disk / "x").first, fs.impl());
}

TEST(Mount, FileWithoutFileSystemOrTableIsRefused) {
    TempDir dir;
    writeFile(dir / "zeros", std::string(4 * MiB, '\0'));
    try {
        vfs::mount(dir / "zeros");
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::VFS_FILE_SYSTEM_NOT_SUPPORTED));
    }
    // The constructor does not throw when it finds no table; callers have to ask isValid().
    EXPECT_FALSE(tsk::VolumeSystem(vfs::open(dir / "zeros")).isValid());
}

TEST(TskFileSystem, PathCacheKeepsTheMostRecent4096) {
    if (!haveTools()) GTEST_SKIP() << "mkfs.ext4 is needed to make the image";
    TempDir dir;
    std::filesystem::create_directories(dir / "src");
    int const files = 4100;
    for (int i = 0; i < files; ++i) writeFile(dir / "src" / ("f" + std::to_string(i)), "");
    Path image = dir / "fs.img";
    // 5000 inodes leave room for the 4100 files.
    run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-N", "5000", "-d", (dir / "src").string(), image.string(), "32M"});

    auto fs = std::make_shared<tsk::FileSystem>(vfs::open(image));
    ASSERT_TRUE(fs->isValid());
    auto name = [](int i) { return Path("/f" + std::to_string(i)); };
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(fs->lookup(name(i)));
    EXPECT_EQ(fs->cached(), 4096u);
    fs->lookup(name(0));  // now the most recent
    // The cache is full, so this lookup pushes out the least recently used entry. That is now f1,
    // because f0 was just refreshed; a cache evicting by insertion order would have dropped f0.
    fs->lookup(name(4096));
    EXPECT_TRUE(fs->isCached(name(0)));
    EXPECT_FALSE(fs->isCached(name(1)));
    for (int i = 4097; i < files; ++i) fs->lookup(name(i));
    EXPECT_EQ(fs->cached(), 4096u);
}

// An image that reads until told to fail, then fails every read as a lost agent does.
class FailingFile : public detail::FileBase {
public:
    explicit FailingFile(File inner) : inner_(std::move(inner)) {}
    int read(int64_t offset, ReadSpan span) override {
        if (failing) {
            zorv::Error error(zorv::proto::make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL), "",
                              zorv::proto::Error::SEV_ERROR);
            error.details().offset(offset);
            throw error;
        }
        return inner_.read(offset, span);
    }
    std::string name() const override { return inner_.name(); }
    int64_t size() const override { return inner_.size(); }
    // Reports a block device whatever the wrapped file is.
    FileType type() const override { return FileType::block; }

    // Starts false so that the file system can be opened; the test flips it later on the object it
    // shares with the file system.
    std::atomic<bool> failing{false};

private:
    File inner_;
};

// Whatever The Sleuth Kit returns, a read through it that met a failed read of the image fails
// with the image's error: the library fills a partly used last block with zeros and reports the
// whole count when the read beneath it failed. Names and listings the image could not read are
// errors too, not missing files or shorter listings.
TEST(TskFileSystem, FailedImageReadsFailTheCallNeverZeros) {
    if (!haveTools()) GTEST_SKIP() << "mkfs.ext4 is needed to make the image";
    TempDir dir;
    std::filesystem::create_directories(dir / "src/sub");
    struct Case {
        char const* name;
        // With 4096-byte blocks, 6 bytes partly fill one block, 5000 fill one and leave 904 in a
        // second, and 8192 fill two exactly, so reads with and without a partial last block are
        // covered.
        size_t size;
    } const cases[] = {{"six", 6}, {"five-thousand", 5000}, {"whole-blocks", 8192}};
    for (auto const& c : cases) writeFile(dir / "src" / c.name, pattern(c.size, c.size));
    writeFile(dir / "src/sub/unread", "x");
    Path image = dir / "fs.img";
    run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "4096", "-d", (dir / "src").string(), image.string(), "32M"});

    auto failing = std::make_shared<FailingFile>(vfs::open(image));
    auto fs = std::make_shared<tsk::FileSystem>(File(failing));
    ASSERT_TRUE(fs->isValid());
    std::vector<File> files;
    // Opened while the image still reads, so that the failures below come from reading data and
    // not from finding the name.
    for (auto const& c : cases) files.push_back(fs->open("/" + std::string(c.name), Read, -1));

    auto const lost = zorv::proto::make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL);
    failing->failing = true;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string buffer(cases[i].size, 'x');
        try {
            int n = files[i].read(0, ReadSpan(buffer.data(), buffer.size()));
            FAIL() << "read " << n << " bytes of an image that could not be read";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), lost);
            // The error carries the name of the file being read inside the image, not just the
            // failed offset.
            EXPECT_EQ(e.details().at("name"), cases[i].name);
        }
    }
    // A name below a directory not read before, and a listing of it.
    for (auto const& call : {std::function<void()>([&] { fs->status("/sub/unread"); }),
                             std::function<void()>([&] { fs->children("/sub"); })}) {
        try {
            call();
            FAIL() << "a name the image could not read was answered";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), lost);
        }
    }
    // Had the failed lookup been cached, the name could be answered wrongly once the image reads
    // again.
    EXPECT_FALSE(fs->isCached("/sub/unread"));

    // The image reads again: so do the same handles and names.
    failing->failing = false;
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(readAll(files[i]), pattern(cases[i].size, cases[i].size)) << cases[i].name;
    EXPECT_EQ(fs->status("/sub/unread").size, 1u);
    EXPECT_EQ(fs->children("/sub").size(), 1u);
}

}  // namespace
}  // namespace vfs::test
