/*
 * Builds byte vectors that repeat exactly for the same arguments: std::mt19937 has a sequence
 * fixed by the C++ standard, and its output is reduced by casts and remainders instead of
 * distributions, whose results may differ between libraries. The text and binary generators append
 * whole words or records, overshoot the requested size and then cut back to it. Expected streams
 * can be written as spaced hex text and parsed here.
 */
#pragma once

// Test data for the codec tests: deterministic text-like, binary-like, random, zero and
// repetitive bytes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qvos::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Words from a small vocabulary with punctuation: compresses like prose or logs.
inline Bytes textBytes(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"the ", "backup ", "image ", "chunk ", "of ", "volume ", "read ",
                                        "error: ", "offset ", "0x1f00 ", "and ", "sector ", "\n", "map ",
                                        "compress ", "data ", "2026-12-19 ", "INFO ", "a ", "is "};
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n + 16);
    while (b.size() < n) {
        // The 20 must equal the number of entries in words; a larger value would read past the
        // array.
        const char* w = words[rng() % 20];
        while (*w) b.push_back(static_cast<std::uint8_t>(*w++));
    }
    b.resize(n);
    return b;
}

// Records of small integers and repeated fields with some noise: like binary files.
inline Bytes binaryBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n + 64);
    std::uint32_t counter = 0;
    while (b.size() < n) {
        // A braced list is evaluated left to right, so the two rng calls keep a fixed order and
        // the bytes stay reproducible.
        std::uint32_t v[4] = {counter++, static_cast<std::uint32_t>(rng() % 1024), 0x00400000u,
                              static_cast<std::uint32_t>(rng())};
        for (std::uint32_t x : v)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        // About one record in four gets 16 extra bytes valued 0 to 2, which widens the gap between
        // repeated fields from 16 to 32 bytes.
        if (rng() % 4 == 0)
            for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(rng() % 3));
    }
    b.resize(n);
    return b;
}

inline Bytes repetitiveBytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("abcdefgh0123"[i % 12]);
    return b;
}

inline Bytes hex(const std::string& text) {
    Bytes b;
    unsigned v = 0;
    int digits = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        // Skipped characters do not reset a half-read pair, so "0 9" still gives 0x09. A single
        // digit left at the end is dropped.
        if (d < 0) continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            b.push_back(static_cast<std::uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return b;
}

}  // namespace qvos::test
