#include "vfs/cache.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "client/config/config.h"

namespace vfs::cache::lru {

namespace {

struct Settings {
    int64_t readahead;
    int64_t maxBlocks;
};

// Read once, on first use; later changes of the environment have no effect.
Settings const& settings() {
    static Settings const value = [] {
        auto const* config = zorv::StartupConfig::instance();
        int64_t initial = std::max<int64_t>(config->vfsCacheReadahead, 0);
        int64_t misalignment = initial % BlockSize;
        int64_t adjustment = misalignment == 0 ? 0 : BlockSize - misalignment;
        int64_t size = std::max<int64_t>(config->vfsCacheSize, 0);
        return Settings{initial + adjustment, size / BlockSize + 1};
    }();
    return value;
}

std::atomic<uint64_t> nextId{1};

}  // namespace

BlockCache::BlockCache(int64_t capacity) : capacity_(std::max<int64_t>(capacity, 1)) {}

BlockCache::BlockPtr BlockCache::get(BlockKey const& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    recency_.splice(recency_.begin(), recency_, it->second);
    return it->second->second;
}

void BlockCache::insert(BlockKey const& key, BlockPtr block) {
    std::lock_guard lock(mutex_);
    if (map_.count(key)) return;
    if (static_cast<int64_t>(map_.size()) >= capacity_) {
        map_.erase(recency_.back().first);
        recency_.pop_back();
    }
    recency_.emplace_front(key, std::move(block));
    map_.emplace(key, recency_.begin());
}

bool BlockCache::contains(BlockKey const& key) const {
    std::lock_guard lock(mutex_);
    return map_.count(key) != 0;
}

size_t BlockCache::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

Cache::Cache(vfs::File&& file) : file_(std::move(file)), id_(nextId.fetch_add(1)) {}

int Cache::read(int64_t offset, ReadSpan span) {
    int64_t remaining = std::min<int64_t>(static_cast<int64_t>(span.size()), INT_MAX);
    if (remaining <= 0 || offset < 0) return 0;
    // Nothing is delivered past the end of the file, cold or warm.
    remaining = std::min(remaining, file_.size() - offset);
    if (remaining <= 0) return 0;
    int64_t done = 0;
    while (remaining > 0) {
        int64_t piece = std::min(BlockSize, remaining);
        int n = read(file_, id_, offset + done, span.subspan(static_cast<size_t>(done), static_cast<size_t>(piece)));
        if (n <= 0) break;
        remaining -= n;
        done += n;
    }
    return static_cast<int>(done);
}

int Cache::read(vfs::File const& file, uint64_t id, int64_t offset, ReadSpan span) {
    Settings const& config = settings();
    BlockCache& cache = instance();
    int64_t const length = static_cast<int64_t>(span.size());
    int64_t const start = offset - offset % BlockSize;
    BlockKey const key{id, start / BlockSize};

    if (auto block = cache.get(key)) {
        int64_t lo = offset;
        int64_t hi = std::min(offset + length, start + block->valid);
        if (hi <= lo) return 0;
        std::memcpy(span.data(), block->data.data() + (lo - start), static_cast<size_t>(hi - lo));
        return static_cast<int>(hi - lo);
    }

    // Each thread has its own read-ahead buffer, so misses do not wait for one another.
    thread_local std::vector<char> data;
    if (static_cast<int64_t>(data.size()) != config.readahead) data.assign(static_cast<size_t>(config.readahead), '\0');
    int64_t n = 0;
    if (!data.empty()) {
        n = file.read(start, ReadSpan(data.data(), data.size()));
        n = std::clamp<int64_t>(n, 0, static_cast<int64_t>(data.size()));
    }

    int64_t lo = offset;
    int64_t hi = std::min(offset + length, start + n);
    int result = 0;
    if (hi > lo) {
        std::memcpy(span.data(), data.data() + (lo - start), static_cast<size_t>(hi - lo));
        result = static_cast<int>(hi - lo);
    }
    for (int64_t b = start; b < start + n; b += BlockSize) {
        auto block = std::make_shared<Block>();
        block->valid = std::min(BlockSize, start + n - b);
        std::memcpy(block->data.data(), data.data() + (b - start), static_cast<size_t>(block->valid));
        cache.insert(BlockKey{id, b / BlockSize}, std::move(block));
    }
    return result;
}

BlockCache& Cache::instance() {
    static BlockCache cache(settings().maxBlocks);
    return cache;
}

int64_t Cache::readahead() { return settings().readahead; }

int Cache::alignment() const { return static_cast<int>(BlockSize); }
Extents Cache::extents() const { return file_.extents(); }
std::string Cache::name() const { return file_.name(); }
int64_t Cache::size() const { return file_.size(); }
FileType Cache::type() const { return file_.type(); }

vfs::File open(vfs::File&& file) { return vfs::File(std::make_shared<Cache>(std::move(file))); }

}  // namespace vfs::cache::lru
