#include "os/heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace zorv::heap {

namespace {

// Whether the operator set the parameter, through its environment variable or glibc's tunables:
// glibc has read it already, and it wins.
bool operatorSets(char const* variable, char const* tunable) {
    if (char const* value = std::getenv(variable); value && *value) return true;
    char const* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, tunable) != nullptr;
}

} // namespace

int limitArenas() {
    // A fixed threshold also stops glibc from moving either of them later.
    if (!operatorSets("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
        ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    if (!operatorSets("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"))
        ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    if (operatorSets("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) return 0;
    return ::mallopt(M_ARENA_MAX, kArenas) == 1 ? kArenas : 0;
}

void Unmap::operator()(char* p) const noexcept {
    if (p) ::munmap(p, size);
}

MappedBuffer mapBuffer(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return MappedBuffer(static_cast<char*>(p), Unmap{size});
}

} // namespace zorv::heap
