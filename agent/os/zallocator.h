#pragma once

// Allocator for secret text: every block is wiped before it goes back to the heap, so a
// string that grows or dies leaves no copy of a key or password behind.

#include <cstddef>
#include <new>
#include <string>

#include <string.h>

namespace zorv {

template <typename T>
class zallocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    zallocator() noexcept = default;
    template <typename U>
    zallocator(zallocator<U> const&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }

    void deallocate(T* p, std::size_t n) noexcept {
        // explicit_bzero cannot be optimised away, unlike a plain memset before free.
        ::explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(zallocator<U> const&) const noexcept { return true; }
};

// Text that holds secrets (keys, passwords, key data).
using secure_string = std::basic_string<char, std::char_traits<char>, zallocator<char>>;

} // namespace zorv

// The zeroing allocator is known by its bare name where secrets are handled.
using zorv::zallocator;
