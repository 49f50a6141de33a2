#include "os/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace zorv::heap {

int limitArenas() {
    // An operator's own setting wins: glibc has read it already.
    if (char const* arenas = std::getenv("MALLOC_ARENA_MAX"); arenas && *arenas) return 0;
    if (char const* tunables = std::getenv("GLIBC_TUNABLES");
        tunables && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)
        return 0;
    return ::mallopt(M_ARENA_MAX, kArenas) == 1 ? kArenas : 0;
}

} // namespace zorv::heap
