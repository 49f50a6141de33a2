#include "os/heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace zorv::heap {

int limitArenas() {
    // An operator's own setting wins: glibc has read it already.
    if (char const* arenas = std::getenv("MALLOC_ARENA_MAX"); arenas && *arenas) return 0;
    if (char const* tunables = std::getenv("GLIBC_TUNABLES");
        tunables && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)
        return 0;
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
