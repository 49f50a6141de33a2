// Counters inside JSON documents and JSON into google.protobuf.Struct.

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "os/jsonops.h"
#include "os/protobuf_struct.h"

namespace zorv {
namespace {

using nlohmann::json;

TEST(JsonCounters, StepByType) {
    struct Case {
        json before;
        bool up;
        json after;
    } const cases[] = {
        {json(), true, json(std::int64_t{1})},
        {json(), false, json(std::int64_t{-1})},
        {json(41), true, json(42)},
        {json(2.5), true, json(3.5)},
        {json("text"), true, json("text")},
        {json::array({1}), true, json::array({1})},
        {json(true), false, json(true)},
        {json(std::int64_t{2147483647}), true, json(std::int64_t{-2147483648LL})},
        {json(std::int64_t{-2147483648LL}), false, json(std::int64_t{2147483647})},
        {json(std::uint64_t{7}), true, json(std::int64_t{8})},
        {json(std::int64_t{0x100000005}), true, json(std::int64_t{6})},
    };
    for (auto const& c : cases) {
        json value = c.before;
        c.up ? zorv::json::inc(value) : zorv::json::dec(value);
        EXPECT_EQ(value, c.after) << c.before.dump();
        EXPECT_EQ(value.type(), c.after.type()) << c.before.dump();
    }
    json document;
    zorv::json::inc(document["vmware_backup_provider"]["start_count"]);
    EXPECT_EQ(document["vmware_backup_provider"]["start_count"], 1);
}

TEST(JsonToStruct, Conversions) {
    struct Case {
        json input;
        char const* expected;  // text format of the Struct
    } const cases[] = {
        {json::parse(R"({"a": 1, "b": [true, null], "c": {"d": "e"}})"),
         R"(fields { key: "a" value { number_value: 1 } }
            fields { key: "b" value { list_value { values { bool_value: true } values { null_value: NULL_VALUE } } } }
            fields { key: "c" value { struct_value { fields { key: "d" value { string_value: "e" } } } } })"},
        {json::array({5, 6}),
         R"(fields { key: "0" value { number_value: 5 } } fields { key: "1" value { number_value: 6 } })"},
        {json(), ""},
        {json(2.5), R"(fields { key: "" value { number_value: 2.5 } })"},
        {json{{"u", std::uint64_t{18446744073709551615ULL}}, {"i", -3}},
         R"(fields { key: "u" value { number_value: 1.8446744073709552e+19 } }
            fields { key: "i" value { number_value: -3 } })"},
        // A byte array gives a value with no kind set.
        {json{{"bin", json::binary({1, 2})}}, R"(fields { key: "bin" value { } })"},
    };
    for (auto const& c : cases) {
        google::protobuf::Struct actual, expected;
        c.input.get_to(actual);
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected)) << c.expected;
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(actual, expected))
            << c.input.dump() << "\n" << actual.DebugString();
    }
}

} // namespace
} // namespace zorv
