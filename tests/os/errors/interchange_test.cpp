#include <sstream>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "os/errors/categories.h"
#include "os/errors/grpc_status.h"

namespace {

using namespace zorv;

std::error_code unset() { return {0, unknownErrorCategory()}; }

TEST(ErrorMessage, SystemCodesTravelAsKeys) {
    Error e(proto::errc::STORAGE_NOT_FOUND, std::error_code(2, std::system_category()), "gone",
            proto::Error::SEV_WARNING);
    e.details().why("w");
    proto::Error const m = e;
    EXPECT_EQ(m.code(), proto::errc::STORAGE_NOT_FOUND);
    EXPECT_EQ(m.id().value(), to_string(e.id()));
    EXPECT_EQ(m.details().at("system_code"), "2");
    EXPECT_EQ(m.details().at("system_category"), "system");
    EXPECT_EQ(m.details().at("system_message"), std::system_category().message(2));
    EXPECT_EQ(m.severity(), proto::Error::SEV_WARNING);
    EXPECT_GT(m.time().seconds(), 0);

    Error const back(m, source_location{"rx.cpp", "", 9});
    EXPECT_EQ(back.id(), e.id());
    EXPECT_EQ(back.code(), e.code());
    EXPECT_EQ(back.systemCode(), std::error_code(2, std::system_category()));
    EXPECT_STREQ(back.what(), "gone");
    EXPECT_EQ(back.severity(), proto::Error::SEV_WARNING);
    EXPECT_FALSE(back.details().has("system_code"));
    EXPECT_EQ(back.details().at("why"), "w");
    EXPECT_EQ(back.details().at("source_location_2"), "rx.cpp:9");
}

TEST(ErrorMessage, ForeignPrimaryCodes) {
    proto::Error const mirrored = Error(std::error_code(2, std::system_category()), "");
    EXPECT_EQ(mirrored.code(), proto::errc::UNKNOWN);
    Error const m1(mirrored);
    EXPECT_EQ(m1.code(), std::error_code(2, std::system_category()));
    EXPECT_EQ(m1.systemCode(), unset());

    proto::Error const http404 = Error(http::make_error_code(http::errc(404)), "");
    EXPECT_EQ(http404.code(), proto::errc::HTTP_ERROR);
    Error const m2(http404);
    EXPECT_EQ(m2.code(), proto::make_error_code(proto::errc::HTTP_ERROR));
    EXPECT_EQ(m2.systemCode(), http::make_error_code(http::errc(404)));

    Error const differ = Error::from_json({{"error_category", "iscsi"}, {"error_code", "7"},
                                           {"system_error", "win32:5"},
                                           {"system_error_category", "win32"},
                                           {"system_error_code", "5"}});
    proto::Error const m3 = differ;
    EXPECT_EQ(m3.code(), proto::errc::UNKNOWN);
    EXPECT_EQ(m3.details().at("system_category"), "win32");
    EXPECT_EQ(Error(m3).code(), std::error_code(5, win32::errorCategory()));
}

TEST(ErrorMessage, MalformedRecordFromPeerDoesNotThrow) {
    test::Capture capture;
    for (auto const& [code, id] : {std::pair<std::string, std::string>{"abc", ""},
                                   {"99999999999", ""},
                                   {"5", "not-a-uuid"}}) {
        proto::Error m;
        m.set_code(proto::errc::STORAGE_NOT_FOUND);
        m.set_message("from peer");
        m.mutable_id()->set_value(id);
        (*m.mutable_details())["system_code"] = code;
        (*m.mutable_details())["system_category"] = "system";
        Error e;
        EXPECT_NO_THROW(e = Error(m));
        EXPECT_STREQ(e.what(), "from peer");
        // The record's own code is kept, so the failure still reads as one.
        EXPECT_TRUE(e);
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::STORAGE_NOT_FOUND));
    }
    proto::Error noCode;
    (*noCode.mutable_details())["system_code"] = "abc";
    (*noCode.mutable_details())["system_category"] = "system";
    EXPECT_EQ(Error(noCode).code(), proto::make_error_code(proto::errc::GRPC_UNKNOWN));
    ASSERT_EQ(capture.linePosts.size(), 4u);
    EXPECT_EQ(capture.linePosts[0].first, "Failed to translate error from protobuf");
    EXPECT_TRUE(capture.linePosts[0].second.count("details"));
    // A well-formed code with blanks and trailing text reads as stoi would.
    proto::Error m;
    m.set_code(proto::errc::STORAGE_NOT_FOUND);
    (*m.mutable_details())["system_code"] = "  -12abc";
    (*m.mutable_details())["system_category"] = "nosuch";
    Error const e(m);
    EXPECT_EQ(e.systemCode(), std::error_code(-12, unknownErrorCategory()));
}

TEST(ErrorStatus, StatusCodeFromErrorCode) {
    struct Case {
        std::error_code code;
        grpc::StatusCode status;
    } const cases[] = {
        {proto::errc::INVALID_OR_MISSING_PARAMETER, grpc::StatusCode::INVALID_ARGUMENT},
        {proto::errc::GRPC_NOT_FOUND, grpc::StatusCode::NOT_FOUND},
        {proto::errc::BAD_PARAMETER, grpc::StatusCode::UNKNOWN},
        {std::error_code(11014, http::errorCategory()), grpc::StatusCode::UNAVAILABLE},
    };
    for (auto const& c : cases) {
        grpc::Status const s = Error(c.code, "m");
        EXPECT_EQ(s.error_code(), c.status) << c.code.value();
        EXPECT_EQ(s.error_message(), "m");
    }
}

TEST(ErrorStatus, StatusWithoutDetails) {
    Error const unavailable(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                            source_location{"call.cpp", "", 3});
    EXPECT_EQ(unavailable.code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
    EXPECT_STREQ(unavailable.what(), "down");
    EXPECT_EQ(unavailable.details().at("grpc_status_code"), "UNAVAILABLE");
    EXPECT_NE(unavailable.details().at("source_location_1").find("grpc_status.cpp"), std::string::npos);
    EXPECT_EQ(unavailable.details().at("source_location_2"), "call.cpp:3");
    EXPECT_EQ(unavailable.severity(), proto::Error::SEV_WARNING);

    EXPECT_EQ(Error(grpc::Status(grpc::StatusCode::NOT_FOUND, "")).severity(), proto::Error::SEV_ERROR);
    Error const ok{grpc::Status::OK};
    EXPECT_EQ(ok.code(), proto::make_error_code(proto::errc::GRPC_OK));
    EXPECT_EQ(ok.severity(), proto::Error::SEV_INFO);

    Error const odd(grpc::Status(static_cast<grpc::StatusCode>(17), "odd"));
    EXPECT_EQ(odd.code(), std::error_code(0, std::system_category()));
    EXPECT_EQ(odd.details().at("grpc_status_code"), "grpc::StatusCode name not found");
    EXPECT_EQ(odd.severity(), proto::Error::SEV_ERROR);

    grpc::ClientContext context;
    Error const withContext(grpc::Status(grpc::StatusCode::INTERNAL, "x"), context);
    EXPECT_TRUE(withContext.details().has("debug_error_string"));
}

TEST(ErrorStatus, RoundTripKeepsTheError) {
    Error e(proto::errc::STORAGE_NOT_FOUND, std::error_code(2, std::system_category()), "lost",
            proto::Error::SEV_INFO);
    e.details().offset(42);
    grpc::Status const status = e;
    Error const back(status);
    EXPECT_EQ(back.id(), e.id());
    EXPECT_STREQ(back.what(), "lost");
    EXPECT_EQ(back.code(), e.code());
    EXPECT_EQ(back.systemCode(), e.systemCode());
    EXPECT_EQ(back.severity(), proto::Error::SEV_INFO);
    EXPECT_EQ(back.details().at("offset"), "42");
    EXPECT_EQ(back.details().size(), e.details().size() + 1);

    auto withSeverity = [](proto::errc code, proto::Error::Severity severity) {
        proto::Error m;
        m.set_code(code);
        m.set_severity(severity);
        return Error(grpc::Status(grpc::StatusCode::UNKNOWN, "", m.SerializeAsString())).severity();
    };
    EXPECT_EQ(withSeverity(proto::errc::BAD_PARAMETER, proto::Error::SEV_UNSPECIFIED), proto::Error::SEV_ERROR);
    EXPECT_EQ(withSeverity(proto::errc::BAD_PARAMETER, proto::Error::SEV_INFO), proto::Error::SEV_INFO);
    EXPECT_EQ(withSeverity(proto::errc::GRPC_UNAVAILABLE, proto::Error::SEV_INFO), proto::Error::SEV_WARNING);
}

TEST(ErrorStatus, UnparsableDetailsAreLoggedAndPosted) {
    test::Capture capture;
    Error const e(grpc::Status(grpc::StatusCode::INTERNAL, "status text", "\x0a\xff\xff garbage"));
    EXPECT_STREQ(e.what(), "status text");
    // The failure is kept as the status's own code.
    EXPECT_TRUE(e);
    EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::GRPC_INTERNAL));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, spdlog::level::err);
    EXPECT_EQ(capture.lines()[0].text.rfind("Failed to translate error from protobuf details:", 0), 0u);
    ASSERT_EQ(capture.linePosts.size(), 1u);
}

TEST(ErrorJson, Form) {
    nlohmann::json const j = Error().to_json();
    EXPECT_FALSE(j.contains("what"));
    EXPECT_EQ(j.at("error"), "system:0");
    EXPECT_EQ(j.at("error_category"), "system");
    EXPECT_EQ(j.at("error_code"), "0");
    EXPECT_EQ(j.at("error_message"), std::system_category().message(0));
    EXPECT_FALSE(j.contains("system_error"));
    EXPECT_TRUE(j.at("backtrace").is_array());

    nlohmann::json const h = Error(std::error_code(static_cast<int>(0x80004005u), hresult::errorCategory()), "m").to_json();
    EXPECT_EQ(h.at("error"), "hresult:0x80004005");
    EXPECT_EQ(h.at("error_message"), "hresult:0x80004005");

    Error withSystem(proto::errc::HTTP_ERROR, std::error_code(404, http::errorCategory()), "m");
    nlohmann::json const s = withSystem.to_json();
    EXPECT_EQ(s.at("system_error"), "http:404");
    EXPECT_EQ(s.at("system_error_message"), "Not Found");
    EXPECT_EQ(s.at("what"), "m");
}

TEST(ErrorJson, RoundTrip) {
    Error e(proto::errc::STORAGE_NOT_FOUND, std::error_code(5, iscsi::errorCategory()), "m");
    e.details().why("because").errorCode(77);
    e.details()["errors_seen"] = "3";
    Error const back = Error::from_json(e.to_json());
    EXPECT_STREQ(back.what(), "m");
    // The detail "error_code" replaced the member, so it is read as the code and dropped.
    EXPECT_EQ(back.code(), proto::make_error_code(static_cast<proto::errc>(77)));
    EXPECT_EQ(back.systemCode(), e.systemCode());
    EXPECT_EQ(back.details().at("why"), "because");
    EXPECT_FALSE(back.details().has("error_code"));
    EXPECT_FALSE(back.details().has("errors_seen"));
    EXPECT_EQ(back.backTrace().frames(), e.backTrace().frames());

    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), e.to_json().dump());
    Error bad(proto::errc::UNKNOWN, "\xff\xfe");
    std::ostringstream replaced;
    EXPECT_NO_THROW(replaced << bad);
    EXPECT_NE(replaced.str().find("\xef\xbf\xbd"), std::string::npos);
}

TEST(ErrorJson, MalformedInput) {
    nlohmann::json const missing = {{"error_code", "5"}};
    Error const e = Error::from_json(missing);
    EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(e.what(), "Invalid JSON error");
    EXPECT_EQ(e.details().at("json"), missing.dump());
    EXPECT_EQ(Error::from_json(nlohmann::json(3)).code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    nlohmann::json const letters = {{"error_category", "system"}, {"error_code", "abc"}};
    EXPECT_THROW(Error::from_json(letters), boost::bad_lexical_cast);
}

TEST(ErrorJson, BackTraceFromJson) {
    BackTrace t(0);
    t.fromJson(nlohmann::json{"0x1a", "zz", "12zz"});
    EXPECT_EQ(t.frames(), (std::vector<void*>{reinterpret_cast<void*>(26), nullptr,
                                              reinterpret_cast<void*>(18)}));
    t.fromJson(nullptr);
    EXPECT_TRUE(t.frames().empty());
    EXPECT_THROW(t.fromJson(nlohmann::json(5)), nlohmann::json::type_error);
}

} // namespace
