#pragma once

#include <string>
#include <string_view>

namespace zorv::util {

// Hexadecimal text of raw bytes (digests, keys in error details).
inline std::string hex(std::string_view bytes, bool upper = false) {
    char const* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace zorv::util
