#include <cerrno>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "os/errors/categories.h"
#include "os/errors/error.h"

namespace {

using namespace zorv;

std::error_code unset() { return {0, unknownErrorCategory()}; }

TEST(Error, DefaultIsNotSet) {
    Error const e;
    EXPECT_FALSE(e);
    EXPECT_EQ(e.code(), std::error_code(0, std::system_category()));
    EXPECT_EQ(e.systemCode(), unset());
    EXPECT_EQ(e.severity(), proto::Error::SEV_ERROR);
    EXPECT_TRUE(e.details().empty());
}

TEST(Error, ConstructorsSetCodesAndDetails) {
    source_location const here{"f.cpp", "fn", 7};
    Error const sys(std::error_code(2, std::system_category()), "m", proto::Error::SEV_ERROR, here);
    EXPECT_EQ(sys.systemCode(), std::error_code(2, std::system_category()));
    EXPECT_EQ(sys.details().at("source_location_1"), "f.cpp:7");
    EXPECT_FALSE(sys.details().has("what"));

    Error const gen(std::error_code(2, std::generic_category()), "m");
    EXPECT_EQ(gen.systemCode(), unset());

    Error const first(std::error_code(2, std::system_category()), "m", here);
    EXPECT_EQ(first.systemCode(), unset());
    EXPECT_EQ(first.details().at("what"), "m");
    EXPECT_FALSE(Error(std::error_code(2, std::system_category()), "", here).details().has("what"));

    Error const cond(std::errc::invalid_argument, "m");
    EXPECT_EQ(cond.code(), std::error_code(EINVAL, std::generic_category()));
    EXPECT_EQ(cond.systemCode(), unset());

    Error const both(proto::errc::ISCSI_ERROR, std::error_code(5, iscsi::errorCategory()), "m");
    EXPECT_EQ(both.code(), proto::make_error_code(proto::errc::ISCSI_ERROR));
    EXPECT_EQ(both.systemCode(), iscsi::make_error_code(iscsi::errc(5)));
    EXPECT_EQ(both.details().at("what"), "m");

    Error const value(proto::errc::HTTP_ERROR, 404, http::errorCategory(), "m");
    EXPECT_EQ(value.systemCode(), http::make_error_code(http::errc(404)));
    EXPECT_FALSE(value.details().has("what"));
}

TEST(Error, WrappingKeepsTheInnerStory) {
    Error const inner(std::error_code(13, std::system_category()), "inner", proto::Error::SEV_WARNING,
                  source_location{"a.cpp", "", 1});
    Error const outer(inner, proto::errc::STORAGE_NOT_FOUND, source_location{"b.cpp", "", 2});
    EXPECT_EQ(outer.code(), proto::make_error_code(proto::errc::STORAGE_NOT_FOUND));
    EXPECT_EQ(outer.systemCode(), std::error_code(13, std::system_category()));
    EXPECT_STREQ(outer.what(), "inner");
    EXPECT_NE(outer.id(), inner.id());
    EXPECT_EQ(outer.severity(), proto::Error::SEV_WARNING);
    EXPECT_EQ(outer.details().at("source_location_1"), "a.cpp:1");
    EXPECT_EQ(outer.details().at("source_location_2"), "b.cpp:2");
    EXPECT_EQ(outer.backTrace().frames(), inner.backTrace().frames());
    EXPECT_STREQ(Error(inner, proto::errc::UNKNOWN, ZORV_HERE, "new").what(), "new");

    Error const copy(outer);
    EXPECT_EQ(copy.id(), outer.id());
}

TEST(Error, LocationsFillTheFirstFreeNumber) {
    Error e;
    e.setLocation({"x.cpp", "", 10});
    e.setLocation({"x.cpp", "", 20});
    e.setLocation({"x.cpp", "", 0});
    EXPECT_EQ(e.details().at("source_location_1"), "x.cpp:10");
    EXPECT_EQ(e.details().at("source_location_2"), "x.cpp:20");
    EXPECT_EQ(e.details().size(), 2u);

    Error gap;
    gap.details()["source_location_2"] = "peer.cpp:5";
    gap.setLocation({"x.cpp", "", 30});
    EXPECT_EQ(gap.details().at("source_location_1"), "x.cpp:30");
    EXPECT_EQ(gap.details().at("source_location_2"), "peer.cpp:5");
}

TEST(Error, FileSystemErrorPaths) {
    std::filesystem::filesystem_error const two("copy", "/a", "/b",
                                                std::make_error_code(std::errc::file_exists));
    Error const e2(two);
    EXPECT_EQ(e2.details().at("path1"), "/a");
    EXPECT_EQ(e2.details().at("path2"), "/b");
    EXPECT_EQ(e2.systemCode(), unset());
    std::filesystem::filesystem_error const second("x", "", "/only",
                                                   std::make_error_code(std::errc::io_error));
    EXPECT_EQ(Error(second).details().at("path"), "/only");
}

TEST(Error, LastErrorAndClear) {
    errno = 0;
    ASSERT_EQ(::open("/nonexistent/zorv-test", O_RDONLY), -1);
    Error const plain = lastError("open");
    EXPECT_EQ(plain.code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(plain.systemCode(), plain.code());
    errno = ENOENT;
    Error e = lastError(proto::errc::FAILED_TO_READ_FILE, "open");
    EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::FAILED_TO_READ_FILE));
    EXPECT_EQ(e.systemCode(), std::error_code(ENOENT, std::system_category()));
    e.details().why("w");
    e.clear();
    EXPECT_FALSE(e);
    EXPECT_STREQ(e.what(), "open");
    EXPECT_EQ(e.details().at("why"), "w");
    errno = 0;
    EXPECT_FALSE(lastError("nothing"));
}

struct RetryCase {
    std::error_code code;
    std::string message;
    bool retryable;
};

TEST(Error, RetryRule) {
    RetryCase const cases[] = {
        {proto::errc::NO_DISKS, "", true},
        {proto::errc::SENTRY_TEST, "", true},
        {std::error_code(110, std::system_category()), "", true},
        {std::error_code(11, std::generic_category()), "", true},
        {http::make_error_code(http::errc(503)), "", true},
        {http::make_error_code(http::errc(502)), "", false},
        {getaddrinfo::make_error_code(getaddrinfo::errc(-3)), "", true},
        {proto::errc::RETRY_LATER, "", true},
        {proto::errc::CONNECTION_LOST_RETRY, "", true},
        {proto::errc::GRPC_UNAVAILABLE, "", true},
        {proto::errc::GRPC_DEADLINE_EXCEEDED, "", true},
        {proto::errc::GRPC_CANCELLED, "", true},
        {proto::errc::GRPC_UNKNOWN, "call failed", false},
        {proto::errc::GRPC_UNKNOWN, "oops: Stream removed now", true},
        {proto::errc::GRPC_INTERNAL, "got RST_STREAM", true},
        {proto::errc::GRPC_INTERNAL, "keepalive watchdog timeout", true},
        {proto::errc::GRPC_INTERNAL, "other", false},
        {proto::errc::GRPC_INVALID_ARGUMENT, "", false},
        // The mapped condition decides, not the value: VDDK's 10 is "interrupted".
        {std::error_code(10, category_from_string("vddk")), "", true},
        {proto::errc::BAD_CREDS, "", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Error(c.code, c.message).retryable(), c.retryable)
            << c.code.category().name() << ":" << c.code.value() << " " << c.message;
    // The system code takes no part.
    EXPECT_FALSE(Error(proto::errc::ISCSI_ERROR, std::error_code(110, std::system_category()), "")
                     .retryable());
}

TEST(Error, RegistrationRetryRule) {
    EXPECT_FALSE(RegistrationError(Error(proto::errc::CSR_FAILURE, "")).retryable());
    EXPECT_FALSE(RegistrationError(Error(proto::errc::MISSING_CONFIG_OPTION, "")).retryable());
    EXPECT_TRUE(RegistrationError(Error(proto::errc::BAD_CREDS, "")).retryable());
    EXPECT_TRUE(RegistrationError(Error(proto::errc::GRPC_INVALID_ARGUMENT, "")).retryable());
    Error const e(proto::errc::BAD_CREDS, "");
    EXPECT_EQ(RegistrationError(e).id(), e.id());
}

struct Traced {
    BackTrace trace;
    void* returnAddress;
};

[[gnu::noinline]] Traced traceHere() {
    BackTrace trace(1);
    return {trace, __builtin_extract_return_addr(__builtin_return_address(0))};
}

[[gnu::noinline]] std::pair<Error, void*> errorHere() {
    Error e(proto::errc::UNKNOWN, "x");
    return {e, __builtin_extract_return_addr(__builtin_return_address(0))};
}

TEST(Error, BackTraceStartsAtTheCaller) {
    auto const t = traceHere();
    ASSERT_FALSE(t.trace.frames().empty());
    EXPECT_EQ(t.trace.frames()[0], t.returnAddress);
    // An Error's trace begins in the function that made it: its second frame is the return
    // into that function's caller.
    auto const [e, ra] = errorHere();
    ASSERT_GE(e.backTrace().frames().size(), 2u);
    EXPECT_EQ(e.backTrace().frames()[1], ra);
    EXPECT_TRUE(BackTrace(100000).frames().empty());
}

} // namespace
