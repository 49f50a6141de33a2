// The ring between a local backup's reader thread and its sender: which runs come out for
// which writes, what an incomplete last block becomes, waiting, cancelling, and two threads
// moving a long stream of uneven extents through it.

#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "provider/localbackup/extentqueue.h"

namespace zorv {
namespace {

constexpr auto None = StorageComparison::None;
constexpr auto Diff = StorageComparison::Differential;

char byteAt(std::int64_t offset) { return static_cast<char>(offset * 7 + 1 + offset / 251); }

struct Write {
    std::int64_t offset, length;
    StorageComparison comparison;
};
struct Piece {
    std::int64_t offset, length;
    StorageComparison comparison;
    bool operator==(Piece const&) const = default;
};
std::ostream& operator<<(std::ostream& out, Piece const& r) {
    return out << "{" << r.offset << "," << r.length << "," << static_cast<int>(r.comparison) << "}";
}

// Writes one extent with the offset's bytes, however the queue splits the space.
void writeExtent(ExtentQueue& queue, Write const& w) {
    std::int64_t offset = w.offset, left = w.length;
    while (left > 0) {
        auto [n, where] = queue.writePrepare(offset, left);
        ASSERT_GT(n, 0);
        for (std::int64_t i = 0; i < n; ++i) where[i] = byteAt(offset + i);
        queue.writeFinished(w.comparison, nullptr);
        offset += n;
        left -= n;
    }
}

std::vector<Piece> drain(ExtentQueue& queue, std::vector<std::string>* data = nullptr) {
    std::vector<Piece> runs;
    for (;;) {
        ExtentQueue::BlockMeta meta;
        auto span = queue.readPrepare(meta);
        if (span.empty()) break;
        runs.push_back({meta.offset, static_cast<std::int64_t>(span.size()), meta.comparison});
        if (data) data->emplace_back(span.begin(), span.end());
        queue.readFinished();
    }
    return runs;
}

struct Case {
    char const* name;
    std::vector<Write> writes;
    std::vector<Piece> runs;
};

TEST(ExtentQueue, RunsForWrites) {
    // Blocks of 16 bytes, 8 of them; writes are block-aligned where they start a new range.
    std::vector<Case> const cases{
        {"gap ends a run", {{0, 32, None}, {64, 32, None}}, {{0, 32, None}, {64, 32, None}}},
        {"comparison change at a block boundary", {{0, 16, Diff}, {16, 32, None}}, {{0, 16, Diff}, {16, 32, None}}},
        {"half none, half differential is differential", {{0, 8, None}, {8, 8, Diff}}, {{0, 16, Diff}}},
        {"half differential, then none completing it", {{0, 8, Diff}, {8, 24, None}}, {{0, 16, Diff}, {16, 16, None}}},
        {"incomplete last block is sent whole", {{0, 20, None}}, {{0, 32, None}}},
        {"incomplete block keeps its comparison", {{0, 16, None}, {16, 4, Diff}}, {{0, 16, None}, {16, 16, Diff}}},
        {"contiguous writes join", {{0, 16, None}, {16, 16, None}, {32, 48, None}}, {{0, 80, None}}},
        {"nothing written", {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ExtentQueue queue(16, 8);
        for (auto const& w : c.writes) writeExtent(queue, w);
        queue.eof();
        std::vector<std::string> data;
        EXPECT_EQ(drain(queue, &data), c.runs);
        // Written bytes come back; the rest of an incomplete block is zeros.
        std::int64_t end = 0;
        for (auto const& w : c.writes) end = std::max(end, w.offset + w.length);
        for (std::size_t i = 0; i < data.size() && i < c.runs.size(); ++i)
            for (std::int64_t k = 0; k < c.runs[i].length; ++k) {
                std::int64_t const at = c.runs[i].offset + k;
                ASSERT_EQ(data[i][k], at < end ? byteAt(at) : 0) << "at " << at;
            }
        // Ended and drained: no wait.
        ExtentQueue::BlockMeta meta;
        EXPECT_TRUE(queue.readPrepare(meta).empty());
    }
}

TEST(ExtentQueue, WrapAround) {
    ExtentQueue queue(16, 4);
    writeExtent(queue, {0, 48, None});
    ExtentQueue::BlockMeta meta;
    auto span = queue.readPrepare(meta);
    EXPECT_EQ((Piece{meta.offset, static_cast<std::int64_t>(span.size()), meta.comparison}), (Piece{0, 48, None}));
    queue.readFinished();
    // Only the last slot before the end: the write does not cross it.
    auto [n, where] = queue.writePrepare(48, 48);
    EXPECT_EQ(n, 16);
    for (int i = 0; i < 16; ++i) where[i] = byteAt(48 + i);
    queue.writeFinished(None, nullptr);
    writeExtent(queue, {64, 32, None});
    queue.eof();
    EXPECT_EQ(drain(queue), (std::vector<Piece>{{48, 16, None}, {64, 32, None}}));
}

TEST(ExtentQueue, FullRingHoldsTheWriterUntilReadOrCancel) {
    constexpr std::int64_t MiB = 1 << 20;
    ExtentQueue queue(MiB, 20);
    std::int64_t handed = 0;
    while (handed < 20 * MiB) {
        auto [n, where] = queue.writePrepare(handed, 3 * MiB);
        ASSERT_GT(n, 0);
        ASSERT_LE(handed % (20 * MiB) + n, 20 * MiB) << "a write crossed the end of the ring";
        queue.writeFinished(None, nullptr);
        handed += n;
    }
    EXPECT_EQ(handed, 20 * MiB);
    auto waiting = std::async(std::launch::async, [&] { return queue.writePrepare(handed, MiB).first; });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    queue.cancel();
    EXPECT_EQ(waiting.get(), 0);
    ExtentQueue::BlockMeta meta;
    EXPECT_TRUE(queue.readPrepare(meta).empty());
}

TEST(ExtentQueue, CancelWakesAWaitingReader) {
    ExtentQueue queue(16, 4);
    writeExtent(queue, {0, 8, None});  // an incomplete block is not readable yet
    auto waiting = std::async(std::launch::async, [&] {
        ExtentQueue::BlockMeta meta;
        return queue.readPrepare(meta).size();
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    queue.cancel();
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_TRUE(queue.isCanceled());
    EXPECT_EQ(queue.writePrepare(8, 8).first, 0);
}

TEST(ExtentQueue, NegativeSizeIsALengthError) {
    EXPECT_THROW(ExtentQueue(-4096, 20), std::length_error);
}

// A freed ring must not leave malloc's mmap threshold at its size: large buffers allocated
// after a backup (a restore's, a stream's) would then stay on the heap once freed, and the
// agent's memory would only grow. An 8 MiB block after a 16 MiB ring is still mapped.
TEST(ExtentQueue, FreedRingLeavesLargeAllocationsMapped) {
    { ExtentQueue queue(64 << 10, 256); }
    auto const before = ::mallinfo2().hblkhd;
    void* block = std::malloc(8 << 20);
    ASSERT_NE(block, nullptr);
    auto const after = ::mallinfo2().hblkhd;
    std::free(block);
    EXPECT_GE(after - before, std::size_t{8} << 20);
}

// Block-aligned extents with gaps and mixed comparisons, as the reader thread makes them,
// through a small ring: every byte arrives once, in order, at its offset.
TEST(ExtentQueue, TwoThreadStress) {
    constexpr std::int64_t block = 512;
    std::mt19937_64 random(29);
    std::vector<Write> writes;
    std::int64_t at = 0;
    for (int i = 0; i < 3000; ++i) {
        at += block * static_cast<std::int64_t>(random() % 3);  // a gap of 0 to 2 blocks
        std::int64_t const length = block * static_cast<std::int64_t>(1 + random() % 9);
        writes.push_back({at, length, random() % 4 == 0 ? Diff : None});
        at += length;
    }
    writes.back().length -= block / 3;  // the last extent ends inside a block
    // Per written block: its comparison and where its extent's data ends.
    std::map<std::int64_t, std::pair<StorageComparison, std::int64_t>> expected;
    for (auto const& w : writes)
        for (std::int64_t b = w.offset; b < w.offset + w.length; b += block) expected[b] = {w.comparison, w.offset + w.length};
    for (int round = 0; round < 5; ++round) {
        ExtentQueue queue(block, 7);
        auto writer = std::async(std::launch::async, [&] {
            for (auto const& w : writes) {
                // Uneven pieces inside one extent, as device reads may come back.
                std::int64_t offset = w.offset, left = w.length;
                while (left > 0) {
                    std::int64_t const want = std::min<std::int64_t>(left, 1 + static_cast<std::int64_t>(random() % 1500));
                    auto [n, where] = queue.writePrepare(offset, want);
                    if (n == 0) return;
                    for (std::int64_t i = 0; i < n; ++i) where[i] = byteAt(offset + i);
                    queue.writeFinished(w.comparison, nullptr);
                    offset += n;
                    left -= n;
                }
            }
            queue.eof();
        });
        // A failed assertion leaves the loop early: cancel so that the writer never waits forever.
        struct CancelOnExit {
            ExtentQueue& q;
            ~CancelOnExit() { q.cancel(); }
        } cancelOnExit{queue};
        std::int64_t received = 0, lastEnd = 0;
        for (;;) {
            ExtentQueue::BlockMeta meta;
            auto span = queue.readPrepare(meta);
            if (span.empty()) break;
            ASSERT_EQ(meta.offset % block, 0);
            ASSERT_EQ(static_cast<std::int64_t>(span.size()) % block, 0);
            ASSERT_GE(meta.offset, lastEnd) << "runs out of order or repeated";
            for (std::int64_t b = 0; b < static_cast<std::int64_t>(span.size()); b += block) {
                auto found = expected.find(meta.offset + b);
                ASSERT_NE(found, expected.end()) << "block " << meta.offset + b << " was never written";
                ASSERT_EQ(meta.comparison, found->second.first) << "at " << meta.offset + b;
                for (std::int64_t i = 0; i < block; ++i) {
                    std::int64_t const pos = meta.offset + b + i;
                    ASSERT_EQ(span[b + i], pos < found->second.second ? byteAt(pos) : 0) << "at " << pos;
                }
            }
            received += static_cast<std::int64_t>(span.size());
            lastEnd = meta.offset + static_cast<std::int64_t>(span.size());
            queue.readFinished();
        }
        writer.get();
        std::int64_t expected = 0;
        for (auto const& w : writes) expected += (w.length + block - 1) / block * block;
        EXPECT_EQ(received, expected);
    }
}

}  // namespace
}  // namespace zorv
