/*
 * Shared helpers for the crypto tests: hex conversion for published vectors, repeatable block
 * contents, and a fixture with its own directory.
 */
#pragma once

#include <filesystem>
#include <random>
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "tempdir.h"

namespace zorv::test {

// Spaces and colons may stand between byte pairs but not inside one. A last unpaired digit is
// dropped: "abc" gives the single byte 0xab.
inline std::string unhex(std::string const& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ' || hex[i] == ':') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::string tohex(std::string_view bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Block contents of the shapes the data path sees.
enum class Shape { Random, Zero, Text };

// The same shape, size and seed give the same bytes. Text strings random words together and cuts
// the last one at size.
inline std::string makeBlock(Shape shape, std::size_t size, unsigned seed = 1) {
    std::string block(size, '\0');
    std::mt19937 rng(seed);
    switch (shape) {
    case Shape::Random:
        for (auto& c : block) c = static_cast<char>(rng());
        break;
    case Shape::Zero:
        break;
    case Shape::Text: {
        static char const* const words[] = {"backup ", "image ", "block ", "repository ", "the ", "of ", "\n"};
        std::size_t i = 0;
        while (i < size) {
            std::string_view w = words[rng() % 7];
            for (char c : w) {
                if (i == size) break;
                block[i++] = c;
            }
        }
        break;
    }
    }
    return block;
}

inline int codeOf(Error const& e) { return e.code().value(); }

// A fixture with a fresh directory per test.
class TempDirTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Initialised from tmp, which must therefore stay declared before it.
    std::filesystem::path dir = tmp.path();
};

}  // namespace zorv::test
