#include "os/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class EnvTest : public ::testing::Test {
protected:
    static constexpr char const* kName = "ZORV_TEST_ENV_VAR";
    void SetUp() override { ::unsetenv(kName); }
    void TearDown() override { ::unsetenv(kName); }
};

TEST_F(EnvTest, UnsetAndEmptyAreDifferent) {
    EXPECT_FALSE(zorv::getEnvVar(kName).has_value());
    ASSERT_EQ(zorv::setEnvVar(kName, std::string()), 0);
    auto value = zorv::getEnvVar(kName);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "");
}

TEST_F(EnvTest, SetOverwritesAndRemoves) {
    EXPECT_EQ(zorv::setEnvVar(kName, std::string("a")), 0);
    EXPECT_EQ(zorv::setEnvVar(kName, std::string("b")), 0);
    EXPECT_EQ(zorv::getEnvVar(kName), "b");
    EXPECT_EQ(zorv::setEnvVar(kName, std::nullopt), 0);
    EXPECT_FALSE(zorv::getEnvVar(kName).has_value());
}

TEST_F(EnvTest, TrySetKeepsAnExistingValue) {
    EXPECT_EQ(zorv::trySetEnvVar(kName, std::string("first")), 0);
    EXPECT_EQ(zorv::trySetEnvVar(kName, std::string("second")), 0);
    EXPECT_EQ(zorv::getEnvVar(kName), "first");
    EXPECT_EQ(zorv::trySetEnvVar(kName, std::nullopt), 0);
    EXPECT_FALSE(zorv::getEnvVar(kName).has_value());
}

TEST_F(EnvTest, BadNamesFail) {
    EXPECT_EQ(zorv::setEnvVar("", std::string("x")), -1);
    EXPECT_EQ(zorv::setEnvVar("A=B", std::string("x")), -1);
    EXPECT_EQ(zorv::trySetEnvVar("A=B", std::string("x")), -1);
}

} // namespace
