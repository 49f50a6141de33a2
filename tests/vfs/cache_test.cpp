/*
 * Checks an LRU cache of file blocks, first alone and then behind files opened through it. The
 * direct tests cover eviction order, the split into shards and use by several threads. The file
 * tests read known patterns through the cache and compare bytes and counts, while a memory file
 * underneath records how often it was asked. For read-ahead in the background, a memory file that
 * can hold or fail reads by thread makes the timing repeatable. Files opened this way share one
 * process-wide cache, so a block must be keyed by its file as well as its index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "errors.pb.h"
#include "helpers.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "vfs/cache.h"
#include "vfs/local.h"

namespace vfs::test {
namespace {

using cache::lru::BlockCache;
using cache::lru::BlockKey;

// Calls the implementation directly, without the File wrapper. The buffer starts as all 'x', so a
// caller can see whether bytes past the returned count were touched.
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
    // The lookup moves block 0 ahead of block 1, so the insert of block 2 into the full cache
    // evicts block 1 although block 0 is older.
    ASSERT_TRUE(lru.get({1, 0}));  // now the most recent
    lru.insert({1, 2}, block('c'));
    EXPECT_TRUE(lru.contains({1, 0}));
    EXPECT_FALSE(lru.contains({1, 1}));
    // A present key is neither replaced nor refreshed.
    lru.insert({1, 0}, block('z'));
    EXPECT_EQ(lru.get({1, 0})->data[0], 'a');

    // A capacity of 0 is raised to 1, so the cache still holds the block inserted last.
    BlockCache one(0);
    EXPECT_EQ(one.capacity(), 1);
    one.insert({1, 0}, block('a'));
    one.insert({1, 1}, block('b'));
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(one.contains({1, 1}));
}

// Stamps a number into the first eight bytes and marks the block as full. tagOf reads it back,
// which shows whether a lookup returned the block stored under that key.
std::shared_ptr<cache::lru::Block> blockOf(int64_t tag) {
    auto b = std::make_shared<cache::lru::Block>();
    std::memcpy(b->data.data(), &tag, sizeof tag);
    b->valid = cache::lru::BlockSize;
    return b;
}

int64_t tagOf(cache::lru::BlockCache::BlockPtr const& block) {
    int64_t tag = 0;
    std::memcpy(&tag, block->data.data(), sizeof tag);
    return tag;
}

TEST(BlockCache, ShardsSplitTheCapacityAndEvictEachInItsOwnOrder) {
    struct Case {
        int64_t capacity;
        int shards;
        std::vector<int64_t> expected;
    };
    // The remainder goes to the first shards: 10 blocks over 4 shards give 3, 3, 2, 2. No shard is
    // left without a block, so 3 blocks asked for in 8 shards make only 3 shards, and capacity 0,
    // raised to 1, makes one.
    for (auto const& c : {Case{10, 4, {3, 3, 2, 2}}, Case{0, 8, {1}}, Case{3, 8, {1, 1, 1}}, Case{8, 4, {2, 2, 2, 2}}}) {
        BlockCache lru(c.capacity, c.shards);
        ASSERT_EQ(lru.shards(), static_cast<int>(c.expected.size())) << c.capacity;
        for (int i = 0; i < lru.shards(); ++i) EXPECT_EQ(lru.shardCapacity(i), c.expected[size_t(i)]) << c.capacity;
    }
    // The process-wide default of 32769 blocks is sharded; a small cache keeps one order.
    EXPECT_GT(BlockCache(32769).shards(), 1);
    EXPECT_EQ(BlockCache(2).shards(), 1);

    // Three keys of shard 0 and one of another shard; each shard holds 2 blocks.
    BlockCache lru(8, 4);
    std::vector<BlockKey> same;
    std::optional<BlockKey> other;
    // Which shard a key falls into is up to the cache, so the keys are searched for rather than
    // written down. The loop ends once it has three keys of shard 0 and one of another shard.
    for (int64_t k = 0; same.size() < 3 || !other; ++k) {
        BlockKey key{7, k};
        if (lru.shardOf(key) == 0) {
            if (same.size() < 3) same.push_back(key);
        } else if (!other) {
            other = key;
        }
    }
    lru.insert(same[0], blockOf(0));
    lru.insert(same[1], blockOf(1));
    lru.insert(*other, blockOf(9));
    ASSERT_TRUE(lru.get(same[0]));  // now the most recent of its shard
    // Shard 0 holds 8 / 4 = 2 blocks and is full, so this insert evicts although the whole cache
    // has only 3 of its 8 blocks in use.
    lru.insert(same[2], blockOf(2));
    EXPECT_TRUE(lru.contains(same[0]));
    EXPECT_FALSE(lru.contains(same[1])) << "the least recent of the full shard goes";
    EXPECT_TRUE(lru.contains(same[2]));
    EXPECT_TRUE(lru.contains(*other)) << "other shards keep theirs";
    EXPECT_EQ(lru.size(), 3u);
    // A present key is neither replaced nor refreshed, in its own shard as before.
    lru.insert(same[0], blockOf(5));
    // The tag is still 0 and not 5: the second insert under the same key was dropped.
    EXPECT_EQ(tagOf(lru.get(same[0])), 0);
}

TEST(BlockCache, ConcurrentHitsInsertsAndEvictionsStayConsistent) {
    BlockCache lru(64, 8);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own fixed seed, so the keys it picks repeat from run to run;
            // only the interleaving changes.
            std::mt19937_64 random(uint64_t(t) + 1);
            std::uniform_int_distribution<int64_t> pick(0, 255);
            for (int i = 0; i < 20000; ++i) {
                int64_t k = pick(random);
                // The file number follows from k, so each k has exactly one key and one right tag.
                // For k = 5 the file is 5 % 3 + 1 = 3 and the tag 53. With 256 keys for 64 places,
                // lookups, inserts and evictions keep meeting.
                BlockKey key{uint64_t(k % 3 + 1), k};
                if (auto block = lru.get(key)) {
                    if (tagOf(block) != k * 10 + int64_t(key.file)) wrong = true;
                } else {
                    lru.insert(key, blockOf(k * 10 + int64_t(key.file)));
                }
                // The limit must hold at every moment, also while other threads are inserting, not
                // just at the end.
                if (lru.size() > 64) wrong = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(lru.size(), 64u) << "every shard filled to its capacity";
}

TEST(Cache, ConcurrentReadersGetTheirBytes) {
    std::string const content = pattern(3 << 20, 5);
    File cached = cache::lru::open(File(std::make_shared<MemoryFile>(content, 0, "concurrent")));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(uint64_t(t) + 11);
            std::uniform_int_distribution<int64_t> pick(0, int64_t(content.size()) - 1);
            // The buffer is longer than a block of 65536 bytes, so a read that is not cut short by
            // the end of the file touches at least two blocks.
            std::string buffer(100000, '\0');
            for (int i = 0; i < 300; ++i) {
                int64_t offset = pick(random);
                int n = cached.read(offset, ReadSpan(buffer.data(), buffer.size()));
                // Near the end only the rest of the file may come back: the content is 3145728
                // bytes, so a read at 3145700 must return 28.
                size_t expected = std::min(buffer.size(), content.size() - size_t(offset));
                if (n != int(expected) || buffer.compare(0, expected, content, size_t(offset), expected) != 0) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Cache, SameNamedFilesNeverShareBlocks) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    writeFile(dir / "a/disk.img", pattern(300000, 1));
    writeFile(dir / "b/disk.img", pattern(300000, 2));
    File first = cache::lru::open(local::open(dir / "a/disk.img", Read));
    File second = cache::lru::open(local::open(dir / "b/disk.img", Read));
    // Equal names are the point of the test: blocks keyed by name would mix the two files. The
    // first file is read again after the second to show that its blocks were not overwritten.
    ASSERT_EQ(first.name(), second.name());
    EXPECT_EQ(first.alignment(), 65536);
    EXPECT_EQ(first.read(), pattern(300000, 1));
    EXPECT_EQ(second.read(), pattern(300000, 2));
    EXPECT_EQ(first.read(), pattern(300000, 1));
}

TEST(Cache, ReadsAcrossBlocksColdAndWarm) {
    auto memory = std::make_shared<MemoryFile>(pattern(2 << 20));
    File cached = cache::lru::open(File(memory));
    // The id is the file part of the block key. With it the test can look for this file's blocks
    // in the shared cache.
    auto id = std::static_pointer_cast<cache::lru::Cache>(cached.impl())->id();
    int n = 0;
    // An empty read must return without asking the source.
    EXPECT_EQ(readAt(cached, 0, 0, &n), "");
    EXPECT_EQ(memory->reads, 0);

    // A miss reads one read-ahead window from the block start and caches its blocks.
    std::string got = readAt(cached, 65500, 100, &n);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(got, pattern(2 << 20).substr(65500, 100));
    EXPECT_EQ(memory->reads, 1);
    EXPECT_EQ(memory->lastOffset, 0);
    // The window is counted in blocks here. The read of 100 bytes at 65500 ends at 65600 and so
    // needs blocks 0 and 1, yet a single source read from offset 0 brings in both.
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
    // The file fills block 0 and 4464 bytes of block 1. Offset 100000 lies in block 1 but past the
    // data, 69990 leaves 10 bytes, and 131072 starts a block that has no data at all.
    for (auto c : {Case{100000, 0}, Case{69990, 10}, Case{131072, 0}}) {
        auto memory = std::make_shared<MemoryFile>(pattern(70000));
        File cached = cache::lru::open(File(memory));
        // The first pass finds the cache cold; the second repeats the read after the blocks have
        // been loaded.
        for (int pass = 0; pass < 2; ++pass) {
            int n = 0;
            std::string got = readAt(cached, c.offset, 100, &n);
            EXPECT_EQ(n, c.expected) << c.offset << " pass " << pass;
            if (n > 0) {
                EXPECT_EQ(got.substr(0, size_t(n)), pattern(70000).substr(size_t(c.offset), size_t(n)));
            }
            // What lies behind the delivered bytes must still be the 'x' filler. The max keeps a
            // negative count from turning into a huge size.
            EXPECT_EQ(got.substr(size_t(std::max(n, 0))), std::string(100 - size_t(std::max(n, 0)), 'x'));
        }
    }
    // The last partial block is delivered only as far as the file goes, also when warm.
    auto memory = std::make_shared<MemoryFile>(pattern(70000));
    File cached = cache::lru::open(File(memory));
    int n = 0;
    readAt(cached, 0, 10, &n);
    // 5000 bytes are asked for at 69000 and 1000 exist. The short read before has already loaded
    // both blocks, so the source is not asked again.
    std::string got = readAt(cached, 69000, 5000, &n);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(memory->reads, 1);
}

// A memory file that tells the reader's thread from prefetch threads, can fail reads of given
// windows (prefetch reads with a given error code, when set) and can hold prefetch reads until
// released.
class PrefetchedFile : public MemoryFile {
public:
    using MemoryFile::MemoryFile;

    // Counts the read by thread, waits if it is a held background read, and then fails or
    // delivers. The reader's own thread is never held. The mutex is given up before the data is
    // read, so reads of several threads can overlap.
    int read(int64_t offset, ReadSpan span) override {
        bool const background = std::this_thread::get_id() != reader;
        {
            std::unique_lock lock(mutex);
            if (background) ++backgroundReads;
            else ++readerReads;
            // Counted before the wait, so a held read is already in flight. The notify wakes a
            // test that waits for the first background read.
            ++inFlight;
            opened.notify_all();
            opened.wait(lock, [&] { return !background || !held; });
        }
        // The destructor lowers the count on each way out, also when one of the throws below is
        // taken.
        struct Leave {
            PrefetchedFile* file;
            ~Leave() {
                std::lock_guard lock(file->mutex);
                --file->inFlight;
            }
        } leave{this};
        // Failures match the exact offset at which a read starts, so tests list the starts of
        // windows. failBackgroundAt hits prefetch threads only; failAt hits the reader as well.
        if (background && failBackgroundAt.count(offset) && backgroundFailure)
            throw zorv::Error(zorv::proto::make_error_code(*backgroundFailure), "read failed at " + std::to_string(offset));
        if ((background && failBackgroundAt.count(offset)) || failAt.count(offset))
            throw std::runtime_error("read failed at " + std::to_string(offset));
        return MemoryFile::read(offset, span);
    }

    // Opens the gate for good and may be called more than once, as the guards in the tests do
    // after an explicit release.
    void release() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        opened.notify_all();
    }

    // Set when the object is built, so the file must be created on the thread that will read
    // through the cache; reads from other threads count as prefetch.
    std::thread::id reader = std::this_thread::get_id();
    std::mutex mutex;
    // Serves both directions: tests wait on it for a read to arrive, held reads for the release.
    // With different waiters on it, notify_all is needed.
    std::condition_variable opened;
    bool held = false;
    int backgroundReads = 0;
    int readerReads = 0;
    int inFlight = 0;
    // The failure sets and the code are read outside the mutex, so they must be filled before the
    // first read starts.
    std::set<int64_t> failAt;
    std::set<int64_t> failBackgroundAt;
    std::optional<zorv::proto::errc> backgroundFailure;
};

// Reads the whole file front to back in pieces of the given size; fails at the first error.
std::string readSequentially(File const& file, size_t piece, zorv::Error& error) {
    std::string out;
    std::string buffer(piece, '\0');
    for (int64_t at = 0;;) {
        int n = file.read(at, ReadSpan(buffer.data(), buffer.size()), error);
        // The end of the file and an error both end the loop with the bytes read so far; the
        // caller tells them apart by the error.
        if (error || n <= 0) return out;
        out.append(buffer, 0, size_t(n));
        at += n;
    }
}

TEST(Cache, PrefetchedSequentialReadsAreByteIdentical) {
    int64_t const window = cache::lru::Cache::readahead();
    ASSERT_GT(window, 0);
    // Not a whole number of blocks, so the last window is partial.
    std::string const content = pattern(size_t(9 * window + 12345), 3);
    // The pieces are two whole blocks, a size that drifts against the block borders, and one
    // longer than a window, so that each full read crosses a window border.
    for (size_t piece : {size_t(131072), size_t(100000), size_t(window + 7)}) {
        auto memory = std::make_shared<PrefetchedFile>(content);
        File cached = cache::lru::open(File(memory), 2);
        zorv::Error error;
        std::string got = readSequentially(cached, piece, error);
        EXPECT_FALSE(error) << piece;
        EXPECT_TRUE(got == content) << "piece " << piece << ": " << got.size() << " of " << content.size();
        // The cache is still open and prefetch may still be running, so the counter is read under
        // the mutex.
        std::lock_guard lock(memory->mutex);
        EXPECT_GT(memory->backgroundReads, 0) << "windows ahead came from prefetch, piece " << piece;
    }
    // Without prefetch nothing reads in the background.
    auto memory = std::make_shared<PrefetchedFile>(content);
    File cached = cache::lru::open(File(memory));
    zorv::Error error;
    EXPECT_TRUE(readSequentially(cached, 131072, error) == content);
    EXPECT_EQ(memory->backgroundReads, 0);
}

TEST(Cache, FailedPrefetchLeavesTheWindowToTheRead) {
    int64_t const window = cache::lru::Cache::readahead();
    std::string const content = pattern(size_t(6 * window), 4);
    {
        // Only the prefetch fails: the read fetches the window itself and gets the right bytes.
        auto memory = std::make_shared<PrefetchedFile>(content);
        // Lists the start of each window but the first.
        memory->failBackgroundAt = {window, 2 * window, 3 * window, 4 * window, 5 * window};
        File cached = cache::lru::open(File(memory), 2);
        zorv::Error error;
        std::string got = readSequentially(cached, 131072, error);
        EXPECT_FALSE(error);
        EXPECT_TRUE(got == content);
    }
    {
        // The window cannot be read at all: the read that needs it fails, after the right bytes
        // of the windows before it.
        auto memory = std::make_shared<PrefetchedFile>(content);
        // Here the reader's own attempt fails too, so falling back from the failed prefetch does
        // not help. Windows 0 to 2 must still arrive in full.
        memory->failAt = {3 * window};
        File cached = cache::lru::open(File(memory), 2);
        zorv::Error error;
        std::string got = readSequentially(cached, 131072, error);
        EXPECT_TRUE(error);
        EXPECT_EQ(got.size(), size_t(3 * window));
        EXPECT_TRUE(got == content.substr(0, got.size()));
    }
}

// A window whose source did not answer (an agent silent for the read's limit, or its connection
// lost after the retries) fails the read that waited for it with that error at once: reading the
// window again would wait as long once more. A read that comes after it asks the source again.
TEST(Cache, AWindowWhoseSourceDidNotAnswerFailsTheReadThatWaitedForIt) {
    int64_t const window = cache::lru::Cache::readahead();
    std::string const content = pattern(size_t(6 * window), 6);
    for (auto const code : {zorv::proto::errc::SERVICE_REQUEST_TIMEOUT, zorv::proto::errc::CONNECTION_LOST_FAIL}) {
        SCOPED_TRACE(static_cast<int>(code));
        auto memory = std::make_shared<PrefetchedFile>(content);
        memory->held = true;
        memory->failBackgroundAt = {window, 2 * window};
        memory->backgroundFailure = code;
        File cached = cache::lru::open(File(memory), 2);
        // Declared after the cached file and so destroyed before it. If an ASSERT returns early,
        // the held reads are let go first; otherwise closing the cache would wait for them without
        // end.
        struct Release {
            PrefetchedFile& file;
            ~Release() { file.release(); }
        } release{*memory};
        std::string buffer(131072, '\0');
        // Two reads in a row from the start set the sequential pattern that gets prefetch going.
        ASSERT_EQ(cached.read(0, ReadSpan(buffer.data(), buffer.size())), 131072);
        ASSERT_EQ(cached.read(131072, ReadSpan(buffer.data(), buffer.size())), 131072);
        int readerReads = 0;
        {
            std::unique_lock lock(memory->mutex);
            memory->opened.wait(lock, [&] { return memory->backgroundReads > 0; });
            // Taken while the prefetch is held. An unchanged count after the failure proves that
            // the reader did not go to the source itself.
            readerReads = memory->readerReads;
        }
        // The window fails once the read below waits for it.
        std::thread releaser([&] {
            // The delay gives the read below time to reach the window and wait for it, so that it
            // meets the failure as a waiter and not as a later caller.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            memory->release();
        });
        zorv::Error error;
        EXPECT_EQ(cached.read(window, ReadSpan(buffer.data(), buffer.size()), error), -1);
        releaser.join();
        EXPECT_EQ(error.code(), zorv::proto::make_error_code(code)) << error.what();
        {
            std::lock_guard lock(memory->mutex);
            EXPECT_EQ(memory->readerReads, readerReads) << "the read asked for the window again";
        }
        error = {};
        // The failure was not kept for the window. This read asks the source again, and succeeds
        // because the configured failures hit background threads only.
        ASSERT_EQ(cached.read(window, ReadSpan(buffer.data(), buffer.size()), error), 131072) << error.what();
        EXPECT_TRUE(buffer == content.substr(size_t(window), buffer.size()));
    }
}

TEST(Cache, ClosingWaitsForPrefetchInFlight) {
    int64_t const window = cache::lru::Cache::readahead();
    std::string const content = pattern(size_t(8 * window), 5);
    auto memory = std::make_shared<PrefetchedFile>(content);
    memory->held = true;
    // An optional lets the test destroy the file at a chosen moment and on another thread, while
    // the test's own pointer keeps the memory file alive for the last check.
    auto cached = std::make_optional<File>(cache::lru::open(File(memory), 2));
    // Whatever fails below, the held reads end before the cache does.
    struct Release {
        PrefetchedFile& file;
        ~Release() { file.release(); }
    } release{*memory};
    std::string buffer(131072, '\0');
    ASSERT_EQ(cached->read(0, ReadSpan(buffer.data(), buffer.size())), 131072);
    ASSERT_EQ(cached->read(131072, ReadSpan(buffer.data(), buffer.size())), 131072);
    {
        std::unique_lock lock(memory->mutex);
        memory->opened.wait(lock, [&] { return memory->backgroundReads > 0; });
    }
    std::atomic<bool> closed{false};
    // Closing blocks until the held read ends, so it runs on its own thread; here it would stop
    // the test before the release.
    std::thread closer([&] {
        cached.reset();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed) << "the cache went away under a read of the wrapped file";
    memory->release();
    closer.join();
    std::lock_guard lock(memory->mutex);
    EXPECT_EQ(memory->inFlight, 0) << "no read of the wrapped file outlives the cache";
}

}  // namespace
}  // namespace vfs::test
