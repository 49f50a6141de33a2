// Building finished images and chains of them through a Backend, and damaging stored blocks,
// for the reading and verifying tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/backend/backend.h"
#include "storage/backend/backendfixture.h"

namespace zorv::storage::test {

template <typename T>
T must(ex::expected<T> result) {
    if (!result) throw std::runtime_error(result.error().what());
    return std::move(*result);
}

inline void must(ex::expected<void> result) {
    if (!result) throw std::runtime_error(result.error().what());
}

// Bytes that no compressor shortens, so that every stored data block is one block long.
inline std::string noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
}

using Write = std::pair<std::int64_t, std::string>;

// A finished image with the given writes, at rising offsets.
inline std::shared_ptr<Image> finishedImage(Backend& backend, UUID const& id, UUID const& parent, std::int64_t size,
                                            std::vector<Write> const& writes, std::int32_t blockSize = 4096) {
    auto image = must(backend.createImage(BackendFixture::imageMessage(id, size, parent, blockSize), std::nullopt));
    for (auto const& [offset, data] : writes) {
        must(backend.write(image, offset, {data.data(), data.size()}, false, {}, {}));
    }
    must(backend.finishImage(image));
    return image;
}

// Flips one byte of the block at `blockOffset` of an image written in block order without
// holes, in its data stream.
inline void flipStoredByte(Backend& backend, Image const& image, std::int64_t blockOffset) {
    auto path = backend.storageDriver()->paths().data(image.id(), image.parentId(), 0);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) throw std::runtime_error("no data stream at " + path.string());
    file.seekg(blockOffset + 7);
    char c = 0;
    file.read(&c, 1);
    c = static_cast<char>(c ^ 0x20);
    file.seekp(blockOffset + 7);
    file.write(&c, 1);
}

}  // namespace zorv::storage::test
