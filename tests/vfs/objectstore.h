// What the object stores' tests share, whatever the back end: test data, and the checks of list
// reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vfs/vfs.h"

namespace vfs::test {

// n bytes of a xorshift sequence from the seed: no two windows alike.
inline std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// One list read of `ranges` (offset, length) from `reader`, whose object holds `data`: the
// total delivered, and each buffer holding exactly its own range and nothing past it.
template <typename Reader>
void expectListRead(Reader& reader, std::vector<std::pair<int64_t, int64_t>> const& ranges, std::string const& data) {
    auto const size = static_cast<int64_t>(data.size());
    std::vector<std::string> buffers;
    for (auto const& [at, length] : ranges) buffers.emplace_back(static_cast<size_t>(length) + 8, '#');
    ReadRequests list;
    int64_t expected = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        list.emplace_back(ranges[i].first, ReadSpan(buffers[i].data(), static_cast<size_t>(ranges[i].second)));
        expected += std::min(ranges[i].second, size - ranges[i].first);
    }
    EXPECT_EQ(reader.read(list), expected);
    for (size_t i = 0; i < ranges.size(); ++i) {
        auto const [at, length] = ranges[i];
        auto const n = static_cast<size_t>(std::min(length, size - at));
        EXPECT_TRUE(buffers[i].compare(0, n, data, static_cast<size_t>(at), n) == 0) << "request " << i;
        EXPECT_EQ(buffers[i].find_first_not_of('#', n), std::string::npos) << "request " << i << " written past its range";
    }
}

// Requests near each other are fetched together, yet each buffer gets exactly its own range,
// the gaps between them reach no buffer, and a range over the end gets what is there.
inline void expectNearbyListReadsFillTheirOwnRanges(FileSystem const& fs) {
    int64_t const size = 3 * 0x100000;
    std::string const data = pattern(static_cast<size_t>(size), 11);
    {
        auto file = fs.open("/near", static_cast<Flags>(15));
        file.write(0, WriteSpan(data.data(), data.size()));
        file.close();
    }
    auto reader = fs.open("/near");
    // Offset and length of each request, in the order given: adjacent, gapped, crossing the
    // 1 MiB bound of one fetch, going back, large, and running over the end.
    std::vector<std::pair<int64_t, int64_t>> const ranges{
        {10, 100},    {110, 50},    {250, 1000},         {70000, 4000},     {0x100000 - 100, 300},
        {5, 20},      {0x100200, 0x140000},              {size - 20, 100}};
    expectListRead(reader, ranges, data);
}

// Pieces side by side are fetched as ranges of several megabytes written straight into their
// buffers: each buffer gets exactly its own range across the bounds of those ranges, a short
// gap reaches no buffer, and a range over the end gets what is there.
inline void expectListReadsSideBySideFillTheirOwnBuffers(FileSystem const& fs) {
    int64_t const MiB = 0x100000;
    int64_t const size = 21 * MiB + 12345;
    std::string const data = pattern(static_cast<size_t>(size), 23);
    {
        auto file = fs.open("/side", static_cast<Flags>(15));
        file.write(0, WriteSpan(data.data(), data.size()));
        file.close();
    }
    auto reader = fs.open("/side");
    // Eleven pieces of 1 MiB and 7 bytes side by side (crossing the 8 MiB bound of a range),
    // a short gap, a piece of 1 byte, then a long piece and one running over the end.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t i = 0; i < 11; ++i) ranges.emplace_back(i * (MiB + 7), MiB + 7);
    int64_t const after = 11 * (MiB + 7);
    ranges.emplace_back(after + 1000, 1);
    ranges.emplace_back(after + 2000, 9 * MiB + 3);
    ranges.emplace_back(size - 50, 200);
    expectListRead(reader, ranges, data);
}

}  // namespace vfs::test
