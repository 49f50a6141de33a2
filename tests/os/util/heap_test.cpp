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
