#include "os/base64.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/archive/iterators/dataflow_exception.hpp>

using boost::archive::iterators::dataflow_exception;
using zorv::base64::decode;
using zorv::base64::encode;

TEST(Base64, KnownVectors) {
    // RFC 4648, section 10.
    std::pair<char const*, char const*> const cases[] = {
        {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto const& [plain, coded] : cases) {
        EXPECT_EQ(encode(plain), coded);
        EXPECT_EQ(decode(coded), plain);
    }
    EXPECT_EQ(encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RoundTripsEveryByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t n = 0; n <= bytes.size(); n += 37) {
        std::string part = bytes.substr(0, n) + std::string(n % 3, '\0');
        EXPECT_EQ(decode(encode(part)), part) << n;
    }
}

TEST(Base64, UnpaddedTailsDecode) {
    EXPECT_EQ(decode("Zg"), "f");
    EXPECT_EQ(decode("Zm8"), "fo");
}

TEST(Base64, RejectsCharactersOutsideTheAlphabet) {
    std::vector<std::string> const bad_inputs = {"Zm9v\n", "Zm 9v", "Zm9-", "Zm9_", std::string("Zm\0v", 4),
                                               "Zm\x80v", "Zm9vY"};
    for (std::string const& bad : bad_inputs) {
        try {
            decode(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (dataflow_exception const& e) {
            EXPECT_STREQ(e.what(), "attempt to decode a value not in base64 char set");
        }
    }
}
