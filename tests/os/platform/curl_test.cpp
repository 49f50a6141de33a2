#include "os/curl.h"

#include <gtest/gtest.h>

#include "os/errors/error.h"

namespace {

TEST(Curl, EncodeAndDecode) {
    EXPECT_EQ(zorv::curl::urlencode("a b&c"), "a%20b%26c");
    EXPECT_EQ(zorv::curl::urldecode("a%20b%26c"), "a b&c");
    EXPECT_EQ(zorv::curl::urlencode("AZaz09-._~/"), "AZaz09-._~%2F");
    EXPECT_EQ(zorv::curl::urlencode(""), "");
    EXPECT_EQ(zorv::curl::urldecode(""), "");
    // Decoded zero bytes are part of the text.
    EXPECT_EQ(zorv::curl::urldecode("a%00b"), std::string("a\0b", 3));
    EXPECT_EQ(zorv::curl::urlencode(std::string("a\0b", 3)), "a%00b");
}

TEST(Curl, ConvertOfNullIsInvalidArgument) {
    try {
        zorv::curl::convert(nullptr, -1);
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
    }
}

}  // namespace
