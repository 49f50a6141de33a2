#include <gtest/gtest.h>

#include "helpers.h"
#include "vfs/cache.h"
#include "vfs/local.h"

namespace vfs::test {
namespace {

using cache::lru::BlockCache;
using cache::lru::BlockKey;

std::string readAt(File const& file, int64_t offset, size_t length, int* count) {
    std::string buffer(length, 'x');
    *count = file.impl()->read(offset, ReadSpan(buffer.data(), buffer.size()));
    return buffer;
}

TEST(BlockCache, RecencyAndInsertionRules) {
    BlockCache lru(2);
    auto block = [](char c) {
        auto b = std::make_shared<cache::lru::Block>();
        b->data[0] = c;
        return b;
    };
    lru.insert({1, 0}, block('a'));
    lru.insert({1, 1}, block('b'));
    ASSERT_TRUE(lru.get({1, 0}));  // now the most recent
    lru.insert({1, 2}, block('c'));
    EXPECT_TRUE(lru.contains({1, 0}));
    EXPECT_FALSE(lru.contains({1, 1}));
    // A present key is neither replaced nor refreshed.
    lru.insert({1, 0}, block('z'));
    EXPECT_EQ(lru.get({1, 0})->data[0], 'a');

    BlockCache one(0);
    EXPECT_EQ(one.capacity(), 1);
    one.insert({1, 0}, block('a'));
    one.insert({1, 1}, block('b'));
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(one.contains({1, 1}));
}

TEST(Cache, SameNamedFilesNeverShareBlocks) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    writeFile(dir / "a/disk.img", pattern(300000, 1));
    writeFile(dir / "b/disk.img", pattern(300000, 2));
    File first = cache::lru::open(local::open(dir / "a/disk.img", Read));
    File second = cache::lru::open(local::open(dir / "b/disk.img", Read));
    ASSERT_EQ(first.name(), second.name());
    EXPECT_EQ(first.alignment(), 65536);
    EXPECT_EQ(first.read(), pattern(300000, 1));
    EXPECT_EQ(second.read(), pattern(300000, 2));
    EXPECT_EQ(first.read(), pattern(300000, 1));
}

TEST(Cache, ReadsAcrossBlocksColdAndWarm) {
    auto memory = std::make_shared<MemoryFile>(pattern(2 << 20));
    File cached = cache::lru::open(File(memory));
    auto id = std::static_pointer_cast<cache::lru::Cache>(cached.impl())->id();
    int n = 0;
    EXPECT_EQ(readAt(cached, 0, 0, &n), "");
    EXPECT_EQ(memory->reads, 0);

    // A miss reads one read-ahead window from the block start and caches its blocks.
    std::string got = readAt(cached, 65500, 100, &n);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(got, pattern(2 << 20).substr(65500, 100));
    EXPECT_EQ(memory->reads, 1);
    EXPECT_EQ(memory->lastOffset, 0);
    int64_t const window = cache::lru::Cache::readahead() / cache::lru::BlockSize;
    for (int64_t k = 0; k < window; ++k) EXPECT_TRUE(cache::lru::Cache::instance().contains(BlockKey{id, k})) << k;

    got = readAt(cached, 65500, 100, &n);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(got, pattern(2 << 20).substr(65500, 100));
    EXPECT_EQ(memory->reads, 1) << "served from the cache";
}

TEST(Cache, NothingPastTheEndColdOrWarm) {
    struct Case {
        int64_t offset;
        int expected;
    };
    for (auto c : {Case{100000, 0}, Case{69990, 10}, Case{131072, 0}}) {
        auto memory = std::make_shared<MemoryFile>(pattern(70000));
        File cached = cache::lru::open(File(memory));
        for (int pass = 0; pass < 2; ++pass) {
            int n = 0;
            std::string got = readAt(cached, c.offset, 100, &n);
            EXPECT_EQ(n, c.expected) << c.offset << " pass " << pass;
            if (n > 0) {
                EXPECT_EQ(got.substr(0, size_t(n)), pattern(70000).substr(size_t(c.offset), size_t(n)));
            }
            EXPECT_EQ(got.substr(size_t(std::max(n, 0))), std::string(100 - size_t(std::max(n, 0)), 'x'));
        }
    }
    // The last partial block is delivered only as far as the file goes, also when warm.
    auto memory = std::make_shared<MemoryFile>(pattern(70000));
    File cached = cache::lru::open(File(memory));
    int n = 0;
    readAt(cached, 0, 10, &n);
    std::string got = readAt(cached, 69000, 5000, &n);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(memory->reads, 1);
}

}  // namespace
}  // namespace vfs::test
