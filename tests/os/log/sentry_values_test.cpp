#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/sentry/values.h"

using namespace zorv::sentry;

TEST(SentryValueTest, CopiesAndAssignmentsBalanceReferences) {
    Object a;
    sentry_value_t raw = a.raw();
    EXPECT_EQ(sentry_value_refcount(raw), 1u);
    {
        Value copy(a);
        EXPECT_EQ(sentry_value_refcount(raw), 2u);
        Value another = copy;
        EXPECT_EQ(sentry_value_refcount(raw), 3u);
    }
    EXPECT_EQ(sentry_value_refcount(raw), 1u);

    Object b;
    sentry_value_t rawB = b.raw();
    sentry_value_incref(rawB);  // keep b's value observable after its wrapper lets go
    Value target(b);
    EXPECT_EQ(sentry_value_refcount(rawB), 3u);
    target = a;
    EXPECT_EQ(sentry_value_refcount(rawB), 2u) << "the target released what it held";
    EXPECT_EQ(sentry_value_refcount(raw), 2u) << "and took one on the source";
    target = target;
    EXPECT_EQ(sentry_value_refcount(raw), 2u) << "self-assignment keeps the value";
    sentry_value_decref(rawB);
}

TEST(SentryValueTest, MembersHandedOverKeepTheWrapperValid) {
    List list;
    Object member(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
    list.append(member);
    list.append(member);
    EXPECT_EQ(sentry_value_refcount(member.raw()), 3u);
    Object holder;
    holder.set("list", list);
    holder.set("text", std::string("x \"quoted\""));
    EXPECT_EQ(nlohmann::json::parse(holder.json()),
              nlohmann::json::parse(R"({"list":[{"a":"1","b":"2"},{"a":"1","b":"2"}],"text":"x \"quoted\""})"));
    EXPECT_EQ(member.json(), R"({"a":"1","b":"2"})") << "members are set in key order";
}

TEST(SentryValueTest, StackTraceAndExceptions) {
    std::vector<void*> ips = {reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20),
                              reinterpret_cast<void*>(0x30)};
    auto frames = [](StackTrace const& t) { return nlohmann::json::parse(t.json())["frames"]; };
    // Outermost first, as the service shows them.
    EXPECT_EQ(frames(StackTrace(ips, 1)),
              nlohmann::json::parse(R"([{"instruction_addr":"0x30"},{"instruction_addr":"0x20"}])"));
    EXPECT_EQ(frames(StackTrace(ips, 3)).size(), 0u);
    EXPECT_EQ(frames(StackTrace(ips, 9)).size(), 0u) << "a skip past the end leaves no frames";

    StackTrace trace(ips, 0);
    auto fromCode = nlohmann::json::parse(
        Exception(std::error_code(2, std::generic_category()), trace).json());
    EXPECT_EQ(fromCode["type"], "generic");
    EXPECT_EQ(fromCode["value"], std::generic_category().message(2));
    EXPECT_EQ(fromCode["stacktrace"]["frames"].size(), 3u);

    auto fromMessage = nlohmann::json::parse(Exception(std::string("disk gone"), trace).json());
    EXPECT_EQ(fromMessage["type"], "log");
    EXPECT_EQ(fromMessage["value"], "disk gone");
    EXPECT_EQ(sentry_value_refcount(trace.raw()), 1u) << "exceptions released their references";
}
