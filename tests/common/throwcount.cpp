#include "common/throwcount.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<std::uint64_t> s_thrown{0};

}  // namespace

// The program's own definition comes before the runtime's in the symbol search, for the
// runtime's callers too; it counts and hands the throw on.
extern "C" void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
    s_thrown.fetch_add(1, std::memory_order_relaxed);
    using Throw = void (*)(void*, void*, void (*)(void*));
    static Throw const next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    next(thrown, type, destroy);
    __builtin_unreachable();
}

namespace zorv::test {

std::uint64_t exceptionsThrown() { return s_thrown.load(std::memory_order_relaxed); }

}  // namespace zorv::test
