#include <string>

#include <gtest/gtest.h>

#include "common.pb.h"
#include "os/errors/expected.h"

namespace {

using namespace zorv;

ex::expected<long> failing(Error const& e) { return e; }
ex::expected<std::string> text() { return std::string("value"); }

TEST(Expected, FailedResultKeepsAndThrowsTheSameError) {
    Error const e(proto::errc::STORAGE_NOT_FOUND, "no storage");
    auto r = failing(e);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().id(), e.id());
    EXPECT_STREQ(r.error().what(), "no storage");
    for (int i = 0; i < 2; ++i) {
        try {
            r.value();
            FAIL() << "value() of a failed result returned";
        } catch (Error const& thrown) {
            EXPECT_EQ(thrown.id(), e.id());
            EXPECT_EQ(thrown.code(), e.code());
        }
    }
}

TEST(Expected, VoidAndValues) {
    ex::expected<void> ok;
    EXPECT_TRUE(ok);
    EXPECT_NO_THROW(ok.value());
    ex::expected<void> failed = ex::make_unexpected(Error(proto::errc::BAD_PARAMETER, "bad"));
    EXPECT_FALSE(failed);
    EXPECT_THROW(failed.value(), Error);
    EXPECT_THROW(ok.error(), std::bad_variant_access);

    std::string copy = static_cast<ex::expected<std::string> const&&>(text()).value();
    EXPECT_EQ(copy, "value");
    auto r = text();
    EXPECT_EQ(*r, "value");
    EXPECT_EQ(r->size(), 5u);
}

TEST(Expected, RangeFunctions) {
    google::protobuf::RepeatedPtrField<proto::UUID> ids;
    proto::UUID wanted;
    wanted.set_value("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(ex::find(ids, wanted), ids.end());
    *ids.Add() = wanted;
    *ids.Add() = wanted;
    EXPECT_EQ(ex::find(ids, wanted), ids.begin());
    ids.Clear();
    ids.Add()->set_value("not a uuid");
    EXPECT_THROW(ex::find(ids, wanted), Error);
    std::vector<int> empty;
    EXPECT_FALSE(ex::any_of(empty, [](int) { return true; }));
}

} // namespace
