// Reading the head of an object file of the object store, for tests that damage one block of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zorv::storage::test {

// Where the stored bytes of slot `slot` lie in an object file of the object store: (offset,
// length), read from the object's head (8 bytes, then 24-byte records whose last 4 bytes are
// the block's stored length, big-endian). (0, 0) when the file has no such head.
inline std::pair<std::int64_t, std::int64_t> storedSlot(std::string const& object, std::int64_t slot) {
    auto bigEndian = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(object[at + i]);
        return static_cast<std::int64_t>(v);
    };
    if (object.size() < 8) return {0, 0};
    auto const n = static_cast<std::int64_t>(static_cast<std::uint8_t>(object[4]));
    if (slot >= n || object.size() < static_cast<std::size_t>(8 + 24 * n)) return {0, 0};
    std::int64_t at = 8 + 24 * n;
    for (std::int64_t i = 0; i < slot; ++i) at += bigEndian(static_cast<std::size_t>(8 + 24 * i + 20));
    return {at, bigEndian(static_cast<std::size_t>(8 + 24 * slot + 20))};
}

}  // namespace zorv::storage::test
