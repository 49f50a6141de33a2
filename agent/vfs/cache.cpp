#include "vfs/cache.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/config/config.h"
#include "errors.pb.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"

namespace vfs::cache::lru {

bool unanswered(zorv::Error const& error) {
    auto const& code = error.code();
    return code == zorv::proto::make_error_code(zorv::proto::errc::SERVICE_REQUEST_TIMEOUT) ||
           code == zorv::proto::make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL);
}

bool damaged(zorv::Error const& error) {
    return error.code() == zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION) &&
           error.details().find("damaged") != error.details().end();
}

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

namespace {

constexpr int MaxShards = 64;
// Smaller shards would make the eviction order of a shard stray too far from the overall one.
constexpr int64_t MinShardBlocks = 256;

int defaultShards(int64_t capacity) {
    return static_cast<int>(std::clamp<int64_t>(capacity / MinShardBlocks, 1, MaxShards));
}

}  // namespace

BlockCache::BlockCache(int64_t capacity) : BlockCache(capacity, defaultShards(std::max<int64_t>(capacity, 1))) {}

BlockCache::BlockCache(int64_t capacity, int shards)
    : capacity_(std::max<int64_t>(capacity, 1)),
      shards_(static_cast<size_t>(std::clamp<int64_t>(shards, 1, capacity_))) {
    int64_t const n = static_cast<int64_t>(shards_.size());
    for (int64_t i = 0; i < n; ++i) shards_[static_cast<size_t>(i)].capacity = capacity_ / n + (i < capacity_ % n ? 1 : 0);
}

int BlockCache::shardOf(BlockKey const& key) const {
    // The map's own hash spreads the low bits; mix once more so the shard does not follow them.
    uint64_t h = static_cast<uint64_t>(BlockKeyHash()(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<int>(h % shards_.size());
}

BlockCache::BlockPtr BlockCache::get(BlockKey const& key) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    s.recency.splice(s.recency.begin(), s.recency, it->second);
    return it->second->second;
}

void BlockCache::insert(BlockKey const& key, BlockPtr block) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mutex);
    if (s.map.count(key)) return;
    if (static_cast<int64_t>(s.map.size()) >= s.capacity) {
        s.map.erase(s.recency.back().first);
        s.recency.pop_back();
    }
    s.recency.emplace_front(key, std::move(block));
    s.map.emplace(key, s.recency.begin());
}

bool BlockCache::contains(BlockKey const& key) const {
    Shard const& s = shards_[static_cast<size_t>(shardOf(key))];
    std::lock_guard lock(s.mutex);
    return s.map.count(key) != 0;
}

size_t BlockCache::size() const {
    size_t n = 0;
    for (auto const& s : shards_) {
        std::lock_guard lock(s.mutex);
        n += s.map.size();
    }
    return n;
}

Cache::Cache(vfs::File&& file, int prefetch)
    : file_(std::move(file)), id_(nextId.fetch_add(1)), prefetch_(std::max(prefetch, 0)) {}

Cache::~Cache() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] {
        return std::all_of(windows_.begin(), windows_.end(), [](Window const& w) { return w.outcome->done; });
    });
    for (auto& w : windows_)
        if (w.thread.joinable()) w.thread.join();
}

void Cache::prefetchAfter(int64_t offset, int64_t length) {
    int64_t const window = settings().readahead;
    if (window <= 0) return;
    std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (!it->outcome->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = windows_.erase(it);
    }
    // Readers with several requests in flight deliver them slightly out of order.
    bool const sequential = lastEnd_ >= 0 && offset >= lastEnd_ - window && offset <= lastEnd_ + window;
    lastEnd_ = offset + length;
    if (!sequential) return;
    if (size_ < 0) size_ = file_.size();
    if (size_ <= 0) return;
    int64_t const next = (offset / window + 1) * window;
    int64_t const limit = std::min(next + prefetch_ * window, size_);
    // After a seek the windows start again behind the read.
    if (ahead_ < next || ahead_ > limit + window) ahead_ = next;
    BlockCache& cache = instance();
    for (; ahead_ < limit && static_cast<int64_t>(windows_.size()) < prefetch_; ahead_ += window) {
        int64_t const last = std::min(ahead_ + window, size_) - 1;
        if (cache.contains(BlockKey{id_, ahead_ / BlockSize}) && cache.contains(BlockKey{id_, last / BlockSize})) continue;
        auto& w = windows_.emplace_back();
        w.start = ahead_;
        try {
            w.thread = std::thread([this, start = w.start, outcome = w.outcome, window] {
                std::shared_ptr<zorv::Error const> failure;
                try {
                    // Not zeroed: the file writes what it delivers, and a read that fails at
                    // once leaves its pages untouched.
                    auto const data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(window));
                    fill(file_, id_, start, ReadSpan(data.get(), static_cast<size_t>(window)));
                } catch (zorv::Error const& e) {
                    // A source that did not answer would not answer the reads waiting for this
                    // window either: they fail with this error.
                    if (unanswered(e)) failure = std::make_shared<zorv::Error const>(e);
                } catch (...) {
                    // Nothing is cached: the read that needs the window reads it itself and
                    // reports its own error.
                }
                {
                    std::lock_guard done(mutex_);
                    outcome->unanswered = failure;
                    outcome->done = true;
                }
                finished_.notify_all();
            });
        } catch (std::system_error const&) {
            // No thread to spare: the reads go on without prefetch.
            windows_.pop_back();
            return;
        }
    }
}

void Cache::awaitWindow(int64_t offset) {
    int64_t const window = settings().readahead;
    std::unique_lock lock(mutex_);
    for (;;) {
        auto const covering = std::find_if(windows_.begin(), windows_.end(), [&](Window const& w) {
            return !w.outcome->done && offset >= w.start && offset < w.start + window;
        });
        if (covering == windows_.end()) return;
        // The entry may be forgotten once done; its outcome stays with this reader.
        auto const outcome = covering->outcome;
        finished_.wait(lock, [&] { return outcome->done; });
        // A copy each: the readers that waited may add their own details.
        if (outcome->unanswered) throw zorv::Error(*outcome->unanswered);
    }
}

int Cache::read(int64_t offset, ReadSpan span) {
    int64_t remaining = std::min<int64_t>(static_cast<int64_t>(span.size()), INT_MAX);
    if (remaining <= 0 || offset < 0) return 0;
    // Nothing is delivered past the end of the file, cold or warm: a block holds only the bytes
    // the file delivered, and a piece that delivers nothing ends the read. Asking the file for
    // its size here would cost a hit a system call on local files.
    if (prefetch_ > 0) prefetchAfter(offset, remaining);
    int64_t done = 0;
    while (remaining > 0) {
        int64_t piece = std::min(BlockSize, remaining);
        if (prefetch_ > 0) awaitWindow(offset + done);
        int n = read(file_, id_, offset + done, span.subspan(static_cast<size_t>(done), static_cast<size_t>(piece)));
        if (n <= 0) break;
        remaining -= n;
        done += n;
    }
    return static_cast<int>(done);
}

// A read-ahead window that holds a damaged block fails as a whole, but only the reads that
// cover that block may fail. The window starts at the block asked for, so the damage lies at or
// after it: the whole blocks before the damage are read (and cached) in one piece; when the
// damage is in the block asked for, only the range asked for is read, uncached, and it fails if
// it covers the damage.
int Cache::readBeside(vfs::File const& file, uint64_t id, int64_t offset, ReadSpan span, ReadSpan window,
                      zorv::Error const& failure) {
    int64_t const start = offset - offset % BlockSize;
    int64_t const length = std::min<int64_t>(static_cast<int64_t>(span.size()), start + BlockSize - offset);
    int64_t damagedAt = start;
    if (auto const at = failure.details().find("offset"); at != failure.details().end()) {
        auto const& text = at->second;
        if (std::from_chars(text.data(), text.data() + text.size(), damagedAt).ec != std::errc()) damagedAt = start;
    }
    int64_t const before = std::min<int64_t>(damagedAt - damagedAt % BlockSize - start, static_cast<int64_t>(window.size()));
    if (before >= BlockSize) {
        try {
            int64_t const n = fill(file, id, start, window.subspan(0, static_cast<size_t>(before)));
            int64_t const hi = std::min(offset + length, start + n);
            if (hi <= offset) return 0;
            std::memcpy(span.data(), window.data() + (offset - start), static_cast<size_t>(hi - offset));
            return static_cast<int>(hi - offset);
        } catch (zorv::Error const& e) {
            if (!damaged(e)) throw;
        }
    }
    return file.read(offset, span.subspan(0, static_cast<size_t>(length)));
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

    // Each thread has its own read-ahead buffer, so misses do not wait for one another. It is
    // not zeroed: a thread whose reads all fail at once (the agent away) touches none of it.
    thread_local std::unique_ptr<char[]> data;
    thread_local int64_t dataSize = 0;
    if (dataSize != config.readahead) {
        data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(config.readahead));
        dataSize = config.readahead;
    }
    int64_t n = 0;
    try {
        n = fill(file, id, start, ReadSpan(data.get(), static_cast<size_t>(dataSize)));
    } catch (zorv::Error const& e) {
        if (!damaged(e)) throw;
        return readBeside(file, id, offset, span, ReadSpan(data.get(), static_cast<size_t>(dataSize)), e);
    }

    int64_t lo = offset;
    int64_t hi = std::min(offset + length, start + n);
    if (hi <= lo) return 0;
    std::memcpy(span.data(), data.get() + (lo - start), static_cast<size_t>(hi - lo));
    return static_cast<int>(hi - lo);
}

int64_t Cache::fill(vfs::File const& file, uint64_t id, int64_t start, ReadSpan data) {
    if (data.empty()) return 0;
    int64_t n = file.read(start, data);
    n = std::clamp<int64_t>(n, 0, static_cast<int64_t>(data.size()));
    BlockCache& cache = instance();
    for (int64_t b = start; b < start + n; b += BlockSize) {
        auto block = std::make_shared<Block>();
        block->valid = std::min(BlockSize, start + n - b);
        std::memcpy(block->data.data(), data.data() + (b - start), static_cast<size_t>(block->valid));
        cache.insert(BlockKey{id, b / BlockSize}, std::move(block));
    }
    return n;
}

BlockCache& Cache::instance() {
    // Never destroyed: a prefetch still in flight while the process exits (a Cache held by a
    // global goes after the function statics) still inserts into it.
    static BlockCache& cache = *new BlockCache(settings().maxBlocks);
    return cache;
}

int64_t Cache::readahead() { return settings().readahead; }

int Cache::alignment() const { return static_cast<int>(BlockSize); }
Extents Cache::extents() const { return file_.extents(); }
std::string Cache::name() const { return file_.name(); }
int64_t Cache::size() const { return file_.size(); }
FileType Cache::type() const { return file_.type(); }

vfs::File open(vfs::File&& file, int prefetch) { return vfs::File(std::make_shared<Cache>(std::move(file), prefetch)); }

}  // namespace vfs::cache::lru
