#pragma once

// The process-wide setting of the C library's heap that every program here makes first thing in
// main, before any thread exists.

namespace zorv::heap {

// Heaps (glibc arenas) a program uses unless MALLOC_ARENA_MAX or the glibc.malloc.arena_max
// tunable says otherwise.
inline constexpr int kArenas = 2;

// Caps the heaps at kArenas. glibc gives every thread that meets contention a heap of its own,
// up to eight per core; the data path's megabyte messages are made on one thread and freed on
// another, and each heap keeps what was freed in it resident: a streaming process grows by what
// the heaps keep, not by what anything holds. Small allocations still come from each thread's
// own cache, so two heaps cost no measurable speed. Returns the cap in force afterwards (0 when
// the environment's own choice was left alone).
int limitArenas();

} // namespace zorv::heap
