#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "os/errors/details.h"
#include "os/uuid.h"

namespace {

using zorv::Details;

TEST(Details, AddersWriteTheirKeysInTextForm) {
    zorv::UUID const id("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    Details d;
    d.offset(10).offset(20).resumeOffset(std::numeric_limits<std::int64_t>::min())
        .actual(std::numeric_limits<std::uint64_t>::max()).port(40051).nodeId(id)
        .json(nlohmann::json{{"a", 1}}).path(std::filesystem::path("/x y")).path1("/a")
        .path2("/b");
    EXPECT_EQ(d.at("offset"), "20");
    EXPECT_EQ(d.at("resume_offset"), "-9223372036854775808");
    EXPECT_EQ(d.at("actual"), "18446744073709551615");
    EXPECT_EQ(d.at("port"), "40051");
    EXPECT_EQ(d.at("node_id"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(d.at("json"), "{\"a\":1}");
    std::vector<std::string> keys;
    for (auto const& [k, v] : d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"actual", "json", "node_id", "offset", "path",
                                              "path1", "path2", "port", "resume_offset"}));
    // Adders sharing a key: the last write wins whatever the argument type.
    d.value(7).value("seven").actual("many");
    EXPECT_EQ(d.at("value"), "seven");
    EXPECT_EQ(d.at("actual"), "many");
}

TEST(Details, Failures) {
    Details d;
    EXPECT_THROW(d.at("missing"), std::out_of_range);
    EXPECT_FALSE(d.has("missing"));
    EXPECT_THROW(d.why(static_cast<char const*>(nullptr)), std::logic_error);
    EXPECT_THROW(d.json(nlohmann::json("\xff")), nlohmann::json::type_error);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d["absent"], "");
    EXPECT_TRUE(d.has("absent"));
}

TEST(Details, MergeAndConversions) {
    Details left, right;
    left.why("left").offset(1);
    right.why("right").size(2);
    Details const merged = left + right;
    EXPECT_EQ(merged.at("why"), "right");
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(left.at("why"), "left");

    zorv::proto::Error m;
    (*m.mutable_details())["system_code"] = "2";
    (*m.mutable_details())["system_category"] = "system";
    (*m.mutable_details())["system_message"] = "x";
    (*m.mutable_details())["why"] = "because";
    Details const imported(m.details());
    EXPECT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported.at("why"), "because");

    nlohmann::json j;
    Details().to_json(j);
    EXPECT_TRUE(j.is_null());
    j = nlohmann::json::object();
    Details().why("w").offset(5).to_json(j);
    EXPECT_EQ(j, (nlohmann::json{{"offset", "5"}, {"why", "w"}}));
    nlohmann::json number = 3;
    EXPECT_THROW(Details().why("w").to_json(number), nlohmann::json::type_error);
}

} // namespace
