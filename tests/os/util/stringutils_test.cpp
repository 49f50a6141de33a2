#include "os/stringutils.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zorv::util::fromBool;
using zorv::util::midAbbrString;
using zorv::util::toBool;

TEST(StartsWith, ComparesOverThePrefixUpToNul) {
    EXPECT_TRUE(startsWith("anything", ""));
    EXPECT_TRUE(startsWith(std::string("abc"), std::string()));
    EXPECT_FALSE(startsWith("abc", "abcd"));
    EXPECT_FALSE(startsWith(std::string("abc"), std::string("abcd")));
    EXPECT_TRUE(startsWith(std::string("/dev/sda1"), std::string("/dev/")));
    EXPECT_FALSE(startsWith("/dev/sda1", "/sys/"));
    // Both stop at the NUL, so what follows it does not count.
    EXPECT_TRUE(startsWith(std::string("ab\0x", 4), std::string("ab\0y", 4)));
}

TEST(FormatString, FormatsAndStopsAtNul) {
    EXPECT_EQ(formatString("%s-%04d", "disk", 7), "disk-0007");
    EXPECT_EQ(formatString("a%cb", 0), "a");
    EXPECT_EQ(formatString("%s", std::string(10000, 'x').c_str()).size(), 10000u);
}

TEST(MidAbbrString, KeepsHeadAndTail) {
    std::string const text = "0123456789";
    struct Case {
        std::uint64_t limit;
        std::string expected;
    } const cases[] = {
        {7, "01...89"}, {8, "01...89"}, {9, "012...789"}, {3, "..."}, {10, text}, {50, text},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(midAbbrString(text, c.limit, "..."), c.expected) << "limit " << c.limit;
    }
    EXPECT_THROW(midAbbrString(text, 2, "..."), std::out_of_range);
    EXPECT_EQ(midAbbrString("ab", 2, "..."), "ab");
}

TEST(ToBool, NumbersAndWords) {
    struct Case {
        char const* text;
        bool expected;
    } const cases[] = {
        {"1", true},      {"001", true},    {"+1", true},      {"+0001", true},
        {"0", false},     {"-0", false},    {"000", false},    {"-1", false},
        {"10", false},    {"2", false},     {"TRUE", true},    {"True", true},
        {"true", true},   {" true", true},  {"trueish", true}, {"False", false},
        {"FALSE", false}, {"yes", false},   {"on", false},     {"t", false},
        {"", false},      {"   ", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(toBool(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(FromBool, CapitalsThatReadBack) {
    EXPECT_EQ(fromBool(true), "TRUE");
    EXPECT_EQ(fromBool(false), "FALSE");
    EXPECT_TRUE(toBool(fromBool(true)));
    EXPECT_FALSE(toBool(fromBool(false)));
}

TEST(ParseDottedDecimal, FindsTheFirstDottedNumber) {
    std::array<std::uint32_t, 4> out{9, 9, 9, 9};
    EXPECT_TRUE(parseDottedDecimal("Linux version 10.2.3.4 (gcc)", out));
    EXPECT_EQ(out, (std::array<std::uint32_t, 4>{10, 2, 3, 4}));

    out = {9, 9, 9, 9};
    EXPECT_FALSE(parseDottedDecimal("no dots 1234 here", out));
    EXPECT_EQ(out, (std::array<std::uint32_t, 4>{9, 9, 9, 9}));

    EXPECT_TRUE(parseDottedDecimal("007.08", out));
    EXPECT_EQ(out, (std::array<std::uint32_t, 4>{7, 8, 0, 0}));
}

TEST(ParseDottedDecimal, MissingNumbersAreZero) {
    std::array<std::uint32_t, 4> out{9, 9, 9, 9};
    EXPECT_TRUE(parseDottedDecimal("kernel 5.4", out));
    EXPECT_EQ(out, (std::array<std::uint32_t, 4>{5, 4, 0, 0}));
    out = {9, 9, 9, 9};
    EXPECT_TRUE(parseDottedDecimal("v1.2.3-rc", out));
    EXPECT_EQ(out, (std::array<std::uint32_t, 4>{1, 2, 3, 0}));
}

TEST(ParseDottedDecimal, TooLargeThrows) {
    std::array<std::uint32_t, 4> out{};
    EXPECT_THROW(parseDottedDecimal("2147483648.1", out), std::out_of_range);
    EXPECT_TRUE(parseDottedDecimal("2147483647.1", out));
    EXPECT_EQ(out[0], 2147483647u);
}
