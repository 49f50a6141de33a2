#include "os/heap.h"

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The heaps glibc has made so far, as malloc_info lists them.
int heapCount() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (!out) return -1;
    ::malloc_info(0, out);
    std::fclose(out);
    std::string const info(text, size);
    std::free(text);
    int count = 0;
    for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++count;
    return count;
}

} // namespace

// Threads that all allocate at once would get a heap each; after the cap they share a few.
TEST(HeapTest, ArenaCapHoldsForManyAllocatingThreads) {
    int const cap = zorv::heap::limitArenas();
    if (cap == 0) GTEST_SKIP() << "the environment sets the heap count itself (MALLOC_ARENA_MAX or GLIBC_TUNABLES)";
    EXPECT_EQ(cap, zorv::heap::kArenas);
    constexpr int kThreads = 12;
    std::barrier together(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<char[]>> held;
            // Every thread allocates while all the others hold theirs.
            together.arrive_and_wait();
            for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<char[]>(96 << 10));
            together.arrive_and_wait();
        });
    }
    for (auto& thread : threads) thread.join();
    int const heaps = heapCount();
    ASSERT_GT(heaps, 0) << "malloc_info listed no heap";
    EXPECT_LE(heaps, zorv::heap::kArenas);
}

// Left to glibc, a large mapped buffer once freed raises both thresholds for good: later large
// buffers then stay on the heap, and the heap keeps tens of MiB it no longer uses.
TEST(HeapTest, ThresholdsStayFixedAfterALargeBufferIsFreed) {
    for (char const* variable : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES"}) {
        if (char const* value = std::getenv(variable); value && *value)
            GTEST_SKIP() << "the environment sets malloc's parameters itself (" << variable << ")";
    }
    zorv::heap::limitArenas();
    auto touch = [](void* p, std::size_t size) {
        for (std::size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(p)[at] = 1;
    };
    constexpr std::size_t kLarge = 16 << 20;
    void* large = std::malloc(kLarge);
    ASSERT_NE(large, nullptr);
    touch(large, kLarge);
    std::free(large);

    // A buffer past the threshold is still mapped on its own.
    constexpr std::size_t kBuffer = 2 * static_cast<std::size_t>(zorv::heap::kMmapThreshold);
    auto const mappedBefore = ::mallinfo2().hblkhd;
    void* buffer = std::malloc(kBuffer);
    ASSERT_NE(buffer, nullptr);
    EXPECT_GE(::mallinfo2().hblkhd, mappedBefore + kBuffer);
    std::free(buffer);

    // Many small buffers freed: the heap gives back its top beyond the trim threshold.
    std::vector<void*> pieces;
    for (int i = 0; i < 2 * zorv::heap::kTrimThreshold / (64 << 10); ++i) {
        pieces.push_back(std::malloc(64 << 10));
        ASSERT_NE(pieces.back(), nullptr);
        touch(pieces.back(), 64 << 10);
    }
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) std::free(*it);
    EXPECT_LE(::mallinfo2().keepcost, static_cast<std::size_t>(zorv::heap::kTrimThreshold) + (64 << 10));
}

// A thread's heap other than the main one is left out by malloc_trim: only the trim threshold
// bounds what it keeps of the memory its thread freed. A streaming client's threads each keep
// that much resident for the rest of the process.
TEST(HeapTest, AThreadsHeapGivesBackWhatItFreedBeyondTheTrimThreshold) {
    for (char const* variable : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "GLIBC_TUNABLES"}) {
        if (char const* value = std::getenv(variable); value && *value)
            GTEST_SKIP() << "the environment sets malloc's parameters itself (" << variable << ")";
    }
    zorv::heap::limitArenas();
    constexpr std::size_t kPiece = 64 << 10;
    std::size_t const freed = 3 * static_cast<std::size_t>(zorv::heap::kTrimThreshold);
    std::size_t heldBefore = 0, heldFull = 0, heldAfter = 0;
    std::thread([&] {
        // The thread's first allocation picks its heap.
        std::free(std::malloc(64));
        // Room for every piece first: a list grown between the pieces would sit above them.
        std::vector<void*> pieces;
        pieces.reserve(freed / kPiece + 1);
        heldBefore = ::mallinfo2().arena;
        for (std::size_t total = 0; total < freed; total += kPiece) {
            pieces.push_back(std::malloc(kPiece));
            ASSERT_NE(pieces.back(), nullptr);
            for (std::size_t at = 0; at < kPiece; at += 4096) static_cast<volatile char*>(pieces.back())[at] = 1;
        }
        heldFull = ::mallinfo2().arena;
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) std::free(*it);
        heldAfter = ::mallinfo2().arena;
    }).join();
    ASSERT_GE(heldFull, heldBefore + freed / 2) << "the pieces came from memory the heaps held already";
    EXPECT_LE(heldAfter, heldBefore + static_cast<std::size_t>(zorv::heap::kTrimThreshold) + (1 << 20))
        << "before " << heldBefore << ", full " << heldFull;
}
