#include "os/filename.h"

#include <gtest/gtest.h>

#include "os/errors/error.h"

namespace {

const std::string kEmpty = "Sanitized filename output cannot be empty.";
const std::string kUnix = "Sanitized filename output cannot be UNIX reserved names.";
const std::string kWindows = "Sanitized filename output cannot be Windows reserved name.";

struct Case {
    std::string name;
    std::string replacement;
    std::string expected;  // the result, or the refusal message
    bool refused;
};

class Sanitize : public testing::TestWithParam<Case> {};

TEST_P(Sanitize, Cases) {
    auto const& c = GetParam();
    auto r = zorv::filename::sanitize(c.name, c.replacement);
    if (c.refused) {
        ASSERT_FALSE(r) << "accepted as " << r.value();
        EXPECT_EQ(r.error().code(),
                  zorv::proto::make_error_code(zorv::proto::errc::CANNOT_SANITIZE_FILENAME));
        EXPECT_EQ(r.error().what(), c.expected);
    } else {
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r.value(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sanitize,
    testing::Values(
        Case{"a/b", "_", "a_b", false}, Case{"a:b", "_", "a_b", false},
        Case{"a*b", "_", "a_b", false}, Case{"a\\b", "_", "a\\b", false},
        Case{"a\"b", "_", "a\"b", false}, Case{"a<>|?b", "_", "a____b", false},
        Case{"\tname", "_", "_name", false}, Case{"  name  ", "_", "name", false},
        Case{"   ", "_", kEmpty, true}, Case{".", "_", kEmpty, true},
        Case{"..", "_", kUnix, true}, Case{"...", "_", kUnix, true},
        Case{"....", "_", "...", false}, Case{"name. ", "_", "name", false},
        Case{"name. .", "_", "name. ", false}, Case{"con", "_", kWindows, true},
        Case{"Lpt1.", "_", kWindows, true}, Case{" nul ", "_", kWindows, true},
        Case{"CON.txt", "_", "CON.txt", false}, Case{"COM0", "_", "COM0", false},
        Case{"LPT10", "_", "LPT10", false}, Case{"/:*", "", kEmpty, true},
        Case{"\xe2\x82\xac\x80", "_", "\xe2\x82\xac_", false},
        Case{"\xc3\xa9", "_", "\xc3\xa9", false}, Case{"a\x9f" "b", "_", "a_b", false},
        Case{"a\x85" "b", "_", "a\x85" "b", false}, Case{"", "_", "Cannot sanitize empty input.", true},
        Case{std::string("a\0b", 3), "_", "a_b", false}));

TEST(SanitizeLong, KeepsFullLength) {
    std::string name(1000, 'x');
    EXPECT_EQ(zorv::filename::sanitize(name, "_").value(), name);
}

}  // namespace
