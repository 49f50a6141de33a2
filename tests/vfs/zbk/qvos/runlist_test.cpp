#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vfs/zbk/qvos/qvos.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Span {
    int64_t start;
    uint32_t length;
};

// Encodes runs into an area of `size` bytes, terminated; returns the bytes written.
Bytes encode(const std::vector<Span>& runs, size_t size = 256) {
    Bytes area(size, 0xAA);
    QvRunListState s;
    QvRunListCompressorInit(&s, area.data(), area.data() + area.size());
    for (auto& r : runs) {
        QvRunListEntry e{r.start, r.length};
        EXPECT_EQ(QvRunListCompress(&s, &e), 1) << r.start;
    }
    QvRunListCompressTerminate(&s);
    area.resize(static_cast<size_t>(s.cursor - area.data()));
    return area;
}

std::vector<Span> decode(const Bytes& area) {
    QvRunListState s;
    QvRunListDecompressorInit(&s, area.data(), area.data() + area.size());
    std::vector<Span> out;
    QvRunListEntry e;
    while (QvRunListDecompress(&s, &e)) out.push_back({e.start, e.length});
    return out;
}

bool operator==(const Span& a, const Span& b) { return a.start == b.start && a.length == b.length; }

TEST(QvRunList, KnownRecords) {
    EXPECT_EQ(encode({{1000, 8}, {1008, 8}}),
              (Bytes{0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0x08, 0xFF}));
    EXPECT_EQ(encode({{8192, 2}, {4096, 1}}),
              (Bytes{0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x94, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(decode({0xFF}).empty());
    EXPECT_TRUE(decode({}).empty());
}

TEST(QvRunList, RoundTripsIncludingZeroLengthsAndSameStarts) {
    const std::vector<Span> runs = {
        {512, 8},    {4096, 16}, {4096, 16},  // start difference 0, unchanged length
        {4095, 16},                           // difference -1, unchanged length
        {1 << 20, 0}, {0x7FFFFFFF00LL, 3},    // after length 0 a raw record again
        {-4096, 0xFFFFFFFFu}, {-4096, 0xFFFFFFFFu}, {100, 1},
    };
    Bytes bytes = encode(runs);
    EXPECT_EQ(decode(bytes), runs);
}

TEST(QvRunList, NeverWritesAnEndOfListRecord) {
    // A delta of 0 or -1 with the same length takes one start byte instead of a bare header.
    EXPECT_EQ(encode({{4096, 8}, {4096, 8}}),
              (Bytes{0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0x08, 0x00, 0xFF}));
    EXPECT_EQ(encode({{4096, 8}, {4095, 8}}),
              (Bytes{0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0x88, 0xFF, 0xFF}));

    // A raw record whose first byte would be the terminator is refused, nothing written.
    Bytes area(64, 0xAA);
    QvRunListState s;
    QvRunListCompressorInit(&s, area.data(), area.data() + area.size());
    QvRunListEntry bad{0x1FF, 8};
    EXPECT_EQ(QvRunListCompress(&s, &bad), 0);
    EXPECT_EQ(s.cursor, area.data());
    EXPECT_EQ(area[0], 0xAA);
    QvRunListEntry first{0x100, 8}, afterZero{0x200, 0}, bad2{0x2FF, 4};
    EXPECT_EQ(QvRunListCompress(&s, &first), 1);
    EXPECT_EQ(QvRunListCompress(&s, &afterZero), 1);
    uint8_t* before = s.cursor;
    EXPECT_EQ(QvRunListCompress(&s, &bad2), 0);  // raw again after a length of 0
    EXPECT_EQ(s.cursor, before);
}

TEST(QvRunList, FullAreaKeepsStateAndTerminatorIsOptional) {
    // 12-byte raw record, then a 3-byte delta that only fits in a bigger area.
    for (size_t size : {11, 12, 14}) {
        Bytes area(size, 0xAA);
        QvRunListState s;
        QvRunListCompressorInit(&s, area.data(), area.data() + area.size());
        QvRunListEntry a{4096, 8}, b{4096 + 512, 8};
        int first = QvRunListCompress(&s, &a);
        EXPECT_EQ(first, size >= 12 ? 1 : 0);
        if (!first) {
            EXPECT_EQ(s.cursor, area.data());
            continue;
        }
        QvRunListState saved = s;
        EXPECT_EQ(QvRunListCompress(&s, &b), size >= 15 ? 1 : 0);
        EXPECT_EQ(s.cursor, saved.cursor);
        EXPECT_EQ(s.previous.start, saved.previous.start);
        QvRunListCompressTerminate(&s);  // writes the terminator only when a byte is free
        EXPECT_EQ(s.cursor - area.data(), size == 12 ? 12 : 13);
        EXPECT_EQ(decode(area), (std::vector<Span>{{4096, 8}}));
    }
    // The record that did not fit is written byte for byte the same with more room.
    EXPECT_EQ(encode({{4096, 8}, {4608, 8}}, 15), (Bytes{0x00, 0x10, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0x10, 0x00, 0x02}));
}

TEST(QvRunList, InvalidAndTruncatedRecordsEndTheList) {
    Bytes good = encode({{4096, 8}, {8192, 0x10000}});
    good.pop_back();  // the terminator
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_EQ(decode(part).size(), cut >= 12 ? 1u : 0u) << cut;
    }
    Bytes bad = encode({{4096, 8}});
    bad.back() = 0x45;  // C = 5
    EXPECT_EQ(decode(bad).size(), 1u);
    bad.back() = 0x48;  // V = 9
    EXPECT_EQ(decode(bad).size(), 1u);
    bad.back() = 0x80;  // V = C = 0
    EXPECT_EQ(decode(bad).size(), 1u);
}

}  // namespace
