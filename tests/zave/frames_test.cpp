// The tunnel's wire bytes: records, the hello, frame numbers, and the id texts of the Vuro RPCs.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zave/zave/frames.h"

namespace {

using namespace zave::detail;

template <typename Msg>
std::vector<unsigned char> bytes(Msg const& m) {
    std::vector<unsigned char> out(sizeof m);
    std::memcpy(out.data(), &m, sizeof m);
    return out;
}

std::vector<unsigned char> hex(std::string const& text) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

TEST(TunnelFrames, RecordsHaveTheirWireBytes) {
    Ping ping;
    ping.id = 7;
    EXPECT_EQ(bytes(ping), hex("78 56 34 12 07 00 00 00 "));

    OpenRequest port;
    port.id = 1;
    port.is_port = 1;
    port.port = 8080;
    auto b = bytes(port);
    ASSERT_EQ(b.size(), 91u);
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 4), hex("EF DD 00 CE "));
    EXPECT_EQ(b[24], 1);
    for (int i = 25; i <= 88; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[89], 0x90);
    EXPECT_EQ(b[90], 0x1F);

    OpenRequest named;
    setName(named, "api");
    b = bytes(named);
    EXPECT_EQ(b[24], 0);
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 25, b.begin() + 28), hex("61 70 69 "));
    for (int i = 28; i <= 90; ++i) EXPECT_EQ(b[i], 0) << i;

    // 64 bytes fill the field with no terminating zero and read back whole; 65 are refused.
    std::string const full(64, 'n');
    setName(named, full);
    EXPECT_EQ(named.name[63], 'n');
    EXPECT_EQ(name(named), full);
    EXPECT_THROW(
        {
            try {
                setName(named, full + "x");
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "String longer than array");
                throw;
            }
        },
        std::runtime_error);

    struct Row {
        std::uint32_t kind;
        std::size_t size;
    };
    for (auto [kind, size] : {Row{0x12345678, 8}, Row{0xCE00DDEF, 91}, Row{0xFAFED0CE, 18}, Row{0xBEEF50DA, 40},
                              Row{0xBAD50DA5, 32}, Row{0xBEEF10AD, 28}, Row{0xAC1DFACE, 28}, Row{0xDEADBEEF, 0}})
        EXPECT_EQ(recordSize(kind), size) << std::hex << kind;

    // A default record carries id -1 (and request -1 in replies) until it is numbered.
    OpenReply reply;
    EXPECT_EQ(bytes(reply), hex("CE D0 FE FA FF FF FF FF FF FF FF FF 00 00 00 00 00 00 "));

    Hello hello;
    for (int i = 0; i < 16; ++i) hello.id.data[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(bytes(hello), hex("5E A5 0D F0 FF FF FF FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "));
}

TEST(TunnelFrames, FrameNumbersWrapToZeroInsteadOfTurningNegative) {
    setNextID(2147483646u);
    EXPECT_EQ(nextID(), 2147483646);
    EXPECT_EQ(nextID(), 2147483647);
    EXPECT_EQ(nextID(), 0);
    EXPECT_EQ(nextID(), 1);
    setNextID(100);
    auto const a = nextID(), b = nextID();
    EXPECT_EQ(b, a + 1);
}

TEST(TunnelFrames, TunnelIdTexts) {
    auto const canonical = to_uuid("0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(text(canonical), "0123abcd-4567-89ef-0123-456789abcdef");
    for (std::string good : {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", "0123abcd456789ef0123456789abcdef",
                             "{0123abcd456789ef0123456789abcdef}"})
        EXPECT_EQ(to_uuid(good), canonical) << good;
    for (std::string bad : {"", "0123abcd-456789ef0123456789abcdef", "0123abcd4567-89ef-0123-456789abcdef",
                            "{0123abcd-4567-89ef-0123-456789abcdef", "0123abcd-4567-89ef-0123-456789abcdef}",
                            "0123abcd-4567-89ef-0123-456789abcdefa", "0123abcd-4567-89ef-0123-456789abcdeg", "x"}) {
        try {
            to_uuid(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "invalid uuid string") << bad;
        }
    }
}

} // namespace
