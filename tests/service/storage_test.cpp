// The Storage service through the real clients: create and resume, the write streams' offset
// and finishing rules, the read streams, queries and verification, node resolution by rank.

#include <gtest/gtest.h>

#include "service/storagefixture.h"

namespace zorv::test {
namespace {

namespace st = proto::storage;

class StorageServiceTest : public StorageFixture {};

TEST_F(StorageServiceTest, ImagesWrittenThroughExtentsReadBackOnBothStores) {
    for (auto presets : {storage::Presets::Cloud, storage::Presets::Primary}) {
        StorageNodeSpec spec;
        spec.presets = presets;
        spec.name = presets == storage::Presets::Cloud ? "objects" : "blocks";
        UUID const node = addNode(spec);
        startServer();
        UUID const image = UUID::random();
        std::int64_t const size = 3 * (1 << 20) + 1234;
        auto const data = content(size);
        auto answer = create(node, image, size);
        EXPECT_EQ(UUID(answer.image_id()), image);
        EXPECT_EQ(answer.last_image_offset(), 0);
        writeExtents(node, image, data, answer);
        EXPECT_EQ(readBack(node, image, size), data) << spec.name;
    }
}

}  // namespace
}  // namespace zorv::test
