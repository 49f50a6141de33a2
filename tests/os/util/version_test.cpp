#include "os/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "common.pb.h"
#include "common/logcapture.h"
#include "os/log/log.h"

using zorv::Version;

namespace {

// Captures log lines synchronously for the duration of a test.
class VersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log.emplace();
    }
    void TearDown() override { m_log.reset(); }
    std::string lines() const { return m_log->text(); }

private:
    std::optional<zorv::test::LogCapture> m_log;
};

void expectVersion(Version const& v, int major, int minor, int patch, std::string const& full) {
    EXPECT_EQ(v.major, major) << full;
    EXPECT_EQ(v.minor, minor) << full;
    EXPECT_EQ(v.patch, patch) << full;
    EXPECT_EQ(v.full, full);
}

TEST_F(VersionTest, ReadsLeniently) {
    struct Case {
        char const* text;
        int major, minor, patch;
    } const cases[] = {
        {"4.7.274", 4, 7, 274},       {"5.4.0-42-generic", 5, 4, 0}, {"10.0.19041.1", 10, 0, 19041},
        {"12", 12, 0, 0},             {"1..2", 1, 0, 2},             {"1.2a.3", 1, 2, 0},
        {"4.7.274 ", 4, 7, 274},      {"2147483647.1", 2147483647, 1, 0},
    };
    for (auto const& c : cases) {
        expectVersion(Version::fromString(c.text), c.major, c.minor, c.patch, c.text);
    }
    EXPECT_EQ(lines(), "");
}

TEST_F(VersionTest, UnreadableTextIsZeroWithAWarning) {
    for (std::string text : {"", "abc", "v4.7", "4.7.274\n"}) {
        Version v = Version::fromString(text);
        expectVersion(v, 0, 0, 0, "");
        EXPECT_FALSE(v.valid());
        EXPECT_NE(lines().find("Unable to parse version string, returning all zeros version: " + text),
                  std::string::npos)
            << lines();
    }
}

TEST_F(VersionTest, TooLargeNumberIsZeroWithAWarning) {
    Version v = Version::fromString("99999999999.1.2");
    expectVersion(v, 0, 1, 2, "99999999999.1.2");
    EXPECT_FALSE(v.valid());
    EXPECT_NE(lines().find("Unexpected character in version string; replacing with a 0 value. "
                           "string:99999999999, badCharacter:"),
              std::string::npos)
        << lines();
}

TEST_F(VersionTest, Tokens) {
    EXPECT_EQ(zorv::parseVersionToken("-2147483648"), -2147483648);
    EXPECT_EQ(zorv::parseVersionToken("42abc"), 42);
    EXPECT_EQ(lines(), "");
    EXPECT_EQ(zorv::parseVersionToken("2147483648"), 0);
    EXPECT_EQ(zorv::parseVersionToken("-"), 0);
    EXPECT_EQ(zorv::parseVersionToken("x1"), 0);
    EXPECT_NE(lines().find("string:x1, badCharacter:x"), std::string::npos) << lines();
}

TEST(Version, FormsAndBuildVersion) {
    Version current = Version::qyreCurrent();
    expectVersion(current, 4, 7, 274, "4.7.274");
    EXPECT_EQ(current.toString(Version::Major), "4");
    EXPECT_EQ(current.toString(Version::MajorMinor), "4.7");
    EXPECT_EQ(current.toString(Version::MajorMinorPatch), "4.7.274");
    EXPECT_EQ(current.toString(Version::Full), "4.7.274");
    EXPECT_EQ(current.toString(static_cast<Version::VersionFormat>(9)), "4.7.274");
    EXPECT_EQ(current.toString(static_cast<Version::VersionFormat>(-1)), "4");

    auto extra = Version::qyreCurrentExtra();
    EXPECT_EQ(extra.branch, "release/4.7");
    EXPECT_EQ(extra.refspec, "refs/heads/release/4.7");
    EXPECT_EQ(extra.commit.size(), 40u);

    std::ostringstream os;
    os << Version() << "|" << Version::fromString("5.4.0-42-generic");
    EXPECT_EQ(os.str(), "|5.4.0-42-generic");
}

TEST(Version, ComparesNumbersOnly) {
    Version a = Version::fromString("4.7.274");
    EXPECT_LT(a, Version::fromString("4.10.0"));
    EXPECT_GT(Version::fromString("4.10.0"), a);
    EXPECT_EQ(a, Version::fromString("4.7.274-beta"));
    EXPECT_LE(a, Version::fromString("4.7.274-beta"));
    EXPECT_GE(a, Version::fromString("4.7.274-beta"));
    EXPECT_NE(a, Version::fromString("4.7.275"));
}

TEST(Version, MessageForm) {
    zorv::proto::Version fallback = Version();
    EXPECT_EQ(fallback.major(), 4u);
    EXPECT_EQ(fallback.minor(), 7u);
    EXPECT_EQ(fallback.patch(), 274u);
    EXPECT_EQ(fallback.full(), "");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(fallback.build_deprecated(), 0u);
#pragma GCC diagnostic pop

    zorv::proto::Version kernel = Version::fromString("5.4.0-42-generic");
    EXPECT_EQ(kernel.major(), 5u);
    EXPECT_EQ(kernel.minor(), 4u);
    EXPECT_EQ(kernel.patch(), 0u);
    EXPECT_EQ(kernel.full(), "5.4.0-42-generic");
}

} // namespace
