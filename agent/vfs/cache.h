// A read-only file that serves reads of another file from a process-wide cache of 64 KiB
// blocks, with read-ahead and least-recently-used eviction. Meant for slow, remotely backed
// images that are read many times in small pieces.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vfs/file.h"

namespace zorv {
class Error;
}

namespace vfs::cache::lru {

// Whether a read failed because the file's source stopped answering or is gone (a remote
// agent that is silent, or whose connection is lost after its retries): reading the same
// range again at once would only wait out the same silence or retries.
bool unanswered(zorv::Error const& error);

// Whether a read failed because its source found a block of the range damaged (a block the
// storage node flagged: its details say "damaged" and give the block's offset): the same range
// fails again, and a range beside it reads right.
bool damaged(zorv::Error const& error);

constexpr int64_t BlockSize = 65536;

// Identifies one block of one Cache: the Cache's process-unique id and the block number.
struct BlockKey {
    uint64_t file;
    int64_t block;

    bool operator==(BlockKey const&) const = default;
};

struct BlockKeyHash {
    size_t operator()(BlockKey const& key) const noexcept {
        return std::hash<uint64_t>()(key.file * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(key.block));
    }
};

struct Block {
    std::array<char, BlockSize> data{};
    // Bytes of the block that the wrapped file really delivered; the rest is padding.
    int64_t valid = 0;
};

// The least-recently-used map, split into shards by key so that hits on different blocks
// do not wait for one another. Within a shard: a get moves the entry to the front; an insert
// of a present key changes nothing; a full shard evicts from its back before inserting at its
// front. The shard capacities add up to the capacity. Blocks are immutable once inserted, so
// readers copy them outside the lock.
class BlockCache {
public:
    using BlockPtr = std::shared_ptr<Block const>;

    // Shards as many as the capacity allows, each holding at least a few read-ahead windows.
    explicit BlockCache(int64_t capacity);
    // An explicit number of shards, at most the capacity; 1 keeps one recency order.
    BlockCache(int64_t capacity, int shards);

    BlockPtr get(BlockKey const& key);
    void insert(BlockKey const& key, BlockPtr block);
    // Looks without touching the recency order.
    bool contains(BlockKey const& key) const;
    size_t size() const;
    int64_t capacity() const { return capacity_; }
    int shards() const { return static_cast<int>(shards_.size()); }
    // The shard that holds a key, and that shard's capacity.
    int shardOf(BlockKey const& key) const;
    int64_t shardCapacity(int shard) const { return shards_[static_cast<size_t>(shard)].capacity; }

private:
    using Entry = std::pair<BlockKey, BlockPtr>;

    // Own cache lines, so that threads locking neighbouring shards do not contend.
    struct alignas(64) Shard {
        int64_t capacity = 1;
        mutable std::mutex mutex;
        std::list<Entry> recency;
        std::unordered_map<BlockKey, std::list<Entry>::iterator, BlockKeyHash> map;
    };

    Shard& shard(BlockKey const& key) { return shards_[static_cast<size_t>(shardOf(key))]; }

    int64_t const capacity_;
    std::vector<Shard> shards_;
};

class Cache : public vfs::detail::FileBase {
public:
    // With prefetch above 0, sequential reads keep up to that many read-ahead windows past the
    // one being read in flight on background threads, so a reader of a remote file does not
    // wait for each window's round trip. A window's blocks go into the cache exactly as a
    // missed read would put them; a window that fails leaves its blocks to that read, except
    // that a window whose source did not answer (unanswered) fails the reads that waited for
    // it with its error, instead of each reading it again and waiting as long once more.
    explicit Cache(vfs::File&& file, int prefetch = 0);
    // Waits for the windows in flight: they read the wrapped file.
    ~Cache() override;

    int read(int64_t offset, ReadSpan span) override;
    int alignment() const override;
    Extents extents() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    // One cached read within the block that holds the offset, for the Cache with this id.
    static int read(vfs::File const& file, uint64_t id, int64_t offset, ReadSpan span);
    // The process-wide block cache.
    static BlockCache& instance();
    // The read-ahead in bytes, a whole number of blocks.
    static int64_t readahead();

    uint64_t id() const { return id_; }

    // Reads the read-ahead window at a block's start into data and puts its blocks into the
    // cache; returns the bytes the file delivered.
    static int64_t fill(vfs::File const& file, uint64_t id, int64_t start, ReadSpan data);

private:
    // The read within one block when its window (read into `window`) failed on a damaged block.
    static int readBeside(vfs::File const& file, uint64_t id, int64_t offset, ReadSpan span, ReadSpan window,
                          zorv::Error const& failure);

    // What the readers waiting for a window learn of it; outlives the window's entry.
    struct Outcome {
        bool done = false;
        // The window's failure when its source did not answer; empty otherwise.
        std::shared_ptr<zorv::Error const> unanswered;
    };

    struct Window {
        int64_t start = 0;
        std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
        std::thread thread;
    };

    // Starts the windows after a sequential read; forgets the finished ones.
    void prefetchAfter(int64_t offset, int64_t length);
    // Returns once no window in flight covers the offset; rethrows the failure of one it waited
    // for whose source did not answer.
    void awaitWindow(int64_t offset);

    vfs::File file_;
    uint64_t const id_;
    int const prefetch_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::list<Window> windows_;
    // The end of the last read, the end of the windows started, the file's size: -1 unknown.
    int64_t lastEnd_ = -1;
    int64_t ahead_ = -1;
    int64_t size_ = -1;
};

vfs::File open(vfs::File&& file, int prefetch = 0);

}  // namespace vfs::cache::lru
