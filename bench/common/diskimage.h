// The disk-like image of the engine benchmarks (40% random, 30% zero and 30% text blocks of
// 64 KiB, made again from (seed, block) to check any read), its feeder, the Backend steps that
// write and read it, and the peak resident memory of a step: shared by the benchmarks that push
// such an image through a repository.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gsl/span>

#include "storage/backend/backend.h"

namespace zorv::bench::disk {

using Clock = std::chrono::steady_clock;
using zorv::UUID;
using zorv::storage::Backend;
using zorv::storage::Image;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t GiB = MiB << 10;
constexpr std::int64_t BlockSize = 64 << 10;
// One object of the Cloud preset: each full-image write call hands the engine a whole object.
constexpr std::int64_t ChunkSize = 4 * MiB;
// The content seed of a full image.
constexpr std::uint64_t BaseSeed = 1;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double mibPerSecond(std::int64_t bytes, double secs) { return double(bytes) / double(MiB) / secs; }

template <typename T>
T must(zorv::ex::expected<T> value, char const* what) {
    if (!value) throw std::runtime_error(std::string(what) + ": " + value.error().what());
    return std::move(*value);
}
inline void must(zorv::ex::expected<void> value, char const* what) {
    if (!value) throw std::runtime_error(std::string(what) + ": " + value.error().what());
}

inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Deterministic image content: every 64 KiB block is a function of (seed, block number), so any
// range can be made again to check a read. Random blocks never repeat; text blocks are slices of
// a large pool of words at pseudo-random places, stamped with their block number every 4 KiB, so
// that they compress like text but no two are alike and neither dedup nor a compressor can cheat.
class Content {
public:
    enum Kind { Random, Zero, Text };

    Content() {
        std::uint64_t x = 7;
        auto next = [&x] { return x = mix(x); };
        std::vector<std::string> words(2048);
        for (auto& word : words) {
            std::size_t length = 2 + next() % 9;
            for (std::size_t i = 0; i < length; ++i) word += static_cast<char>('a' + next() % 26);
        }
        m_pool.reserve(PoolSize + 64);
        int inLine = 0;
        while (m_pool.size() < PoolSize) {
            std::uint64_t r = next();
            // Skewed towards the first words, as in prose.
            std::size_t pick = ((r & 0xffff) * ((r >> 16) & 0x7ff)) >> 16;
            m_pool += words[pick % words.size()];
            if (++inLine == 12 + static_cast<int>((r >> 40) % 6)) {
                m_pool += ".\n";
                inLine = 0;
            } else {
                m_pool += ' ';
            }
        }
        m_pool.resize(PoolSize);
    }

    static Kind kind(std::uint64_t seed, std::int64_t block) {
        auto h = mix(seed * 0x2545f4914f6cdd1dull ^ static_cast<std::uint64_t>(block)) % 10;
        return h < 4 ? Random : h < 7 ? Zero : Text;
    }

    void block(std::uint64_t seed, std::int64_t index, char* out) const {
        std::uint64_t h = mix(seed * 0x2545f4914f6cdd1dull ^ static_cast<std::uint64_t>(index) ^ 0x5bd1e995ull);
        switch (kind(seed, index)) {
        case Random: {
            std::uint64_t x = h | 1;
            for (std::int64_t i = 0; i < BlockSize; i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(out + i, &x, 8);
            }
            break;
        }
        case Zero:
            std::memset(out, 0, BlockSize);
            break;
        case Text: {
            std::memcpy(out, m_pool.data() + h % (PoolSize - BlockSize), BlockSize);
            static char const digits[] = "0123456789abcdef";
            std::uint64_t stamp = seed << 48 ^ static_cast<std::uint64_t>(index);
            for (std::int64_t at = 0; at < BlockSize; at += 4096) {
                char* p = out + at;
                p[0] = '\n';
                p[1] = '#';
                for (int d = 0; d < 14; ++d) p[2 + d] = digits[(stamp >> (4 * (13 - d))) & 15];
            }
            break;
        }
        }
    }

    // offset and the length of out are multiples of BlockSize.
    void fill(std::uint64_t seed, std::int64_t offset, gsl::span<char> out) const {
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(out.size()); at += BlockSize) {
            block(seed, (offset + at) / BlockSize, out.data() + at);
        }
    }

private:
    static constexpr std::size_t PoolSize = 16 * MiB;
    std::string m_pool;
};

struct Range {
    std::int64_t offset;
    std::int64_t length;
};

inline std::vector<Range> wholeImage(std::int64_t size) {
    std::vector<Range> ranges;
    for (std::int64_t offset = 0; offset < size; offset += ChunkSize) ranges.push_back({offset, ChunkSize});
    return ranges;
}

// Makes the data of a list of ranges on its own thread, a few chunks ahead of the writer, so that
// making the data stays out of the writer's time.
class Feeder {
public:
    struct Chunk {
        std::int64_t offset = 0;
        std::string data;
    };

    Feeder(Content const& content, std::uint64_t seed, std::vector<Range> ranges, int depth = 4)
        : m_ranges(std::move(ranges)) {
        for (int i = 0; i < depth; ++i) m_free.push_back(std::make_unique<Chunk>());
        m_thread = std::thread([this, &content, seed] { produce(content, seed); });
    }
    ~Feeder() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // The next chunk in order; empty after the last.
    std::unique_ptr<Chunk> next() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty() || m_produced == m_ranges.size(); });
        if (m_ready.empty()) return nullptr;
        auto chunk = std::move(m_ready.front());
        m_ready.pop_front();
        return chunk;
    }
    void done(std::unique_ptr<Chunk> chunk) {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(chunk));
        }
        m_changed.notify_all();
    }

private:
    void produce(Content const& content, std::uint64_t seed) {
        for (auto const& range : m_ranges) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || !m_free.empty(); });
                if (m_stop) return;
                chunk = std::move(m_free.back());
                m_free.pop_back();
            }
            chunk->offset = range.offset;
            chunk->data.resize(static_cast<std::size_t>(range.length));
            content.fill(seed, range.offset, chunk->data);
            {
                std::lock_guard lock(m_mutex);
                m_ready.push_back(std::move(chunk));
                ++m_produced;
            }
            m_changed.notify_all();
        }
    }

    std::vector<Range> const m_ranges;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Chunk>> m_ready;
    std::vector<std::unique_ptr<Chunk>> m_free;
    std::size_t m_produced = 0;
    bool m_stop = false;
    std::thread m_thread;
};

inline zorv::proto::storage::Image imageMessage(UUID const& id, std::int64_t size, UUID const& parent = UUID::null) {
    zorv::proto::storage::Image message;
    *message.mutable_id() = id;
    if (parent != UUID::null) *message.mutable_parent_id() = parent;
    message.set_size(size);
    message.set_block_size(static_cast<std::int32_t>(BlockSize));
    return message;
}

// Creates the image, writes the ranges in order and finishes it (the driver's stores included).
inline std::shared_ptr<Image> writeImage(Backend& backend, Content const& content, std::uint64_t seed,
                                  std::vector<Range> ranges, zorv::proto::storage::Image const& message) {
    Feeder feeder(content, seed, std::move(ranges));
    auto image = must(backend.createImage(message, std::nullopt), "create image");
    Backend::Hashes const hashes;
    Backend::BadBlocks const badBlocks;
    while (auto chunk = feeder.next()) {
        must(backend.write(image, chunk->offset, chunk->data, false, hashes, badBlocks), "write");
        feeder.done(std::move(chunk));
    }
    must(backend.finishImage(image), "finish image");
    return image;
}

inline UUID recoveryPoint(Backend& backend, UUID const& image) {
    UUID const id = UUID::random();
    google::protobuf::Timestamp now;
    now.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
    UUID const set = UUID::random();
    auto point = must(backend.createRecoveryPoint(id, {image}, set, now, zorv::proto::Attributes{}),
                      "create recovery point");
    // As the Repository service does: a point that no chain names is taken at the agent's
    // start-up for one whose creation stopped, and removed.
    must(backend.updateRecoveryChain(set, point), "chain the recovery point");
    return id;
}

// Checks the image against its content through one projection, a chunk per call; with
// `every` > 1 only every so many chunks are read.
inline void checkImage(Backend& backend, std::shared_ptr<Image> const& image, std::int64_t size,
                std::function<void(std::int64_t, gsl::span<char>)> const& expected, int every = 1) {
    auto projection = must(backend.imageProjection(image, UUID::null, 0, size), "image projection");
    std::string got(ChunkSize, '\0');
    std::string want(ChunkSize, '\0');
    for (std::int64_t offset = 0; offset < size; offset += ChunkSize * every) {
        Backend::BadBlocks badBlocks;
        auto n = must(backend.readExtent(projection, offset, got, badBlocks), "read");
        if (n != ChunkSize || badBlocks.size() != 0) {
            throw std::runtime_error("read at " + std::to_string(offset) + " gave " + std::to_string(n) + " bytes and " +
                                     std::to_string(badBlocks.size()) + " bad blocks");
        }
        expected(offset, want);
        if (got != want) throw std::runtime_error("read back other bytes at offset " + std::to_string(offset));
    }
}

// Reads the whole image as a restoring reader does, a chunk after the other, and returns the
// wall-clock seconds of that pass; a second, untimed pass checks every byte.
inline double readImage(Backend& backend, std::shared_ptr<Image> const& image, std::int64_t size,
                 std::function<void(std::int64_t, gsl::span<char>)> const& expected) {
    double elapsed = 0;
    {
        auto projection = must(backend.imageProjection(image, UUID::null, 0, size), "image projection");
        std::string got(ChunkSize, '\0');
        auto start = Clock::now();
        for (std::int64_t offset = 0; offset < size; offset += ChunkSize) {
            Backend::BadBlocks badBlocks;
            auto n = must(backend.readExtent(projection, offset, got, badBlocks), "read");
            if (n != ChunkSize || badBlocks.size() != 0) throw std::runtime_error("short or damaged read");
        }
        elapsed = seconds(Clock::now() - start);
    }
    checkImage(backend, image, size, expected);
    return elapsed;
}

inline std::int64_t statusKiB(char const* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t const length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::atoll(line.c_str() + length + 1);
        }
    }
    return 0;
}

// The peak resident memory from construction to stop(): the kernel's high-water mark, reset at
// the start, and a sampler as a check where the reset is refused.
class PeakMemory {
public:
    PeakMemory() {
        // What an earlier step freed but the allocator kept would count as this one's.
        ::malloc_trim(0);
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                m_peakKiB = std::max<std::int64_t>(m_peakKiB, statusKiB("VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~PeakMemory() {
        if (m_thread.joinable()) stop();
    }
    double stop() {
        m_stop = true;
        m_thread.join();
        return double(std::max<std::int64_t>(m_peakKiB, statusKiB("VmHWM"))) / 1024;
    }

private:
    std::atomic<bool> m_stop{false};
    std::int64_t m_peakKiB = 0;
    std::thread m_thread;
};

}  // namespace zorv::bench::disk
