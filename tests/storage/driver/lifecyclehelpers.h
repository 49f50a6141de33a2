// Shared pieces of the life-cycle tests: writing, recording and checking two objects of
// patterned blocks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "../helpers.h"
#include "storage/driver/filedriver_v3.h"

namespace zorv::storage::test {

// The format-3 driver finishes handed-off removals and queued writes in its destructor.
using Driver = v3::FileStorageDriver;

inline std::unique_ptr<Object> dataObject(Image const& image, std::int64_t index, std::size_t seed) {
    auto object = std::make_unique<Object>(image, index);
    for (std::size_t i = 0; i < object->blocks.size(); ++i) {
        object->blocks[i].type = 1;
        object->blocks[i].data = pattern(static_cast<std::size_t>(image.blockSize()), seed + i);
    }
    return object;
}

// Writes objects 0 and 1 and finishes the delta.
inline void fill(Driver& d, std::shared_ptr<Image> const& image, std::size_t seed) {
    for (std::int64_t index : {0, 1}) ASSERT_TRUE(d.write(image, dataObject(*image, index, seed + index * 64)));
    auto finished = d.finishWrites(*image);
    ASSERT_TRUE(finished) << finished.error().what();
}

// Saves the image record as finished over `deltaIds`.
inline void saveRecord(Driver& d, Image& image, std::set<UUID> const& deltaIds) {
    auto info = image.info();
    info.deltaIds = deltaIds;
    info.state = ImageState::Finished;
    auto saved = d.saveImage(info);
    ASSERT_TRUE(saved) << saved.error().what();
}

inline void expectContent(Driver& d, Image& image, std::size_t seed) {
    for (std::int64_t index : {0, 1}) {
        SCOPED_TRACE(index);
        auto object = d.read(image, index, image.findObject(index * image.objectSize()), ~std::uint64_t{0});
        ASSERT_TRUE(object) << object.error().what();
        auto expected = dataObject(image, index, seed + index * 64);
        ASSERT_EQ(object->blocks.size(), expected->blocks.size());
        for (std::size_t i = 0; i < expected->blocks.size(); ++i) EXPECT_EQ(object->blocks[i].data, expected->blocks[i].data);
    }
}

}  // namespace zorv::storage::test
