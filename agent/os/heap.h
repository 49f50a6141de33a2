#pragma once

// The process-wide setting of the C library's heap that every program here makes first thing in
// main, before any thread exists, and the large buffers that keep out of its way.

#include <cstddef>
#include <memory>

namespace zorv::heap {

// Heaps (glibc arenas) a program uses unless MALLOC_ARENA_MAX or the glibc.malloc.arena_max
// tunable says otherwise. Two kept a streaming client smallest, but the engine's encoding
// threads in the same process then wait on each other's heap locks: four cost a few MiB more
// and keep the engine's speed.
inline constexpr int kArenas = 4;

// Allocations of this size or more are mapped from the system and go back to it when freed.
inline constexpr int kMmapThreshold = 4 << 20;
// Free memory at the top of a heap beyond this goes back to the system. At 2 MiB, every freed
// megabyte message at a heap's top went back and was faulted in again with the next: extent
// writes lost 10 to 30% of their speed (extent reads, when they still parsed into megabyte
// strings, a third). At 8 MiB every heap but the main one kept up to that much freed memory
// resident for good (malloc_trim hands back only the main heap's top): a streaming client's
// peak grew by what its three other heaps kept.
inline constexpr int kTrimThreshold = 4 << 20;

// Caps the heaps at kArenas. glibc gives every new thread a heap of its own, up to eight per
// core; the data path's megabyte messages are made on one thread and freed on another, and each
// heap keeps what was freed in it resident: a streaming process grows by what the heaps keep,
// not by what anything holds. Returns the cap in force afterwards (0 when the environment's own
// choice was left alone).
//
// Also fixes the mmap and trim thresholds at kMmapThreshold and kTrimThreshold (each unless the
// environment sets it). Left to glibc, the first large mapped buffer freed raises the mmap
// threshold to its size and the trim threshold to twice that, up to 64 MiB: every heap then
// keeps that much freed memory resident for the rest of the process.
int limitArenas();

// A large buffer mapped straight from the system, page-aligned (fit for O_DIRECT). Freed through
// malloc, a buffer this large would raise malloc's mmap threshold to its size, and the large
// buffers of later work in the process would then stay on its heap after use.
struct Unmap {
    std::size_t size = 0;
    void operator()(char* p) const noexcept;
};
using MappedBuffer = std::unique_ptr<char, Unmap>;
// Throws std::bad_alloc when the system has no room.
MappedBuffer mapBuffer(std::size_t size);

} // namespace zorv::heap
