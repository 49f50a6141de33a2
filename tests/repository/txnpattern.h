#pragma once

// The data of the kill test's images: each image's content follows from a seed that its
// "pattern" attribute carries, so that any image found later can be checked byte for byte.

#include <cstdint>
#include <string>

namespace zorv::test {

constexpr long kBlock = 65536;
constexpr long kImageSize = 2 * kBlock;
constexpr int kImagesPerPoint = 2;

inline std::uint64_t patternSeed(long writer, long round, int image) {
    return (static_cast<std::uint64_t>(writer) << 40) ^ (static_cast<std::uint64_t>(round) << 8) ^
           static_cast<std::uint64_t>(image);
}

inline std::string pattern(std::uint64_t seed) {
    std::string data(static_cast<std::size_t>(kImageSize), '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x % 11);
    }
    return data;
}

} // namespace zorv::test
