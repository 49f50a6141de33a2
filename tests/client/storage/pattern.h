#pragma once

// Bytes that do not compress and differ by seed (xorshift), for images the storage tests write
// and read back.

#include <cstdint>
#include <string>

namespace zorv::test {

inline std::string pattern(std::int64_t length, int seed = 1) {
    std::string data(static_cast<std::size_t>(length), '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

}  // namespace zorv::test
