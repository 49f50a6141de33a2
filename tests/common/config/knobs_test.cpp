#include <gtest/gtest.h>

#include "common/config/config.h"

using namespace zorv;

TEST(KnobTest, LookupQuirks) {
    auto* c = StartupConfig::instance();
    auto i = [&](std::string const& knobs, std::string const& key) {
        return c->valueFromConfigKnobKey<int>(knobs, key, -7, "test");
    };
    EXPECT_EQ(i("", "storage_timeout_ms"), -7);
    EXPECT_EQ(i("storage_timeout_ms=300000;max_write_packet_bytes=65536", "storage_timeout_ms"), 300000);
    EXPECT_EQ(i("storage_timeout_ms=300000;max_write_packet_bytes=65536", "thread_backoff_ms"), -7);
    EXPECT_EQ(i("storage_timeout_ms=abc;storage_timeout_ms=42", "storage_timeout_ms"), 42);
    EXPECT_EQ(i("ratio=1.5", "ratio"), -7);
    EXPECT_EQ(i("ratio=1 5", "ratio"), -7);
    EXPECT_EQ(i("STORAGE_TIMEOUT_MS=5", "storage_timeout_ms"), -7);
    EXPECT_EQ(i("x.storage_timeout_ms=5", "storage_timeout_ms"), 5);
    EXPECT_EQ(i("Flag=1", "lag"), 1);
    EXPECT_EQ(i("big=4294967296", "big"), -7);
    EXPECT_EQ(i("neg=-12", "neg"), -12);
    EXPECT_EQ(c->valueFromConfigKnobKey<long>("big=4294967296", "big", 0L, "test"), 4294967296L);

    auto b = [&](std::string const& knobs) { return c->valueFromConfigKnobKey<bool>(knobs, "smb", true, "t"); };
    EXPECT_TRUE(b("smb=true"));
    EXPECT_TRUE(b("smb=yes"));
    EXPECT_FALSE(b("smb=0"));
    EXPECT_TRUE(c->valueFromConfigKnobKey<bool>("smb=1", "smb", false, "t"));
    EXPECT_EQ(c->valueFromConfigKnobKey<std::string>("tracing=http,client;x=1", "tracing", "", "t"),
              "http,client");
}

TEST(KnobTest, CachedKnobStringsStillAnswerEveryKey) {
    auto* c = StartupConfig::instance();
    std::string knobs = "a=1;b=2";
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(c->valueFromConfigKnobKey<int>(knobs, "a", 0, "t"), 1);
        EXPECT_EQ(c->valueFromConfigKnobKey<int>(knobs, "b", 0, "t"), 2);
        EXPECT_EQ(c->valueFromConfigKnobKey<int>(knobs, "c", 9, "t"), 9);
    }
    // Many distinct strings overflow the cache without losing answers.
    for (int n = 0; n < 600; ++n)
        ASSERT_EQ(c->valueFromConfigKnobKey<int>("k=" + std::to_string(n), "k", -1, "t"), n);
}

// Spaces after ";" and beside "=" are no part of a knob: every knob of such a string is taken, by
// this reader and by the reconnect window's (RetryWindowKnob), which read knob strings one way.
// Knobs written comma-separated are one knob whose value is no number: all of them are lost.
TEST(KnobTest, SpacesBesideTheSeparatorsAndCommas) {
    auto* c = StartupConfig::instance();
    auto l = [&](std::string const& knobs, std::string const& key) {
        return c->valueFromConfigKnobKey<long>(knobs, key, -7L, "test");
    };
    for (std::string const knobs : {"storage_read_timeout_seconds=60; storage_reconnect_seconds=5",
                                    "storage_read_timeout_seconds = 60 ;  storage_reconnect_seconds =5 ",
                                    "\tstorage_read_timeout_seconds=\t60;\tstorage_reconnect_seconds=5"}) {
        SCOPED_TRACE(knobs);
        EXPECT_EQ(l(knobs, "storage_read_timeout_seconds"), 60);
        EXPECT_EQ(l(knobs, "storage_reconnect_seconds"), 5);
        EXPECT_EQ(knobPairs(knobs)->size(), 2u);
    }
    for (auto const* key : {"a", "b", "c"}) EXPECT_EQ(l("a=1,b=2,c=3", key), -7) << key;
    // A text value is taken as written: one that ends in a space is not read.
    EXPECT_EQ(c->valueFromConfigKnobKey<std::string>("x=1; tracing = http,client", "tracing", "", "t"), "http,client");
    EXPECT_EQ(c->valueFromConfigKnobKey<std::string>("tracing=http ;x=1", "tracing", "none", "t"), "none");
}
