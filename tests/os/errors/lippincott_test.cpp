#include <stdexcept>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <google/protobuf/stubs/common.h>

#include "capture.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/errors/grpc_status.h"
#include "os/interruptible.h"

namespace {

using namespace zorv;

template <typename Thrown, typename Capturing>
Error captured(Thrown thrown, Capturing capture) {
    try {
        throw thrown;
    } catch (...) {
        return capture();
    }
}

TEST(Lippincott, StandardExceptionIsLoggedAndPosted) {
    test::Capture capture;
    Error const e = captured(std::runtime_error("t"), [] {
        return lippincott("m", Details().why("w"));
    });
    EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::UNKNOWN));
    EXPECT_STREQ(e.what(), "t");
    EXPECT_EQ(e.severity(), proto::Error::SEV_ERROR);
    EXPECT_EQ(e.details().at("why"), "w");
    EXPECT_NE(e.details().at("source_location_1").find("lippincott.cpp"), std::string::npos);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, spdlog::level::err);
    std::string const& line = capture.lines()[0].text;
    EXPECT_EQ(line.rfind("m - std::exception caught error:{", 0), 0u) << line;
    ASSERT_EQ(capture.posted.size(), 1u);
    EXPECT_EQ(capture.posted[0].id(), e.id());

    captured(std::runtime_error("t"), [] { return lippincott(); });
    EXPECT_EQ(capture.lines()[1].text.rfind("std::exception caught error:", 0), 0u);
}

TEST(Lippincott, CaughtErrorKeepsItself) {
    test::Capture capture;
    Error thrown(proto::errc::STORAGE_NOT_FOUND, "x", proto::Error::SEV_WARNING);
    thrown.details().why("inner");
    Error const e = captured(thrown, [] { return lippincott("m", Details().offset(1)); });
    EXPECT_EQ(e.id(), thrown.id());
    EXPECT_EQ(e.details(), thrown.details());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, spdlog::level::warn);
    EXPECT_EQ(capture.lines()[0].text.rfind("m warning:{", 0), 0u);
    EXPECT_TRUE(capture.posted.empty());

    // Retryable: lippincott posts it all the same, Error::log does not.
    Error const unavailable(proto::errc::GRPC_UNAVAILABLE, "u");
    captured(unavailable, [] { return lippincott(""); });
    EXPECT_EQ(capture.posted.size(), 1u);
    unavailable.log("again");
    EXPECT_EQ(capture.posted.size(), 1u);
}

TEST(Lippincott, CaptureOrder) {
    test::Capture capture;
    Error const sys = captured(std::system_error(13, std::system_category()),
                               [] { return lippincott(NoPost{}, "m"); });
    EXPECT_EQ(sys.code(), std::error_code(13, std::system_category()));
    EXPECT_EQ(sys.systemCode(), sys.code());
    EXPECT_NE(capture.lines().back().text.find("m - std::system_error caught"), std::string::npos);

    Error const fs = captured(std::filesystem::filesystem_error("f", "/a", "/b",
                                                                std::make_error_code(std::errc::io_error)),
                              [] { return lippincott(NoPost{}, "", Details().why("w")); });
    EXPECT_EQ(fs.details().at("path1"), "/a");
    EXPECT_EQ(fs.details().at("path2"), "/b");
    EXPECT_EQ(fs.details().at("why"), "w");
    EXPECT_EQ(capture.lines().back().text.rfind("std::filesystem_error caught", 0), 0u);

    Error const boost = captured(
        boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::permission_denied), "b"),
        [] { return lippincott(NoPost{}); });
    EXPECT_EQ(boost.code().value(), EACCES);
    EXPECT_STREQ(boost.code().category().name(), "generic");
    EXPECT_EQ(capture.lines().back().text.rfind("boost::system::system_error caught", 0), 0u);

    Error const other = captured(42, [] { return lippincott(NoPost{}); });
    EXPECT_EQ(other.code(), proto::make_error_code(proto::errc::UNKNOWN));
    EXPECT_STREQ(other.what(), "");
    EXPECT_EQ(capture.lines().back().text.rfind("unknown exception caught", 0), 0u);
    EXPECT_TRUE(capture.posted.empty());

    std::size_t const lines = capture.lines().size();
    captured(std::runtime_error("quiet"), [] { return lippincott(NoLog{}); });
    EXPECT_EQ(capture.lines().size(), lines);

    EXPECT_THROW(captured(Interruptible::Exception{}, [] { return lippincott(); }),
                 Interruptible::Exception);
    EXPECT_EQ(capture.lines().size(), lines);
    EXPECT_TRUE(capture.posted.empty());
}

// An out-parameter operation in the house style: clear, run, capture on failure.
int failing(Error& error, std::function<void()> const& body) {
    error.clear();
    try {
        body();
        return 0;
    } catch (...) {
        error = lippincott(NoLog{});
        return -1;
    }
}

TEST(Lippincott, CapturedUnknownFailuresReadAsFailures) {
    test::Capture capture;
    std::vector<std::pair<char const*, std::function<void()>>> const thrown = {
        {"runtime_error", [] { throw std::runtime_error("Invalid sync type"); }},
        {"logic_error", [] { throw std::invalid_argument("bad"); }},
        {"protobuf", [] { throw google::protobuf::FatalException("f.cc", 3, "fatal"); }},
        {"integer", [] { throw 42; }},
    };
    for (auto const& [name, body] : thrown) {
        SCOPED_TRACE(name);
        Error error;
        EXPECT_EQ(failing(error, body), -1);
        EXPECT_TRUE(error);
        EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::UNKNOWN));

        // The wire form keeps UNKNOWN and comes back as a failure.
        proto::Error const m = error;
        EXPECT_EQ(m.code(), proto::errc::UNKNOWN);
        EXPECT_EQ(m.details().count("system_code"), 0u);
        EXPECT_TRUE(Error(m));
        grpc::Status const status = error;
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
        Error const back(status);
        EXPECT_TRUE(back);
        EXPECT_EQ(back.code(), proto::make_error_code(proto::errc::UNKNOWN));

        // An expected built from it has no value, and a caller that tests the Error sees it.
        ex::expected<int> const result = error;
        EXPECT_FALSE(result.has_value());
        EXPECT_THROW(result.value(), Error);
    }

    // Cleared and default Errors still stand for success.
    Error ok;
    EXPECT_EQ(failing(ok, [] {}), 0);
    EXPECT_FALSE(ok);
    Error cleared = Error(proto::errc::UNKNOWN, "x");
    EXPECT_TRUE(cleared);
    cleared.clear();
    EXPECT_FALSE(cleared);
}

TEST(ErrorLog, LevelsAndPosting) {
    test::Capture capture;
    Error(proto::errc::GRPC_UNKNOWN, "u").log("a");
    EXPECT_EQ(capture.lines().back().level, spdlog::level::err);
    EXPECT_TRUE(capture.posted.empty());
    Error(proto::errc::STORAGE_NOT_FOUND, "s").log("b");
    EXPECT_EQ(capture.posted.size(), 1u);
    Error(proto::errc::STORAGE_NOT_FOUND, "s").log(NoPost{}, "b");
    EXPECT_EQ(capture.posted.size(), 1u);
    Error(proto::errc::STORAGE_NOT_FOUND, "s", proto::Error::SEV_UNSPECIFIED).log("c");
    EXPECT_EQ(capture.lines().back().level, spdlog::level::debug);
    EXPECT_EQ(capture.lines().back().text.rfind("c unknown:{", 0), 0u);
    Error(proto::errc::STORAGE_NOT_FOUND, "s", proto::Error::SEV_INFO).log("d");
    EXPECT_EQ(capture.lines().back().level, spdlog::level::info);
    EXPECT_EQ(capture.lines().back().text.rfind("d info:{", 0), 0u);
    EXPECT_EQ(capture.posted.size(), 1u);
    // A registration error applies its own rule before posting.
    RegistrationError(Error(proto::errc::GRPC_INVALID_ARGUMENT, "r")).log("e");
    EXPECT_EQ(capture.posted.size(), 1u);
    RegistrationError(Error(proto::errc::CSR_FAILURE, "r")).log("f");
    EXPECT_EQ(capture.posted.size(), 2u);
}

TEST(ErrorLog, NoPosterInstalled) {
    test::Capture capture;
    errorPoster() = nullptr;
    captured(std::runtime_error("t"), [] { return lippincott("m"); });
    Error(proto::errc::STORAGE_NOT_FOUND, "s").log("b");
    EXPECT_EQ(capture.lines().size(), 2u);
}

} // namespace
