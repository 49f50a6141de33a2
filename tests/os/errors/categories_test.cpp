#include <set>
#include <string>

#include <gtest/gtest.h>

#include "os/errors/categories.h"
#include "os/errors/cim_category.h"
#include "os/errors/error.h"
#include "os/errors/msvm_category.h"
#include "os/errors/proto_category.h"
#include "os/errors/vddk_category.h"

namespace {

using namespace zorv;
namespace cim = zorv::win32::mi::cim;
namespace msvm = zorv::win32::mi::msvm;

TEST(Categories, NamesAreDistinctWireNames) {
    std::set<std::string> names;
    for (auto const* c :
         {&curl::errorCategory(), &getaddrinfo::errorCategory(), &hresult::errorCategory(),
          &http::errorCategory(), &iscsi::errorCategory(), &openssl::errorCategory(),
          &win32::errorCategory(), &cim::cim_category(), &msvm::msvm_category(),
          &unknownErrorCategory()})
        names.insert(c->name());
    EXPECT_EQ(names, (std::set<std::string>{"curl", "getaddrinfo", "hresult", "http", "iscsi",
                                            "openssl", "win32", "cim", "msvm", "unknown"}));
    EXPECT_EQ(http::make_error_code(http::errc(404)), std::error_code(404, http::errorCategory()));
    EXPECT_EQ(&proto::errorCategory(), &category_from_string("zorv"));
    EXPECT_EQ(&proto::errorCategory(), &category_from_string("proto"));
    EXPECT_EQ(&unknownErrorCategory(), &category_from_string("Proto"));
    EXPECT_EQ(&unknownErrorCategory(), &category_from_string("unknown"));
    EXPECT_EQ(&vddk::errorCategory(), &category_from_string("vddk"));
}

struct MessageCase {
    std::error_category const& (*category)();
    int code;
    std::string text;
};

TEST(Categories, Messages) {
    MessageCase const cases[] = {
        {http::errorCategory, 404, "Not Found"},
        {http::errorCategory, 418, "I'm a teapot"},
        {http::errorCategory, 504, "Gateway Time-out"},
        {http::errorCategory, 208, ""},
        {http::errorCategory, -1, ""},
        {iscsi::errorCategory, 8, "connection timer exired while trying to connect."},
        {iscsi::errorCategory, 27, ""},
        {iscsi::errorCategory, -1, ""},
        {hresult::errorCategory, 5, "hresult:0x00000005"},
        {hresult::errorCategory, static_cast<int>(0x80070005u), "hresult:0x80070005"},
        {win32::errorCategory, -5, "Win32 Error: -5"},
        {cim::cim_category, 7, "jobStarted"},
        {cim::cim_category, 8, "DTMF Reserved"},
        {cim::cim_category, 4096, "Method Reserved"},
        {cim::cim_category, 32768, "Vendor Specific"},
        {cim::cim_category, 65536, "Undefined"},
        {msvm::msvm_category, 32769, "Access Denied"},
        {msvm::msvm_category, 32779, "Vendor Specific"},
        {msvm::msvm_category, 0, "Completed"},
        {unknownErrorCategory, 42, "UNKNOWN ERROR CATEGORY"},
        {proto::errorCategory, 0, "UNKNOWN"},
        {proto::errorCategory, 124, "BAD_PARAMETER"},
        {proto::errorCategory, 909, "RETRY_LATER"},
        {proto::errorCategory, 11013, "GRPC_INTERNAL"},
        {proto::errorCategory, 113, "CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL__deprecated"},
        {proto::errorCategory, 119, "119"},
        {proto::errorCategory, 11017, "11017"},
        {proto::errorCategory, -1, "-1"},
        {vddk::errorCategory, 1, "Unknown error"},
        {vddk::errorCategory, 13022, "Unknown error"},
        {vddk::errorCategory, 14012, "NBD_ERR_HASHFILE_VOLUME"},
        {vddk::errorCategory, 17004, "A password is required for this operation"},
        {vddk::errorCategory, 17005, "Incorrect password"},
        {vddk::errorCategory, 17012, "Security library error"},
        {vddk::errorCategory, 3047, "The authenticaton session provided does not exist"},
        {vddk::errorCategory, 30022, "Server returned HTTP error code >= 400"},
        // Not in the table: a text, never a throw.
        {vddk::errorCategory, 17, "Unknown VDDK error 17"},
        {vddk::errorCategory, -3, "Unknown VDDK error -3"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.category().message(c.code), c.text) << c.category().name() << " " << c.code;
    EXPECT_EQ(vddk::g_errorMap.size(), 266u);
}

struct ConditionCase {
    std::error_code code;
    std::errc condition;
    bool equal;
};

TEST(Categories, GenericEquivalents) {
    ConditionCase const cases[] = {
        {getaddrinfo::make_error_code(getaddrinfo::errc(-3)), std::errc::resource_unavailable_try_again, true},
        {getaddrinfo::make_error_code(getaddrinfo::errc(-10)), std::errc::not_enough_memory, true},
        {getaddrinfo::make_error_code(getaddrinfo::errc(-2)), std::errc::resource_unavailable_try_again, false},
        {iscsi::make_error_code(iscsi::errc(13)), std::errc::permission_denied, true},
        {iscsi::make_error_code(iscsi::errc(12)), std::errc::not_enough_memory, false},
        {hresult::make_error_code(hresult::errc(5)), std::errc::io_error, false},
        {proto::errc::BAD_PARAMETER, std::errc::invalid_argument, true},
        {proto::errc::INVALID_OR_MISSING_PARAMETER, std::errc::invalid_argument, false},
        {vddk::make_error_code(vddk::errc(13)), std::errc::permission_denied, true},
        {vddk::make_error_code(vddk::errc(16011)), std::errc::operation_not_supported, true},
        {vddk::make_error_code(vddk::errc(7)), std::errc::io_error, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.code == c.condition, c.equal) << c.code.category().name() << " " << c.code.value();
    // Generic conditions never match codes without a mapping, whatever their value.
    EXPECT_FALSE(std::error_code(iscsi::make_error_code(iscsi::errc(12))).default_error_condition().category() ==
                 std::generic_category());
    EXPECT_TRUE(std::error_code(0, msvm::msvm_category()) == std::error_condition(0, cim::cim_category()));
    EXPECT_FALSE(std::error_code(32770, msvm::msvm_category()) ==
                 std::error_condition(32770, cim::cim_category()));
}

} // namespace
